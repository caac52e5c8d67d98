// tests/snapchain/indexTests.cpp - the chunk index a repository keeps (REPO/index): backups
// killed at every step, also inside the creator while it updates the index, leave every set
// restorable, and the next backups write exactly the bytes that a repository without the index
// gets.
#include <signal.h>

#include <functional>

#include "format/indexFile.h"
#include "snapchainFixture.h"

namespace snapchain_test {
namespace {

using testing_support::randomBytes;
using testing_support::readFile;
using testing_support::removeTree;

class IndexTest : public SnapchainTest {
 protected:
  void SetUp() override {
    SnapchainTest::SetUp();
    if (!bin.linkRealPrograms()) GTEST_SKIP() << "snapshot, snapshot-full or restore is not built";
  }

  /// A backup into the repository without an index: it is removed before every run, so the
  /// creator always reads the whole hash list.
  void plainBackup() {
    removeTree(plain + "/index");
    RunResult r = snapchain({"backup", plain, src});
    ASSERT_EQ(r.exitCode, 0) << r.err;
  }
  void indexedBackup() {
    RunResult r = backup(src);
    ASSERT_EQ(r.exitCode, 0) << r.err;
  }

  /// Both repositories hold the same bytes: content, hash list, and each set's extents and
  /// names.
  void expectSameRepositories() {
    EXPECT_TRUE(readFile(repo + "/content") == readFile(plain + "/content"));
    EXPECT_TRUE(readFile(repo + "/hash") == readFile(plain + "/hash"));
    snapchain::Manifest a = manifest();
    ASSERT_FALSE(a.sets.empty());
    uint64_t last = a.sets.back().number;
    for (const char* name : {"$fstruct", "$fsnames"}) {
      std::string path = "/sets/" + std::to_string(last) + "/" + name;
      EXPECT_TRUE(readFile(repo + path) == readFile(plain + path)) << name;
    }
  }

  bool indexCoversHash() {
    std::string index = readFile(repo + "/index");
    fmt::IndexHeader h;
    return fmt::loadIndexHeader(reinterpret_cast<const uint8_t*>(index.data()), index.size(), h) &&
           h.hashLength == readFile(repo + "/hash").size();
  }

  void expectRestores(uint64_t number) {
    std::string target = work.sub("restored-" + std::to_string(number));
    RunResult r = snapchain({"restore", repo, std::to_string(number), target});
    EXPECT_EQ(r.exitCode, 0) << "set " << number << "\n" << r.err;
    EXPECT_EQ(treeDifference(states_.at(number), captureTree(target)), "") << "set " << number;
    removeTree(target);
  }
  void expectAllRestore() {
    for (const auto& entry : states_) expectRestores(entry.first);
  }

