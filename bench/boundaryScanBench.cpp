// bench/boundaryScanBench.cpp - bytes per second of the boundary scan and of the whole chunking
// work (kernels/boundaryScan*.cpp, kernels/chunkCutter.cpp), every kernel level the CPU has.
//
// - scan/<level>/<size>: scanBoundaries over 4 KiB, 64 KiB and 1 MiB of random data.
// - chunk/<level>/<content>: what the chunker does per file byte: ChunkCutter::cut (boundaries,
//   chunk CRC pairs and the whole-file CRC pair), over 256 MiB fed in 1 MiB buffers. Content "random" is random bytes; "files" is the regular files under
//   /usr/include and /usr/lib concatenated, up to 256 MiB.
// - chunk/bytewise/<content>: the same work one byte at a time (the chunker of tests/reference:
//   ring, rolling value with removal table, chunk pair, boundary test after every byte; and the
//   whole-file pair), the baseline the kernels replace.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bench/benchContent.h"
#include "kernels/boundaryScan.h"
#include "kernels/chunkCutter.h"
#include "kernels/cpuFeatures.h"
#include "kernels/crc.h"
#include "reference/crcReference.h"

namespace {

using bench::content;
using bench::randomData;

constexpr size_t bufferSize = size_t(1) << 20;

void chunkWithKernels(benchmark::State& state, fmt::KernelLevel level, const std::string& name) {
  const std::vector<uint8_t>& data = content(name);
  fmt::forceKernelLevel(level);
  auto cutter = std::make_unique<fmt::ChunkCutter>();
  std::vector<fmt::ChunkCut> cuts(bufferSize / fmt::minChunkLength + 1);
  size_t chunks = 0;
  for (auto _ : state) {
    cutter->reset();
    for (size_t at = 0; at < data.size(); at += bufferSize) {
      const size_t n = std::min(bufferSize, data.size() - at);
      size_t made = 0;
      cutter->cut(data.data() + at, n, cuts.data(), cuts.size(), &made);
      chunks += made;
    }
    // The cutter computes the whole-file pair itself, as the creator's Chunker uses it.
    benchmark::DoNotOptimize(cutter->fileCrc());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(data.size()));
  state.counters["avgChunk"] = double(state.iterations()) * double(data.size()) / double(chunks + 1);
  fmt::forceKernelLevel(fmt::bestKernelLevel(fmt::cpuFeatures()));
}

void chunkBytewise(benchmark::State& state, const std::string& name) {
  const std::vector<uint8_t>& data = content(name);
  size_t chunks = 0;
  std::vector<reference::Chunk> ended;
  for (auto _ : state) {
    // The byte-at-a-time chunker of tests/reference (chunk pairs and rolling value per byte)
    // plus the whole-file pair: the per-byte work of a chunker without kernels.
    auto chunker = std::make_unique<reference::Chunker>();
    fmt::CrcPair file{};
    for (size_t at = 0; at < data.size(); at += bufferSize) {
      const size_t n = std::min(bufferSize, data.size() - at);
      file = reference::crcPairBytewise(file, data.data() + at, n);
      ended.clear();
      chunker->feed(data.data() + at, n, ended);
      chunks += ended.size();
    }
    benchmark::DoNotOptimize(file);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(data.size()));
  state.counters["avgChunk"] = double(state.iterations()) * double(data.size()) / double(chunks + 1);
}

const size_t scanSizes[] = {4 << 10, 64 << 10, 1 << 20};

}  // namespace

int main(int argc, char** argv) {
  static const std::vector<uint8_t> small = randomData((1 << 20) + 64);
  static std::vector<uint32_t> positions(1 << 20);
  for (int l = 0; l < fmt::kernelLevelCount; ++l) {
    const auto level = static_cast<fmt::KernelLevel>(l);
    if (!fmt::kernelLevelSupported(level)) continue;
    const fmt::ScanBoundariesFn scan = fmt::scanBoundariesKernel(level);
    for (size_t size : scanSizes) {
      benchmark::RegisterBenchmark(
          ("scan/" + std::string(fmt::kernelLevelName(level)) + "/" + std::to_string(size)).c_str(),
          [scan, size](benchmark::State& state) {
            for (auto _ : state) {
              benchmark::DoNotOptimize(scan(small.data() + 64, size, positions.data()));
            }
            state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(size));
          });
    }
  }
  for (const char* name : {"random", "files"}) {
    const std::string contentName = name;
    for (int l = 0; l < fmt::kernelLevelCount; ++l) {
      const auto level = static_cast<fmt::KernelLevel>(l);
      if (!fmt::kernelLevelSupported(level)) continue;
      benchmark::RegisterBenchmark(
          ("chunk/" + std::string(fmt::kernelLevelName(level)) + "/" + contentName).c_str(),
          [level, contentName](benchmark::State& state) { chunkWithKernels(state, level, contentName); })
          ->Unit(benchmark::kMillisecond)
          ->MinTime(2.0);
    }
    benchmark::RegisterBenchmark(("chunk/bytewise/" + contentName).c_str(),
                                 [contentName](benchmark::State& state) { chunkBytewise(state, contentName); })
        ->Unit(benchmark::kMillisecond)
        ->Iterations(2);
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
