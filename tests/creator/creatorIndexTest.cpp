// tests/creator/creatorIndexTest.cpp - chunk index (preload, prediction, chain order, growth,
// hash stream), extent writer runs, and the statistics line.
#include <gtest/gtest.h>

#include "creator/creatorRun.h"
#include "creatorFixture.h"

using namespace creator_test;
using creator::ChunkKey;

namespace {

ChunkKey key(uint32_t crc1, uint32_t crc0, uint32_t length) { return ChunkKey{crc1, crc0, length}; }

TEST(ChunkIndex, PreloadNumbersContentFromTheChainTotal) {
  std::string prev = hashBytes(1, 2, 300) + hashBytes(3, 4, 200) + hashBytes(5, 6, 500);
  ContentRig rig(&prev);
  ASSERT_TRUE(rig.initOk);
  EXPECT_EQ(rig.index->preloadedCount(), 3u);
  EXPECT_EQ(rig.index->entry(0).offset(), 0u);
  EXPECT_EQ(rig.index->entry(1).offset(), 300u);
  EXPECT_EQ(rig.index->entry(2).offset(), 500u);
  EXPECT_EQ(rig.index->contentTotal(), 1000u);
  // The first new chunk of the run lands at 1,000, in $fstruct too.
  rig.feedFile("abc");
  EXPECT_EQ(rig.index->entry(3).offset(), 1000u);
  EXPECT_EQ(rig.structBytes(), extentBytes(3, 1000));
  // Only the new chunk goes to $fshash.
  ASSERT_TRUE(rig.index->writeHashStream());
  EXPECT_EQ(rig.hashStream(), hashBytes(0xB01D5B79u, 0x352441C2u, 3));
}

TEST(ChunkIndex, TrailingPartialRecordIsIgnored) {
  std::string prev = hashBytes(1, 2, 10) + hashBytes(3, 4, 20) + "\x01\x02\x03\x04\x05";
  ASSERT_EQ(prev.size(), 25u);
  ContentRig rig(&prev);
  EXPECT_EQ(rig.index->preloadedCount(), 2u);
  EXPECT_EQ(rig.index->contentTotal(), 30u);
}

TEST(ChunkIndex, PredictionAndChainOrder) {
  // Preloaded: X, K, Y, K (the equal records both become entries), at offsets 0, 11, 33, 66.
  const ChunkKey X = key(0x10, 1, 11), K = key(0x20, 2, 22), Y = key(0x30, 3, 33);
  std::string prev = hashBytes(X.crc1, X.crc0, 11) + hashBytes(K.crc1, K.crc0, 22) +
                     hashBytes(Y.crc1, Y.crc0, 33) + hashBytes(K.crc1, K.crc0, 22);
  const uint64_t olderK = 11, newerK = 11 + 22 + 33, runK = 88;
  struct Case {
    const char* name;
    std::vector<ChunkKey> added;   // chunks the run adds first (from offset 88)
    std::vector<ChunkKey> before;  // lookups made next
    uint64_t expectedOffset;       // where K is then found
  };
  const std::vector<Case> cases = {
      {"chain walk finds the newest", {}, {}, newerK},
      {"prediction after X takes the entry right after it", {}, {X}, olderK},
      {"prediction after Y", {}, {Y}, newerK},
      {"matched entry is the newest: no prediction, chain walk", {}, {K}, newerK},
      {"back-to-back repeat is not the predicted entry", {}, {X, K}, newerK},
      {"a miss clears the prediction", {}, {X, key(0x99, 9, 9)}, newerK},
      {"the run's own entry is newer than every preloaded one", {K}, {}, runK},
      {"after the run's K, the chain walk again", {K}, {K}, runK},
      {"prediction of an older preloaded K beats the run's K", {K}, {X}, olderK},
      {"prediction of the newest preloaded K beats the run's K", {K}, {Y}, newerK},
      {"a run entry predicted after a run entry", {Y, K}, {Y, Y}, runK + 33},
  };
  // Both ways of looking up give the same answers: the index walking every chain itself, and
  // the index handed the newest preloaded entry found elsewhere (as worker threads do).
  for (const bool handed : {false, true}) {
    for (const Case& c : cases) {
      ContentRig rig(&prev);
      creator::ChunkIndex& index = *rig.index;
      for (const ChunkKey& k : c.added) ASSERT_TRUE(index.addChunk(k));
      auto find = [&](const ChunkKey& k) {
        return handed ? index.findChunkWith(k, index.findPreloaded(k)) : index.findChunk(k);
      };
      for (const ChunkKey& k : c.before) find(k);
      const creator::ChunkEntry* e = find(K);
      ASSERT_NE(e, nullptr) << c.name << (handed ? " (handed)" : "");
      EXPECT_EQ(e->offset(), c.expectedOffset) << c.name << (handed ? " (handed)" : "");
    }
  }
  ContentRig rig(&prev);
  EXPECT_EQ(rig.index->findChunk(key(0x20, 2, 23)), nullptr);  // length is part of the key
  EXPECT_EQ(rig.index->lastMatch(), 0u);
  EXPECT_EQ(rig.index->findChunk(key(0x20, 3, 22)), nullptr);  // so is crc0
  rig.index->findChunk(X);
  EXPECT_EQ(rig.index->lastMatch(), 1u);
  rig.index->findChunk(K);
  EXPECT_EQ(rig.index->lastMatch(), 2u);
}

TEST(ChunkIndex, ChainSignatureNeverHidesAnEntry) {
  // One chain (equal crc1) of three entries whose crc0 values set signature bits {0,1}, {1,2}
  // and {0,31}; the keys looked up set bits that are all on the chain or not.
  const uint32_t c1 = 0x77;
  std::string prev = hashBytes(c1, 0x00000001u, 10) + hashBytes(c1, 0x00000041u, 20) +
                     hashBytes(c1, 0x000003E0u, 30) + hashBytes(c1 + 1, 0x00000004u, 40);
  struct Case {
    const char* name;
    ChunkKey key;
    bool found;
    uint64_t offset;
  };
  const Case cases[] = {
      {"newest entry", key(c1, 0x000003E0u, 30), true, 30},
      {"middle entry", key(c1, 0x00000041u, 20), true, 10},
      {"oldest entry", key(c1, 0x00000001u, 10), true, 0},
      {"bits all on the chain, key absent", key(c1, 0x00000022u, 10), false, 0},
      {"a bit not on the chain", key(c1, 0x00000004u, 40), false, 0},
      {"entry's crc0, other length", key(c1, 0x00000001u, 11), false, 0},
      {"entry of the next chain", key(c1 + 1, 0x00000004u, 40), true, 60},
      {"next chain's bits, key absent", key(c1 + 1, 0x00000001u, 40), false, 0},
  };
  for (const Case& c : cases) {
    ContentRig rig(&prev);
    const creator::ChunkEntry* e = rig.index->findChunk(c.key);
    ASSERT_EQ(e != nullptr, c.found) << c.name;
    if (e) {
      EXPECT_EQ(e->offset(), c.offset) << c.name;
    }
  }
}

TEST(ChunkIndex, GrowsPastOneBlockAndWritesEveryNewEntry) {
  std::string prev = hashBytes(0xAAAA0001u, 7, 100) + hashBytes(0xAAAA0002u, 8, 200);
  ContentRig rig(&prev);
  const uint32_t added = 140000;  // more than two blocks of 65,536 with the preload
  std::string expectedHash;
  for (uint32_t i = 0; i < added; ++i) {
    ChunkKey k = key(i * 2654435761u, i, 1 + i % 65535);
    ASSERT_EQ(rig.index->findChunk(k), nullptr);
    ASSERT_TRUE(rig.index->addChunk(k));
    expectedHash += hashBytes(k.crc1, k.crc0, uint16_t(k.length));
  }
  EXPECT_EQ(rig.index->entryCount(), added + 2);
  // Preloaded entries in the first block are still found, at their offsets.
  const creator::ChunkEntry* e = rig.index->findChunk(key(0xAAAA0002u, 8, 200));
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->offset(), 100u);
  // Entries in the later blocks are found too, by chain walk and by prediction.
  uint64_t offset = 300;
  for (uint32_t i = 0; i < 131000; ++i) offset += 1 + i % 65535;
  e = rig.index->findChunk(key(131000u * 2654435761u, 131000, 1 + 131000 % 65535));
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->offset(), offset);
  e = rig.index->findChunk(key(131001u * 2654435761u, 131001, 1 + 131001 % 65535));
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(rig.index->lastMatch(), 131001u + 3);
  ASSERT_TRUE(rig.index->writeHashStream());
  EXPECT_TRUE(rig.hashStream() == expectedHash);
  EXPECT_EQ(rig.index->entryCount(), added + 2);
}

