// kernels/cpuFeatures.cpp - CPUID plus the operating-system check, and the kernel level.
//
// A processor may report AVX2 or AVX-512 while the operating system does not save the wide
// registers on a context switch; using them then corrupts state at random. So the vector
// features count only when XGETBV says the OS enabled the matching register state: XMM and
// YMM (bits 1 and 2 of XCR0) for AVX2, and in addition the opmask and both halves of the ZMM
// registers (bits 5 to 7) for AVX-512.
#include "kernels/cpuFeatures.h"

#include <atomic>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#define SNAPSHOT_X86 1
#endif

namespace fmt {

namespace {

std::atomic<uint32_t> probedFeatures{0};  // 0 until probed, then always has cpuKnown
// -1 until first asked for. Threads that cut at the same time all ask: every one of them finds
// the same level, and the atomic keeps their first asking from being a race.
std::atomic<int8_t> activeLevel{-1};

#if SNAPSHOT_X86
uint64_t readXcr0() {
  uint32_t lo = 0, hi = 0;
  __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
  return (uint64_t(hi) << 32) | lo;
}

uint32_t probe() {
  uint32_t features = cpuKnown;
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (!__get_cpuid(0, &a, &b, &c, &d)) return features;
  const unsigned maxLeaf = a;
  if (!__get_cpuid(1, &a, &b, &c, &d)) return features;
  if (c & (1u << 19)) features |= cpuSse41;
  if (c & (1u << 1)) features |= cpuPclmul;
  const bool osXsave = (c & (1u << 27)) != 0;
  const bool avx = (c & (1u << 28)) != 0;
  if (!osXsave || !avx || maxLeaf < 7) return features;
  const uint64_t xcr0 = readXcr0();
  const bool ymmSaved = (xcr0 & 0x6) == 0x6;
  const bool zmmSaved = ymmSaved && (xcr0 & 0xE0) == 0xE0;
  if (!ymmSaved) return features;
  __cpuid_count(7, 0, a, b, c, d);
  if (b & (1u << 5)) features |= cpuAvx2;
  if (c & (1u << 10)) features |= cpuVpclmul;
  if (c & (1u << 8)) features |= cpuGfni;
  if (zmmSaved) {
    if (b & (1u << 16)) features |= cpuAvx512f;
    if (b & (1u << 30)) features |= cpuAvx512bw;
    if (b & (1u << 31)) features |= cpuAvx512vl;
  }
  return features;
}
#else
uint32_t probe() { return cpuKnown; }
#endif

}  // namespace

uint32_t cpuFeatures() {
  uint32_t features = probedFeatures.load(std::memory_order_relaxed);
  if (features == 0) {
    features = probe();
    probedFeatures.store(features, std::memory_order_relaxed);
  }
  return features;
}

KernelLevel bestKernelLevel(uint32_t features) {
  const uint32_t avx2Needs = cpuSse41 | cpuPclmul | cpuAvx2;
  const uint32_t avx512Needs = avx2Needs | cpuAvx512f | cpuAvx512bw | cpuAvx512vl | cpuVpclmul | cpuGfni;
  // Best first: 512-bit folding and GFNI bit-matrix products.
  if ((features & avx512Needs) == avx512Needs) return KernelLevel::avx512;
  // Then 128-bit carry-less folding and 256-bit shuffles.
  if ((features & avx2Needs) == avx2Needs) return KernelLevel::avx2;
  // Anything else runs the table-driven code.
  return KernelLevel::portable;
}

bool kernelLevelSupported(KernelLevel level) {
  return static_cast<int>(level) <= static_cast<int>(bestKernelLevel(cpuFeatures()));
}

KernelLevel activeKernelLevel() {
  int8_t level = activeLevel.load(std::memory_order_relaxed);
  if (level < 0) {
    level = static_cast<int8_t>(bestKernelLevel(cpuFeatures()));
    activeLevel.store(level, std::memory_order_relaxed);
  }
  return static_cast<KernelLevel>(level);
}

bool forceKernelLevel(KernelLevel level) {
  if (!kernelLevelSupported(level)) return false;
  activeLevel.store(static_cast<int8_t>(level), std::memory_order_relaxed);
  return true;
}

const char* kernelLevelName(KernelLevel level) {
  switch (level) {
    case KernelLevel::portable: return "portable";
    case KernelLevel::avx2: return "avx2";
    case KernelLevel::avx512: return "avx512";
  }
  return "?";
}

}  // namespace fmt
