// tests/e2e/preloadLookupTest.cpp - snapshot-full and snapshot against a $fshash_0 whose records
// repeat, in orders where the prediction and the newest entry with a key disagree: the set and the
// console are the same with any number of threads (the workers look chunks up in the preload
// ahead of the run) as with one.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "threadSupport.h"

using namespace testing_support;
using namespace thread_support;

namespace {

const char* const setFiles[] = {"$content", "$fsnames", "$fsnodes", "$fshash", "$fstruct"};

/// Files cut from a few random blocks in several orders, so that chunks repeat within and across
/// files: some run in the order they were first stored, some do not.
void makeTree(const std::string& src) {
  std::vector<std::string> blocks;
  for (int b = 0; b < 6; ++b) blocks.push_back(randomBytes(24000 + size_t(b) * 1000, uint64_t(50 + b)));
  const std::vector<std::vector<int>> orders = {
      {0, 1, 2, 3, 4, 5}, {5, 4, 3, 2, 1, 0}, {2, 3, 2, 3}, {1}, {0, 0, 0}, {4, 1, 5, 2}};
  makeDirs(src + "/a/b");
  for (size_t f = 0; f < orders.size(); ++f) {
    std::string bytes;
    for (int b : orders[f]) bytes += blocks[size_t(b)];
    writeFile(src + (f % 2 ? "/a/f" : "/a/b/f") + std::to_string(f), bytes);
  }
  writeFile(src + "/small-1", "the same few bytes");
  writeFile(src + "/small-2", "the same few bytes");
  writeFile(src + "/new", randomBytes(30000, 77));  // not in the first set
}

/// The records of a $fshash, split and put together again.
std::string records(const std::string& hash, size_t from, size_t to) {
  return hash.substr(from * 10, (to - from) * 10);
}

TEST(PreloadLookup, RepeatedRecordsGiveTheSameSetWithAnyThreadCount) {
  TempDir work;
  const std::string src = work.sub("src"), first = work.sub("first"), out = work.sub("out");
  makeTree(src);
  makeDirs(first);
  // The first set leaves out one file, so that the next runs add chunks of their own too.
  const std::string held = readWhole(src + "/new");
  unlink((src + "/new").c_str());
  RunResult r = runWithThreads(SNAPSHOT_EXE, {src + "/", first}, 1);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  writeFile(src + "/new", held);
  // One run reads the new file and lists its directory once, so that the access times it
  // moves stay put for the compared runs.
  const std::string settle = work.sub("settle");
  makeDirs(settle);
  ASSERT_EQ(runWithThreads(SNAPSHOT_EXE, {src + "/", settle}, 1).exitCode, 0);
  const std::string hash = readWhole(first + "/$fshash");
  const size_t n = hash.size() / 10, half = n / 2;
  ASSERT_GT(n, 20u);

  struct Case {
    const char* name;
    std::string previousHash;
  };
  const Case cases[] = {
      {"as written", hash},
      {"every record twice: the newest copy is not the one the prediction follows",
       hash + records(hash, half, n)},
      {"the second half first, then all", records(hash, half, n) + hash},
      {"records reversed: every lookup walks a chain", [&] {
         std::string reversed;
         for (size_t i = n; i > 0; --i) reversed += records(hash, i - 1, i);
         return reversed;
       }()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* exe : {SNAPSHOT_FULL_EXE, SNAPSHOT_EXE}) {
      // snapshot takes the same path through the index: one case of it is enough.
      if (exe == std::string(SNAPSHOT_EXE) && &c != &cases[1]) continue;
      SCOPED_TRACE(exe);
      auto create = [&](int threads) {
        removeTree(out);
        makeDirs(out);
        writeFile(out + "/$fshash_0", c.previousHash);
        RunResult run = runWithThreads(exe, {src + "/", out}, threads);
        std::vector<std::string> files;
        for (const char* f : setFiles) files.push_back(readWhole(out + "/" + f));
        return std::make_pair(run, files);
      };
      const auto reference = create(1);
      ASSERT_EQ(reference.first.exitCode, 0) << reference.first.err;
      for (int threads : parallelCounts()) {
        SCOPED_TRACE("SNAPSHOT_THREADS=" + std::to_string(threads));
        const auto o = create(threads);
        EXPECT_EQ(o.first.exitCode, reference.first.exitCode);
        EXPECT_EQ(o.first.err, reference.first.err);
        EXPECT_EQ(steadyConsole(o.first.out), steadyConsole(reference.first.out));
        for (size_t f = 0; f < o.second.size(); ++f) {
          EXPECT_TRUE(o.second[f] == reference.second[f])
              << setFiles[f] << " differs: " << firstDifference(reference.second[f], o.second[f]);
        }
      }
    }
  }
}

}  // namespace
