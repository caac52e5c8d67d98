// creator/chunker.cpp - the content chunker, byte by byte.
#include "creator/chunker.h"

#include <cstring>

namespace creator {

void Chunker::init(ChunkIndex* index, ExtentWriter* extents) {
  index_ = index;
  extents_ = extents;
  ok_ = true;
  fileCrc_ = {};
  fmt::buildCrcTable(crcTable_);
  uint32_t zeros = 0;
  for (uint32_t i = 0; i < windowSpan; ++i) zeros = fmt::crcStep(zeros, 0, crcTable_);
  rollingReset_ = zeros;
  // removalTable[i] is the share that byte i still holds in the register 12 steps after it went
  // in; the CRC update is affine, so XOR-ing it out leaves the CRC of the last 12 bytes.
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = fmt::crcStep(0, uint8_t(i), crcTable_);
    for (uint32_t j = 0; j < windowSpan; ++j) c = fmt::crcStep(c, 0, crcTable_);
    removalTable_[i] = c ^ rollingReset_;
  }
  resetChunk();
  pendingCount_ = 0;
}

void Chunker::resetChunk() {
  std::memset(window_, 0, sizeof window_);
  rollingValue_ = rollingReset_;
  chunkCrc_ = {};
  chunkLength_ = 0;
}

uint32_t Chunker::feed(const uint8_t* bytes, uint32_t count, uint8_t* output) {
  if (count == 0) return 0;
  fileCrc_ = fmt::crcPairUpdate(fileCrc_, bytes, count);
  uint32_t produced = 0;
  uint32_t rolling = rollingValue_;
  uint32_t c0 = chunkCrc_.crc0, c1 = chunkCrc_.crc1;
  uint32_t length = chunkLength_;
  for (uint32_t i = 0; i < count; ++i) {
    uint8_t b = bytes[i];
    uint8_t old = window_[(length + 52) & 63];
    window_[length & 63] = b;
    rolling = (rolling >> 8) ^ crcTable_[(rolling ^ b) & 0xFF] ^ removalTable_[old];
    c0 = fmt::crcStep(c0, b, crcTable_);
    c1 = fmt::crcStep(c1, uint8_t(b + 1), crcTable_);
    ++length;
    pendingBytes_[pendingCount_++] = b;
    if (length >= minChunk && (rolling < threshold || length >= maxChunk)) {
      chunkCrc_ = {c0, c1};
      chunkLength_ = length;
      if (endChunk()) {
        std::memcpy(output + produced, pendingBytes_, pendingCount_);
        produced += pendingCount_;
      }
      pendingCount_ = 0;
      rolling = rollingValue_;
      c0 = c1 = 0;
      length = 0;
    }
  }
  rollingValue_ = rolling;
  chunkCrc_ = {c0, c1};
  chunkLength_ = length;
  return produced;
}

bool Chunker::endChunk() {
  ChunkKey key{chunkCrc_.crc1, chunkCrc_.crc0, chunkLength_};
  resetChunk();
  if (const ChunkEntry* found = index_->findChunk(key)) {
    if (!extents_->addExtent(found->offset(), found->length)) ok_ = false;
    pendingCount_ = 0;
    return false;
  }
  if (!extents_->addExtent(index_->contentTotal(), key.length)) ok_ = false;
  if (!index_->addChunk(key)) ok_ = false;
  return true;
}

void Chunker::finishFile() {
  fileCrc_ = {};
  if (chunkLength_ > 0) endChunk();
  if (!extents_->flushRun()) ok_ = false;
}

}  // namespace creator
