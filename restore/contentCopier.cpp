// restore/contentCopier.cpp - extent walk and piecewise copy.
#include "restore/contentCopier.h"

#include <cstring>

namespace restore {

void ContentCopier::attach(os::File content, os::File extents, uint64_t* outbytes) {
  content_ = content;
  extents_ = extents;
  outbytes_ = outbytes;
  contentPosition_ = UINT64_MAX;
}

ContentResult ContentCopier::toFile(const fmt::NodeRecord& node, os::File target) {
  return extract(node, target, nullptr, 0, false);
}

ContentResult ContentCopier::toMemory(const fmt::NodeRecord& node, char* out, uint32_t capacity) {
  return extract(node, os::File{}, out, capacity, true);
}

ContentResult ContentCopier::extract(const fmt::NodeRecord& node, os::File target, char* memory,
                                     uint32_t capacity, bool gather) {
  ContentResult result;
  // An empty file has nothing to copy; its extent list is not even looked at.
  if (node.size() == 0) return result;
  bool copying = gather || target.valid();
  uint32_t count = node.slen / uint32_t(fmt::extentRecordSize);
  uint32_t done = 0;
  if (os::seek(extents_, node.sofs) != os::Outcome::ok) {
    result.extentsShort = count > 0;
    return result;
  }
  while (done < count) {
    uint32_t want = count - done;
    if (want > batchRecords) want = batchRecords;
    uint32_t got = 0;
    os::read(extents_, batch_, want * uint32_t(fmt::extentRecordSize), got);
    uint32_t records = got / uint32_t(fmt::extentRecordSize);
    for (uint32_t i = 0; i < records; ++i) {
      fmt::ExtentRecord extent = fmt::loadExtent(batch_ + i * fmt::extentRecordSize);
      result.extentBytes += extent.length;
      if (outbytes_) *outbytes_ += extent.length;
      if (!copying || result.sinkFailed || extent.length == 0) continue;
      if (contentPosition_ != extent.offset) {
        if (os::seek(content_, extent.offset) != os::Outcome::ok) {
          contentPosition_ = UINT64_MAX;
          result.contentShort = true;
          continue;
        }
        contentPosition_ = extent.offset;
      }
      copyRange(extent.length, target, memory, capacity, gather, result);
    }
    done += records;
    if (records < want) {
      result.extentsShort = true;
      break;
    }
  }
  return result;
}

void ContentCopier::copyRange(uint32_t length, os::File target, char* memory, uint32_t capacity,
                              bool gather, ContentResult& result) {
  uint32_t copied = 0;
  while (copied < length) {
    uint32_t piece = length - copied;
    if (piece > pieceSize) piece = pieceSize;
    uint8_t* into = piece_;
    if (gather) {
      if (result.delivered + piece > capacity) {
        result.sinkFailed = true;
        contentPosition_ = UINT64_MAX;
        return;
      }
      into = reinterpret_cast<uint8_t*>(memory) + result.delivered;
    }
    uint32_t got = 0;
    os::read(content_, into, piece, got);
    contentPosition_ += got;
    if (got > 0) {
      if (gather) {
        result.delivered += got;
      } else {
        uint32_t put = 0;
        os::Outcome outcome = os::write(target, piece_, got, put);
        result.delivered += put;
        if (put < got) {
          result.sinkFailed = true;
          result.writeOutcome = outcome == os::Outcome::ok ? os::Outcome::other : outcome;
          result.writeError = os::lastError();
          return;
        }
      }
    }
    if (got < piece) {
      // $content ends (or fails) inside this extent: the rest of it cannot be had.
      result.contentShort = true;
      contentPosition_ = UINT64_MAX;
      return;
    }
    copied += piece;
  }
}

}  // namespace restore