TEST(ChunkIndex, EmptyRunWritesNoHashRecords) {
  ContentRig rig;
  EXPECT_TRUE(rig.index->writeHashStream());
  EXPECT_EQ(rig.hashStream(), "");
  EXPECT_EQ(rig.index->entryCount(), 0u);
  EXPECT_EQ(rig.index->contentTotal(), 0u);
}

TEST(ExtentWriter, RunsAndRecords) {
  struct Case {
    const char* name;
    std::vector<std::pair<uint64_t, uint32_t>> chunks;  // then flushRun
    std::string expected;
  };
  const uint64_t big = uint64_t(1) << 32;
  const std::vector<Case> cases = {
      {"nothing", {}, ""},
      {"one chunk at 0", {{0, 500}}, extentBytes(500, 0)},
      {"contiguous chunks merge", {{0, 500}, {500, 70}, {570, 30}}, extentBytes(600, 0)},
      {"a gap starts a new run", {{0, 500}, {600, 10}}, extentBytes(500, 0) + extentBytes(10, 600)},
      {"going back starts a new run", {{1000, 5}, {0, 5}, {5, 5}},
       extentBytes(5, 1000) + extentBytes(10, 0)},
      {"offsets above 32 bits", {{big, 300}, {big + 300, 1}}, extentBytes(301, big)},
  };
  for (const Case& c : cases) {
    ContentRig rig;
    for (auto [offset, length] : c.chunks) rig.extents.addExtent(offset, length);
    rig.extents.flushRun();
    rig.extents.flushRun();  // an empty run writes nothing
    EXPECT_EQ(rig.structBytes(), c.expected) << c.name;
    EXPECT_EQ(rig.extents.structOffset(), c.expected.size()) << c.name;
  }
  EXPECT_EQ(extentBytes(300, big), std::string("\x2C\x01\x00\x00\x00\x00\x00\x00\x01\x00", 10));
}

