// bench/chunkIndexBench.cpp - the cost of a ChunkIndex lookup as the index grows.
//
// An index is filled with N entries of random keys (N = 1 Mi and 16 Mi; lengths 100 .. 65,535),
// then looked up in batches of 65,536:
// - index/hit/<N>: stored keys in random order, so the prediction fails and the chain walk finds
//   the entry (the lookup of a known chunk met out of its stored order);
// - index/miss/<N>: keys that are not stored (the lookup of a new chunk);
// - index/predicted/<N>: stored keys in stored order (a copy of known content): one comparison.
// Reported as time per lookup. Only one index exists at a time, so a run filtered to one N
// (--benchmark_filter=/16777216) has the peak memory of that index.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "creator/chunkIndex.h"
#include "creator/sink.h"

namespace {

constexpr uint32_t batch = 65536;

uint64_t mix(uint64_t x) {
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

/// The i-th stored key; keys of i >= 2^40 are never stored.
creator::ChunkKey keyOf(uint64_t i) {
  const uint64_t h = mix(i);
  return creator::ChunkKey{uint32_t(h), uint32_t(h >> 32), 100 + uint32_t((h >> 20) % 65436)};
}

struct Filled {
  creator::OutputSink sink;
  std::unique_ptr<creator::ChunkIndex> index = std::make_unique<creator::ChunkIndex>();
  uint32_t entries = 0;
  double fillSeconds = 0;
};

Filled& indexOf(uint32_t entries) {
  static Filled* current = nullptr;
  if (current && current->entries == entries) return *current;
  delete current;  // one index at a time
  current = new Filled;
  current->index->initIndex(&current->sink, os::File{});
  const auto t0 = std::chrono::steady_clock::now();
  for (uint32_t i = 0; i < entries; ++i) current->index->addChunk(keyOf(i));
  current->fillSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  current->entries = entries;
  return *current;
}

enum class Kind { hit, miss, predicted };

void lookups(benchmark::State& state, Kind kind, uint32_t n) {
  Filled& f = indexOf(n);
  creator::ChunkIndex& index = *f.index;
  uint64_t x = 0x2545F4914F6CDD1Dull;
  uint64_t next = 0;
  uint64_t found = 0;
  for (auto _ : state) {
    for (uint32_t k = 0; k < batch; ++k) {
      uint64_t i = 0;
      switch (kind) {
        case Kind::hit:
          x ^= x << 13, x ^= x >> 7, x ^= x << 17;
          i = x % n;
          break;
        case Kind::miss:
          i = (uint64_t(1) << 40) + next++;
          break;
        case Kind::predicted:
          i = next;
          next = next + 1 == n ? 0 : next + 1;
          break;
      }
      found += index.findChunk(keyOf(i)) != nullptr;
    }
  }
  benchmark::DoNotOptimize(found);
  state.SetItemsProcessed(int64_t(state.iterations()) * batch);
  state.counters["ns/lookup"] = benchmark::Counter(double(state.iterations()) * batch,
                                                   benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["found"] = double(found) / (double(state.iterations()) * batch);
  state.counters["fill_s"] = f.fillSeconds;
}

}  // namespace

int main(int argc, char** argv) {
  // Grouped by size, so each index is filled once.
  for (uint32_t n : {uint32_t(1) << 20, uint32_t(1) << 24}) {
    for (auto [name, kind] : {std::pair{"hit", Kind::hit}, std::pair{"miss", Kind::miss},
                              std::pair{"predicted", Kind::predicted}}) {
      benchmark::RegisterBenchmark(("index/" + std::string(name) + "/" + std::to_string(n)).c_str(),
                                   [kind, n](benchmark::State& state) { lookups(state, kind, n); })
          ->UseRealTime();
    }
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
