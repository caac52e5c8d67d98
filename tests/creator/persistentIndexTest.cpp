// tests/creator/persistentIndexTest.cpp - the chain's index file ($fsindex_0): lookups through
// it answer exactly as the preloaded index does, also after it was extended and rewritten many
// times; an index that does not belong to $fshash_0 is never used; a damaged one never yields
// a wrong offset.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <set>

#include "creator/chunkIndex.h"
#include "creator/persistentIndex.h"
#include "creator/sink.h"
#include "creatorFixture.h"
#include "format/indexFile.h"
#include "platform/faults.h"
#include "support/testSupport.h"

using namespace creator_test;
using namespace testing_support;
using creator::ChunkKey;

namespace {

struct Step {
  bool found = false;
  uint64_t offset = 0;
  uint32_t length = 0;
  uint32_t lastMatch = 0;
  bool operator==(const Step& o) const {
    return found == o.found && offset == o.offset && length == o.length && lastMatch == o.lastMatch;
  }
};

/// One run of a chain in a directory: $fshash_0 and maybe $fsindex_0 in, $fshash out.
class ChainRun {
 public:
  ChainRun(const std::string& dir, bool useIndex) : dir_(dir) {
    index = std::make_unique<creator::ChunkIndex>();
    os::File out, previous;
    EXPECT_EQ(os::openStream((dir + "/$fshash").c_str(), os::StreamMode::createTruncate, out),
              os::Outcome::ok);
    sink.attach(creator::Stream::hash, out);
    if (useIndex) chain.open((dir + "/$fsindex_0").c_str(), (dir + "/$fshash_0").c_str());
    if (chain.usable()) {
      EXPECT_TRUE(index->initIndex(&sink, &chain));
    } else {
      if (os::openStream((dir + "/$fshash_0").c_str(), os::StreamMode::openExisting, previous) !=
          os::Outcome::ok)
        previous = os::File{};
      EXPECT_TRUE(index->initIndex(&sink, previous));
      os::close(previous);
    }
  }
  /// What the chunker does at a chunk end: look up, and add the chunk when it is new.
  Step chunk(const ChunkKey& key) {
    Step s;
    if (const creator::ChunkEntry* e = index->findChunk(key)) {
      s.found = true;
      s.offset = e->offset();
      s.length = e->length;
    } else {
      EXPECT_TRUE(index->addChunk(key));
    }
    s.lastMatch = index->lastMatch();
    return s;
  }
  /// Ends the run: the index file for the next run, $fshash, and $fshash_0 grown by it.
  std::string finish() {
    chain.update(*index, (dir_ + "/$fsindex_0").c_str());
    chain.release();
    EXPECT_TRUE(index->writeHashStream());
    sink.closeAll();
    std::string added = readFile(dir_ + "/$fshash");
    writeFile(dir_ + "/$fshash_0", readFile(dir_ + "/$fshash_0") + added);
    return added;
  }

  std::unique_ptr<creator::ChunkIndex> index;
  creator::PersistentIndex chain;
  creator::OutputSink sink;

