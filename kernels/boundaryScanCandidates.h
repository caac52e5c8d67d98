// kernels/boundaryScanCandidates.h - candidate lists shared by the vector boundary scans.
//
// Internal to boundaryScanAvx2.cpp and boundaryScanAvx512.cpp. The helpers carry no target
// attribute and are always inlined, so each takes the instruction set of the kernel that calls
// it: nothing here forces AVX-512 into the AVX2 kernel.
#pragma once

#include "kernels/boundaryScan.h"
#include "kernels/crcTables.h"

#include <cstddef>
#include <cstdint>

namespace fmt::boundaryScanDetail {

/// Index of the lowest set bit of a nonzero mask.
template <typename Mask>
[[gnu::always_inline]] inline uint32_t lowestBit(Mask mask) {
  if constexpr (sizeof(Mask) == 8)
    return static_cast<uint32_t>(__builtin_ctzll(mask));
  else
    return static_cast<uint32_t>(__builtin_ctz(mask));
}

/// Appends base + the index of every set bit of `mask` to list[count ..] and returns the new
/// count. Writes four entries whatever the mask holds (the list must have room for them), so
/// the usual zero or one candidate costs no unpredictable branch.
template <typename Mask>
[[gnu::always_inline]] inline size_t flatten(uint32_t* list, size_t count, uint32_t base,
                                             Mask mask) {
  static_assert(sizeof(Mask) == 4 || sizeof(Mask) == 8, "a 32- or 64-lane mask");
  constexpr int lanes = static_cast<int>(sizeof(Mask) * 8);
  const size_t bits = static_cast<size_t>(__builtin_popcountll(mask));
  for (size_t k = 0; k < 4; ++k) {
    list[count + k] = base + lowestBit(mask | (Mask(1) << (lanes - 1)));
    mask &= mask - 1;
  }
  if (bits > 4) {
    for (size_t k = 4; k < bits; ++k) {
      list[count + k] = base + lowestBit(mask);
      mask &= mask - 1;
    }
  }
  return count + bits;
}

/// Keeps of the `count` windows listed those whose exact CRC is below the threshold, in place.
[[gnu::always_inline]] inline size_t confirm(const uint8_t* data, uint32_t* list, size_t count) {
  size_t kept = 0;
  for (size_t k = 0; k < count; ++k) {
    const uint32_t at = list[k];
    list[kept] = at;
    kept += crcTables::windowCrc(data + at - (boundaryWindow - 1)) < boundaryThreshold;
  }
  return kept;
}

}  // namespace fmt::boundaryScanDetail
