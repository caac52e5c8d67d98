// tests/e2e/chainIndexE2eTest.cpp - snapshot and snapshot-full with the chain's index file
// ($fsindex_0) on real trees: every stream equals the one a run without it writes, over chains
// of several runs and over crafted chunk lists; an index that does not fit is ignored and
// written anew; a run killed while it updates the index leaves nothing that a later run trusts.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <functional>

#include "e2e/faultSupport.h"
#include "format/indexFile.h"
#include "support/testSupport.h"

using namespace testing_support;
using fault_support::runWithFaults;

namespace {

const char* const setFiles[] = {"$content", "$fsnames", "$fsnodes", "$fshash", "$fstruct", "$fsposix", "$fsxattr"};

/// The next run of a chain in `dir`: $fshash appended to $fshash_0, the set's other streams
/// become the _0 streams. $fsindex_0 stays as the run left it.
void advance(const std::string& dir) {
  writeFile(dir + "/$fshash_0", readFile(dir + "/$fshash_0") + readFile(dir + "/$fshash"));
  for (const char* name : {"$fsnames", "$fsnodes", "$fstruct", "$fsposix", "$fsxattr"})
    writeFile(dir + "/" + name + "_0", readFile(dir + "/" + name));
}

void expectSameSet(const std::string& withIndex, const std::string& without) {
  for (const char* name : setFiles) {
    std::string a = readFile(without + "/" + name), b = readFile(withIndex + "/" + name);
    EXPECT_EQ(a.size(), b.size()) << name;
    EXPECT_TRUE(a == b) << name << " differs with the index file";
  }
}

/// True when the index file in `dir` is complete and covers exactly its $fshash_0.
bool indexCoversChain(const std::string& dir) {
  std::string index = readFile(dir + "/$fsindex_0");
  fmt::IndexHeader h;
  return fmt::loadIndexHeader(reinterpret_cast<const uint8_t*>(index.data()), index.size(), h) &&
         h.hashLength == readFile(dir + "/$fshash_0").size();
}

class ChainIndexTest : public ::testing::Test {
 protected:
  /// Runs `exe` on the source into `dir`; the exit code must be 0.
  RunResult run(const std::string& exe, const std::string& dir, const std::string& faults = "") {
    RunResult r = runWithFaults(exe, {src.sub("") , dir}, faults);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    return r;
  }
  /// Reads every file once, so that the access times the runs record stay the same.
  void settle() {
    TempDir scratch;
    runProgram(SNAPSHOT_FULL_EXE, {src.sub(""), scratch.path()});
  }
  /// Proves that a run in `dir` takes its chain from the index file: with every read of
  /// $fshash_0 failing, a run that preloads it fails, one that maps the index succeeds.
  void expectIndexUsed(const std::string& dir) {
    if (!fault_support::faultsBuiltInto(SNAPSHOT_FULL_EXE)) return;
    TempDir probe;
    for (const char* name : {"$fshash_0", "$fsindex_0"})
      writeFile(probe.sub(name), readFile(dir + "/" + name));
    RunResult r = runWithFaults(SNAPSHOT_FULL_EXE, {src.sub(""), probe.path()},
                                "read:$fshash_0:eio");
    EXPECT_EQ(r.exitCode, 0) << "the index file was not used: " << r.err;
  }

