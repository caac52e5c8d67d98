// tests/creator/creatorFixture.h - a chunk index, extent writer and chunker wired to real
// $fstruct and $fshash files in a scratch directory, and independent reference helpers.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "creator/chunkIndex.h"
#include "creator/chunker.h"
#include "creator/extentWriter.h"
#include "creator/sink.h"
#include "reference/crcReference.h"
#include "support/testSupport.h"

namespace creator_test {

/// Standard CRC-32 of the bytes, each increased by `add` first (the model in tests/reference).
inline uint32_t referenceCrc(const uint8_t* data, size_t count, uint32_t add = 0) {
  return reference::crc32(data, count, uint8_t(add));
}
inline uint32_t referenceCrc(const std::string& s, uint32_t add = 0) {
  return reference::crc32(s, uint8_t(add));
}

/// One ExtentRecord as bytes, built by hand.
inline std::string extentBytes(uint32_t length, uint64_t offset) {
  using namespace testing_support;
  return le32(length) + le32(uint32_t(offset)) + le16(uint16_t(offset >> 32));
}
/// One HashRecord as bytes (crc1 first).
inline std::string hashBytes(uint32_t crc1, uint32_t crc0, uint16_t length) {
  using namespace testing_support;
  return le32(crc1) + le32(crc0) + le16(length);
}

/// The content components on real files. `previousHash` (when not null) is written to
/// $fshash_0 and preloaded.
class ContentRig {
 public:
  explicit ContentRig(const std::string* previousHash = nullptr) {
    index = std::make_unique<creator::ChunkIndex>();
    chunker = std::make_unique<creator::Chunker>();
    openOut(creator::Stream::hash, "$fshash");
    openOut(creator::Stream::structure, "$fstruct");
    openOut(creator::Stream::content, "$content");
    os::File prev;
    if (previousHash) {
      testing_support::writeFile(dir.sub("$fshash_0"), *previousHash);
      EXPECT_EQ(os::openStream(dir.sub("$fshash_0").c_str(), os::StreamMode::openExisting, prev),
                os::Outcome::ok);
    }
    extents.init(&sink);
    initOk = index->initIndex(&sink, prev);
    os::close(prev);
    chunker->init(index.get(), &extents);
  }
  ~ContentRig() { sink.closeAll(); }

  /// Feeds one file in the given piece sizes (the rest in one piece) and finishes it, the way
  /// the content pass does; returns the new content bytes it produced.
  std::string feedFile(const std::string& bytes, const std::vector<size_t>& pieces = {}) {
    std::string produced;
    std::vector<uint8_t> out(bytes.size() + 65536);
    size_t pos = 0, p = 0;
    while (pos < bytes.size()) {
      size_t n = p < pieces.size() ? pieces[p++] : bytes.size() - pos;
      if (n > bytes.size() - pos) n = bytes.size() - pos;
      uint32_t k = chunker->feed(reinterpret_cast<const uint8_t*>(bytes.data()) + pos, uint32_t(n),
                                 out.data());
      produced.append(reinterpret_cast<const char*>(out.data()), k);
      pos += n;
    }
    lastCrc = chunker->fileCrc();
    if (!bytes.empty()) {
      chunker->finishFile();
      produced.append(reinterpret_cast<const char*>(chunker->pendingBytes()),
                      chunker->pendingCount());
      chunker->clearPending();
    }
    extents.setFileStartOffset(extents.structOffset());
    return produced;
  }

  std::string structBytes() const { return testing_support::readFile(dir.sub("$fstruct")); }
  std::string hashStream() const { return testing_support::readFile(dir.sub("$fshash")); }

  /// Lengths of the entries added after the preload, in order.
  std::vector<uint32_t> newChunkLengths() const {
    std::vector<uint32_t> v;
    for (uint32_t k = index->preloadedCount(); k < index->entryCount(); ++k)
      v.push_back(index->entry(k).length);
    return v;
  }

  testing_support::TempDir dir;
  creator::OutputSink sink;
  creator::ExtentWriter extents;
  std::unique_ptr<creator::ChunkIndex> index;
  std::unique_ptr<creator::Chunker> chunker;
  fmt::CrcPair lastCrc;
  bool initOk = false;

 private:
  void openOut(creator::Stream stream, const char* name) {
    os::File f;
    EXPECT_EQ(os::openStream(dir.sub(name).c_str(), os::StreamMode::createTruncate, f),
              os::Outcome::ok);
    sink.attach(stream, f);
  }
};

/// Chunk lengths of `bytes` from the definition: the CRC-32 of the last 12 bytes of the chunk
/// (zero bytes before its start), computed afresh at every position.
inline std::vector<uint32_t> referenceCuts(const std::string& bytes) {
  std::vector<uint32_t> cuts;
  uint32_t length = 0;
  size_t chunkStart = 0;
  for (size_t i = 0; i < bytes.size(); ++i) {
    ++length;
    if (length < 100) continue;
    uint8_t win[12];
    for (int k = 0; k < 12; ++k) {
      size_t back = 11 - k;
      win[k] = (i - chunkStart >= back) ? uint8_t(bytes[i - back]) : 0;
    }
    uint32_t rolling = referenceCrc(win, 12);
    if (rolling < 0x01A16D3Fu || length >= 65535) {
      cuts.push_back(length);
      length = 0;
      chunkStart = i + 1;
    }
  }
  if (length > 0) cuts.push_back(length);
  return cuts;
}

}  // namespace creator_test
