// kernels/cpuFeatures.h - the one CPU probe behind the checksum and boundary kernels, and the
// kernel level that every dispatching kernel follows.
//
// The probe asks CPUID what the processor has and XGETBV whether the operating system saves
// the wide registers; a feature counts only when both agree. The answer is one bitmask, probed
// on first use. From it follows one `KernelLevel`, the best the CPU can run; each kernel keeps
// one variant per level and calls the one for the current level. Tests may lower the level to
// run every variant on one machine.
#pragma once

#include <cstdint>

namespace fmt {

/// Feature bits of cpuFeatures(). `cpuKnown` is set once the probe has run.
enum CpuFeature : uint32_t {
  cpuKnown = 1u << 0,
  cpuSse41 = 1u << 1,
  cpuPclmul = 1u << 2,
  cpuAvx2 = 1u << 3,
  cpuAvx512f = 1u << 4,
  cpuAvx512bw = 1u << 5,
  cpuAvx512vl = 1u << 6,
  cpuVpclmul = 1u << 7,
  cpuGfni = 1u << 8,
};

/// The features of this CPU that the operating system also supports; probed once.
uint32_t cpuFeatures();

/// Kernel levels, worst to best. Each needs the features named:
/// - portable: none (plain C++, table-driven);
/// - avx2: SSE4.1, PCLMULQDQ and AVX2 (128-bit carry-less folding, 256-bit table shuffles);
/// - avx512: the above plus AVX-512 F/BW/VL, VPCLMULQDQ and GFNI (512-bit folding and
///   bit-matrix products).
enum class KernelLevel : uint8_t { portable = 0, avx2 = 1, avx512 = 2 };
inline constexpr int kernelLevelCount = 3;

/// The best level `features` allow.
KernelLevel bestKernelLevel(uint32_t features);

/// True when this CPU can run kernels of `level`.
bool kernelLevelSupported(KernelLevel level);

/// The level every dispatching kernel uses now: the best the CPU has, unless forced lower.
KernelLevel activeKernelLevel();

/// Test hook: makes every kernel use `level`. Returns false, changing nothing, when the CPU
/// cannot run it. Not for programs; they always run the best level.
bool forceKernelLevel(KernelLevel level);

/// Short lower-case name of a level ("portable", "avx2", "avx512"), for tests and benchmarks.
const char* kernelLevelName(KernelLevel level);

}  // namespace fmt