TEST(ExtentWriter, RunNeverPassesFourGigabytes) {
  ContentRig rig;
  // 65,538 contiguous chunks of 65,535 bytes; 65,537 of them fill a run of 4,294,967,295.
  uint64_t offset = 0;
  for (uint32_t i = 0; i < 65538; ++i) {
    rig.extents.addExtent(offset, 65535);
    offset += 65535;
  }
  rig.extents.flushRun();
  const uint32_t firstRun = 65537u * 65535u;  // 0xFFFFFFFF  // the largest multiple that fits 32 bits
  EXPECT_EQ(rig.structBytes(),
            extentBytes(firstRun, 0) + extentBytes(65535, uint64_t(firstRun)));
}

TEST(ExtentWriter, CopiedRecordsAdvanceTheCounters) {
  ContentRig rig;
  rig.feedFile("abc");
  EXPECT_EQ(rig.extents.structOffset(), 10u);
  std::string copied = extentBytes(7, 1234) + extentBytes(8, 99);
  ASSERT_TRUE(rig.extents.appendRecords(reinterpret_cast<const uint8_t*>(copied.data()), 20));
  EXPECT_EQ(rig.extents.structOffset(), 30u);
  EXPECT_EQ(rig.extents.fileStartOffset(), 30u);
  EXPECT_EQ(rig.structBytes(), extentBytes(3, 0) + copied);
}

TEST(Statistics, AverageIsCutToOneDecimal) {
  struct Case {
    uint32_t preloaded;
    uint64_t sum;
    uint32_t x;
    const char* line;
  };
  const Case cases[] = {
      {0, 999, 7, "preloaded=0 sum=999 x=7 avglen=142.7 \n"},
      {0, 10, 4, "preloaded=0 sum=10 x=4 avglen=2.5 \n"},
      {2, 10, 3, "preloaded=2 sum=10 x=3 avglen=3.3 \n"},
      {0, 0, 0, "preloaded=0 sum=0 x=0 avglen=0.0 \n"},
      {5, 3000000000000ull, 4000000000u, "preloaded=5 sum=3000000000000 x=-294967296 avglen=750.0 \n"},
  };
  for (const Case& c : cases) {
    char line[160];
    creator::statisticsLine(c.preloaded, c.sum, c.x, line, sizeof line);
    EXPECT_STREQ(line, c.line);
  }
}

}  // namespace
