// kernels/crcCombine.h - CRC pairs of concatenated byte strings from the pairs of their pieces.
//
// CRC-32 is linear: for bytes A followed by B, crc(AB) = crc(A)·x^(8|B|) mod P xor crc(B), with
// every value in the stored form of kernels/crc.h. Both flavours of the pair (the bytes, and the
// bytes each increased by 1) follow the same rule with the same polynomial. So a pair can be put
// together from the pairs of its pieces without reading the bytes again, and the pair of a range
// [a, b) of a stream follows from the pairs of its prefixes: prefix(b) xor prefix(a)·x^(8(b-a)).
#pragma once

#include <cstdint>

#include "kernels/crc.h"

namespace fmt {

/// a·b mod P, both polynomials in reflected bit order (bit 31 is x^0); carry-less
/// multiplication where the CPU has it.
uint32_t crcMultiply(uint32_t a, uint32_t b);

/// x^(8·bytes) mod P: the factor that moves a CRC past `bytes` further bytes. Lengths below
/// 65,536 come from a table built on first use.
uint32_t crcShiftFactor(uint64_t bytes);

/// The pair of A followed by B, from the pair of A, the pair of B and the length of B.
inline CrcPair crcPairCombine(CrcPair a, CrcPair b, uint64_t lengthB) {
  uint32_t factor = crcShiftFactor(lengthB);
  return CrcPair{crcMultiply(factor, a.crc0) ^ b.crc0, crcMultiply(factor, a.crc1) ^ b.crc1};
}

}  // namespace fmt
