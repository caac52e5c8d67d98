// bench/crcPairBench.cpp - bytes per second of the CRC pair (kernels/crcPair*.cpp): every
// kernel level the CPU has, and the byte-at-a-time loop of tests/reference as the baseline, on 4 KiB, 64 KiB and
// 1 MiB of random data.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "bench/benchContent.h"
#include "kernels/cpuFeatures.h"
#include "kernels/crc.h"
#include "kernels/crcKernels.h"
#include "reference/crcReference.h"

namespace {

using bench::randomData;

// The largest size equals the length of the data buffer in main, so every run reads a prefix of
// that one buffer.
const size_t sizes[] = {4 << 10, 64 << 10, 1 << 20};

}  // namespace

int main(int argc, char** argv) {
  // Static storage lets the lambdas use the buffer without capturing it.
  static const std::vector<uint8_t> data = randomData(1 << 20);
  for (size_t size : sizes) {
    benchmark::RegisterBenchmark(("crcPair/bytewise/" + std::to_string(size)).c_str(),
                                 [size](benchmark::State& state) {
                                   // The pair is carried from one iteration into the next, so each
                                   // call depends on the result before it and cannot be moved out
                                   // of the timed loop.
                                   fmt::CrcPair pair{};
                                   for (auto _ : state) {
                                     pair = reference::crcPairBytewise(pair, data.data(), size);
                                     benchmark::DoNotOptimize(pair);
                                   }
                                   state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(size));
                                 });
  }
  for (int l = 0; l < fmt::kernelLevelCount; ++l) {
    const auto level = static_cast<fmt::KernelLevel>(l);
    // A level the CPU lacks is passed over before its kernel is fetched, so its instructions never
    // run.
    if (!fmt::kernelLevelSupported(level)) continue;
    // Fetched once per level and captured by value: the timed loop pays for the call through the
    // pointer but not for the choice of kernel.
    const fmt::CrcPairFn kernel = fmt::crcPairKernel(level);
    for (size_t size : sizes) {
      benchmark::RegisterBenchmark(
          ("crcPair/" + std::string(fmt::kernelLevelName(level)) + "/" + std::to_string(size)).c_str(),
          [kernel, size](benchmark::State& state) {
            fmt::CrcPair pair{};
            for (auto _ : state) {
              pair = kernel(pair, data.data(), size);
              benchmark::DoNotOptimize(pair);
            }
            // For example, 1,000 iterations at 4 KiB count as 4,096,000 bytes.
            state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(size));
          });
    }
  }
  // Nothing has been timed up to here; the loops above only register, and the lambdas run inside
  // RunSpecifiedBenchmarks.
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
