// tests/snapchain/compressedTests.cpp - compressed repositories end to end with the real
// programs: restore straight from a set directory, damaged frames reported by restore and
// check (never restored as wrong bytes), forget and prune rewriting the frames (also when
// killed), and how a repository's first set decides whether it is compressed at all.
#include <signal.h>
#include <sys/stat.h>

#include <cstdlib>
#include <functional>

#include "snapchainFixture.h"

namespace snapchain_test {
namespace {

using testing_support::fileExists;
using testing_support::makeDirs;
using testing_support::randomBytes;
using testing_support::readFile;
using testing_support::removeTree;
using testing_support::writeFile;

std::string textBytes(size_t size, int seed) {
  std::string out;
  for (int i = 0; out.size() < size; ++i)
    out += "#define NAME_" + std::to_string((i * 31 + seed) % 977) + " value " +
           std::to_string(i % 13) + "\n";
  out.resize(size);
  return out;
}

fmt::FrameTable loadTable(const std::string& path) {
  std::string bytes = readFile(path);
  fmt::FrameTable table;
  const char* problem = "";
  EXPECT_TRUE(table.parse(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), problem))
      << problem;
  return table;
}

void storeTable(const std::string& path, const fmt::FrameTable& table) {
  std::vector<uint8_t> bytes = table.serialize();
  chmod(path.c_str(), 0644);
  writeFile(path, std::string(bytes.begin(), bytes.end()));
}

class CompressedTest : public SnapchainTest {
 protected:
  std::string compression() const override { return "default"; }
  void SetUp() override {
    SnapchainTest::SetUp();
    if (!bin.linkRealPrograms()) GTEST_SKIP() << "snapshot, snapshot-full or restore is not built";
  }

  /// A tree of text (compressed) and random bytes (stored plain), several frames long.
  void makeTree(int seed) {
    makeDirs(srcDir + "/inc/sys");
    writeStamped(srcDir + "/inc/a.h", textBytes(700000, seed));
    writeStamped(srcDir + "/inc/sys/b.h", textBytes(90000, seed + 1));
    writeStamped(srcDir + "/blob.bin", randomBytes(400000, uint64_t(seed)));
    writeStamped(srcDir + "/small", "small " + std::to_string(seed));
  }

  RunResult commitSet(uint64_t number, const std::vector<std::string>& extra = {}) {
    RunResult r = backup(src, false, extra);
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("committed set " + std::to_string(number) + " "), std::string::npos) << r.out;
    states_[number] = captureTree(srcDir);
    return r;
  }

  void expectRestores(uint64_t number) {
    std::string target = work.sub("restored-" + std::to_string(++restores_));
    RunResult r = snapchain({"restore", repo, std::to_string(number), target});
    EXPECT_EQ(r.exitCode, 0) << "set " << number << "\n" << r.err;
    EXPECT_EQ(treeDifference(states_[number], captureTree(target)), "") << "set " << number;
    removeTree(target);
  }
  void expectListedRestore() {
    for (const auto& e : manifest().sets) expectRestores(e.number);
  }

  std::map<uint64_t, Tree> states_;
  int restores_ = 0;
};

TEST_F(CompressedTest, RestoreReadsASetDirectoryDirectlyAndTheContentIsSmaller) {
  makeTree(1);
  commitSet(1);
  ASSERT_TRUE(fileExists(repo + "/frames"));
  EXPECT_EQ(manifest().sets[0].compression, "default");
  fmt::FrameTable table = loadTable(repo + "/frames");
  EXPECT_EQ(table.plainLength(), manifest().contentLength());
  // The text shrinks; the random bytes stay as they are.
  EXPECT_LT(readFile(repo + "/content").size(), 400000u + 200000u);
  // restore reads the set directory as it is, with $content and $fsframes linked beside it.
  std::string target = work.sub("direct");
  makeDirs(target);
  RunResult r = testing_support::runProgram(RESTORE_EXE, {repo + "/sets/1/", target}, work.path());
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_EQ(treeDifference(states_[1], captureTree(target)), "");
  RunResult check = snapchain({"check", repo, "--read-data"});
  EXPECT_EQ(check.exitCode, 0) << check.out << check.err;
}

