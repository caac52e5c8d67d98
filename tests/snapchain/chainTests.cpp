// tests/snapchain/chainTests.cpp - snapchain end to end with the real snapshot,
// snapshot-full and restore: chains over a changing tree where every set restores as the tree
// was, runs killed at every step of a backup, partial restores and restore's error log.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstdio>

#include "snapchainFixture.h"

namespace snapchain_test {
namespace {

using testing_support::fileExists;
using testing_support::makeDirs;
using testing_support::randomBytes;
using testing_support::readFile;
using testing_support::removeTree;
using testing_support::writeFile;

// Every chain test runs with each compression setting: plain content, and compressed frames
// at each level.
class ChainTest : public SnapchainTest, public ::testing::WithParamInterface<const char*> {
 protected:
  std::string compression() const override { return GetParam(); }

  void SetUp() override {
    SnapchainTest::SetUp();
    if (!bin.linkRealPrograms()) GTEST_SKIP() << "snapshot, snapshot-full or restore is not built";
  }

  /// Restores set `number` into a fresh directory and compares it with `expected`.
  void expectRestores(uint64_t number, const Tree& expected) {
    std::string target = work.sub("restored-" + std::to_string(number) + "-" + std::to_string(++restores_));
    RunResult r = snapchain({"restore", repo, std::to_string(number), target});
    EXPECT_EQ(r.exitCode, 0) << "set " << number << "\n" << r.err;
    EXPECT_EQ(treeDifference(expected, captureTree(target)), "") << "set " << number;
    removeTree(target);
  }

  /// Backs up src, expects the set to be committed as `number`, and remembers the tree. With
  /// `verbose` the output holds the creator's own lines (those of the entries taken over).
  RunResult commitSet(uint64_t number, bool full = false, bool verbose = false) {
    RunResult r = backup(src, full,
                         verbose ? std::vector<std::string>{"--verbose"} : std::vector<std::string>{});
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("committed set " + std::to_string(number) + " "), std::string::npos) << r.out;
    states_[number] = captureTree(srcDir);
    return r;
  }

  void expectAllRestore() {
    for (const auto& [number, tree] : states_) expectRestores(number, tree);
  }

