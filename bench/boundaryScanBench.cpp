// bench/boundaryScanBench.cpp - bytes per second of the boundary scan and of the whole chunking
// work (format/boundaryScan*.cpp), every kernel level the CPU has.
//
// - scan/<level>/<size>: scanBoundaries over 4 KiB, 64 KiB and 1 MiB of random data.
// - chunk/<level>/<content>: what the chunker does per file byte: ChunkCutter::cut (boundaries,
//   chunk CRC pairs and the whole-file CRC pair), over 256 MiB fed in 1 MiB buffers. Content "random" is random bytes; "files" is the regular files under
//   /usr/include and /usr/lib concatenated, up to 256 MiB.
// - chunk/bytewise/<content>: the same work one byte at a time (ring, rolling value with removal
//   table, chunk pair, boundary test after every byte), the baseline the kernels replace.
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

namespace {

using bench::content;
using bench::randomData;

constexpr size_t bufferSize = size_t(1) << 20;

/// The byte-at-a-time chunker without the chunk index: the baseline.
class BytewiseChunker {
 public:
  BytewiseChunker() {
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t e = i;
      for (int k = 0; k < 8; ++k) e = (e & 1) ? (e >> 1) ^ 0xEDB88320u : e >> 1;
      table_[i ^ 0xFF] = e ^ 0xFF000000u;
    }
    uint32_t r = 0;
    for (int k = 0; k < 12; ++k) r = step(r, 0);
    reset_ = r;
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t v = step(0, static_cast<uint8_t>(i));
      for (int k = 0; k < 12; ++k) v = step(v, 0);
      removal_[i] = v ^ reset_;
    }
    rolling_ = reset_;
  }

  /// Returns the number of chunks ended.
  size_t feed(const uint8_t* data, size_t count) {
    for (size_t i = 0; i < count; ++i) {
      fileCrc_.crc0 = step(fileCrc_.crc0, data[i]);
      fileCrc_.crc1 = step(fileCrc_.crc1, uint8_t(data[i] + 1));
    }
    size_t ended = 0;
    for (size_t i = 0; i < count; ++i) {
      const uint8_t b = data[i];
      const uint8_t old = window_[(length_ + 52) & 63];
      window_[length_ & 63] = b;
      rolling_ = step(rolling_, b) ^ removal_[old];
      chunkCrc_.crc0 = step(chunkCrc_.crc0, b);
      chunkCrc_.crc1 = step(chunkCrc_.crc1, uint8_t(b + 1));
      ++length_;
      if (length_ >= 100 && (rolling_ < fmt::boundaryThreshold || length_ >= 65535)) {
        benchmark::DoNotOptimize(chunkCrc_);
        ++ended;
        std::memset(window_, 0, sizeof window_);
        rolling_ = reset_;
        chunkCrc_ = fmt::CrcPair{};
        length_ = 0;
      }
    }
    return ended;
  }

 private:
  uint32_t step(uint32_t c, uint8_t b) const { return (c >> 8) ^ table_[(c ^ b) & 0xFF]; }

  uint32_t table_[256];
  uint32_t removal_[256];
  uint32_t reset_ = 0;
  uint32_t rolling_ = 0;
  uint8_t window_[64] = {};
  uint32_t length_ = 0;
  fmt::CrcPair chunkCrc_;
  fmt::CrcPair fileCrc_;
};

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
  for (auto _ : state) {
    auto chunker = std::make_unique<BytewiseChunker>();
    for (size_t at = 0; at < data.size(); at += bufferSize)
      chunks += chunker->feed(data.data() + at, std::min(bufferSize, data.size() - at));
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
