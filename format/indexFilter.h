// format/indexFilter.h - the hash of the filter in the chain's index file (format/indexFile.h),
// apart so that the chunk index can prefetch a key's filter word without the whole layout.
#pragma once

#include <cstdint>

namespace fmt {

/// Mixes crc1 into the filter's hash: the word is its low bits, the four bits its high ones.
inline uint64_t indexFilterHash(uint32_t crc1) {
  uint64_t x = (uint64_t(crc1) + 0x9E3779B97F4A7C15ull) * 0xBF58476D1CE4E5B9ull;
  x ^= x >> 31;
  x *= 0x94D049BB133111EBull;
  return x ^ (x >> 29);
}
inline uint64_t indexFilterBits(uint64_t hash) {
  return uint64_t(1) << (hash >> 40 & 63) | uint64_t(1) << (hash >> 46 & 63) |
         uint64_t(1) << (hash >> 52 & 63) | uint64_t(1) << (hash >> 58);
}

}  // namespace fmt
