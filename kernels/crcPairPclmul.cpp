// kernels/crcPairPclmul.cpp - the CRC pair by 128-bit carry-less folding (PCLMULQDQ).
//
// Folding: a 16-byte block X of the message, split into its first 8 bytes L and last 8 bytes H,
// is congruent modulo the polynomial to L * x^(64+D) + H * x^D once D more bits follow it, and
// both products fit in 128 bits. So four accumulators per flavour absorb 64 bytes per round,
// each moved forward by 512 bits and XOR-ed with the next block at its place; at the end they
// are folded into one block, whose CRC from a zero register is the register of the whole input
// (crcDetail::finishFolded). crc1 folds the same blocks with 1 added to every byte.
#include "kernels/crcKernels.h"
#include "kernels/crcTables.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>

namespace fmt {

namespace {

using crcTables::foldConstant;

#define PCLMUL_TARGET __attribute__((target("sse4.1,pclmul")))

PCLMUL_TARGET inline __m128i fold(__m128i x, __m128i k) {
  // Low halves: L times the multiplier for 64 + D; high halves: H times the one for D.
  return _mm_xor_si128(_mm_clmulepi64_si128(x, k, 0x00), _mm_clmulepi64_si128(x, k, 0x11));
}

PCLMUL_TARGET inline __m128i load(const uint8_t* p) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

}  // namespace

PCLMUL_TARGET CrcPair crcPairPclmul(CrcPair pair, const uint8_t* data, size_t count) {
  // Below two rounds the set-up and the final reduction cost more than the tables.
  if (count < 128) return crcPairPortable(pair, data, count);

  const __m128i one = _mm_set1_epi8(1);
  constexpr long long multipliers[4] = {
      static_cast<long long>(foldConstant(512 + 32)), static_cast<long long>(foldConstant(512 - 32)),
      static_cast<long long>(foldConstant(128 + 32)), static_cast<long long>(foldConstant(128 - 32))};
  const __m128i by512 = _mm_set_epi64x(multipliers[1], multipliers[0]);
  const __m128i by128 = _mm_set_epi64x(multipliers[3], multipliers[2]);

  __m128i a0 = load(data), a1 = load(data + 16), a2 = load(data + 32), a3 = load(data + 48);
  __m128i b0 = _mm_add_epi8(a0, one), b1 = _mm_add_epi8(a1, one);
  __m128i b2 = _mm_add_epi8(a2, one), b3 = _mm_add_epi8(a3, one);
  // Continuing from a register is the same as XOR-ing it into the first four bytes.
  a0 = _mm_xor_si128(a0, _mm_cvtsi32_si128(static_cast<int>(~pair.crc0)));
  b0 = _mm_xor_si128(b0, _mm_cvtsi32_si128(static_cast<int>(~pair.crc1)));
  data += 64;
  count -= 64;

  while (count >= 64) {
    const __m128i d0 = load(data), d1 = load(data + 16), d2 = load(data + 32), d3 = load(data + 48);
    a0 = _mm_xor_si128(fold(a0, by512), d0);
    a1 = _mm_xor_si128(fold(a1, by512), d1);
    a2 = _mm_xor_si128(fold(a2, by512), d2);
    a3 = _mm_xor_si128(fold(a3, by512), d3);
    b0 = _mm_xor_si128(fold(b0, by512), _mm_add_epi8(d0, one));
    b1 = _mm_xor_si128(fold(b1, by512), _mm_add_epi8(d1, one));
    b2 = _mm_xor_si128(fold(b2, by512), _mm_add_epi8(d2, one));
    b3 = _mm_xor_si128(fold(b3, by512), _mm_add_epi8(d3, one));
    data += 64;
    count -= 64;
  }

  __m128i a = _mm_xor_si128(fold(a0, by128), a1);
  a = _mm_xor_si128(fold(a, by128), a2);
  a = _mm_xor_si128(fold(a, by128), a3);
  __m128i b = _mm_xor_si128(fold(b0, by128), b1);
  b = _mm_xor_si128(fold(b, by128), b2);
  b = _mm_xor_si128(fold(b, by128), b3);
  while (count >= 16) {
    const __m128i d = load(data);
    a = _mm_xor_si128(fold(a, by128), d);
    b = _mm_xor_si128(fold(b, by128), _mm_add_epi8(d, one));
    data += 16;
    count -= 16;
  }

  alignas(16) uint8_t folded0[16];
  alignas(16) uint8_t folded1[16];
  _mm_store_si128(reinterpret_cast<__m128i*>(folded0), a);
  _mm_store_si128(reinterpret_cast<__m128i*>(folded1), b);
  return crcDetail::finishFolded(folded0, folded1, data, count);
}

}  // namespace fmt

#else

namespace fmt {
CrcPair crcPairPclmul(CrcPair pair, const uint8_t* data, size_t count) {
  return crcPairPortable(pair, data, count);
}
}  // namespace fmt

#endif