 private:
  std::string dir_;
};

std::string recordOf(const ChunkKey& k) { return hashBytes(k.crc1, k.crc0, uint16_t(k.length)); }

/// Chunk keys drawn from a small space, so that equal keys, equal crc1 with another crc0 or
/// length, and equal buckets all occur.
struct KeySource {
  std::mt19937_64 random;
  uint32_t crc1Values;
  explicit KeySource(uint64_t seed, uint32_t crc1Values) : random(seed), crc1Values(crc1Values) {}
  ChunkKey fresh() {
    ChunkKey k;
    k.crc1 = uint32_t(random() % crc1Values) * 0x9E3779B1u;
    k.crc0 = uint32_t(random() % 3);
    k.length = 1 + uint32_t(random() % 2) * 700;
    return k;
  }
};

/// Lookups of one run: repeats of stored sequences (predicted), single stored chunks (chain
/// walks), and chunks that are new or merely look like stored ones.
std::vector<ChunkKey> lookups(KeySource& keys, const std::vector<ChunkKey>& chain, size_t count) {
  std::vector<ChunkKey> out;
  while (out.size() < count) {
    uint64_t kind = keys.random() % 6;  // 3 to 5: a fresh key
    if (kind == 0 && !chain.empty()) {
      size_t at = size_t(keys.random() % chain.size());
      size_t run = 1 + size_t(keys.random() % 12);
      for (size_t i = at; i < chain.size() && i < at + run; ++i) out.push_back(chain[i]);
    } else if (kind == 1 && !chain.empty()) {
      out.push_back(chain[size_t(keys.random() % chain.size())]);
    } else if (kind == 2 && !out.empty()) {
      out.push_back(out[size_t(keys.random() % out.size())]);  // a repeat within the run
    } else {
      out.push_back(keys.fresh());
    }
  }
  return out;
}

TEST(PersistentIndex, LookupsEqualThePreloadAcrossManyExtensionsAndRewrites) {
  struct Case {
    const char* name;
    uint32_t crc1Values;     // distinct crc1 values: few give long chains and equal keys
    uint32_t minBucketBits;  // small tables are outgrown and rewritten after a few runs
    size_t firstChain;       // records of the crafted $fshash_0
    size_t perRun;           // lookups per run
    int runs;
    bool outgrown;           // the table must be rewritten larger at least once after the first
    bool merged;             // the log of heads must be merged into the table at least once
  };
  const Case cases[] = {
      {"equal keys everywhere, tiny table", 40, 4, 300, 400, 8, false, false},
      {"mostly distinct keys, table outgrown", 1u << 30, 4, 1000, 4000, 8, true, false},
      {"no chain at first", 1u << 30, 6, 0, 4000, 6, true, false},
      {"large table, extended in place only", 5000, 16, 5000, 2000, 4, false, false},
      // 1,024 heads, a log of 64 entries: merged every few runs when it is full.
      {"log full of entries, merged again and again", 1u << 30, 10, 200, 60, 14, false, true},
      {"equal keys, log merged", 300, 10, 400, 80, 12, false, true},
      // Runs of a few new chunks: the log runs out of segments before entries.
      {"many small runs, log out of segments", 1u << 30, 10, 300, 6, 40, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dirA, dirB;  // A: preload only; B: with the index file
    KeySource keys(c.firstChain * 7 + c.perRun, c.crc1Values);
    std::vector<ChunkKey> chain;
    std::string hash;
    for (size_t i = 0; i < c.firstChain; ++i) {
      // Crafted records: a key may repeat anywhere in the chain.
      chain.push_back(i > 10 && keys.random() % 5 == 0 ? chain[size_t(keys.random() % i)]
                                                       : keys.fresh());
      hash += recordOf(chain.back());
    }
    writeFile(dirA.sub("$fshash_0"), hash);
    writeFile(dirB.sub("$fshash_0"), hash);
    writeFile(dirB.sub("$fsindex_0"), "");  // asks the run to write one
    int used = 0, extended = 0, rewritten = 0, merges = 0;
    uint32_t mostSegments = 0;
    for (int r = 0; r < c.runs; ++r) {
      SCOPED_TRACE("run " + std::to_string(r));
      const std::string before = readFile(dirB.sub("$fsindex_0"));
      ChainRun a(dirA.path(), false), b(dirB.path(), true);
      b.chain.setMinimumBucketBits(c.minBucketBits);
      used += b.chain.usable();
      if (r > 0) {
        EXPECT_TRUE(b.chain.usable()) << b.chain.reason();
      }
      std::vector<ChunkKey> qs = lookups(keys, chain, c.perRun);
      for (size_t i = 0; i < qs.size(); ++i) {
        Step sa = a.chunk(qs[i]), sb = b.chunk(qs[i]);
        ASSERT_TRUE(sa == sb) << "lookup " << i << ": preload found=" << sa.found << " at "
                              << sa.offset << " lastMatch " << sa.lastMatch
                              << "; index file found=" << sb.found << " at " << sb.offset
                              << " lastMatch " << sb.lastMatch;
        if (!sa.found) chain.push_back(qs[i]);
      }
      EXPECT_EQ(a.index->contentTotal(), b.index->contentTotal());
      EXPECT_EQ(a.index->entryCount(), b.index->entryCount());
      EXPECT_EQ(a.index->preloadedCount(), b.index->preloadedCount());
      EXPECT_EQ(a.finish(), b.finish());
      // Extended in place keeps the bucket table; a rewrite makes a larger one.
      const std::string after = readFile(dirB.sub("$fsindex_0"));
      fmt::IndexHeader hb, ha;
      ASSERT_TRUE(fmt::loadIndexHeader(reinterpret_cast<const uint8_t*>(after.data()),
                                       after.size(), ha));
      bool wasIndex = fmt::loadIndexHeader(reinterpret_cast<const uint8_t*>(before.data()),
                                           before.size(), hb);
      EXPECT_EQ(ha.count, chain.size());
      {  // every chunk on its chain and in the filter, whether extended or written anew
        creator::PersistentIndex next;
        next.open(dirB.sub("$fsindex_0").c_str(), dirB.sub("$fshash_0").c_str());
        EXPECT_STREQ(next.verify(), "");
      }
      if (wasIndex && ha.bucketBits == hb.bucketBits) {
        ++extended;
        if (ha.segments == 0 && ha.count != hb.count) ++merges;
      } else {
        ++rewritten;
        EXPECT_EQ(ha.segments, 0u) << "an index written anew has every head in its table";
      }
      mostSegments = std::max(mostSegments, ha.segments);
    }
    if (c.merged) {
      EXPECT_GT(merges, 0) << "the log was never merged";
      EXPECT_GT(mostSegments, 1u) << "the log never held more than one segment";
    }
    if (std::string(c.name).find("segments") != std::string::npos) {
      EXPECT_EQ(mostSegments, fmt::indexMaxSegments);
    }
    EXPECT_EQ(used, c.runs - 1);
    EXPECT_GT(extended, 0);
    if (c.outgrown) {
      EXPECT_GT(rewritten, 1) << "the table was never outgrown";
    } else {
      EXPECT_EQ(rewritten, 1) << "only the first run writes the index anew";
    }
  }
}

/// Rewrites the version in an index's header, with a header hash that fits.
void setVersion(std::string& index, uint32_t version) {
  uint8_t* bytes = reinterpret_cast<uint8_t*>(index.data());
  fmt::indexStore32(bytes + 8, version);
  fmt::indexStore64(bytes + fmt::indexHeaderHashAt, fmt::indexHash(bytes, fmt::indexHeaderHashAt));
}

/// A valid index of a small chain in `dir`; returns the chain's $fshash_0.
std::string makeIndexedChain(const TempDir& dir, size_t records, uint64_t seed) {
  KeySource keys(seed, 1u << 30);
  std::string hash;
  for (size_t i = 0; i < records; ++i) hash += recordOf(keys.fresh());
  writeFile(dir.sub("$fshash_0"), hash);
  writeFile(dir.sub("$fsindex_0"), "");
  {
    ChainRun r(dir.path(), true);
    r.chain.update(*r.index, dir.sub("$fsindex_0").c_str());
    r.chain.release();
    r.sink.closeAll();
  }
  creator::PersistentIndex check;
  check.open(dir.sub("$fsindex_0").c_str(), dir.sub("$fshash_0").c_str());
  EXPECT_TRUE(check.usable()) << check.reason();
  return hash;
}

TEST(PersistentIndex, AnIndexThatDoesNotBelongToItsChunkListIsNotUsed) {
  struct Case {
    const char* name;
    std::function<void(std::string& index, std::string& hash)> damage;
  };
  const Case cases[] = {
      {"intact (used)", [](std::string&, std::string&) {}},
      {"empty", [](std::string& index, std::string&) { index.clear(); }},
      {"cut by one byte", [](std::string& index, std::string&) { index.pop_back(); }},
      {"one byte more", [](std::string& index, std::string&) { index.push_back('\0'); }},
      {"cut inside the header", [](std::string& index, std::string&) { index.resize(100); }},
      {"magic", [](std::string& index, std::string&) { index[0] = 'X'; }},
      {"count changed", [](std::string& index, std::string&) { index[24] ^= 1; }},
      {"an earlier layout (version 1, no filter), header hash fitting",
       [](std::string& index, std::string&) { setVersion(index, 1); }},
      {"being written",
       [](std::string& index, std::string&) {
         index[12] = char(fmt::indexBeingWritten);
         // with a header hash that fits, as a killed update leaves it
         fmt::IndexHeader h;
         ASSERT_FALSE(fmt::loadIndexHeader(reinterpret_cast<const uint8_t*>(index.data()),
                                           index.size(), h));
         uint8_t bytes[fmt::indexHeaderUsed];
         h.version = fmt::indexVersion;
         h.state = fmt::indexBeingWritten;
         h.bucketBits = fmt::indexLoad32(reinterpret_cast<const uint8_t*>(index.data()) + 16);
         h.count = fmt::indexLoad64(reinterpret_cast<const uint8_t*>(index.data()) + 24);
         h.hashLength = h.count * 10;
         h.contentTotal = fmt::indexLoad64(reinterpret_cast<const uint8_t*>(index.data()) + 40);
         h.tailHash = fmt::indexLoad64(reinterpret_cast<const uint8_t*>(index.data()) + 48);
         fmt::storeIndexHeader(h, bytes);
         index.replace(0, sizeof bytes, reinterpret_cast<const char*>(bytes), sizeof bytes);
       }},
      {"stale: the chain grew", [](std::string&, std::string& hash) { hash += hashBytes(1, 2, 3); }},
      {"stale: the chain lost its last record",
       [](std::string&, std::string& hash) { hash.resize(hash.size() - 10); }},
      {"trailing partial record", [](std::string&, std::string& hash) { hash += "\x01"; }},
      {"foreign: same length, another last record",
       [](std::string&, std::string& hash) { hash[hash.size() - 3] ^= 0x40; }},
      {"chain missing", [](std::string&, std::string& hash) { hash = "-"; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::string hash = makeIndexedChain(dir, 700, 99);
    std::string index = readFile(dir.sub("$fsindex_0"));
    c.damage(index, hash);
    writeFile(dir.sub("$fsindex_0"), index);
    if (hash == "-") {
      removeTree(dir.sub("$fshash_0"));
    } else {
      writeFile(dir.sub("$fshash_0"), hash);
    }
    creator::PersistentIndex p;
    p.open(dir.sub("$fsindex_0").c_str(), dir.sub("$fshash_0").c_str());
    EXPECT_TRUE(p.requested());
    EXPECT_EQ(p.usable(), std::string(c.name) == "intact (used)") << p.reason();
  }
}

TEST(PersistentIndex, DamagedOffsetsMakeAChunkUnknownNeverMisplaced) {
  TempDir dir;
  std::string hash = makeIndexedChain(dir, 300, 5);
  std::string index = readFile(dir.sub("$fsindex_0"));
  const fmt::IndexHeader h = [&] {
    fmt::IndexHeader x;
    EXPECT_TRUE(fmt::loadIndexHeader(reinterpret_cast<const uint8_t*>(index.data()), index.size(), x));
    return x;
  }();
  // The offset of the second group (chunks 64..127) is moved by one byte.
  const size_t at = size_t(fmt::indexGroupsAt(h.bucketBits) + fmt::indexGroupBytes);
  index[at] = char(index[at] + 1);
  writeFile(dir.sub("$fsindex_0"), index);
  ChainRun preload(dir.path(), false), mapped(dir.path(), true);
  ASSERT_TRUE(mapped.chain.usable());
  for (uint32_t k = 0; k < 300; ++k) {
    ChunkKey key{fmt::indexLoad32(reinterpret_cast<const uint8_t*>(hash.data()) + k * 10),
                 fmt::indexLoad32(reinterpret_cast<const uint8_t*>(hash.data()) + k * 10 + 4),
                 uint32_t(uint8_t(hash[k * 10 + 8])) | uint32_t(uint8_t(hash[k * 10 + 9])) << 8};
    creator::ChunkIndex* a = preload.index.get();
    creator::ChunkIndex* b = mapped.index.get();
    const creator::ChunkEntry* ea = a->findChunk(key);
    const creator::ChunkEntry* eb = b->findChunk(key);
    ASSERT_TRUE(ea);
    // Groups 0 and 1 end at the damaged offset: their chunks are not trusted. Others are found
    // where the preload finds them.
    if (k < 128) {
      EXPECT_EQ(eb, nullptr) << k;
      b->addChunk(key);  // as the chunker does; the next lookup must not predict from it
    } else {
      ASSERT_TRUE(eb) << k;
      EXPECT_EQ(eb->offset(), ea->offset()) << k;
    }
  }
  preload.sink.closeAll();
  mapped.sink.closeAll();
}

/// Chunk k of a $fshash_0 image.
ChunkKey keyAt(const std::string& hash, size_t k) {
  const uint8_t* r = reinterpret_cast<const uint8_t*>(hash.data()) + k * 10;
  return ChunkKey{fmt::indexLoad32(r), fmt::indexLoad32(r + 4), uint32_t(r[8]) | uint32_t(r[9]) << 8};
}

TEST(PersistentIndex, AnIndexOfAnEarlierLayoutIsIgnoredAndWrittenAnewByTheNextRun) {
  TempDir dir;
  std::string hash = makeIndexedChain(dir, 500, 17);
  std::string index = readFile(dir.sub("$fsindex_0"));
  setVersion(index, fmt::indexVersion - 1);
  writeFile(dir.sub("$fsindex_0"), index);
  {
    ChainRun run(dir.path(), true);
    EXPECT_FALSE(run.chain.usable());
    EXPECT_TRUE(run.chain.requested());
    run.chunk(keyAt(hash, 3));                 // known: found through the preload
    run.chunk(ChunkKey{0x1234567u, 1, 300});  // new
    run.finish();
  }
  creator::PersistentIndex next;
  next.open(dir.sub("$fsindex_0").c_str(), dir.sub("$fshash_0").c_str());
  ASSERT_TRUE(next.usable()) << next.reason();
  EXPECT_EQ(next.count(), 501u);
  EXPECT_STREQ(next.verify(), "");
}

// The filter holds every chunk of the index (a lookup it rules out would lose a known chunk),
// and it rules out most keys the index does not hold, also those whose crc1 it holds (else
// every miss walks the file).
TEST(PersistentIndex, TheFilterHoldsEveryChunkAndRulesOutMostOthers) {
  TempDir dir;
  const size_t records = 1000;
  std::string hash = makeIndexedChain(dir, records, 23);
  creator::PersistentIndex p;
  p.open(dir.sub("$fsindex_0").c_str(), dir.sub("$fshash_0").c_str());
  ASSERT_TRUE(p.usable()) << p.reason();
  std::set<std::pair<uint32_t, uint32_t>> held;
  for (size_t k = 0; k < records; ++k) {
    const ChunkKey key = keyAt(hash, k);
    EXPECT_TRUE(p.mayHold(key.crc1, key.crc0)) << k;
    held.insert({key.crc1, key.crc0});
  }
  // 1,024 heads: a 2 KiB filter, about 16 bits per chunk.
  std::mt19937 random(5);
  int passed = 0, tried = 0;
  while (tried < 20000) {
    // Half of the keys share their crc1 with a chunk of the index: the filter tells them apart
    // by crc0.
    const uint32_t crc1 = tried % 2 ? uint32_t(random()) : keyAt(hash, size_t(random() % records)).crc1;
    const uint32_t crc0 = uint32_t(random());
    if (held.count({crc1, crc0})) continue;
    ++tried;
    passed += p.mayHold(crc1, crc0);
  }
  EXPECT_LT(passed, tried / 50) << "the filter lets " << passed << " of " << tried << " through";
}

TEST(PersistentIndex, ADamagedFilterMakesChunksUnknownNeverMisplaced) {
  struct Case {
    const char* name;
    uint8_t fill;  // every byte of the filter
    bool found;    // chain chunks are still found
  };
  const Case cases[] = {
      {"filter cleared: nothing of the chain is found", 0x00, false},
      {"filter all ones: everything is walked, and found", 0xFF, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::string hash = makeIndexedChain(dir, 300, 41);
    std::string index = readFile(dir.sub("$fsindex_0"));
    fmt::IndexHeader h;
    ASSERT_TRUE(fmt::loadIndexHeader(reinterpret_cast<const uint8_t*>(index.data()), index.size(), h));
    std::memset(index.data() + fmt::indexFilterAt(h.bucketBits), c.fill,
                size_t(fmt::indexFilterBytes(h.bucketBits)));
    writeFile(dir.sub("$fsindex_0"), index);
    ChainRun preload(dir.path(), false), mapped(dir.path(), true);
    ASSERT_TRUE(mapped.chain.usable());
    EXPECT_EQ(std::string(mapped.chain.verify()) == "", c.found);
    for (size_t k = 300; k-- > 0;) {  // backwards: no prediction, every lookup walks
      const Step a = preload.chunk(keyAt(hash, k));
      const Step b = mapped.chunk(keyAt(hash, k));
      ASSERT_TRUE(a.found);
      EXPECT_EQ(b.found, c.found) << k;
      if (b.found) {
        EXPECT_EQ(b.offset, a.offset) << k;
      }
    }
    preload.sink.closeAll();
    mapped.sink.closeAll();
  }
}

/// Header of an index image.
fmt::IndexHeader headerOf(const std::string& index) {
  fmt::IndexHeader h;
  EXPECT_TRUE(fmt::loadIndexHeader(reinterpret_cast<const uint8_t*>(index.data()), index.size(), h));
  return h;
}

/// One run over `dir` with the index: looks `keys` up, adds those not found, extends the index.
void extendBy(const TempDir& dir, const std::vector<ChunkKey>& keys) {
  ChainRun run(dir.path(), true);
  EXPECT_TRUE(run.chain.usable()) << run.chain.reason();
  for (const ChunkKey& k : keys) run.chunk(k);
  run.finish();
}

// A run that adds chunks writes its own segment and the segment's small filter; the table of
// heads and the table's filter (64 MiB in a large chain) stay as they are until the log is
// merged, which takes the segments' chunks into them.
TEST(PersistentIndex, AnExtensionLeavesTheTableAndItsFilterAloneUntilTheMerge) {
  TempDir dir;
  makeIndexedChain(dir, 2000, 61);  // 2,048 heads: a log of 128 entries, filters of 128 words
  const std::string first = readFile(dir.sub("$fsindex_0"));
  const fmt::IndexHeader h0 = headerOf(first);
  const size_t tableFrom = size_t(fmt::indexHeaderBytes), tableTo = size_t(fmt::indexLogAt(h0.bucketBits));
  KeySource keys(62, 1u << 30);
  bool merged = false;
  for (int r = 0; r < 10 && !merged; ++r) {
    SCOPED_TRACE("run " + std::to_string(r));
    std::vector<ChunkKey> fresh;
    for (int i = 0; i < 40; ++i) fresh.push_back(keys.fresh());
    extendBy(dir, fresh);
    const std::string now = readFile(dir.sub("$fsindex_0"));
    const fmt::IndexHeader h = headerOf(now);
    ASSERT_EQ(h.bucketBits, h0.bucketBits);
    creator::PersistentIndex p;
    p.open(dir.sub("$fsindex_0").c_str(), dir.sub("$fshash_0").c_str());
    ASSERT_TRUE(p.usable()) << p.reason();
    EXPECT_STREQ(p.verify(), "");
    for (const ChunkKey& k : fresh) EXPECT_TRUE(p.mayHold(k.crc1, k.crc0));
    if (h.segments == 0) {
      merged = true;
      EXPECT_NE(now.compare(tableFrom, tableTo - tableFrom, first, tableFrom, tableTo - tableFrom), 0)
          << "the merge did not change the table or its filter";
    } else {
      EXPECT_EQ(h.segments, uint32_t(r + 1));
      EXPECT_EQ(h.filterWordsUsed(), uint64_t(r + 1) * fmt::indexSegmentFilterWords(40));
      EXPECT_EQ(now.compare(tableFrom, tableTo - tableFrom, first, tableFrom, tableTo - tableFrom), 0)
          << "an extension rewrote the table or its filter";
    }
  }
  EXPECT_TRUE(merged) << "the segments' filters never filled their room";
}

// A segment's filter that does not hold what its header names (damaged, or left by another
// run) is ignored: it then rules nothing out, and every lookup answers as the preload does. A
// header that names other extents of the filters makes the whole index unused.
TEST(PersistentIndex, ADamagedSegmentFilterIsIgnoredAndAnswersStayThePreloads) {
  struct Case {
    const char* name;
    std::function<void(std::string& index, const fmt::IndexHeader& h)> damage;
    bool usable;
  };
  auto filterAt = [](const fmt::IndexHeader& h, uint32_t s) {
    return size_t(fmt::indexSegmentFiltersAt(h.bucketBits) + (s ? h.filterEnd[s - 1] : 0) * 8);
  };
  auto filterBytes = [](const fmt::IndexHeader& h, uint32_t s) {
    return size_t((h.filterEnd[s] - (s ? h.filterEnd[s - 1] : 0)) * 8);
  };
  const Case cases[] = {
      {"intact", [](std::string&, const fmt::IndexHeader&) {}, true},
      {"the second segment's filter cleared",
       [&](std::string& index, const fmt::IndexHeader& h) {
         std::memset(index.data() + filterAt(h, 1), 0, filterBytes(h, 1));
       },
       true},
      {"one byte of the first segment's filter changed",
       [&](std::string& index, const fmt::IndexHeader& h) { index[filterAt(h, 0) + 5] ^= 0x21; },
       true},
      {"the filters of two segments swapped (each left by another run)",
       [&](std::string& index, const fmt::IndexHeader& h) {
         std::string a = index.substr(filterAt(h, 0), filterBytes(h, 0));
         ASSERT_EQ(filterBytes(h, 0), filterBytes(h, 2));
         index.replace(filterAt(h, 0), a.size(), index.substr(filterAt(h, 2), a.size()));
         index.replace(filterAt(h, 2), a.size(), a);
       },
       true},
      {"the header names another end of a filter, its hash fitting",
       [](std::string& index, const fmt::IndexHeader& h) {
         fmt::IndexHeader x = h;
         x.filterEnd[1] += 1;
         uint8_t bytes[fmt::indexHeaderUsed];
         fmt::storeIndexHeader(x, bytes);
         index.replace(0, sizeof bytes, reinterpret_cast<const char*>(bytes), sizeof bytes);
       },
       false},
      {"cut inside the segments' filters",
       [&](std::string& index, const fmt::IndexHeader& h) { index.resize(filterAt(h, 1)); },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::string hash = makeIndexedChain(dir, 2000, 71);
    KeySource keys(72, 1u << 30);
    for (int r = 0; r < 3; ++r) {
      std::vector<ChunkKey> fresh;
      for (int i = 0; i < 30; ++i) fresh.push_back(keys.fresh());
      extendBy(dir, fresh);
    }
    hash = readFile(dir.sub("$fshash_0"));
    std::string index = readFile(dir.sub("$fsindex_0"));
    const fmt::IndexHeader h = headerOf(index);
    ASSERT_EQ(h.segments, 3u);
    c.damage(index, h);
    writeFile(dir.sub("$fsindex_0"), index);
    ChainRun preload(dir.path(), false), mapped(dir.path(), true);
    ASSERT_EQ(mapped.chain.usable(), c.usable) << mapped.chain.reason();
    if (c.usable) {
      EXPECT_EQ(std::string(mapped.chain.verify()) == "", std::string(c.name) == "intact");
    }
    // Backwards (no prediction: every lookup asks the filters), then keys new to the chain.
    std::vector<ChunkKey> qs;
    for (size_t k = hash.size() / 10; k-- > 0;) qs.push_back(keyAt(hash, k));
    for (int i = 0; i < 300; ++i) qs.push_back(keys.fresh());
    for (size_t i = 0; i < qs.size(); ++i) {
      const Step a = preload.chunk(qs[i]), b = mapped.chunk(qs[i]);
      ASSERT_TRUE(a == b) << "lookup " << i << ": preload found=" << a.found
                          << ", index file found=" << b.found;
    }
    EXPECT_EQ(preload.finish(), mapped.finish());
  }
}

// The merge takes the log's segments from the file as they are: a segment damaged after the
// index was opened (an entry outside the table, out of bucket order, or naming an oldest chunk
// newer than its newest) is not merged, the file stays marked as being written, and the next
// run writes the index anew.
TEST(PersistentIndex, AMergeOfADamagedLogLeavesNoIndexTheNextRunTrusts) {
  struct Case {
    const char* name;
    uint32_t entry, field, value;  // entry of the log, field (0 bucket, 1 newest, 2 oldest)
    bool relative;                 // value added to the field instead of stored
  };
  const Case cases[] = {
      {"intact (merged)", 0, 0, 0, true},
      {"a bucket beyond the table", 5, 0, 0xFFFFFFFFu, false},
      {"a segment out of bucket order", 6, 0, 0, false},
      {"an oldest chunk newer than its newest", 7, 2, 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dirA, dirB;
    makeIndexedChain(dirB, 2000, 81);  // 2,048 heads: room for 128 words of segment filters
    writeFile(dirA.sub("$fshash_0"), readFile(dirB.sub("$fshash_0")));
    KeySource keys(82, 1u << 30);
    std::vector<ChunkKey> first, big;
    for (int i = 0; i < 30; ++i) first.push_back(keys.fresh());
    for (int i = 0; i < 300; ++i) big.push_back(keys.fresh());  // more than the room left
    extendBy(dirB, first);
    {
      ChainRun a(dirA.path(), false);
      for (const ChunkKey& k : first) a.chunk(k);
      a.finish();
    }
    std::string index = readFile(dirB.sub("$fsindex_0"));
    const fmt::IndexHeader h = headerOf(index);
    ASSERT_EQ(h.segments, 1u);
    uint8_t* e = reinterpret_cast<uint8_t*>(index.data()) + fmt::indexLogAt(h.bucketBits) +
                 c.entry * fmt::indexLogEntryBytes;
    const uint32_t old = fmt::indexLoad32(e + c.field * 4);
    fmt::indexStore32(e + c.field * 4, c.relative ? old + c.value : c.value);
    writeFile(dirB.sub("$fsindex_0"), index);
    bool merged = false;
    {
      ChainRun a(dirA.path(), false), b(dirB.path(), true);
      ASSERT_TRUE(b.chain.usable()) << b.chain.reason();
      for (const ChunkKey& k : big) {
        ASSERT_TRUE(a.chunk(k) == b.chunk(k));
      }
      merged = b.chain.update(*b.index, dirB.sub("$fsindex_0").c_str());
      b.chain.release();
      EXPECT_EQ(a.finish(), b.finish());
    }
    EXPECT_EQ(merged, std::string(c.name) == "intact (merged)");
    creator::PersistentIndex next;
    next.open(dirB.sub("$fsindex_0").c_str(), dirB.sub("$fshash_0").c_str());
    EXPECT_EQ(next.usable(), merged) << next.reason();
    if (merged) {
      EXPECT_EQ(next.segments(), 0u);
      EXPECT_STREQ(next.verify(), "");
    }
    next.release();
    // The run after it: the same answers as the preload, and an index it trusts afterwards.
    std::vector<ChunkKey> again(first.begin(), first.end());
    again.insert(again.end(), big.rbegin(), big.rend());
    {
      ChainRun a(dirA.path(), false), b(dirB.path(), true);
      for (const ChunkKey& k : again) {
        ASSERT_TRUE(a.chunk(k) == b.chunk(k));
      }
      EXPECT_EQ(a.finish(), b.finish());
    }
    next.open(dirB.sub("$fsindex_0").c_str(), dirB.sub("$fshash_0").c_str());
    ASSERT_TRUE(next.usable()) << next.reason();
    EXPECT_STREQ(next.verify(), "");
  }
}

#if defined(SNAPSHOT_FAULTS)
// A read of the index file that fails (an I/O error) must not change what the run finds: at the
// start the run preloads $fshash_0 instead; later the index answers from the chains of
// $fshash_0 built in memory. Either way the run then writes the index anew.
TEST(PersistentIndex, AFailedReadOfTheIndexFallsBackToTheSameAnswers) {
  struct Case {
    const char* name;
    uint64_t after;  // bytes of $fsindex_0 read before every read fails
    int runsBefore;  // extensions before the failing run (segments in the log)
    bool usable;     // the header still reads
  };
  const Case cases[] = {
      {"the header cannot be read", 0, 0, false},
      {"the first lookup cannot read", fmt::indexHeaderUsed + 8, 0, true},
      {"the log cannot be read", fmt::indexHeaderUsed + 8, 3, true},
      {"reads fail part-way through the run", 30000, 3, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dirA, dirB;
    KeySource keys(77, 1u << 30);
    std::vector<ChunkKey> chain;
    std::string hash;
    for (int i = 0; i < 3000; ++i) {
      chain.push_back(keys.fresh());
      hash += recordOf(chain.back());
    }
    writeFile(dirA.sub("$fshash_0"), hash);
    writeFile(dirB.sub("$fshash_0"), hash);
    writeFile(dirB.sub("$fsindex_0"), "");
    for (int r = 0; r <= c.runsBefore + 1; ++r) {
      const bool failing = r == c.runsBefore + 1;
      if (failing) {
        ASSERT_TRUE(os::faults::set(os::faults::Call::read, EIO, "$fsindex_0", c.after));
      }
      ChainRun a(dirA.path(), false), b(dirB.path(), true);
      if (failing) {
        EXPECT_EQ(b.chain.usable(), c.usable) << b.chain.reason();
        if (c.runsBefore > 0 && c.usable) {
          EXPECT_EQ(b.chain.segments(), uint32_t(c.runsBefore));
        }
      }
      // Known chunks out of order (each a walk of the file), then new ones.
      std::vector<ChunkKey> qs;
      for (int i = 0; i < 400; ++i) qs.push_back(chain[size_t(keys.random() % chain.size())]);
      for (int i = 0; i < 50; ++i) qs.push_back(keys.fresh());
      for (size_t i = 0; i < qs.size(); ++i) {
        const Step sa = a.chunk(qs[i]), sb = b.chunk(qs[i]);
        ASSERT_TRUE(sa == sb) << "lookup " << i;
        if (!sa.found) chain.push_back(qs[i]);
      }
      if (failing) {
        EXPECT_GT(os::faults::hits(), 0u) << "no read of the index failed";
        EXPECT_EQ(b.chain.fellBack(), c.usable);
      }
      EXPECT_EQ(a.finish(), b.finish());
      os::faults::clear();
    }
    // Written anew for the next run, which uses it.
    creator::PersistentIndex next;
    next.open(dirB.sub("$fsindex_0").c_str(), dirB.sub("$fshash_0").c_str());
    ASSERT_TRUE(next.usable()) << next.reason();
    EXPECT_EQ(next.segments(), 0u);
    EXPECT_STREQ(next.verify(), "");
  }
}
#endif

}  // namespace