  std::map<uint64_t, Tree> states_;
  int restores_ = 0;
};

TEST_P(ChainTest, EverySetOfAChainRestoresAsItsTreeWas) {
  std::string big = randomBytes(2500000, 11);
  writeStamped(srcDir + "/a.bin", randomBytes(300000, 10));
  makeDirs(srcDir + "/docs/empty");
  writeStamped(srcDir + "/docs/readme.txt", "read me\n");
  writeStamped(srcDir + "/zero", "");
  writeStamped(srcDir + "/dup.bin", readFile(srcDir + "/a.bin"));
  symlink("a.bin", (srcDir + "/link").c_str());
  commitSet(1);
  // The copy of a.bin added no content of its own.
  EXPECT_LT(manifest().sets[0].newBytes, 300000u + 100u);

  // Same size, other bytes; grown; removed; new deep directory; a large multi-chunk file.
  writeStamped(srcDir + "/a.bin", randomBytes(300000, 12));
  writeStamped(srcDir + "/docs/readme.txt", "read me\nand more\n");
  unlink((srcDir + "/zero").c_str());
  makeDirs(srcDir + "/docs/new/deep");
  writeStamped(srcDir + "/docs/new/deep/file.txt", "deep");
  writeStamped(srcDir + "/big.bin", big);
  commitSet(2);

  // Nothing changed: files are taken over and no content is added.
  RunResult same = commitSet(3, false, true);
  EXPECT_NE(same.out.find("inherited"), std::string::npos) << same.out;
  EXPECT_EQ(manifest().sets[2].newBytes, 0u);

  // Changes deep below, a removal, the large file with one byte changed; a full run.
  writeStamped(srcDir + "/docs/new/deep/file.txt", "deeper");
  unlink((srcDir + "/dup.bin").c_str());
  big[1234567] ^= 0x55;
  writeStamped(srcDir + "/big.bin", big);
  commitSet(4, true);
  EXPECT_LT(manifest().sets[3].newBytes, 200000u) << "one changed byte must not store the file again";

  // An incremental run after the full one.
  writeStamped(srcDir + "/docs/readme.txt", "changed again\n");
  commitSet(5);

  expectAllRestore();
  snapchain::Manifest m = manifest();
  ASSERT_EQ(m.sets.size(), 5u);
  EXPECT_TRUE(m.sets[3].full);
  EXPECT_EQ(m.sets[0].source, src);
  expectClean();

  RunResult list = snapchain({"list", repo});
  ASSERT_EQ(list.exitCode, 0);
  EXPECT_EQ(std::count(list.out.begin(), list.out.end(), '\n'), 7) << list.out;  // header, sets, size
  EXPECT_NE(list.out.find("full"), std::string::npos);

  // The same directory spelt without the trailing '/': the set holds the directory itself,
  // and nothing is taken over from the sets of the other spelling.
  RunResult other = backup(srcDir, false, {"--verbose"});
  ASSERT_EQ(other.exitCode, 0) << other.err;
  EXPECT_EQ(other.out.find("inherited"), std::string::npos) << other.out;
  Tree wrapped;
  wrapped["src"] = Entry{'d', ""};
  for (const auto& [path, entry] : captureTree(srcDir)) wrapped["src/" + path] = entry;
  expectRestores(6, wrapped);
}

TEST_P(ChainTest, RestoresTheEntriesUnderAPrefixOnly) {
  makeDirs(srcDir + "/docs/a");
  makeDirs(srcDir + "/docs/ab");
  writeStamped(srcDir + "/docs/a/one", "1");
  writeStamped(srcDir + "/docs/ab/two", "2");
  writeStamped(srcDir + "/top", "t");
  commitSet(1);
  std::string target = work.sub("part");
  RunResult r = snapchain({"restore", repo, "1", target, "docs/a/"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  Tree expected;
  expected["docs"] = Entry{'d', ""};
  expected["docs/a"] = Entry{'d', ""};
  expected["docs/a/one"] = Entry{'f', "1"};
  EXPECT_EQ(treeDifference(expected, captureTree(target)), "");
}

TEST_P(ChainTest, ReportsWhatRestoreCouldNotCreate) {
  writeStamped(srcDir + "/blocked", "data");
  writeStamped(srcDir + "/fine", "ok");
  commitSet(1);
  // A directory where the file should go: the file cannot be created.
  std::string target = work.sub("busy");
  makeDirs(target + "/blocked");
  RunResult r = snapchain({"restore", repo, "1", target}, work.path());
  EXPECT_EQ(r.exitCode, 3);
  EXPECT_NE(r.err.find("restore: "), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("blocked"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("1 entry of set 1 could not be restored"), std::string::npos) << r.err;
  EXPECT_EQ(readFile(target + "/fine"), "ok");
  // The log went to a scratch directory, not into the caller's directory or the repository.
  EXPECT_FALSE(fileExists(work.sub("$errors")));
  EXPECT_FALSE(fileExists(repo + "/$errors"));
}

TEST_P(ChainTest, AChangeInsideADirectoryWhoseAccessTimeStaysIsSeen) {
  makeDirs(srcDir + "/d/e");
  writeStamped(srcDir + "/d/e/f", "v0");
  writeStamped(srcDir + "/d/g", "unchanged");
  const std::vector<std::string> dirs = {srcDir, srcDir + "/d", srcDir + "/d/e"};
  pinAccessTime(dirs);
  commitSet(1);
  for (uint64_t n = 2; n <= 4; ++n) {
    writeStamped(srcDir + "/d/e/f", "v" + std::to_string(n));
    pinAccessTime(dirs);
    RunResult r = commitSet(n, false, true);
    // Unchanged files are still taken over without being read.
    EXPECT_NE(r.out.find("inherited file"), std::string::npos) << r.out;
  }
  expectAllRestore();
}

TEST_P(ChainTest, KeepsModesAttributesAndLinksAndSeesARewriteWithItsOldTime) {
  const std::string secret = srcDir + "/secret", noted = srcDir + "/noted";
  writeStamped(secret, "version one");
  chmod(secret.c_str(), 0640);
  writeStamped(noted, "noted");
  if (setxattr(noted.c_str(), "user.note", "kept", 4, 0) != 0) {
    GTEST_SKIP() << "the work directory's file system has no user extended attributes";
  }
  makeDirs(srcDir + "/d");
  ASSERT_EQ(link(noted.c_str(), (srcDir + "/d/twin").c_str()), 0);
  commitSet(1);

  // Same size, last-write time put back: only the change time tells the rewrite.
  struct stat before;
  ASSERT_EQ(stat(secret.c_str(), &before), 0);
  writeFile(secret, "version two");
  decltype(::stat::st_mtim) times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(utimensat(AT_FDCWD, secret.c_str(), times, 0), 0);
  RunResult second = commitSet(2, false, true);
  EXPECT_EQ(second.out.find("inherited file: \"\\secret\""), std::string::npos) << second.out;
  EXPECT_NE(second.out.find("inherited file: \"\\noted\""), std::string::npos) << second.out;

  std::string target = work.sub("restored-posix");
  RunResult r = snapchain({"restore", repo, "2", target});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(readFile(target + "/secret"), "version two");
  struct stat restored, first, twin;
  ASSERT_EQ(stat((target + "/secret").c_str(), &restored), 0);
  EXPECT_EQ(restored.st_mode & 07777, 0640u);
  char value[16] = {};
  EXPECT_EQ(getxattr((target + "/noted").c_str(), "user.note", value, sizeof value), 4);
  EXPECT_EQ(std::string(value), "kept");
  ASSERT_EQ(stat((target + "/noted").c_str(), &first), 0);
  ASSERT_EQ(stat((target + "/d/twin").c_str(), &twin), 0);
  EXPECT_EQ(first.st_ino, twin.st_ino);
  expectAllRestore();
}

#if defined(SNAPSHOT_FAULTS)
// Killing runs is slow (every set is restored after every kill): plain and one compressed
// setting, which pass the same points and the frame table's.
class KilledChainTest : public ChainTest {};

TEST_P(KilledChainTest, AKilledBackupKeepsEverySetRestorableAndTheNextRunCorrect) {
  writeStamped(srcDir + "/base.bin", randomBytes(400000, 20));
  makeDirs(srcDir + "/d");
  writeStamped(srcDir + "/d/small", "small");
  commitSet(1);
  std::vector<const char*> points = {"locked",   "prepared",  "creator",       "verified",
                                     "content-half", "content", "hash-half", "hash",
                                     "set",      "manifest-temp", "manifest",  "cleaned"};
  // A compressed repository replaces its frame table after the content is appended.
  if (std::string(GetParam()) != "off") points.insert(points.begin() + 6, "frames");
  uint64_t next = 2;
  int round = 0;
  for (const char* point : points) {
    SCOPED_TRACE(point);
    // Every round brings new content, so that every append has bytes to cut in half.
    writeStamped(srcDir + "/new" + std::to_string(round) + ".bin", randomBytes(250000, 30 + round));
    writeStamped(srcDir + "/d/small", "small " + std::to_string(round));
    ++round;
    RunResult killed;
    {
      ScopedEnv kill("SNAPCHAIN_TEST_KILL_AT", point);
      killed = backup(src);
    }
    ASSERT_EQ(killed.exitCode, 128 + SIGKILL) << killed.err;
    bool committed = std::string(point) == "manifest" || std::string(point) == "cleaned";
    if (committed) states_[next++] = captureTree(srcDir);
    ASSERT_EQ(manifest().sets.size(), next - 1);
    // Before any repair, every committed set restores from what the killed run left.
    expectAllRestore();
    // The next run repairs the repository and commits a correct set.
    writeStamped(srcDir + "/d/small", "after " + std::to_string(round));
    commitSet(next++);
    expectRestores(next - 1, states_[next - 1]);
    expectClean();
  }
  expectAllRestore();
}

INSTANTIATE_TEST_SUITE_P(PlainAndCompressed, KilledChainTest, ::testing::Values("off", "default"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                           return std::string(info.param);
                         });
#endif

INSTANTIATE_TEST_SUITE_P(EachSetting, ChainTest,
                         ::testing::Values("off", "fast", "default", "max"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                           return std::string(info.param);
                         });

}  // namespace
}  // namespace snapchain_test
