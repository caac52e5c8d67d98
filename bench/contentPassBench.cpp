// bench/contentPassBench.cpp - bytes per second of the creator's content work: the Chunker with
// its ChunkIndex and ExtentWriter (boundaries, chunk and file CRC pairs, index lookups, extent
// runs, the copy of new chunks to the output area), fed in 1 MiB pieces as the content pass
// feeds it. No disk writes: $fstruct and $fshash go to /dev/null and the new content stays in
// the output area.
//
// - contentPass/<level>/new/<content>: 256 MiB that the index has never seen (a fresh index per
//   iteration; its set-up is not timed). Every chunk is looked up, added and copied.
// - contentPass/<level>/known/<content>: the same 256 MiB once more after it has been fed once:
//   every chunk is known, found by the prediction after the first.
// <level> is the kernel level forced for the run (kernels/cpuFeatures.h); <content> is "random"
// or "files" (bench/benchContent.h).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "bench/benchContent.h"
#include "creator/chunkIndex.h"
#include "creator/chunker.h"
#include "creator/extentWriter.h"
#include "creator/sink.h"
#include "kernels/cpuFeatures.h"

namespace {

constexpr size_t pieceSize = size_t(1) << 20;

class Rig {
 public:
  Rig() : index_(std::make_unique<creator::ChunkIndex>()), chunker_(std::make_unique<creator::Chunker>()) {
    output_.resize(pieceSize + 65536);
    for (creator::Stream s : {creator::Stream::hash, creator::Stream::structure}) {
      os::File f;
      if (os::openStream("/dev/null", os::StreamMode::createTruncate, f) == os::Outcome::ok)
        sink_.attach(s, f);
    }
  }
  ~Rig() { sink_.closeAll(); }

  void reset() {
    extents_.init(&sink_);
    index_->initIndex(&sink_, os::File{});
    chunker_->init(index_.get(), &extents_);
  }

  /// Feeds `data` as one file; returns the bytes of new content produced.
  uint64_t feedFile(const std::vector<uint8_t>& data) {
    uint64_t produced = 0;
    for (size_t at = 0; at < data.size(); at += pieceSize) {
      const size_t n = std::min(pieceSize, data.size() - at);
      produced += chunker_->feed(data.data() + at, static_cast<uint32_t>(n), output_.data());
      benchmark::DoNotOptimize(output_.data());
    }
    benchmark::DoNotOptimize(chunker_->fileCrc());
    chunker_->finishFile();
    produced += chunker_->pendingCount();
    chunker_->clearPending();
    extents_.setFileStartOffset(extents_.structOffset());
    return produced;
  }

  bool ok() const { return chunker_->ok() && !sink_.failed(); }
  const creator::ChunkIndex& index() const { return *index_; }

 private:
  creator::OutputSink sink_;
  creator::ExtentWriter extents_;
  std::unique_ptr<creator::ChunkIndex> index_;
  std::unique_ptr<creator::Chunker> chunker_;
  std::vector<uint8_t> output_;
};

void contentPass(benchmark::State& state, fmt::KernelLevel level, bool known, const std::string& name) {
  const std::vector<uint8_t>& data = bench::content(name);
  fmt::forceKernelLevel(level);
  static Rig* rig = new Rig;  // one index at a time keeps the peak memory that of one run
  rig->reset();
  if (known) rig->feedFile(data);
  uint64_t produced = 0;
  for (auto _ : state) {
    if (!known) {
      state.PauseTiming();
      rig->reset();
      state.ResumeTiming();
    }
    produced += rig->feedFile(data);
  }
  if (!rig->ok()) state.SkipWithError("the chunker failed");
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(data.size()));
  state.counters["newBytes"] = double(produced) / double(state.iterations());
  state.counters["chunks"] = double(rig->index().entryCount());
  fmt::forceKernelLevel(fmt::bestKernelLevel(fmt::cpuFeatures()));
}

}  // namespace

int main(int argc, char** argv) {
  for (const char* contentName : {"random", "files"}) {
    for (bool known : {false, true}) {
      for (int l = fmt::kernelLevelCount - 1; l >= 0; --l) {
        const auto level = static_cast<fmt::KernelLevel>(l);
        if (!fmt::kernelLevelSupported(level)) continue;
        const std::string name = contentName;
        benchmark::RegisterBenchmark(("contentPass/" + std::string(fmt::kernelLevelName(level)) +
                                      (known ? "/known/" : "/new/") + name)
                                         .c_str(),
                                     [level, known, name](benchmark::State& state) {
                                       contentPass(state, level, known, name);
                                     })
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
      }
    }
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