TEST_F(CompressedTest, DamagedFramesAreReportedAndNeverRestoredAsWrongBytes) {
  makeTree(2);
  commitSet(1);
  const std::string pristine = work.sub("pristine");
  ASSERT_EQ(system(("cp -a '" + repo + "' '" + pristine + "'").c_str()), 0);
  const fmt::FrameTable table = loadTable(pristine + "/frames");
  size_t compressed = 0;
  while (compressed < table.frames() && table.storedPlain(compressed)) ++compressed;
  ASSERT_LT(compressed, table.frames());
  const size_t last = table.frames() - 1;

  struct Case {
    const char* what;
    std::function<void()> damage;
  };
  const Case cases[] = {
      {"a flipped byte in a compressed frame",
       [&] {
         std::string content = readFile(repo + "/content");
         content[size_t(table.packedStart(compressed) + table.packedSize(compressed) / 2)] ^= 0x08;
         writeFile(repo + "/content", content);
       }},
      {"a truncated last frame",
       [&] {
         std::string content = readFile(repo + "/content");
         writeFile(repo + "/content",
                   content.substr(0, size_t(table.packedStart(last) + table.packedSize(last) / 2)));
       }},
      {"a table entry that points past the file",
       [&] {
         fmt::FrameTable longer = table;
         longer.truncate(longer.plainStart(last));
         longer.append(table.plainSize(last),
                       std::min(table.plainSize(last), table.packedSize(last) + 5000));
         storeTable(repo + "/frames", longer);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    removeTree(repo);
    ASSERT_EQ(system(("cp -a '" + pristine + "' '" + repo + "'").c_str()), 0);
    c.damage();
    std::string target = work.sub("restored-damaged");
    removeTree(target);
    RunResult r = snapchain({"restore", repo, "1", target});
    EXPECT_EQ(r.exitCode, 3) << r.out << r.err;
    EXPECT_NE(r.err.find("content damaged: a compressed frame of $content cannot be decoded"),
              std::string::npos)
        << r.err;
    // Every file is either exactly as it was or named as damaged.
    Tree restored = captureTree(target);
    int reported = 0;
    for (const auto& [path, entry] : states_[1]) {
      auto it = restored.find(path);
      bool same = it != restored.end() && it->second == entry;
      bool named = r.err.find("/" + path + ">") != std::string::npos;
      EXPECT_TRUE(same || named) << path;
      reported += named;
    }
    EXPECT_GT(reported, 0) << r.err;
    // Whichever thread decodes a frame (a worker, the decode-ahead thread, none with one
    // thread), the same files come out and the same lines name the others.
    for (const char* threads : {"1", "8"}) {
      SCOPED_TRACE(std::string("SNAPSHOT_THREADS=") + threads);
      ScopedEnv count("SNAPSHOT_THREADS", threads);
      removeTree(target);
      RunResult again = snapchain({"restore", repo, "1", target});
      EXPECT_EQ(again.exitCode, r.exitCode);
      EXPECT_EQ(again.err, r.err);
      EXPECT_EQ(treeDifference(restored, captureTree(target)), "");
    }
    RunResult check = snapchain({"check", repo, "--read-data"});
    EXPECT_EQ(check.exitCode, 1) << check.out << check.err;
    removeTree(target);
  }
}

TEST_F(CompressedTest, ForgetAndPruneRewriteTheFramesAndEveryKeptSetRestores) {
  const char* const points[] = {"", "prune-content-half", "prune-committed", "prune-moving",
                                "prune-moved"};
  for (const char* point : points) {
    SCOPED_TRACE(*point ? point : "not killed");
    removeTree(repo);
    states_.clear();
    for (int n = 1; n <= 3; ++n) {
      makeTree(10 + n);
      commitSet(uint64_t(n), {"--compression", n == 2 ? "off" : n == 3 ? "max" : "fast"});
    }
    EXPECT_EQ(manifest().sets[1].compression, "off");
    uint64_t before = readFile(repo + "/content").size();
    ASSERT_EQ(snapchain({"forget", repo, "2"}).exitCode, 0);
    RunResult pruned;
    {
      ScopedEnv kill("SNAPCHAIN_TEST_KILL_AT", point);
      pruned = snapchain({"prune", repo});
    }
    if (*point) {
      ASSERT_EQ(pruned.exitCode, 128 + SIGKILL) << pruned.out << pruned.err;
      // The next run that may change the repository completes or forgets the prune.
      RunResult again = snapchain({"prune", repo});
      EXPECT_EQ(again.exitCode, 0) << again.out << again.err;
    } else {
      EXPECT_EQ(pruned.exitCode, 0) << pruned.out << pruned.err;
    }
    expectClean();
    EXPECT_LT(readFile(repo + "/content").size(), before);
    snapchain::Manifest m = manifest();
    ASSERT_EQ(m.sets.size(), 2u);
    // Each kept set keeps its setting, and its content still ends a frame.
    EXPECT_EQ(m.sets[0].compression, "fast");
    EXPECT_EQ(m.sets[1].compression, "max");
    fmt::FrameTable table = loadTable(repo + "/frames");
    uint64_t packed = 0;
    EXPECT_TRUE(table.packedAt(m.sets[0].contentEnd, packed));
    expectListedRestore();
    RunResult check = snapchain({"check", repo, "--read-data"});
    EXPECT_EQ(check.exitCode, 0) << check.out << check.err;
    // The next backup appends to the rewritten frames.
    makeTree(20);
    commitSet(4);
    expectRestores(4);
    expectClean();
  }
}

/// The repository's files that a backup of the same tree writes alike, by name, with their
/// bytes: the chain's streams, the manifest, and each set's names and extents. (The node
/// records carry access times, which reading the tree for another repository changes.)
std::map<std::string, std::string> committedFiles(const std::string& repo) {
  std::map<std::string, std::string> files;
  for (const char* name : {"content", "frames", "hash", "manifest"})
    files[name] = readFile(repo + "/" + name);
  for (const auto& [path, entry] : captureTree(repo + "/sets")) {
    if (path.find("/$fsnames") != std::string::npos || path.find("/$fstruct") != std::string::npos)
      files["sets/" + path] = readFile(repo + "/sets/" + path);
  }
  return files;
}

/// Content large enough that the creator is still writing when the first frames are made:
/// many batches of frames, text and random bytes mixed.
void addBulk(const std::string& srcDir, int seed) {
  makeDirs(srcDir + "/bulk");
  for (int i = 0; i < 4; ++i) {
    writeStamped(srcDir + "/bulk/text" + std::to_string(seed) + "-" + std::to_string(i),
                 textBytes(1500000, seed * 10 + i));
    writeStamped(srcDir + "/bulk/data" + std::to_string(seed) + "-" + std::to_string(i),
                 randomBytes(1500000, uint64_t(seed * 10 + i)));
  }
}

TEST_F(CompressedTest, OverlappedFramesEqualThoseWrittenAfterTheRun) {
  // Two repositories take the same backups of the same tree: one compresses while the creator
  // writes, the other after it ended. The second set appends behind the first one's frames, at
  // another setting; a third adds nothing but metadata.
  ScopedEnv time("SNAPCHAIN_TEST_TIME", "2026-03-04 05:06:07");
  const std::string after = work.sub("repo-after");
  makeTree(50);
  addBulk(srcDir, 1);
  const char* settings[] = {"default", "fast", "max"};
  for (int n = 0; n < 3; ++n) {
    SCOPED_TRACE(n + 1);
    if (n == 1) addBulk(srcDir, 2);
    std::vector<std::string> extra = {"--compression", settings[n]};
    commitSet(uint64_t(n + 1), extra);
    ScopedEnv packAfter("SNAPCHAIN_TEST_PACK_AFTER", "1");
    RunResult r = snapchain({"backup", after, src, "--compression", settings[n]});
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  }
  std::map<std::string, std::string> overlapped = committedFiles(repo), later = committedFiles(after);
  ASSERT_EQ(overlapped.size(), later.size());
  for (const auto& [name, bytes] : overlapped) {
    EXPECT_TRUE(bytes == later[name]) << name << ": " << bytes.size() << " against "
                                      << later[name].size() << " bytes";
  }
  EXPECT_EQ(overlapped.size(), 4u + 3 * 2);
  EXPECT_GT(loadTable(repo + "/frames").frames(), 40u);
  expectClean();
}

#if defined(SNAPSHOT_FAULTS)
TEST_F(CompressedTest, OverlappedFramesOfAKilledRunAreCutOffAndTheNextBackupIsEqual) {
  // A second repository takes the same two backups without the kill in between.
  const std::string unkilled = work.sub("repo-unkilled");
  ScopedEnv time("SNAPCHAIN_TEST_TIME", "2026-03-04 05:06:07");
  makeTree(60);
  commitSet(1);
  ASSERT_EQ(snapchain({"backup", unkilled, src}).exitCode, 0);
  const uint64_t committedBytes = readFile(repo + "/content").size();
  addBulk(srcDir, 3);
  RunResult killed;
  {
    ScopedEnv kill("SNAPCHAIN_TEST_KILL_AT", "frames-overlap");
    killed = backup(src);
  }
  ASSERT_EQ(killed.exitCode, 128 + SIGKILL) << killed.out << killed.err;
  // The creator writes its hash list last: mostly it was still running (the frames follow it
  // closely); on a busy machine it may have ended before the first batch of frames was made.
  RecordProperty("killedWhileTheCreatorRan",
                 readFile(repo + "/tmp/run-2/$fshash").empty() ? "yes" : "no");
  // Frames of the new content lie behind the committed ones, which the table still ends at.
  EXPECT_GT(readFile(repo + "/content").size(), committedBytes);
  EXPECT_EQ(loadTable(repo + "/frames").packedLength(), committedBytes);
  expectListedRestore();
  RunResult check = snapchain({"check", repo, "--read-data"});
  EXPECT_EQ(check.exitCode, 0) << check.out << check.err;

  RunResult next = commitSet(2);
  EXPECT_NE(next.err.find("left over from an interrupted run"), std::string::npos) << next.err;
  ASSERT_EQ(snapchain({"backup", unkilled, src}).exitCode, 0);
  std::map<std::string, std::string> repaired = committedFiles(repo), straight = committedFiles(unkilled);
  ASSERT_EQ(repaired.size(), straight.size());
  for (const auto& [name, bytes] : repaired) EXPECT_TRUE(bytes == straight[name]) << name;
  expectClean();
  expectListedRestore();
}
#endif

TEST_F(CompressedTest, TheFirstSetDecidesWhetherTheRepositoryIsCompressed) {
  struct Case {
    const char* first;
    const char* second;
    bool framed;
    const char* stored[2];
  };
  const Case cases[] = {
      {"off", "max", false, {"off", "off"}},
      {"default", "off", true, {"default", "off"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.first);
    removeTree(repo);
    states_.clear();
    makeTree(30);
    commitSet(1, {"--compression", c.first});
    makeTree(31);
    commitSet(2, {"--compression", c.second});
    EXPECT_EQ(fileExists(repo + "/frames"), c.framed);
    EXPECT_EQ(fileExists(repo + "/sets/2/$fsframes"), c.framed);
    snapchain::Manifest m = manifest();
    EXPECT_EQ(m.sets[0].compression, c.stored[0]);
    EXPECT_EQ(m.sets[1].compression, c.stored[1]);
    if (c.framed) {
      // A set stored with off keeps its frames as they are.
      fmt::FrameTable table = loadTable(repo + "/frames");
      for (size_t i = table.find(m.sets[0].contentEnd); i < table.frames(); ++i)
        EXPECT_TRUE(table.storedPlain(i)) << i;
    }
    expectClean();
    expectListedRestore();
  }
  EXPECT_NE(backup(src, false, {"--compression", "best"}).exitCode, 0);
}

}  // namespace
}  // namespace snapchain_test
