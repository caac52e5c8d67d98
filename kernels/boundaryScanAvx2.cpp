// kernels/boundaryScanAvx2.cpp - boundary scan with a 256-bit prefilter on the top CRC byte.
//
// The CRC-32 of a 12-byte window is affine in its bytes: crc = rollingReset XOR the shares of
// the 12 bytes, each share depending on the byte's place. Below the threshold (under 2^25) the
// top 7 bits of the CRC are zero, which happens for 1 window in 128. So the kernel computes
// only the top byte of 32 windows at a time: a share is linear in its byte, so it is the share
// of the low nibble XOR the share of the high nibble, each a 16-entry table lookup (VPSHUFB).
// The few windows that pass get the exact CRC from the slice tables.
#include "kernels/boundaryScan.h"
#include "kernels/boundaryScanCandidates.h"
#include "kernels/crcTables.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>

namespace fmt {

namespace {

using namespace crcTables;
using boundaryScanDetail::confirm;
using boundaryScanDetail::flatten;

/// Nibble tables of the top-byte shares, per window place: low nibble then high nibble.
struct NibbleShares {
  uint8_t low[boundaryWindow][16];
  uint8_t high[boundaryWindow][16];
};

constexpr NibbleShares makeNibbleShares() {
  NibbleShares t{};
  for (size_t k = 0; k < boundaryWindow; ++k)
    for (uint32_t n = 0; n < 16; ++n) {
      t.low[k][n] = windowTop.share[k][n];
      t.high[k][n] = windowTop.share[k][n << 4];
    }
  return t;
}

constexpr NibbleShares nibbleShares = makeNibbleShares();

#define AVX2_TARGET __attribute__((target("avx2")))

}  // namespace

AVX2_TARGET size_t scanBoundariesAvx2(const uint8_t* data, size_t count, uint32_t* positions) {
  __m256i low[boundaryWindow];
  __m256i high[boundaryWindow];
  for (size_t k = 0; k < boundaryWindow; ++k) {
    low[k] = _mm256_broadcastsi128_si256(
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(nibbleShares.low[k])));
    high[k] = _mm256_broadcastsi128_si256(
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(nibbleShares.high[k])));
  }
  const __m256i nibble = _mm256_set1_epi8(0x0F);
  const __m256i top7 = _mm256_set1_epi8(static_cast<char>(0xFE));
  // Top 7 bits of the CRC all zero: the share sum equals those of rollingReset.
  const __m256i expected = _mm256_set1_epi8(static_cast<char>((rollingReset >> 24) & 0xFE));

  size_t listed = 0;  // windows that passed the prefilter, listed in `positions`
  size_t i = 0;
  for (; i + 32 <= count; i += 32) {
    const uint8_t* first = data + i - (boundaryWindow - 1);
    __m256i acc = _mm256_setzero_si256();
    for (size_t k = 0; k < boundaryWindow; ++k) {
      const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(first + k));
      const __m256i lo = _mm256_and_si256(v, nibble);
      const __m256i hi = _mm256_and_si256(_mm256_srli_epi16(v, 4), nibble);
      acc = _mm256_xor_si256(acc, _mm256_xor_si256(_mm256_shuffle_epi8(low[k], lo),
                                                   _mm256_shuffle_epi8(high[k], hi)));
    }
    const __m256i hit = _mm256_cmpeq_epi8(_mm256_and_si256(acc, top7), expected);
    const uint32_t mask = static_cast<uint32_t>(_mm256_movemask_epi8(hit));
    listed = flatten(positions, listed, static_cast<uint32_t>(i), mask);
  }
  size_t found = confirm(data, positions, listed);
  for (; i < count; ++i) {
    if (windowCrc(data + i - (boundaryWindow - 1)) < boundaryThreshold)
      positions[found++] = static_cast<uint32_t>(i);
  }
  return found;
}

}  // namespace fmt

#else

namespace fmt {
size_t scanBoundariesAvx2(const uint8_t* data, size_t count, uint32_t* positions) {
  return scanBoundariesPortable(data, count, positions);
}
}  // namespace fmt

#endif
