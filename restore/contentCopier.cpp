// restore/contentCopier.cpp - extent walk through a batch of records and a block cache, gathered writes.
#include "restore/contentCopier.h"

#include <cstring>

namespace restore {

void ContentCopier::attach(os::File content, os::File extents, uint64_t* outbytes,
                           const fmt::FrameTable* frames, FrameCache* shared) {
  content_.attach(content, frames, shared);
  packed_ = frames != nullptr;
  extents_ = extents;
  outbytes_ = outbytes;
  contentPosition_ = 0;
  batchStart_ = 0;
  batchBytes_ = 0;
  for (uint32_t i = 0; i < blockSlots; ++i) {
    slotBlock_[i] = UINT64_MAX;
    slotBytes_[i] = 0;
    slotUsed_[i] = 0;
  }
  useClock_ = 0;
  outFill_ = 0;
}

ContentResult ContentCopier::toFile(const fmt::NodeRecord& node, os::File target) {
  Sink sink;
  sink.file = target;
  return extract(node, sink);
}

ContentResult ContentCopier::toMemory(const fmt::NodeRecord& node, char* out, uint32_t capacity) {
  Sink sink;
  sink.memory = out;
  sink.capacity = capacity;
  sink.gather = true;
  return extract(node, sink);
}

bool ContentCopier::extentAt(uint64_t position, fmt::ExtentRecord& extent,
                             ContentResult& result) {
  const uint64_t size = fmt::extentRecordSize;
  if (position < batchStart_ || position + size > batchStart_ + batchBytes_) {
    // A full batch from here on: the extents of the next files usually follow.
    batchBytes_ = 0;
    if (os::seek(extents_, position) != os::Outcome::ok) return false;
    uint32_t got = 0;
    os::Outcome outcome = os::read(extents_, batch_, uint32_t(sizeof batch_), got);
    if (outcome != os::Outcome::ok && outcome != os::Outcome::endOfData) {
      // A read that failed part way is not trusted: the list ends here.
      result.readError = os::lastError();
      return false;
    }
    batchStart_ = position;
    batchBytes_ = got;
    if (got < size) return false;
  }
  extent = fmt::loadExtent(batch_ + (position - batchStart_));
  return true;
}

ContentResult ContentCopier::extract(const fmt::NodeRecord& node, const Sink& sink) {
  ContentResult result;
  // An empty file has nothing to copy; its extent list is not even looked at.
  if (node.size() == 0) return result;
  const bool copying = sink.gather || sink.file.valid();
  const uint32_t count = node.slen / uint32_t(fmt::extentRecordSize);
  outFill_ = 0;
  room_ = node.size();
  for (uint32_t i = 0; i < count; ++i) {
    fmt::ExtentRecord extent;
    if (!extentAt(uint64_t(node.sofs) + uint64_t(i) * fmt::extentRecordSize, extent, result)) {
      result.extentsShort = true;
      break;
    }
    result.extentBytes += extent.length;
    if (outbytes_) *outbytes_ += extent.length;
    if (copying && !result.sinkFailed && !result.contentShort && room_ > 0) {
      // Extents past the recorded size are counted, never copied.
      uint32_t length = extent.length <= room_ ? extent.length : uint32_t(room_);
      room_ -= length;
      // The shared frame cache keeps the frames that the extents after this one need.
      const uint64_t first = node.sofs / fmt::extentRecordSize;
      content_.at(first + i, first + count - 1);
      copyExtent(extent.offset, length, sink, result);
    }
  }
  content_.at(FrameCache::idle, FrameCache::idle);
  if (copying && !sink.gather) flush(sink, result);
  if (sink.gather) {
    result.crc = fmt::crcPairUpdate(result.crc, reinterpret_cast<const uint8_t*>(sink.memory),
                                    size_t(result.delivered));
  }
  return result;
}

int ContentCopier::blockSlot(uint64_t block, ContentResult& result) {
  int victim = 0;
  for (uint32_t i = 0; i < blockSlots; ++i) {
    if (slotBlock_[i] == block) {
      slotUsed_[i] = ++useClock_;
      return int(i);
    }
    if (slotUsed_[i] < slotUsed_[victim]) victim = int(i);
  }
  slotBlock_[victim] = UINT64_MAX;
  seekContent(block * blockSize);
  uint32_t got = readContent(blocks_[victim], blockSize, result);
  if (got == 0) {
    result.contentShort = true;
    return -1;
  }
  // After a failed read the bytes that arrived are used once, but not kept: the next use of
  // the block reads it again.
  slotBlock_[victim] = result.readError != 0 || result.contentDamaged ? UINT64_MAX : block;
  slotBytes_[victim] = got;
  slotUsed_[victim] = ++useClock_;
  return victim;
}

void ContentCopier::copyExtent(uint64_t offset, uint32_t length, const Sink& sink,
                               ContentResult& result) {
  if (sink.gather) {
    // A link's target text: its few bytes are read straight into the text. Through the cache
    // each link would cost a block of 64 KiB, and links rarely share blocks with one another.
    if (result.delivered + length > sink.capacity) {
      result.sinkFailed = true;
      return;
    }
    seekContent(offset);
    uint32_t got = readContent(sink.memory + result.delivered, length, result);
    result.delivered += got;
    if (got < length) result.contentShort = true;
    return;
  }
  while (length > 0 && !result.sinkFailed) {
    if (packed_ && length >= blockSize) {
      // A long extent of a compressed $content is copied straight from its decoded frames into
      // the output, not into blocks first. Short ones go through the block cache: the chunks
      // that recur jump back and forth between a few frames, and the cache serves those jumps
      // without asking the shared frame cache (and its lock) every time; without it the lock
      // was taken 168,750 times on the bench tree and the context switches doubled.
      const uint8_t* bytes = nullptr;
      uint32_t got = 0;
      ContentSource::Status status = content_.view(offset, length, bytes, got);
      if (status != ContentSource::Status::ok) {
        // An extent beyond $content ends short like one that is read.
        result.contentShort = true;
        noteFailure(status, result);
        return;
      }
      if (bytes) {
        deliver(bytes, got, sink, result);
        offset += got;
        length -= got;
        continue;
      }
      // A frame stored plain is read from the file as a plain $content is.
    }
    if (length < pieceSize) {
      uint32_t n = copyFromBlock(offset, length, sink, result);
      if (n == 0 || result.readError != 0 || result.contentDamaged) return;
      offset += n;
      length -= n;
      continue;
    }
    // A long extent goes past the cache in whole pieces, straight to the output.
    seekContent(offset);
    flush(sink, result);
    if (result.sinkFailed) return;
    uint32_t got = readContent(out_, pieceSize, result);
    outFill_ = got;
    flush(sink, result);
    if (got < pieceSize || result.readError != 0 || result.contentDamaged) {
      result.contentShort = true;
      return;
    }
    offset += pieceSize;
    length -= pieceSize;
  }
}

uint32_t ContentCopier::copyFromBlock(uint64_t offset, uint32_t length, const Sink& sink,
                                      ContentResult& result) {
  const uint64_t block = offset / blockSize;
  const uint32_t within = uint32_t(offset % blockSize);
  BlockShare::Pin pin;
  if (share_ && !packed_) pin = share_->acquire(block);
  const uint8_t* bytes = nullptr;
  uint32_t valid = 0;
  if (pin.bytes) {
    valid = pin.valid;
    if (pin.fill) {
      seekContent(block * blockSize);
      valid = readContent(pin.bytes, blockSize, result);
      share_->filled(pin, valid, result.readError == 0 && !result.contentDamaged);
      if (valid == 0) result.contentShort = true;
    }
    bytes = pin.bytes;
  } else {
    int slot = blockSlot(block, result);
    if (slot >= 0) {
      bytes = blocks_[slot];
      valid = slotBytes_[slot];
    }
  }
  uint32_t n = 0;
  if (valid > within) {
    uint32_t available = valid - within;
    n = available < length ? available : length;
    deliver(bytes + within, n, sink, result);
  } else if (valid > 0) {
    // $content ends before this extent does: the rest of it cannot be had.
    result.contentShort = true;
  }
  if (pin.bytes) share_->release(pin);
  return n;
}

uint32_t ContentCopier::readContent(void* into, uint32_t count, ContentResult& result) {
  uint32_t got = 0;
  ContentSource::Status status = content_.read(contentPosition_, into, count, got);
  contentPosition_ += got;
  noteFailure(status, result);
  return got;
}

void ContentCopier::noteFailure(ContentSource::Status status, ContentResult& result) {
  if (status == ContentSource::Status::readFailed) {
    result.readError = content_.lastError();
    result.contentShort = true;
  } else if (status == ContentSource::Status::damaged) {
    // Treated like a failed read: the bytes that arrived are used once, never cached.
    result.contentDamaged = true;
    result.contentShort = true;
  }
}

void ContentCopier::deliver(const uint8_t* bytes, uint32_t count, const Sink& sink,
                            ContentResult& result) {
  while (count > 0 && !result.sinkFailed) {
    uint32_t room = pieceSize - outFill_;
    uint32_t n = count < room ? count : room;
    std::memcpy(out_ + outFill_, bytes, n);
    outFill_ += n;
    bytes += n;
    count -= n;
    if (outFill_ == pieceSize) flush(sink, result);
  }
}

void ContentCopier::flush(const Sink& sink, ContentResult& result) {
  if (outFill_ == 0) return;
  // The checksum of each piece is taken just before it is written, while it is still cached.
  result.crc = fmt::crcPairUpdate(result.crc, out_, outFill_);
  uint32_t put = 0;
  os::Outcome outcome = os::write(sink.file, out_, outFill_, put);
  result.delivered += put;
  if (put < outFill_) {
    result.sinkFailed = true;
    result.writeError = outcome == os::Outcome::ok ? 0 : os::lastError();
  }
  outFill_ = 0;
}

}  // namespace restore
