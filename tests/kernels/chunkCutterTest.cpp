// tests/kernels/chunkCutterTest.cpp - the chunk cutter against the byte-at-a-time chunker, for
// every kernel level, kind of content, division into buffers and room for cuts.
#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "reference/crcReference.h"
#include "kernels/chunkCutter.h"
#include "kernelTestSupport.h"

namespace {

using kernel_test::Content;
using kernel_test::Rng;
using reference::Chunk;

/// How a file is handed to the cutter: buffer sizes drawn from [1, maxPiece], and room for
/// `capacity` cuts per call.
struct Feeding {
  const char* name;
  size_t maxPiece;
  size_t capacity;
};

const Feeding feedings[] = {
    {"oneShot", ~size_t(0) / 2, 20000},
    {"mebibytes", 1 << 20, 20000},
    {"smallPieces", 300, 8},
    {"largePieces", 100000, 20000},
    {"oneCutPerCall", 5000, 1},
};

class ChunkCutterTest : public kernel_test::LevelTest {
 protected:
  void SetUp() override {
    kernel_test::LevelTest::SetUp();
    cutter_ = std::make_unique<fmt::ChunkCutter>();
  }

  /// Cuts a whole file; each buffer is copied to a heap block of its exact size.
  std::vector<Chunk> cutFile(const std::vector<uint8_t>& data, const Feeding& feeding, Rng& rng) {
    fmt::ChunkCutter& cutter = *cutter_;
    cutter.reset();
    std::vector<Chunk> chunks;
    std::vector<fmt::ChunkCut> cuts(feeding.capacity);
    size_t at = 0;
    while (at < data.size()) {
      const size_t piece = std::min(data.size() - at, 1 + rng.below(feeding.maxPiece));
      const std::vector<uint8_t> buffer(data.begin() + static_cast<ptrdiff_t>(at),
                                        data.begin() + static_cast<ptrdiff_t>(at + piece));
      size_t done = 0;
      while (done < piece) {
        size_t made = 0;
        const size_t used =
            cutter.cut(buffer.data() + done, piece - done, cuts.data(), cuts.size(), &made);
        for (size_t k = 0; k < made; ++k)
          chunks.push_back(Chunk{at + done + cuts[k].end, cuts[k].length, cuts[k].crc});
        // Either everything was taken, or the cuts ran out and it stopped at the last one.
        if (used != piece - done) {
          EXPECT_EQ(made, cuts.size());
          EXPECT_EQ(used, made ? cuts[made - 1].end : 0);
        }
        EXPECT_LT(cutter.chunkLength(), fmt::maxChunkLength);
        if (used == 0) {
          ADD_FAILURE() << "no progress";
          return chunks;
        }
        done += used;
      }
      at += piece;
    }
    if (cutter.chunkLength() > 0)
      chunks.push_back(Chunk{data.size(), cutter.chunkLength(), cutter.chunkCrc()});
    return chunks;
  }

  std::unique_ptr<fmt::ChunkCutter> cutter_;
};

TEST_P(ChunkCutterTest, MatchesByteAtATimeChunker) {
  const uint64_t seed = 0x5EED0005;
  SCOPED_TRACE(testing::Message() << "seed " << seed);
  Rng rng(seed);
  const struct {
    Content kind;
    size_t size;
  } files[] = {
      {Content::random, 2 << 20}, {Content::zeros, 200000},   {Content::period7, 300000},
      {Content::period64, 300000}, {Content::twoSymbols, 1 << 20}, {Content::text, 1 << 20},
      {Content::mixed, 3 << 20},  {Content::random, 1},        {Content::random, 99},
      {Content::random, 100},     {Content::random, 101},
  };
  size_t lengthHundred = 0;
  for (const auto& file : files) {
    const std::vector<uint8_t> data = kernel_test::makeContent(file.kind, file.size, rng.next());
    const std::vector<Chunk> expected = reference::chunkFile(data.data(), data.size());
    const fmt::CrcPair expectedFile = reference::crcPairBitwise(fmt::CrcPair{}, data.data(), data.size());
    for (const Chunk& c : expected) lengthHundred += c.length == 100;
    for (const Feeding& feeding : feedings) {
      const std::vector<Chunk> got = cutFile(data, feeding, rng);
      EXPECT_EQ(cutter_->fileCrc(), expectedFile)
          << kernel_test::contentName(file.kind) << " " << file.size << " " << feeding.name;
      ASSERT_EQ(got.size(), expected.size())
          << kernel_test::contentName(file.kind) << " " << file.size << " " << feeding.name;
      for (size_t k = 0; k < got.size(); ++k) {
        ASSERT_EQ(got[k], expected[k]) << kernel_test::contentName(file.kind) << " " << file.size
                                       << " " << feeding.name << " chunk " << k << " of "
                                       << got.size() << " ending at " << expected[k].end;
      }
    }
  }
  EXPECT_GT(lengthHundred, 0u);  // chunks cut at the shortest length were among them
}

TEST_P(ChunkCutterTest, ZerosAreCutAtTheLongestLength) {
  const std::vector<uint8_t> zeros(200000, 0);
  Rng rng(1);
  const std::vector<Chunk> got = cutFile(zeros, feedings[0], rng);
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0].length, 65535u);
  EXPECT_EQ(got[1].length, 65535u);
  EXPECT_EQ(got[2].length, 65535u);
  EXPECT_EQ(got[3].length, 3395u);
  EXPECT_EQ(got[0].crc, got[1].crc);
  EXPECT_EQ(got[0].crc, reference::crcPairBitwise(fmt::CrcPair{}, zeros.data(), 65535));
}

