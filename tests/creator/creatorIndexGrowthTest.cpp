// tests/creator/creatorIndexGrowthTest.cpp - the chunk index across bucket-table doublings:
// every lookup (result, offset, prediction) agrees with a model of the definition, equal keys
// stay newest first, and preloaded entries are found after growth.
#include <gtest/gtest.h>

#include <random>

#include "creatorFixture.h"

using namespace creator_test;
using creator::ChunkKey;

namespace {

/// The index as defined, kept naively: entries in order, lookups by scanning. Entry i's crc0
/// is i for every key but the planted duplicate, so a unique key is found without a scan.
class ModelIndex {
 public:
  static constexpr uint32_t duplicateCrc0 = 0xFFFFFFF0u;

  void add(const ChunkKey& k) {
    keys.push_back(k);
    offsets.push_back(total);
    total += k.length;
    if (k.crc0 == duplicateCrc0) duplicates.push_back(uint32_t(keys.size() - 1));
  }
  /// The 0-based entry found, or -1; updates lastMatch as the definition says.
  int64_t find(const ChunkKey& k) {
    if (lastMatch != 0 && lastMatch < keys.size() && same(keys[lastMatch], k)) return lastMatch++;
    int64_t found = -1;
    if (k.crc0 == duplicateCrc0) {
      for (uint32_t d : duplicates)
        if (same(keys[d], k)) found = d;  // the newest wins
    } else if (k.crc0 < keys.size() && same(keys[k.crc0], k)) {
      found = k.crc0;
    }
    lastMatch = uint32_t(found + 1);
    return found;
  }
  static bool same(const ChunkKey& a, const ChunkKey& b) {
    return a.crc1 == b.crc1 && a.crc0 == b.crc0 && a.length == b.length;
  }

  std::vector<ChunkKey> keys;
  std::vector<uint64_t> offsets;
  std::vector<uint32_t> duplicates;
  uint64_t total = 0;
  uint32_t lastMatch = 0;
};

TEST(ChunkIndexGrowth, LookupsFollowTheDefinitionAcrossDoublings) {
  std::mt19937_64 rng(99);
  ModelIndex model;
  const ChunkKey dup{0x5A5A5A5Au, ModelIndex::duplicateCrc0, 4321};
  auto keyFor = [&](uint32_t i) {
    return ChunkKey{uint32_t(rng()), i, 1 + uint32_t(rng() % 65535)};
  };
  // Preload past the first doubling (2^20 heads), with the duplicate planted before and after
  // it; the records of $fshash_0 are not compared with each other.
  const uint32_t preload = (1u << 20) + 40000;
  std::string hash;
  hash.reserve(size_t(preload) * 10);
  for (uint32_t i = 0; i < preload; ++i) {
    const bool planted = i == 3 || i == 700000 || i == (1u << 20) + 7;
    const ChunkKey k = planted ? dup : keyFor(i);
    model.add(k);
    hash += hashBytes(k.crc1, k.crc0, uint16_t(k.length));
  }
  ContentRig rig(&hash);
  ASSERT_TRUE(rig.initOk);
  creator::ChunkIndex& index = *rig.index;
  ASSERT_EQ(index.entryCount(), preload);
  EXPECT_GE(index.preloadBucketCount(), index.preloadedCount());

  // Every other lookup is handed the newest preloaded entry, as worker threads find it.
  bool handed = false;
  auto check = [&](const ChunkKey& k, const char* what) {
    const int64_t expected = model.find(k);
    handed = !handed;
    const creator::ChunkEntry* e =
        handed ? index.findChunkWith(k, index.findPreloaded(k)) : index.findChunk(k);
    ASSERT_EQ(e != nullptr, expected >= 0) << what;
    ASSERT_EQ(index.lastMatch(), model.lastMatch) << what;
    if (e) {
      ASSERT_EQ(e->offset(), model.offsets[size_t(expected)]) << what;
      ASSERT_EQ(e->length, model.keys[size_t(expected)].length) << what;
    }
  };
  auto probe = [&](const char* what) {
    check(dup, what);                                   // the newest duplicate
    for (uint32_t i = 0; i < 200; ++i) check(model.keys[model.duplicates.back() + 1 + i], what);
    check(model.keys[5], what);                         // a preloaded entry in the first block
    for (int n = 0; n < 20000; ++n) {
      const uint32_t i = uint32_t(rng() % model.keys.size());
      check(model.keys[i], what);
      if (n % 8 == 0 && i + 1 < model.keys.size()) check(model.keys[i + 1], what);  // predicted
      if (n % 16 == 0) check(ChunkKey{model.keys[i].crc1, model.keys[i].crc0, 
                                      model.keys[i].length % 65535 + 1}, what);  // miss
    }
  };
  probe("after the preload");

  // Grow the run's own table through a doubling, with one more duplicate after it.
  const uint32_t target = preload + (1u << 20) + 5000;
  for (uint32_t i = preload; i < target; ++i) {
    const ChunkKey k = i == preload + (1u << 20) + 100 ? dup : keyFor(i);
    model.add(k);
    ASSERT_TRUE(index.addChunk(k));
  }
  EXPECT_EQ(index.entryCount(), target);
  EXPECT_GT(index.bucketCount(), 1u << 20);
  EXPECT_GE(index.bucketCount(), index.entryCount() - index.preloadedCount());
  EXPECT_EQ(index.contentTotal(), model.total);
  probe("after growing in the run");

  // $fshash gets exactly the entries added in the run, in order.
  ASSERT_TRUE(index.writeHashStream());
  const std::string written = rig.hashStream();
  ASSERT_EQ(written.size(), size_t(target - preload) * 10);
  for (uint32_t i = preload; i < target; i += 997) {
    const ChunkKey& k = model.keys[i];
    ASSERT_EQ(written.substr(size_t(i - preload) * 10, 10),
              hashBytes(k.crc1, k.crc0, uint16_t(k.length)));
  }
}

TEST(ChunkIndexGrowth, EqualKeysStayNewestFirstInOneChainAcrossARebuild) {
  // Eleven entries with one key, spread over a run that doubles the table once: the newest is
  // found, and after it the prediction takes the entry that follows it.
  ContentRig rig;
  creator::ChunkIndex& index = *rig.index;
  const ChunkKey a{0x00100001u, 1, 100}, b{0x00300001u, 2, 200};
  std::vector<uint64_t> offsetsOfA;
  for (uint32_t i = 0; i < (1u << 20) + 10; ++i) {
    const ChunkKey k = i % 100000 == 0 ? a : i % 100000 == 1 ? b : ChunkKey{i * 2654435761u, i + 3, 1};
    if (k.crc0 == 1) offsetsOfA.push_back(index.contentTotal());
    ASSERT_TRUE(index.addChunk(k));
  }
  ASSERT_GT(index.bucketCount(), 1u << 20);
  const creator::ChunkEntry* e = index.findChunk(a);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->offset(), offsetsOfA.back());
  e = index.findChunk(b);  // predicted: the entry right after the newest a
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->offset(), offsetsOfA.back() + 100);
  EXPECT_EQ(index.lastMatch(), 1000000u + 2);
}

}  // namespace
