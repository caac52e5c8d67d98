// tests/reference/crcReference.cpp - the bit-at-a-time CRC and the byte-at-a-time chunker.
#include "crcReference.h"

#include <cstring>

namespace reference {

namespace {

constexpr uint32_t threshold = 27356479;  // 0x01A16D3F
constexpr uint32_t minLength = 100;
constexpr uint32_t maxLength = 65535;

/// The standard register (not complemented) over one byte, bit by bit.
uint32_t bitwiseRegisterStep(uint32_t s, uint8_t b) {
  s ^= b;
  for (int bit = 0; bit < 8; ++bit) s = (s & 1) ? (s >> 1) ^ 0xEDB88320u : s >> 1;
  return s;
}

/// The finished-value register of the chunker: complemented table from the bitwise step.
uint32_t tableStep(const uint32_t* table, uint32_t c, uint8_t b) {
  return (c >> 8) ^ table[(c ^ b) & 0xFF];
}

}  // namespace

uint32_t crc32Bitwise(uint32_t crc, const uint8_t* data, size_t count) {
  uint32_t s = ~crc;
  for (size_t i = 0; i < count; ++i) s = bitwiseRegisterStep(s, data[i]);
  return ~s;
}

fmt::CrcPair crcPairBitwise(fmt::CrcPair pair, const uint8_t* data, size_t count) {
  uint32_t s0 = ~pair.crc0;
  uint32_t s1 = ~pair.crc1;
  for (size_t i = 0; i < count; ++i) {
    s0 = bitwiseRegisterStep(s0, data[i]);
    s1 = bitwiseRegisterStep(s1, static_cast<uint8_t>(data[i] + 1));
  }
  return fmt::CrcPair{~s0, ~s1};
}

std::vector<uint32_t> boundaryPositions(const uint8_t history[11], const uint8_t* data,
                                        size_t count) {
  std::vector<uint8_t> all(history, history + 11);
  all.insert(all.end(), data, data + count);
  std::vector<uint32_t> found;
  for (size_t i = 0; i < count; ++i) {
    if (crc32Bitwise(0, all.data() + i, 12) < threshold) found.push_back(static_cast<uint32_t>(i));
  }
  return found;
}

Chunker::Chunker() {
  for (uint32_t i = 0; i < 256; ++i) {
    // Standard byte-table entry of i, stored complemented at i ^ 0xFF.
    table_[i ^ 0xFF] = bitwiseRegisterStep(0, static_cast<uint8_t>(i)) ^ 0xFF000000u;
  }
  uint32_t c = 0;
  for (int k = 0; k < 12; ++k) c = tableStep(table_, c, 0);
  reset_ = c;
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t r = tableStep(table_, 0, static_cast<uint8_t>(i));
    for (int k = 0; k < 12; ++k) r = tableStep(table_, r, 0);
    removal_[i] = r ^ reset_;
  }
  rolling_ = reset_;
}

void Chunker::feed(const uint8_t* data, size_t count, std::vector<Chunk>& chunks) {
  for (size_t i = 0; i < count; ++i) {
    const uint8_t b = data[i];
    const uint8_t old = window_[(chunkLength_ + 52) % 64];
    window_[chunkLength_ % 64] = b;
    rolling_ = tableStep(table_, rolling_, b) ^ removal_[old];
    chunkCrc_.crc0 = tableStep(table_, chunkCrc_.crc0, b);
    chunkCrc_.crc1 = tableStep(table_, chunkCrc_.crc1, static_cast<uint8_t>(b + 1));
    ++chunkLength_;
    ++offset_;
    if (chunkLength_ >= minLength && (rolling_ < threshold || chunkLength_ >= maxLength)) {
      chunks.push_back(Chunk{offset_, chunkLength_, chunkCrc_});
      std::memset(window_, 0, sizeof window_);
      rolling_ = reset_;
      chunkCrc_ = fmt::CrcPair{};
      chunkLength_ = 0;
    }
  }
}

void Chunker::finishFile(std::vector<Chunk>& chunks) {
  if (chunkLength_ > 0) chunks.push_back(Chunk{offset_, chunkLength_, chunkCrc_});
  std::memset(window_, 0, sizeof window_);
  rolling_ = reset_;
  chunkCrc_ = fmt::CrcPair{};
  chunkLength_ = 0;
  offset_ = 0;
}

std::vector<Chunk> chunkFile(const uint8_t* data, size_t count) {
  Chunker chunker;
  std::vector<Chunk> chunks;
  chunker.feed(data, count, chunks);
  chunker.finishFile(chunks);
  return chunks;
}

}  // namespace reference
