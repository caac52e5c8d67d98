// tests/reference/crcReference.h - slow, obviously correct twins of the CRC and chunking
// kernels, for tests and benchmarks (never linked into a program).
//
// Nothing here shares code or tables with kernels/: the CRC goes one bit at a time from the
// polynomial, and the chunker follows the byte-at-a-time definition with its 64-byte ring,
// its rolling value and its removal table, all built from the bitwise CRC.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "kernels/crc.h"

namespace reference {

/// Standard CRC-32 (reflected 0xEDB88320, initial all ones, final complement), continued from
/// a finished value `crc` (0 for a fresh start), one bit at a time.
uint32_t crc32Bitwise(uint32_t crc, const uint8_t* data, size_t count);

/// Both flavours: crc1 over every byte plus 1 modulo 256.
fmt::CrcPair crcPairBitwise(fmt::CrcPair pair, const uint8_t* data, size_t count);

/// Standard CRC-32 of the bytes, each increased by `add` modulo 256 first (add 1 gives crc1).
/// One table step per byte, the table made by the bitwise step: for the larger inputs of the
/// end-to-end and creator tests.
uint32_t crc32(const uint8_t* data, size_t count, uint8_t add = 0);
uint32_t crc32(const std::string& bytes, uint8_t add = 0);

/// Both flavours continued from `pair`, one table lookup per byte and flavour: the
/// byte-at-a-time baseline of the benchmarks.
fmt::CrcPair crcPairBytewise(fmt::CrcPair pair, const uint8_t* data, size_t count);

/// The complemented byte table of the stored form: entry j is the standard entry j ^ 0xFF
/// XOR 0xFF000000, so a register kept with it starts at 0 and needs no final complement.
const uint32_t* complementedTable();

/// Every i in [0, count) at which the standard CRC-32 of data[i - 11 .. i] is below the
/// boundary threshold, found by rolling one byte at a time from `history` (the 11 bytes before
/// data, oldest first).
std::vector<uint32_t> boundaryPositions(const uint8_t history[11], const uint8_t* data,
                                        size_t count);

/// A chunk as the byte-at-a-time chunker ends it.
struct Chunk {
  uint64_t end = 0;  ///< file offset just past its last byte
  uint32_t length = 0;
  fmt::CrcPair crc;
  bool operator==(const Chunk&) const = default;
};

/// The per-byte chunker: ring of 64 bytes, rolling value with removal table, boundary test
/// after every byte.
class Chunker {
 public:
  Chunker();
  /// Feeds bytes of the current file; appends the chunks that end among them.
  void feed(const uint8_t* data, size_t count, std::vector<Chunk>& chunks);
  /// Ends the file: appends the pending last chunk, if any, and resets.
  void finishFile(std::vector<Chunk>& chunks);

 private:
  uint32_t table_[256];
  uint32_t removal_[256];
  uint32_t reset_ = 0;
  uint8_t window_[64] = {};
  uint32_t rolling_ = 0;
  fmt::CrcPair chunkCrc_;
  uint32_t chunkLength_ = 0;
  uint64_t offset_ = 0;
};

/// The whole file cut at once.
std::vector<Chunk> chunkFile(const uint8_t* data, size_t count);

}  // namespace reference
