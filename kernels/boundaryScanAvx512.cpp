// kernels/boundaryScanAvx512.cpp - boundary scan with a GFNI prefilter on 64 windows at once.
//
// As in boundaryScanAvx2.cpp the kernel computes only the top byte of each window CRC, whose
// top 7 bits must be zero for a candidate. The share of a byte at a window place is a linear
// map of 8 bits to 8 bits, i.e. an 8x8 bit matrix, which GF2P8AFFINEQB applies to 64 bytes in
// one instruction: twelve products (one per place, each on the data shifted by the place)
// XOR-ed together give 64 top bytes. The last partial vector uses masked loads, which never
// touch the bytes they leave out. Windows that pass get the exact CRC from the slice tables.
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

/// The matrix of the top-byte share at window place k, in GF2P8AFFINEQB layout: byte 7 - i of
/// the word holds the input bits that make up output bit i.
constexpr uint64_t shareMatrix(size_t k) {
  uint64_t m = 0;
  for (int outBit = 0; outBit < 8; ++outBit) {
    uint64_t row = 0;
    for (int inBit = 0; inBit < 8; ++inBit)
      if ((windowTop.share[k][1u << inBit] >> outBit) & 1) row |= 1u << inBit;
    m |= row << (8 * (7 - outBit));
  }
  return m;
}

struct ShareMatrices {
  uint64_t m[boundaryWindow];
};

constexpr ShareMatrices makeShareMatrices() {
  ShareMatrices t{};
  for (size_t k = 0; k < boundaryWindow; ++k) t.m[k] = shareMatrix(k);
  return t;
}

constexpr ShareMatrices shareMatrices = makeShareMatrices();

#define AVX512_TARGET __attribute__((target("avx512f,avx512bw,avx512vl,gfni,bmi")))

}  // namespace

AVX512_TARGET size_t scanBoundariesAvx512(const uint8_t* data, size_t count, uint32_t* positions) {
  __m512i matrix[boundaryWindow];
  for (size_t k = 0; k < boundaryWindow; ++k)
    matrix[k] = _mm512_set1_epi64(static_cast<long long>(shareMatrices.m[k]));
  const __m512i top7 = _mm512_set1_epi8(static_cast<char>(0xFE));
  const __m512i expected = _mm512_set1_epi8(static_cast<char>((rollingReset >> 24) & 0xFE));

  size_t listed = 0;  // windows that passed the prefilter, listed in `positions`
  size_t i = 0;
  for (; i + 64 <= count; i += 64) {
    const uint8_t* first = data + i - (boundaryWindow - 1);
    __m512i acc = _mm512_gf2p8affine_epi64_epi8(_mm512_loadu_si512(first), matrix[0], 0);
    for (size_t k = 1; k + 1 < boundaryWindow; k += 2) {
      const __m512i x = _mm512_gf2p8affine_epi64_epi8(_mm512_loadu_si512(first + k), matrix[k], 0);
      const __m512i y =
          _mm512_gf2p8affine_epi64_epi8(_mm512_loadu_si512(first + k + 1), matrix[k + 1], 0);
      acc = _mm512_ternarylogic_epi64(acc, x, y, 0x96);
    }
    acc = _mm512_xor_si512(acc, _mm512_gf2p8affine_epi64_epi8(
                                    _mm512_loadu_si512(first + boundaryWindow - 1),
                                    matrix[boundaryWindow - 1], 0));
    const uint64_t mask = _mm512_cmpeq_epi8_mask(_mm512_and_si512(acc, top7), expected);
    listed = flatten(positions, listed, static_cast<uint32_t>(i), mask);
  }
  if (i < count) {
    // Last partial vector: place k reads first[k .. k + left - 1].
    const size_t left = count - i;
    const uint8_t* first = data + i - (boundaryWindow - 1);
    const __mmask64 valid = (left >= 64) ? ~__mmask64(0) : ((__mmask64(1) << left) - 1);
    __m512i acc = _mm512_setzero_si512();
    for (size_t k = 0; k < boundaryWindow; ++k)
      acc = _mm512_xor_si512(acc, _mm512_gf2p8affine_epi64_epi8(
                                      _mm512_maskz_loadu_epi8(valid, first + k), matrix[k], 0));
    uint64_t mask = _mm512_mask_cmpeq_epi8_mask(valid, _mm512_and_si512(acc, top7), expected);
    // Fewer than 64 places left, maybe fewer than the four that flatten() writes: one by one.
    while (mask != 0) {
      positions[listed++] = static_cast<uint32_t>(i + static_cast<size_t>(__builtin_ctzll(mask)));
      mask &= mask - 1;
    }
  }
  return confirm(data, positions, listed);
}

}  // namespace fmt

#else

namespace fmt {
size_t scanBoundariesAvx512(const uint8_t* data, size_t count, uint32_t* positions) {
  return scanBoundariesPortable(data, count, positions);
}
}  // namespace fmt

#endif