// A 400-byte file of zeros with windows forged below the threshold ending at given offsets,
// and no other candidate anywhere; every way of splitting it in two buffers.
TEST_P(ChunkCutterTest, CandidatesBeforeTheHundredthByteAreSkipped) {
  struct Case {
    std::vector<size_t> candidates;  // offsets of the last byte of each forged window
    std::vector<uint32_t> lengths;   // the chunks expected
  };
  const Case cases[] = {
      {{98}, {400}},               // 99th byte: too short, and nothing else comes
      {{99}, {100, 300}},          // 100th byte: cut
      {{99, 199}, {100, 100, 200}},
      {{99, 198}, {100, 300}},     // second chunk's 99th byte
      {{20, 150}, {151, 249}},
  };
  Rng rng(0x5EED0006);
  for (const Case& c : cases) {
    std::vector<uint8_t> data;
    for (int attempt = 0;; ++attempt) {
      ASSERT_LT(attempt, 1000);
      data.assign(400, 0);
      for (size_t end : c.candidates) {
        uint8_t window[12];
        for (auto& b : window) b = static_cast<uint8_t>(rng.next());
        kernel_test::forgeWindow(window, 4, static_cast<uint32_t>(rng.below(0x01A16D3F)));
        std::memcpy(data.data() + end - 11, window, 12);
      }
      const uint8_t noHistory[11] = {};
      std::vector<uint32_t> found = reference::boundaryPositions(noHistory, data.data(), 400);
      if (found == std::vector<uint32_t>(c.candidates.begin(), c.candidates.end())) break;
    }
    const std::vector<Chunk> expected = reference::chunkFile(data.data(), data.size());
    std::vector<uint32_t> lengths;
    for (const Chunk& k : expected) lengths.push_back(k.length);
    ASSERT_EQ(lengths, c.lengths);
    for (size_t split = 0; split <= data.size(); ++split) {
      fmt::ChunkCutter& cutter = *cutter_;
      cutter.reset();
      std::vector<Chunk> got;
      fmt::ChunkCut cuts[8];
      size_t made = 0;
      size_t used = cutter.cut(data.data(), split, cuts, 8, &made);
      ASSERT_EQ(used, split);
      for (size_t k = 0; k < made; ++k) got.push_back(Chunk{cuts[k].end, cuts[k].length, cuts[k].crc});
      used = cutter.cut(data.data() + split, data.size() - split, cuts, 8, &made);
      ASSERT_EQ(used, data.size() - split);
      for (size_t k = 0; k < made; ++k)
        got.push_back(Chunk{split + cuts[k].end, cuts[k].length, cuts[k].crc});
      if (cutter.chunkLength() > 0) got.push_back(Chunk{data.size(), cutter.chunkLength(), cutter.chunkCrc()});
      ASSERT_EQ(got, expected) << "split at " << split;
      ASSERT_EQ(cutter.fileCrc(), reference::crcPairBitwise(fmt::CrcPair{}, data.data(), data.size()));
    }
  }
}

TEST_P(ChunkCutterTest, ResetMakesFilesIndependent) {
  Rng rng(0x5EED0007);
  const std::vector<uint8_t> first = rng.bytes(12345);
  const std::vector<uint8_t> second = rng.bytes(54321);
  cutFile(first, feedings[2], rng);  // leaves a pending chunk and history behind
  const std::vector<Chunk> after = cutFile(second, feedings[2], rng);
  EXPECT_EQ(after, reference::chunkFile(second.data(), second.size()));
}

INSTANTIATE_TEST_SUITE_P(Levels, ChunkCutterTest, KERNEL_LEVELS);

}  // namespace
