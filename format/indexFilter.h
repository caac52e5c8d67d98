// format/indexFilter.h - the hash of the filter in the chain's index file (format/indexFile.h),
// apart so that the chunk index can prefetch a key's filter word without the whole layout.
#pragma once

#include <cstdint>

namespace fmt {

/// Mixes a chunk's CRC pair into the filter's hash: the word is its low bits, the four bits its
/// high ones. Both CRCs: with crc1 alone, a chain of N chunks would let N / 2^32 of all new
/// chunks through whatever the filter's size (1.5 % at 66 M chunks).
inline uint64_t indexFilterHash(uint32_t crc1, uint32_t crc0) {
  uint64_t x = (uint64_t(crc0) << 32 | crc1) + 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}
inline uint64_t indexFilterBits(uint64_t hash) {
  return uint64_t(1) << (hash >> 40 & 63) | uint64_t(1) << (hash >> 46 & 63) |
         uint64_t(1) << (hash >> 52 & 63) | uint64_t(1) << (hash >> 58);
}

}  // namespace fmt