  TempDir src, without, with;
};

TEST_F(ChainIndexTest, ChainsOfRunsWriteTheSameSetsWithAndWithoutTheIndex) {
  // Each step changes the tree; files are copied across steps (their chunks are in the chain
  // already), grown at the end (a predicted run, then misses), and rewritten.
  const std::function<void(const TempDir&)> steps[] = {
      [](const TempDir& s) {
        writeFile(s.sub("a.bin"), randomBytes(300000, 1));
        makeDirs(s.sub("d"));
        writeFile(s.sub("d/b.bin"), randomBytes(120000, 2));
      },
      [](const TempDir& s) {
        writeFile(s.sub("copy-of-a"), readFile(s.sub("a.bin")));
        writeFile(s.sub("d/b.bin"), readFile(s.sub("d/b.bin")) + randomBytes(50000, 3));
      },
      [](const TempDir& s) {
        std::string a = readFile(s.sub("a.bin"));
        writeFile(s.sub("a.bin"), a.substr(0, 100000) + randomBytes(7, 4) + a.substr(100000));
        writeFile(s.sub("d/c.bin"), randomBytes(90000, 5) + readFile(s.sub("d/b.bin")));
      },
      [](const TempDir& s) {
        writeFile(s.sub("both"), readFile(s.sub("copy-of-a")) + readFile(s.sub("a.bin")));
      },
      [](const TempDir& s) { writeFile(s.sub("late.bin"), randomBytes(200000, 6)); },
  };
  writeFile(with.sub("$fsindex_0"), "");  // asks the first run to write one
  for (const char* exe : {SNAPSHOT_FULL_EXE, SNAPSHOT_EXE}) {
    SCOPED_TRACE(exe);
    int step = 0;
    for (const auto& change : steps) {
      SCOPED_TRACE("step " + std::to_string(step++));
      change(src);
      settle();
      RunResult a = run(exe, without.path()), b = run(exe, with.path());
      EXPECT_EQ(a.out.substr(a.out.rfind('\n', a.out.size() - 2)),
                b.out.substr(b.out.rfind('\n', b.out.size() - 2)));
      expectSameSet(with.path(), without.path());
      advance(without.path());
      advance(with.path());
      ASSERT_TRUE(indexCoversChain(with.path()));
    }
  }
  expectIndexUsed(with.path());
}

TEST_F(ChainIndexTest, CraftedChunkListsGiveTheSameSets) {
  // The chunk records of the source, as a run without chain writes them.
  writeFile(src.sub("one.bin"), randomBytes(200000, 11));
  writeFile(src.sub("two.bin"), randomBytes(150000, 12) + readFile(src.sub("one.bin")).substr(5000));
  TempDir plain;
  run(SNAPSHOT_FULL_EXE, plain.path());
  const std::string own = readFile(plain.sub("$fshash"));
  ASSERT_GT(own.size(), 1000u);
  const std::string filler = [] {
    std::string f;
    std::string r = randomBytes(3000, 13);
    for (size_t i = 0; i < 300; ++i) f += r.substr(i * 10, 8) + le16(uint16_t(1 + i));
    return f;
  }();
  // Records that share crc1 (and so a bucket) with the source's chunks, or crc1 and crc0, but
  // are other chunks.
  auto alike = [&](int field) {
    std::string out;
    for (size_t at = 0; at + 10 <= own.size(); at += 10) {
      std::string r = own.substr(at, 10);
      if (field == 0) r[4] ^= 0x5A;          // another crc0
      else r[8] = char(uint8_t(r[8]) ^ 1);   // another length
      out += r;
    }
    return out;
  };
  const std::string reversed = [&] {
    std::string out;
    for (size_t at = own.size(); at >= 10; at -= 10) out += own.substr(at - 10, 10);
    return out;
  }();
  struct Case {
    const char* name;
    std::string chain;
  };
  const Case cases[] = {
      {"the source's chunks once", filler + own},
      {"twice: the newer copy wins", own + filler + own + filler},
      {"reversed after the original: predictions lead elsewhere", own + reversed},
      {"bucket twins before and after", alike(0) + own + alike(0) + alike(1)},
      {"only look-alikes: every chunk is new", alike(0) + alike(1)},
      {"half of them", filler + own.substr(0, own.size() / 20 * 10) + filler},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir a, b;
    writeFile(a.sub("$fshash_0"), c.chain);
    writeFile(b.sub("$fshash_0"), c.chain);
    // The index of the crafted list, made by a run over an empty directory.
    TempDir empty, indexRun;
    writeFile(indexRun.sub("$fshash_0"), c.chain);
    writeFile(indexRun.sub("$fsindex_0"), "");
    ASSERT_EQ(runProgram(SNAPSHOT_FULL_EXE, {empty.sub(""), indexRun.path()}).exitCode, 0);
    writeFile(b.sub("$fsindex_0"), readFile(indexRun.sub("$fsindex_0")));
    ASSERT_TRUE(indexCoversChain(b.path()));
    settle();
    run(SNAPSHOT_FULL_EXE, a.path());
    run(SNAPSHOT_FULL_EXE, b.path());
    expectSameSet(b.path(), a.path());
    advance(b.path());
    expectIndexUsed(b.path());
  }
}

TEST_F(ChainIndexTest, AnIndexFileThatDoesNotFitIsIgnoredAndWrittenAnew) {
  writeFile(src.sub("x.bin"), randomBytes(250000, 21));
  writeFile(with.sub("$fsindex_0"), "");
  run(SNAPSHOT_FULL_EXE, with.path());
  advance(with.path());
  ASSERT_TRUE(indexCoversChain(with.path()));
  const std::string chain = readFile(with.sub("$fshash_0"));
  const std::string good = readFile(with.sub("$fsindex_0"));
  writeFile(src.sub("y.bin"), readFile(src.sub("x.bin")).substr(1000) + randomBytes(60000, 22));
  struct Case {
    const char* name;
    std::function<void(std::string& index, std::string& hash)> damage;
  };
  const Case cases[] = {
      {"cut short", [](std::string& i, std::string&) { i.resize(i.size() - 528); }},
      {"header damaged", [](std::string& i, std::string&) { i[40] ^= 1; }},
      {"stale: an older chain", [](std::string&, std::string& h) { h.resize(h.size() - 100); }},
      {"foreign: another chain of the same length",
       [](std::string&, std::string& h) { h = randomBytes(h.size(), 23); }},
      {"not an index at all", [](std::string& i, std::string&) { i = randomBytes(9000, 24); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string index = good, hash = chain;
    c.damage(index, hash);
    TempDir a, b;
    writeFile(a.sub("$fshash_0"), hash);
    writeFile(b.sub("$fshash_0"), hash);
    writeFile(b.sub("$fsindex_0"), index);
    settle();
    run(SNAPSHOT_FULL_EXE, a.path());
    run(SNAPSHOT_FULL_EXE, b.path());
    expectSameSet(b.path(), a.path());
    // The run wrote the index of its chain anew; the next run uses it.
    advance(b.path());
    EXPECT_TRUE(indexCoversChain(b.path()));
    expectIndexUsed(b.path());
  }
}

TEST_F(ChainIndexTest, ARunKilledWhileUpdatingTheIndexLeavesNothingTrusted) {
  if (!fault_support::faultsBuiltInto(SNAPSHOT_FULL_EXE))
    GTEST_SKIP() << "the programs are built without fault injection";
  writeFile(src.sub("x.bin"), randomBytes(300000, 31));  // about 1,200 chunks: 2,048 heads
  writeFile(with.sub("$fsindex_0"), "");
  run(SNAPSHOT_FULL_EXE, with.path());
  advance(with.path());
  run(SNAPSHOT_FULL_EXE, without.path());
  advance(without.path());
  // Killed half-way through appending a segment to the log of heads (a few new chunks), through
  // merging the log into the table (more new chunks than the log's 128 entries), and through
  // writing the index anew.
  struct Round {
    const char* name;
    size_t newBytes;
    const char* point;
    bool fresh;  // the index is written anew
  };
  const Round rounds[] = {
      {"appending", 8000, "index-half", false},
      {"merging", 200000, "index-merge", false},
      {"rewriting", 50000, "index-half", true},
  };
  int seed = 32;
  for (const Round& r : rounds) {
    SCOPED_TRACE(r.name);
    writeFile(src.sub(std::string(r.name) + ".bin"), randomBytes(r.newBytes, seed++));
    if (r.fresh) writeFile(with.sub("$fsindex_0"), "");
    settle();
    setenv("SNAPSHOT_TEST_ABORT_AT", r.point, 1);
    RunResult killed = runProgram(SNAPSHOT_FULL_EXE, {src.sub(""), with.path()});
    unsetenv("SNAPSHOT_TEST_ABORT_AT");
    EXPECT_NE(killed.exitCode, 0);
    EXPECT_FALSE(indexCoversChain(with.path())) << "a half-written index looks complete";
    // The same run again, as after the crash: the same set as without the index.
    run(SNAPSHOT_FULL_EXE, with.path());
    run(SNAPSHOT_FULL_EXE, without.path());
    expectSameSet(with.path(), without.path());
    advance(with.path());
    advance(without.path());
    EXPECT_TRUE(indexCoversChain(with.path()));
    // A few more new chunks: appended to the log of the index written anew.
    writeFile(src.sub(std::string(r.name) + "-after.bin"), randomBytes(6000, seed++));
    settle();
    run(SNAPSHOT_FULL_EXE, with.path());
    run(SNAPSHOT_FULL_EXE, without.path());
    expectSameSet(with.path(), without.path());
    advance(with.path());
    advance(without.path());
    EXPECT_TRUE(indexCoversChain(with.path()));
  }
  expectIndexUsed(with.path());
}

// A read of the index that fails (an I/O error, injected) changes nothing of the set: at the
// start the run preloads $fshash_0 instead, later it answers from chains built in memory; it
// then writes the index anew, and the next run uses it.
TEST_F(ChainIndexTest, AFailedReadOfTheIndexGivesTheSameSet) {
  if (!fault_support::faultsBuiltInto(SNAPSHOT_FULL_EXE))
    GTEST_SKIP() << "the programs are built without fault injection";
  writeFile(src.sub("x.bin"), randomBytes(200000, 41));
  writeFile(with.sub("$fsindex_0"), "");
  run(SNAPSHOT_FULL_EXE, with.path());
  advance(with.path());
  run(SNAPSHOT_FULL_EXE, without.path());
  advance(without.path());
  const char* faults[] = {"read:$fsindex_0:eio", "read:$fsindex_0:eio:after=200",
                          "read:$fsindex_0:eio:after=3000"};
  int seed = 42;
  for (const char* fault : faults) {
    SCOPED_TRACE(fault);
    // Known content out of its order (lookups that walk the index) and new content.
    const std::string x = readFile(src.sub("x.bin"));
    writeFile(src.sub("moved" + std::to_string(seed) + ".bin"),
              x.substr(size_t(seed) * 1000) + randomBytes(5000, seed) + x.substr(0, 50000));
    ++seed;
    settle();
    run(SNAPSHOT_FULL_EXE, with.path(), fault);
    run(SNAPSHOT_FULL_EXE, without.path());
    expectSameSet(with.path(), without.path());
    // Written anew (a run that read it throughout would have appended a segment of heads).
    const std::string index = readFile(with.sub("$fsindex_0"));
    fmt::IndexHeader h;
    ASSERT_TRUE(fmt::loadIndexHeader(reinterpret_cast<const uint8_t*>(index.data()), index.size(), h));
    EXPECT_EQ(h.segments, 0u) << "the failed read did not reach the index";
    advance(with.path());
    advance(without.path());
    EXPECT_TRUE(indexCoversChain(with.path()));
    expectIndexUsed(with.path());
  }
}

}  // namespace
