// tests/reference/crcReference.cpp - the bit-at-a-time CRC, table forms built from it, and the
// byte-at-a-time chunker.
#include "reference/crcReference.h"

#include <cstring>

namespace reference {

namespace {

// A window's CRC counts as a boundary when strictly below this, which for evenly spread values is
// about one position in 157 (2^32 / 27356479).
constexpr uint32_t threshold = 27356479;  // 0x01A16D3F
constexpr uint32_t minLength = 100;
constexpr uint32_t maxLength = 65535;

/// The standard register (not complemented) over one byte, bit by bit.
uint32_t bitwiseRegisterStep(uint32_t s, uint8_t b) {
  // The register is reflected: the byte enters at the low end, and each bit shifted out as 1 folds
  // the polynomial in.
  s ^= b;
  for (int bit = 0; bit < 8; ++bit) s = (s & 1) ? (s >> 1) ^ 0xEDB88320u : s >> 1;
  return s;
}

/// The finished-value register of the chunker: complemented table from the bitwise step.
uint32_t tableStep(const uint32_t* table, uint32_t c, uint8_t b) {
  return (c >> 8) ^ table[(c ^ b) & 0xFF];
}

/// The standard byte table, entry i the register after shifting i through eight bit steps.
struct StandardTable {
  uint32_t entry[256];
  StandardTable() {
    for (uint32_t i = 0; i < 256; ++i) entry[i] = bitwiseRegisterStep(0, static_cast<uint8_t>(i));
  }
};

const StandardTable& standardTable() {
  static const StandardTable table;
  return table;
}

struct ComplementedTable {
  uint32_t entry[256];
  ComplementedTable() {
    const StandardTable& standard = standardTable();
    // With c = ~s, the index (s ^ b) & 0xFF becomes (c ^ b) & 0xFF with all eight bits flipped,
    // hence i ^ 0xFF. Shifting c right brings in zeros where ~(s >> 8) has ones, hence the XOR
    // with 0xFF000000.
    for (uint32_t i = 0; i < 256; ++i) entry[i ^ 0xFF] = standard.entry[i] ^ 0xFF000000u;
  }
};

}  // namespace

const uint32_t* complementedTable() {
  static const ComplementedTable table;
  return table.entry;
}

uint32_t crc32(const uint8_t* data, size_t count, uint8_t add) {
  const uint32_t* t = standardTable().entry;
  uint32_t s = 0xFFFFFFFFu;
  for (size_t i = 0; i < count; ++i) s = (s >> 8) ^ t[(s ^ static_cast<uint8_t>(data[i] + add)) & 0xFF];
  return ~s;
}

uint32_t crc32(const std::string& bytes, uint8_t add) {
  return crc32(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), add);
}

fmt::CrcPair crcPairBytewise(fmt::CrcPair pair, const uint8_t* data, size_t count) {
  const uint32_t* t = complementedTable();
  uint32_t c0 = pair.crc0, c1 = pair.crc1;
  for (size_t i = 0; i < count; ++i) {
    c0 = tableStep(t, c0, data[i]);
    c1 = tableStep(t, c1, static_cast<uint8_t>(data[i] + 1));
  }
  return fmt::CrcPair{c0, c1};
}

uint32_t crc32Bitwise(uint32_t crc, const uint8_t* data, size_t count) {
  // Undoes the final complement of the earlier call, so a CRC can be continued piece by piece; crc
  // 0 gives the all-ones start.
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
  // With the history in front, the 12 bytes at all[i] end at data[i]; for i = 0 they are the 11
  // history bytes and data[0].
  std::vector<uint8_t> all(history, history + 11);
  all.insert(all.end(), data, data + count);
  std::vector<uint32_t> found;
  for (size_t i = 0; i < count; ++i) {
    if (crc32Bitwise(0, all.data() + i, 12) < threshold) found.push_back(static_cast<uint32_t>(i));
  }
  return found;
}

Chunker::Chunker() {
  std::memcpy(table_, complementedTable(), sizeof table_);
  uint32_t c = 0;
  // The rolling value of an all-zero 12-byte window, matching the cleared ring.
  for (int k = 0; k < 12; ++k) c = tableStep(table_, c, 0);
  reset_ = c;
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t r = tableStep(table_, 0, static_cast<uint8_t>(i));
    for (int k = 0; k < 12; ++k) r = tableStep(table_, r, 0);
    // The step is linear over XOR, so what a byte still contributes after 12 more steps does not
    // depend on those later bytes. Zeros can stand in for them, and XOR with reset_ leaves just
    // the leaving byte's share.
    removal_[i] = r ^ reset_;
  }
  rolling_ = reset_;
}

void Chunker::feed(const uint8_t* data, size_t count, std::vector<Chunk>& chunks) {
  for (size_t i = 0; i < count; ++i) {
    const uint8_t b = data[i];
    // Adding 52 is subtracting 12 modulo 64: at chunkLength_ 100 this reads slot 24 while the new
    // byte goes to slot 36. A chunk's first 12 bytes find cleared slots here.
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
      // Must go with clearing the ring: removal_ is applied for the zeros now in it, so a rolling
      // value still holding old bytes would stay wrong.
      rolling_ = reset_;
      chunkCrc_ = fmt::CrcPair{};
      chunkLength_ = 0;
    }
  }
}

void Chunker::finishFile(std::vector<Chunk>& chunks) {
  // The last chunk may be shorter than minLength; an empty file yields none.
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
