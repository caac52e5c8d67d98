// kernels/boundaryScan.cpp - the portable boundary scan and the dispatch.
//
// The portable scan rolls the window CRC as the chunker does (one table step for the new byte,
// one removal term for the byte that leaves), but in four independent lanes over four quarters
// of the range, so the processor overlaps their table lookups; each lane starts from the CRC of
// its first window, computed directly. A window is a candidate once in about 157 per lane, so a
// step records candidates behind one branch that is rarely taken (and then well predicted not
// to be): cheaper than storing a position in every lane at every step.
#include "kernels/boundaryScan.h"

#include <cstring>

#include "kernels/crcTables.h"

namespace fmt {

using namespace crcTables;

namespace {

inline uint32_t roll(uint32_t r, uint8_t in, uint8_t out) {
  return (r >> 8) ^ complemented.entry[(r ^ in) & 0xFF] ^ removal.entry[out];
}

}  // namespace

size_t scanBoundariesPortable(const uint8_t* data, size_t count, uint32_t* positions) {
  constexpr size_t lanes = 4;
  if (count < 64) {
    size_t found = 0;
    for (size_t i = 0; i < count; ++i) {
      positions[found] = static_cast<uint32_t>(i);
      found += windowCrc(data + i - (boundaryWindow - 1)) < boundaryThreshold;
    }
    return found;
  }
  const size_t quarter = count / lanes;
  // Lane l covers [l * quarter, (l + 1) * quarter); the last lane also takes the remainder.
  // Each writes its candidates into its own stretch of `positions`, compacted at the end.
  uint32_t* out0 = positions;
  uint32_t* out1 = positions + quarter;
  uint32_t* out2 = positions + 2 * quarter;
  uint32_t* out3 = positions + 3 * quarter;
  const uint8_t* p0 = data;
  const uint8_t* p1 = data + quarter;
  const uint8_t* p2 = data + 2 * quarter;
  const uint8_t* p3 = data + 3 * quarter;
  constexpr size_t back = boundaryWindow - 1;
  uint32_t r0 = windowCrc(p0 - back), r1 = windowCrc(p1 - back);
  uint32_t r2 = windowCrc(p2 - back), r3 = windowCrc(p3 - back);
  size_t n0 = 0, n1 = 0, n2 = 0, n3 = 0;
  const uint32_t q = static_cast<uint32_t>(quarter);
  out0[0] = 0;
  out1[0] = q;
  out2[0] = 2 * q;
  out3[0] = 3 * q;
  n0 += r0 < boundaryThreshold;
  n1 += r1 < boundaryThreshold;
  n2 += r2 < boundaryThreshold;
  n3 += r3 < boundaryThreshold;
  for (uint32_t j = 1; j < q; ++j) {
    r0 = roll(r0, p0[j], p0[j - boundaryWindow]);
    r1 = roll(r1, p1[j], p1[j - boundaryWindow]);
    r2 = roll(r2, p2[j], p2[j - boundaryWindow]);
    r3 = roll(r3, p3[j], p3[j - boundaryWindow]);
    if (__builtin_expect((r0 < boundaryThreshold) | (r1 < boundaryThreshold) |
                             (r2 < boundaryThreshold) | (r3 < boundaryThreshold), 0)) {
      out0[n0] = j;
      out1[n1] = q + j;
      out2[n2] = 2 * q + j;
      out3[n3] = 3 * q + j;
      n0 += r0 < boundaryThreshold;
      n1 += r1 < boundaryThreshold;
      n2 += r2 < boundaryThreshold;
      n3 += r3 < boundaryThreshold;
    }
  }
  for (size_t i = 4 * quarter; i < count; ++i) {
    r3 = roll(r3, data[i], data[i - boundaryWindow]);
    out3[n3] = static_cast<uint32_t>(i);
    n3 += r3 < boundaryThreshold;
  }
  size_t found = n0;
  std::memmove(positions + found, out1, n1 * sizeof(uint32_t));
  found += n1;
  std::memmove(positions + found, out2, n2 * sizeof(uint32_t));
  found += n2;
  std::memmove(positions + found, out3, n3 * sizeof(uint32_t));
  return found + n3;
}

ScanBoundariesFn scanBoundariesKernel(KernelLevel level) {
  switch (level) {
    case KernelLevel::avx512: return scanBoundariesAvx512;
    case KernelLevel::avx2: return scanBoundariesAvx2;
    case KernelLevel::portable: break;
  }
  return scanBoundariesPortable;
}

size_t scanBoundaries(const uint8_t* data, size_t count, uint32_t* positions) {
  return scanBoundariesKernel(activeKernelLevel())(data, count, positions);
}

}  // namespace fmt
