// tests/kernels/kernelTestSupport.h - shared pieces of the kernel tests: the fixture that runs
// a test once per kernel level, content generators, and window forging.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "kernels/cpuFeatures.h"

namespace kernel_test {

/// Runs the test with every kernel forced to GetParam(); skipped when the CPU lacks it.
class LevelTest : public testing::TestWithParam<fmt::KernelLevel> {
 protected:
  void SetUp() override {
    if (!fmt::forceKernelLevel(GetParam()))
      GTEST_SKIP() << "CPU has no " << fmt::kernelLevelName(GetParam()) << " kernels";
  }
  void TearDown() override { fmt::forceKernelLevel(fmt::bestKernelLevel(fmt::cpuFeatures())); }
};

inline std::string levelName(const testing::TestParamInfo<fmt::KernelLevel>& info) {
  return fmt::kernelLevelName(info.param);
}

#define KERNEL_LEVELS                                                                         \
  testing::Values(fmt::KernelLevel::portable, fmt::KernelLevel::avx2, fmt::KernelLevel::avx512), \
      kernel_test::levelName

/// Small fast generator for test content (splitmix64).
class Rng {
 public:
  explicit Rng(uint64_t seed) : state_(seed) {}
  uint64_t next() {
    uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  /// Uniform in [0, bound).
  uint64_t below(uint64_t bound) { return next() % bound; }
  std::vector<uint8_t> bytes(size_t count) {
    std::vector<uint8_t> v(count);
    for (auto& b : v) b = static_cast<uint8_t>(next() >> 56);
    return v;
  }

 private:
  uint64_t state_;
};

/// Kinds of content that stress different paths: random bytes cut every ~256 bytes; zeros are
/// never cut by content; short periods repeat the same few windows; text has a narrow alphabet.
enum class Content { random, zeros, period7, period64, twoSymbols, text, mixed };

std::vector<uint8_t> makeContent(Content kind, size_t count, uint64_t seed);
const char* contentName(Content kind);

/// Sets window[place .. place + 3] so that the standard CRC-32 of the 12 bytes window[0 .. 11]
/// becomes `target`; the other bytes stay.
void forgeWindow(uint8_t window[12], size_t place, uint32_t target);

}  // namespace kernel_test

namespace fmt {
/// Readable level names in test output.
inline void PrintTo(KernelLevel level, std::ostream* out) { *out << kernelLevelName(level); }
}  // namespace fmt
