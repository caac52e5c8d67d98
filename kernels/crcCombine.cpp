// kernels/crcCombine.cpp - multiplication modulo the CRC-32 polynomial, and the shift factors.
#include "kernels/crcCombine.h"

#include <memory>
#include <new>

#include "kernels/cpuFeatures.h"
#include "kernels/crcTables.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace fmt {

namespace {

using crcTables::reflectedPoly;
using crcTables::slices;

// One bit at a time: the portable form, also used to build the tables.
uint32_t multiplyPortable(uint32_t a, uint32_t b) {
  uint32_t m = 1u << 31, product = 0;
  for (;;) {
    if (a & m) {
      product ^= b;
      if ((a & (m - 1)) == 0) break;
    }
    m >>= 1;
    b = b & 1 ? (b >> 1) ^ reflectedPoly : b >> 1;
  }
  return product;
}

#if defined(__x86_64__)
// One carry-less multiplication: for reflected a and b, clmul(a, b) << 1 holds the 63-bit
// product with bit 63 as x^0, so its high half is the part below x^32 and its low half L stands
// for L·x^32, reduced by four register steps over zero bytes (the standard byte table).
__attribute__((target("pclmul,sse2"))) uint32_t multiplyClmul(uint32_t a, uint32_t b) {
  __m128i product = _mm_clmulepi64_si128(_mm_cvtsi32_si128(int(a)), _mm_cvtsi32_si128(int(b)), 0);
  uint64_t v = uint64_t(_mm_cvtsi128_si64(product)) << 1;
  uint32_t high = uint32_t(v >> 32), low = uint32_t(v);
  for (int k = 0; k < 4; ++k) low = (low >> 8) ^ slices.slice[0][low & 0xFF];
  return high ^ low;
}
#endif

using MultiplyFn = uint32_t (*)(uint32_t, uint32_t);

MultiplyFn chooseMultiply() {
#if defined(__x86_64__)
  // The kernel levels above portable all have PCLMULQDQ.
  if (activeKernelLevel() != KernelLevel::portable) return multiplyClmul;
#endif
  return multiplyPortable;
}

// x^(2^k) mod P for k = 0..63.
struct PowerTable {
  uint32_t power[64];
  PowerTable() {
    uint32_t p = 1u << 30;  // x^1
    for (int k = 0; k < 64; ++k) {
      power[k] = p;
      p = multiplyPortable(p, p);
    }
  }
};

const PowerTable& powers() {
  static const PowerTable table;
  return table;
}

uint32_t shiftFactorSlow(uint64_t bytes) {
  uint32_t p = 1u << 31;  // x^0
  for (unsigned k = 3; bytes != 0; bytes >>= 1, ++k) {
    if (bytes & 1) p = crcMultiply(powers().power[k], p);
  }
  return p;
}

// The factors of every length up to 65535 (a chunk's length fits).
constexpr uint64_t shortFactorCount = 65536;

const uint32_t* shortFactors() {
  static const std::unique_ptr<uint32_t[]> table = [] {
    std::unique_ptr<uint32_t[]> t(new (std::nothrow) uint32_t[shortFactorCount]);
    if (t) {
      uint32_t byte = shiftFactorSlow(1), p = 1u << 31;
      for (uint64_t n = 0; n < shortFactorCount; ++n, p = crcMultiply(p, byte)) t[n] = p;
    }
    return t;
  }();
  return table.get();
}

}  // namespace

uint32_t crcMultiply(uint32_t a, uint32_t b) {
  static const MultiplyFn multiply = chooseMultiply();
  return multiply(a, b);
}

uint32_t crcShiftFactor(uint64_t bytes) {
  if (bytes < shortFactorCount) {
    if (const uint32_t* table = shortFactors()) return table[bytes];
  }
  return shiftFactorSlow(bytes);
}

}  // namespace fmt
