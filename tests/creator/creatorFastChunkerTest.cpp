// tests/creator/creatorFastChunkerTest.cpp - the Chunker (built on the chunk cutter) against the
// byte-at-a-time reference chunker of tests/reference and a model of the index and the extent
// writer: same chunk keys, same new-content bytes, same $fstruct, same file pairs, for every
// kernel level this CPU has and for many divisions of the files into pieces.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <tuple>

#include "creatorFixture.h"
#include "reference/crcReference.h"
#include "kernels/cpuFeatures.h"

using namespace creator_test;
using testing_support::randomBytes;

namespace {

/// What one rig must produce for a sequence of files, computed from the reference cuts: chunks
/// are numbered in the order first met, known ones placed at their first offset, placements
/// merged into runs as the extent writer defines, one flush per file.
struct Expected {
  std::string content;  // the new chunks' bytes, in order
  std::string fstruct;
  std::vector<std::tuple<uint32_t, uint32_t, uint32_t>> newKeys;  // crc1, crc0, length
  std::vector<fmt::CrcPair> fileCrcs;
};

Expected model(const std::vector<std::string>& files) {
  Expected x;
  std::map<std::tuple<uint32_t, uint32_t, uint32_t>, uint64_t> known;
  uint64_t total = 0;
  for (const std::string& file : files) {
    const auto* data = reinterpret_cast<const uint8_t*>(file.data());
    x.fileCrcs.push_back(reference::crcPairBitwise(fmt::CrcPair{}, data, file.size()));
    uint64_t runEnd = 0, runLength = 0, start = 0;
    for (const reference::Chunk& c : reference::chunkFile(data, file.size())) {
      const auto k = std::make_tuple(c.crc.crc1, c.crc.crc0, c.length);
      uint64_t offset;
      if (auto it = known.find(k); it != known.end()) {
        offset = it->second;
      } else {
        offset = total;
        known[k] = total;
        total += c.length;
        x.newKeys.push_back(k);
        x.content.append(file, start, c.length);
      }
      start += c.length;
      if (runEnd == offset && runLength + c.length <= 0xFFFFFFFFull) {
        runEnd += c.length;
        runLength += c.length;
      } else {
        if (runLength > 0) x.fstruct += extentBytes(uint32_t(runLength), runEnd - runLength);
        runLength = c.length;
        runEnd = offset + c.length;
      }
    }
    if (runLength > 0) x.fstruct += extentBytes(uint32_t(runLength), runEnd - runLength);
  }
  return x;
}

/// Content kinds where the cutter's shortcuts could go wrong: candidate-dense and
/// candidate-free stretches, long zero runs (cut at the maximum), and repeats.
std::string lowEntropy(size_t count, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::string s;
  const std::string period = randomBytes(7, seed + 1);
  while (s.size() < count) {
    switch (rng() % 5) {
      case 0: s += std::string(rng() % 90000, '\0'); break;
      case 1:
        for (size_t n = rng() % 20000; n > 0; --n) s += "ACGT"[rng() % 4];
        break;
      case 2:
        for (size_t n = rng() % 30000; n > 0; n -= std::min<size_t>(n, 7)) s += period;
        break;
      case 3: s += randomBytes(rng() % 5000, rng()); break;
      default:
        if (s.size() > 1000) s += s.substr(rng() % (s.size() - 1000), rng() % 1000 + 1);
    }
  }
  s.resize(count);
  return s;
}

/// Piece sizes for a file: one piece; random sizes; pieces ending one byte before, at and after
/// each of the first reference cuts; one byte at a time for a stretch.
std::vector<std::vector<size_t>> splitsFor(const std::string& file, uint64_t seed) {
  std::vector<std::vector<size_t>> splits = {{}};
  std::mt19937_64 rng(seed);
  std::vector<size_t> random;
  for (size_t left = file.size(); left > 0;) {
    size_t n = std::min<size_t>(left, 1 + rng() % (rng() % 2 ? 300 : 200000));
    random.push_back(n);
    left -= n;
  }
  splits.push_back(random);
  const auto chunks =
      reference::chunkFile(reinterpret_cast<const uint8_t*>(file.data()), file.size());
  for (int shift : {-1, 0, 1}) {
    std::vector<size_t> atCuts;
    uint64_t pos = 0;
    for (size_t i = 0; i < chunks.size() && i < 400; ++i) {
      const int64_t end = int64_t(chunks[i].end) + shift;
      if (end > int64_t(pos)) {
        atCuts.push_back(size_t(end - int64_t(pos)));
        pos = uint64_t(end);
      }
    }
    splits.push_back(atCuts);
  }
  std::vector<size_t> bytewise(std::min<size_t>(file.size(), 3000), 1);
  splits.push_back(bytewise);
  return splits;
}

class FastChunker : public testing::TestWithParam<fmt::KernelLevel> {
 protected:
  void SetUp() override {
    if (!fmt::forceKernelLevel(GetParam())) GTEST_SKIP() << "this CPU cannot run the level";
  }
  void TearDown() override { fmt::forceKernelLevel(fmt::bestKernelLevel(fmt::cpuFeatures())); }
};

TEST_P(FastChunker, MatchesTheByteAtATimeChunkerOnEveryKindOfContent) {
  const std::string random = randomBytes(2500000, 71);  // more cuts per piece than one batch
  const std::string low = lowEntropy(1500000, 72);
  const std::vector<std::vector<std::string>> runs = {
      {random},
      {std::string(300000, '\0')},
      {low},
      // A second copy is found chunk by chunk; a shifted copy shares most chunks.
      {random.substr(0, 400000), random.substr(0, 400000), "x" + random.substr(0, 300000)},
      {low.substr(0, 500000), std::string(99, 'q'), std::string(1, 'q'), low.substr(0, 500000)},
  };
  for (size_t r = 0; r < runs.size(); ++r) {
    const Expected expected = model(runs[r]);
    for (const auto& split : splitsFor(runs[r][0], r)) {
      ContentRig rig;
      std::string content;
      std::vector<fmt::CrcPair> crcs;
      for (const std::string& file : runs[r]) {
        content += rig.feedFile(file, split);
        crcs.push_back(rig.lastCrc);
      }
      SCOPED_TRACE("run " + std::to_string(r) + ", " + std::to_string(split.size()) + " pieces");
      ASSERT_TRUE(rig.chunker->ok());
      EXPECT_TRUE(content == expected.content);
      EXPECT_TRUE(rig.structBytes() == expected.fstruct);
      EXPECT_EQ(crcs, expected.fileCrcs);
      std::vector<std::tuple<uint32_t, uint32_t, uint32_t>> keys;
      for (uint32_t k = 0; k < rig.index->entryCount(); ++k) {
        const creator::ChunkEntry& e = rig.index->entry(k);
        keys.emplace_back(e.crc1, e.crc0, e.length);
      }
      EXPECT_EQ(keys, expected.newKeys);
      EXPECT_EQ(rig.chunker->fileCrc(), fmt::CrcPair{});
      EXPECT_EQ(rig.chunker->pendingCount(), 0u);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Levels, FastChunker,
                         testing::Values(fmt::KernelLevel::portable, fmt::KernelLevel::avx2,
                                         fmt::KernelLevel::avx512),
                         [](const testing::TestParamInfo<fmt::KernelLevel>& info) {
                           return std::string(fmt::kernelLevelName(info.param));
                         });

}  // namespace
