// kernels/crcKernels.h - the variants behind crcPairUpdate, one per kernel level.
//
// Every variant has the contract of crcPairUpdate (kernels/crc.h): it continues a pair in stored
// form (standard CRC-32 values) over `count` bytes, for any count including 0, any alignment.
// Programs call crcPairUpdate, which picks the variant of activeKernelLevel(); tests and
// benchmarks reach a variant directly through crcPairKernel().
#pragma once

#include <cstddef>
#include <cstdint>

#include "kernels/cpuFeatures.h"
#include "kernels/crc.h"

namespace fmt {

using CrcPairFn = CrcPair (*)(CrcPair pair, const uint8_t* data, size_t count);

/// Slice-by-8 over both flavours in one loop; runs anywhere.
CrcPair crcPairPortable(CrcPair pair, const uint8_t* data, size_t count);
/// 128-bit carry-less folding (PCLMULQDQ, SSE4.1); needs KernelLevel::avx2.
CrcPair crcPairPclmul(CrcPair pair, const uint8_t* data, size_t count);
/// 512-bit carry-less folding (VPCLMULQDQ, AVX-512); needs KernelLevel::avx512.
CrcPair crcPairVpclmul(CrcPair pair, const uint8_t* data, size_t count);

/// The variant for `level` (whether or not this CPU can run it).
CrcPairFn crcPairKernel(KernelLevel level);

namespace crcDetail {

/// Ends a folded computation: `folded0`/`folded1` are the 16 bytes left by folding each
/// flavour (the second already holds bytes increased by 1), `tail` the `tailCount` (< 16) bytes
/// of input after them. Folded bytes are worth their CRC from a zero register.
CrcPair finishFolded(const uint8_t folded0[16], const uint8_t folded1[16], const uint8_t* tail,
                     size_t tailCount);

}  // namespace crcDetail

}  // namespace fmt