  std::string plain = work.sub("plain");
  std::map<uint64_t, Tree> states_;
};

TEST_F(IndexTest, TheRepositoryKeepsAnIndexOfItsHashListThatTheNextBackupUses) {
  writeStamped(srcDir + "/a.bin", randomBytes(400000, 1));
  indexedBackup();
  plainBackup();
  EXPECT_TRUE(indexCoversHash());
  for (int round = 0; round < 3; ++round) {
    writeStamped(srcDir + "/n" + std::to_string(round), randomBytes(100000, 2 + round) +
                                                            readFile(srcDir + "/a.bin").substr(round * 1000));
    indexedBackup();
    plainBackup();
    EXPECT_TRUE(indexCoversHash()) << round;
    expectSameRepositories();
  }
  // check looks at the index too, and finds nothing wrong with it.
  RunResult check = snapchain({"check", repo});
  EXPECT_EQ(check.exitCode, 0) << check.out << check.err;
}

TEST_F(IndexTest, CheckTellsAMissingOrUnfitIndexFromADamagedOne) {
  writeStamped(srcDir + "/a.bin", randomBytes(200000, 3));
  indexedBackup();
  const std::string good = readFile(repo + "/index");
  fmt::IndexHeader h;
  ASSERT_TRUE(fmt::loadIndexHeader(reinterpret_cast<const uint8_t*>(good.data()), good.size(), h));
  const size_t firstEntry = size_t(fmt::indexGroupsAt(h.bucketBits) + fmt::indexGroupEntries);
  struct Case {
    const char* name;
    std::function<void(std::string&)> change;  // of the index; it is removed when this empties it
    int exitCode;
    const char* line;
  };
  const Case cases[] = {
      {"intact", [](std::string&) {}, 0, ""},
      {"missing", [](std::string& i) { i.clear(); }, 0, "note: the repository has no chunk index"},
      {"cut short", [](std::string& i) { i.resize(i.size() - 8); }, 0,
       "note: the chunk index (index) does not fit the hash list"},
      {"a crc1 changed", [&](std::string& i) { i[firstEntry + 8 * 3] ^= 1; }, 1,
       "damage: the chunk index (index) is damaged: a chunk's crc1 differs"},
      {"a chain bent", [&](std::string& i) { i[firstEntry + 8 * 9 + 4] = 3; }, 1,
       "damage: the chunk index (index) is damaged"},
      {"a group offset moved", [&](std::string& i) { i[firstEntry - 16 + fmt::indexGroupBytes] ^= 2; },
       1, "damage: the chunk index (index) is damaged: a group's offset"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string index = good;
    c.change(index);
    if (index.empty()) removeTree(repo + "/index");
    else testing_support::writeFile(repo + "/index", index);
    RunResult r = snapchain({"check", repo});
    EXPECT_EQ(r.exitCode, c.exitCode) << r.out << r.err;
    if (*c.line) EXPECT_NE(r.out.find(c.line), std::string::npos) << r.out;
    else EXPECT_EQ(r.out.find("index"), std::string::npos) << r.out;
  }
}

#if defined(SNAPSHOT_FAULTS)
TEST_F(IndexTest, AKilledBackupLeavesNoIndexThatMisleadsTheNextOne) {
  writeStamped(srcDir + "/base.bin", randomBytes(300000, 10));
  indexedBackup();
  plainBackup();
  states_[1] = captureTree(srcDir);
  // The steps of a backup around the index's way out of the repository and back (the other
  // steps are tried in the chain suite), and the creator itself half-way through updating it:
  // appending a segment of heads to its log (a few new chunks: the index of about 1,200 chunks
  // has 2,048 heads and a log of 128 entries) and merging the log into the table (more new
  // chunks than that).
  struct Kill {
    const char* variable;
    const char* point;
    size_t newBytes;
  };
  const Kill kills[] = {
      {"SNAPCHAIN_TEST_KILL_AT", "prepared", 120000},  {"SNAPCHAIN_TEST_KILL_AT", "creator", 120000},
      {"SNAPSHOT_TEST_ABORT_AT", "index-half", 6000},  {"SNAPSHOT_TEST_ABORT_AT", "index-merge", 120000},
      {"SNAPCHAIN_TEST_KILL_AT", "verified", 120000},  {"SNAPCHAIN_TEST_KILL_AT", "set", 120000},
      {"SNAPCHAIN_TEST_KILL_AT", "index", 120000},     {"SNAPCHAIN_TEST_KILL_AT", "manifest-temp", 120000},
      {"SNAPCHAIN_TEST_KILL_AT", "manifest", 120000},
  };
  uint64_t next = 2;
  int round = 0;
  for (const auto& [variable, point, newBytes] : kills) {
    SCOPED_TRACE(point);
    writeStamped(srcDir + "/new" + std::to_string(round), randomBytes(newBytes, 20 + round) +
                                                              readFile(srcDir + "/base.bin").substr(round * 999));
    ++round;
    RunResult killed;
    {
      ScopedEnv kill(variable, point);
      killed = backup(src);
    }
    EXPECT_NE(killed.exitCode, 0);
    bool committed = std::string(point) == "manifest" || std::string(point) == "cleaned";
    if (committed) {
      states_[next++] = captureTree(srcDir);
      plainBackup();
    }
    ASSERT_EQ(manifest().sets.size(), next - 1);
    // Before any repair, the newest committed set restores from what the killed run left.
    expectRestores(next - 1);
    // The next run repairs the repository; its set is the one a repository without an index
    // gets.
    writeStamped(srcDir + "/after" + std::to_string(round), randomBytes(50000, 100 + round));
    indexedBackup();
    plainBackup();
    states_[next++] = captureTree(srcDir);
    expectSameRepositories();
    EXPECT_TRUE(indexCoversHash());
    expectClean();
  }
  // And so is the set after it, made with the index the last repairing run left.
  writeStamped(srcDir + "/last", randomBytes(70000, 99));
  indexedBackup();
  plainBackup();
  states_[next++] = captureTree(srcDir);
  expectSameRepositories();
  expectAllRestore();
}
#endif

}  // namespace
}  // namespace snapchain_test
