// bench/crcPairBench.cpp - bytes per second of the CRC pair (format/crcPair*.cpp): every
// kernel level the CPU has, and the byte-at-a-time loop as the baseline, on 4 KiB, 64 KiB and
// 1 MiB of random data.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "bench/benchContent.h"
#include "kernels/cpuFeatures.h"
#include "kernels/crc.h"
#include "kernels/crcKernels.h"

namespace {

using bench::randomData;

// The one-lookup-per-byte-and-flavour loop of format/crc.cpp (crcPairUpdateBytewise), with its
// complemented table, repeated here so the benchmark needs only the kernels library.
struct Bytewise {
  uint32_t table[256];
  Bytewise() {
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t e = i;
      for (int k = 0; k < 8; ++k) e = (e & 1) ? (e >> 1) ^ 0xEDB88320u : e >> 1;
      table[i ^ 0xFF] = e ^ 0xFF000000u;
    }
  }
  fmt::CrcPair run(fmt::CrcPair pair, const uint8_t* data, size_t count) const {
    uint32_t c0 = pair.crc0, c1 = pair.crc1;
    for (size_t i = 0; i < count; ++i) {
      c0 = (c0 >> 8) ^ table[(c0 ^ data[i]) & 0xFF];
      c1 = (c1 >> 8) ^ table[(c1 ^ uint8_t(data[i] + 1)) & 0xFF];
    }
    return fmt::CrcPair{c0, c1};
  }
};

const size_t sizes[] = {4 << 10, 64 << 10, 1 << 20};

}  // namespace

int main(int argc, char** argv) {
  static const std::vector<uint8_t> data = randomData(1 << 20);
  static const Bytewise bytewise;
  for (size_t size : sizes) {
    benchmark::RegisterBenchmark(("crcPair/bytewise/" + std::to_string(size)).c_str(),
                                 [size](benchmark::State& state) {
                                   fmt::CrcPair pair{};
                                   for (auto _ : state) {
                                     pair = bytewise.run(pair, data.data(), size);
                                     benchmark::DoNotOptimize(pair);
                                   }
                                   state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(size));
                                 });
  }
  for (int l = 0; l < fmt::kernelLevelCount; ++l) {
    const auto level = static_cast<fmt::KernelLevel>(l);
    if (!fmt::kernelLevelSupported(level)) continue;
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
            state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(size));
          });
    }
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
