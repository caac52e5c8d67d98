// kernels/crcPairVpclmul.cpp - the CRC pair by 512-bit carry-less folding (VPCLMULQDQ).
//
// The same folding as crcPairPclmul.cpp, four 128-bit lanes per register: four registers per
// flavour absorb 256 bytes per round, each lane moved forward by 2,048 bits. At the end the
// four registers are folded into one (by 512 bits), its four lanes into one block (by 128
// bits), and the rest goes as in the 128-bit kernel.
#include "kernels/crcKernels.h"
#include "kernels/crcTables.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>

namespace fmt {

namespace {

using crcTables::foldConstant;

#define VPCLMUL_TARGET __attribute__((target("avx512f,avx512bw,avx512vl,vpclmulqdq,pclmul,sse4.1")))

VPCLMUL_TARGET inline __m512i fold(__m512i x, __m512i k, __m512i next) {
  return _mm512_ternarylogic_epi64(_mm512_clmulepi64_epi128(x, k, 0x00),
                                   _mm512_clmulepi64_epi128(x, k, 0x11), next, 0x96);
}

VPCLMUL_TARGET inline __m128i fold(__m128i x, __m128i k, __m128i next) {
  return _mm_ternarylogic_epi64(_mm_clmulepi64_si128(x, k, 0x00),
                                _mm_clmulepi64_si128(x, k, 0x11), next, 0x96);
}

VPCLMUL_TARGET inline __m512i load(const uint8_t* p) { return _mm512_loadu_si512(p); }

// The masked forms of the lane extract: with GCC 12 the unmasked one (and the cast to 128
// bits) warns about its undefined pass-through operand.
VPCLMUL_TARGET inline __m128i lane(__m512i x, int index) {
  switch (index) {
    case 1: return _mm512_maskz_extracti32x4_epi32(0xF, x, 1);
    case 2: return _mm512_maskz_extracti32x4_epi32(0xF, x, 2);
    case 3: return _mm512_maskz_extracti32x4_epi32(0xF, x, 3);
  }
  return _mm512_maskz_extracti32x4_epi32(0xF, x, 0);
}

/// The multipliers that move each 128-bit lane `distance` bits forward, in every lane.
template <unsigned distance>
VPCLMUL_TARGET inline __m512i multiplier() {
  // Computed at compile time all the same (constexpr variables); clang 14 refuses a consteval
  // call with an argument that depends on a template parameter, so the constexpr form is used.
  constexpr long long high =
      static_cast<long long>(uint64_t(crcTables::bitReverse32(crcTables::xPowModP(distance - 32))) << 1);
  constexpr long long low =
      static_cast<long long>(uint64_t(crcTables::bitReverse32(crcTables::xPowModP(distance + 32))) << 1);
  return _mm512_set_epi64(high, low, high, low, high, low, high, low);
}

}  // namespace

VPCLMUL_TARGET CrcPair crcPairVpclmul(CrcPair pair, const uint8_t* data, size_t count) {
  // Below two rounds of 256 bytes the 128-bit kernel is as fast.
  if (count < 512) return crcPairPclmul(pair, data, count);

  const __m512i one = _mm512_set1_epi8(1);
  const __m512i by2048 = multiplier<2048>();
  const __m512i by512 = multiplier<512>();
  constexpr long long by128High = static_cast<long long>(foldConstant(128 - 32));
  constexpr long long by128Low = static_cast<long long>(foldConstant(128 + 32));
  const __m128i by128 = _mm_set_epi64x(by128High, by128Low);

  __m512i a0 = load(data), a1 = load(data + 64), a2 = load(data + 128), a3 = load(data + 192);
  __m512i b0 = _mm512_add_epi8(a0, one), b1 = _mm512_add_epi8(a1, one);
  __m512i b2 = _mm512_add_epi8(a2, one), b3 = _mm512_add_epi8(a3, one);
  // Continuing from a register is the same as XOR-ing it into the first four bytes.
  a0 = _mm512_xor_si512(a0, _mm512_zextsi128_si512(_mm_cvtsi32_si128(static_cast<int>(~pair.crc0))));
  b0 = _mm512_xor_si512(b0, _mm512_zextsi128_si512(_mm_cvtsi32_si128(static_cast<int>(~pair.crc1))));
  data += 256;
  count -= 256;

  while (count >= 256) {
    const __m512i d0 = load(data), d1 = load(data + 64), d2 = load(data + 128), d3 = load(data + 192);
    a0 = fold(a0, by2048, d0);
    a1 = fold(a1, by2048, d1);
    a2 = fold(a2, by2048, d2);
    a3 = fold(a3, by2048, d3);
    b0 = fold(b0, by2048, _mm512_add_epi8(d0, one));
    b1 = fold(b1, by2048, _mm512_add_epi8(d1, one));
    b2 = fold(b2, by2048, _mm512_add_epi8(d2, one));
    b3 = fold(b3, by2048, _mm512_add_epi8(d3, one));
    data += 256;
    count -= 256;
  }

  __m512i a = fold(fold(fold(a0, by512, a1), by512, a2), by512, a3);
  __m512i b = fold(fold(fold(b0, by512, b1), by512, b2), by512, b3);
  while (count >= 64) {
    const __m512i d = load(data);
    a = fold(a, by512, d);
    b = fold(b, by512, _mm512_add_epi8(d, one));
    data += 64;
    count -= 64;
  }

  __m128i x = fold(lane(a, 0), by128, lane(a, 1));
  x = fold(x, by128, lane(a, 2));
  x = fold(x, by128, lane(a, 3));
  __m128i y = fold(lane(b, 0), by128, lane(b, 1));
  y = fold(y, by128, lane(b, 2));
  y = fold(y, by128, lane(b, 3));
  const __m128i one128 = _mm_set1_epi8(1);
  while (count >= 16) {
    const __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data));
    x = fold(x, by128, d);
    y = fold(y, by128, _mm_add_epi8(d, one128));
    data += 16;
    count -= 16;
  }

  alignas(16) uint8_t folded0[16];
  alignas(16) uint8_t folded1[16];
  _mm_store_si128(reinterpret_cast<__m128i*>(folded0), x);
  _mm_store_si128(reinterpret_cast<__m128i*>(folded1), y);
  return crcDetail::finishFolded(folded0, folded1, data, count);
}

}  // namespace fmt

#else

namespace fmt {
CrcPair crcPairVpclmul(CrcPair pair, const uint8_t* data, size_t count) {
  return crcPairPortable(pair, data, count);
}
}  // namespace fmt

#endif
