// tests/snapchain/trustTests.cpp - a repository that notices damage and never loses a committed
// set, end to end with the real programs: failures of each sync, rename and write of a backup,
// `snapchain check` on a healthy repository and on a table of damages, the checks a backup makes
// before it starts, sets whose creator could not read some entries, restore's log streamed,
// interrupts, and the smaller command-line promises.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <thread>

#include "snapchainFixture.h"

namespace snapchain_test {
namespace {

using testing_support::fileExists;
using testing_support::makeDirs;
using testing_support::randomBytes;
using testing_support::readFile;
using testing_support::removeTree;
using testing_support::writeFile;

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// Overwrites bytes of a file in place (the set's streams are read-only files).
void patchFile(const std::string& path, size_t at, const std::string& bytes) {
  chmod(path.c_str(), 0644);
  std::string data = readFile(path);
  ASSERT_LE(at + bytes.size(), data.size()) << path;
  data.replace(at, bytes.size(), bytes);
  writeFile(path, data);
}

void truncateFile(const std::string& path, size_t size) {
  chmod(path.c_str(), 0644);
  ASSERT_EQ(truncate(path.c_str(), off_t(size)), 0) << path;
}

class TrustTest : public SnapchainTest {
 protected:
  void SetUp() override {
    SnapchainTest::SetUp();
    if (!bin.linkRealPrograms()) GTEST_SKIP() << "snapshot, snapshot-full or restore is not built";
  }

  void expectRestores(const std::string& repository, uint64_t number, const Tree& expected) {
    std::string target = work.sub("restored-" + std::to_string(++restores_));
    RunResult r = snapchain({"restore", repository, std::to_string(number), target});
    EXPECT_EQ(r.exitCode, 0) << "set " << number << "\n" << r.err;
    EXPECT_EQ(treeDifference(expected, captureTree(target)), "") << "set " << number;
    removeTree(target);
  }

  RunResult commitSet(uint64_t number) {
    RunResult r = backup(src);
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_TRUE(contains(r.out, "committed set " + std::to_string(number) + " ")) << r.out;
    states_[number] = captureTree(srcDir);
    return r;
  }

  void expectAllRestore() {
    for (const auto& [number, tree] : states_) expectRestores(repo, number, tree);
  }

  /// A chain of three sets: files shared between sets and within a set, a file of many chunks.
  void makeChain() {
    writeStamped(srcDir + "/a.bin", randomBytes(200000, 1));
    makeDirs(srcDir + "/docs");
    writeStamped(srcDir + "/docs/readme", "read me\n");
    writeStamped(srcDir + "/docs/copy.bin", readFile(srcDir + "/a.bin"));
    commitSet(1);
    writeStamped(srcDir + "/b.bin", randomBytes(150000, 2));
    writeStamped(srcDir + "/docs/readme", "read me again\n");
    commitSet(2);
    writeStamped(srcDir + "/c.bin", randomBytes(90000, 3));
    commitSet(3);
  }

  std::map<uint64_t, Tree> states_;
  int restores_ = 0;
};

// ------------------------------------------------------------------------------------------
// Failures at each sync, rename and write of a backup
// ------------------------------------------------------------------------------------------

#if defined(SNAPSHOT_FAULTS)
class FailedCallTest : public TrustTest, public ::testing::WithParamInterface<const char*> {
 protected:
  void failEachCallInTurn();
};

// The same with compressed content: frames are written and the frame table replaced too.
class CompressedFailedCallTest : public FailedCallTest {
 protected:
  std::string compression() const override { return "default"; }
};

TEST_P(FailedCallTest, EveryListedSetRestoresAndTheNextBackupWorks) { failEachCallInTurn(); }
TEST_P(CompressedFailedCallTest, EveryListedSetRestoresAndTheNextBackupWorks) {
  failEachCallInTurn();
}

void FailedCallTest::failEachCallInTurn() {
  const std::string call = GetParam();
  int reached = 0;
  for (int n = 1; n < 100; ++n) {
    SCOPED_TRACE(call + " call " + std::to_string(n));
    removeTree(repo);
    states_.clear();
    writeStamped(srcDir + "/base.bin", randomBytes(120000, 40));
    commitSet(1);
    writeStamped(srcDir + "/new.bin", randomBytes(90000, 41 + n));
    Tree attempted = captureTree(srcDir);
    RunResult failed;
    {
      ScopedEnv fail("SNAPCHAIN_TEST_FAIL", call + ":" + std::to_string(n));
      failed = backup(src);
    }
    if (!contains(failed.err, "test: failing " + call)) {
      // Past the last call of this kind: the run was not disturbed.
      EXPECT_EQ(failed.exitCode, 0) << failed.err;
      break;
    }
    ++reached;
    size_t listed = manifest().sets.size();
    if (contains(failed.err, "committed but not yet known to be durable")) {
      EXPECT_EQ(failed.exitCode, 1);
      EXPECT_EQ(listed, 2u) << "a set reported as committed is listed";
    } else if (failed.exitCode == 0) {
      // A failure the run may ignore (the lock file's note of the owner).
      EXPECT_EQ(listed, 2u);
    } else {
      EXPECT_EQ(failed.exitCode, 1);
      EXPECT_TRUE(contains(failed.err, "nothing was committed")) << failed.err;
      EXPECT_EQ(listed, 1u);
    }
    if (listed == 2) states_[2] = attempted;
    // Before any repair, every listed set restores.
    expectAllRestore();
    RunResult check = snapchain({"check", repo, "--read-data"});
    EXPECT_EQ(check.exitCode, 0) << check.out << check.err;
    // The next run repairs what is left over and commits.
    writeStamped(srcDir + "/after.bin", randomBytes(5000, 60 + n));
    commitSet(listed + 1);
    expectRestores(repo, listed + 1, states_[listed + 1]);
    expectClean();
  }
  EXPECT_GT(reached, 2) << "the failures never reached the run";
}

INSTANTIATE_TEST_SUITE_P(EachCall, FailedCallTest, ::testing::Values("fsync", "rename", "write"));
INSTANTIATE_TEST_SUITE_P(EachCall, CompressedFailedCallTest,
                         ::testing::Values("fsync", "rename", "write"));
#endif

// ------------------------------------------------------------------------------------------
// check
// ------------------------------------------------------------------------------------------

TEST_F(TrustTest, CheckPassesAHealthyChainInBothModes) {
  makeChain();
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"check", repo}, {"check", repo, "--read-data"},
        {"check", repo, "--set", "2"}, {"check", repo, "--set", "3", "--read-data"}}) {
    RunResult r = snapchain(args);
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_TRUE(contains(r.out, "no damage found")) << r.out;
    EXPECT_FALSE(contains(r.out, "damage:")) << r.out;
  }
  RunResult all = snapchain({"check", repo, "--read-data"});
  EXPECT_TRUE(contains(all.out, "check: 3 sets")) << all.out;
  // Every file of every set was verified against its checksums.
  EXPECT_TRUE(contains(all.out, std::to_string(3 + 4 + 5) + " files verified")) << all.out;
}

// The number (1-based) of the chunk in REPO/hash that holds content byte `offset`.
uint64_t chunkAt(const std::string& hash, uint64_t offset) {
  uint64_t at = 0;
  for (size_t i = 0; i + 10 <= hash.size(); i += 10) {
    uint64_t length = uint8_t(hash[i + 8]) | uint64_t(uint8_t(hash[i + 9])) << 8;
    if (offset < at + length) return i / 10 + 1;
    at += length;
  }
  return 0;
}

TEST_F(TrustTest, CheckNamesTheDamagedSetChunkAndFiles) {
  makeChain();
  snapchain::Manifest m = manifest();
  const std::string hash = readFile(repo + "/hash");
  // b.bin is the first file of set 2 whose content is new: its first chunk starts the content
  // set 2 added.
  const uint64_t set2Content = m.sets[0].contentEnd;
  const uint64_t set2FirstChunk = m.sets[0].hashEnd / 10 + 1;

  struct Case {
    const char* name;
    std::function<void(const std::string& repo)> damage;
    bool seenWithoutData;     // the structure check alone finds it
    std::string set;          // text naming the damaged set
    std::string dataFinding;  // extra text that --read-data must print ("" for none)
  };
  const std::string chunk = std::to_string(chunkAt(hash, 1000));
  const std::string hashChunk = std::to_string(set2FirstChunk);
  const std::vector<Case> cases = {
      {"a content byte",
       [](const std::string& r) {
         std::string byte = readFile(r + "/content").substr(1000, 1);
         patchFile(r + "/content", 1000, std::string(1, char(byte[0] ^ 0x40)));
       },
       false, "set 1: file a.bin uses damaged chunk " + chunk,
       "damage: chunk " + chunk + " ("},
      {"a hash length",
       [&](const std::string& r) {
         size_t at = size_t(m.sets[0].hashEnd) + 8;  // first record of set 2
         uint16_t length = uint16_t(uint8_t(hash[at]) | uint8_t(hash[at + 1]) << 8);
         --length;
         patchFile(r + "/hash", at, std::string{char(length & 0xFF), char(length >> 8)});
       },
       true, "set 2: its hash records describe",
       "damage: chunk " + hashChunk + " (content bytes " + std::to_string(set2Content)},
      {"a truncated set stream",
       [](const std::string& r) {
         std::string p = r + "/sets/2/$fsnodes";
         truncateFile(p, readFile(p).size() - 20);
       },
       true, "set 2: $fsnodes holds", ""},
      {"a name line removed",
       [](const std::string& r) {
         std::string p = r + "/sets/3/$fsnames";
         std::string names = readFile(p);
         size_t cut = names.rfind('\n', names.size() - 2);
         truncateFile(p, cut + 1);
       },
       true, "set 3: $fsnames has", ""},
      {"an extent moved past the content",
       [&](const std::string& r) {
         // The extent of the first record of set 2's $fstruct now starts at set 2's end.
         uint64_t offset = m.sets[1].contentEnd;
         std::string bytes(6, '\0');
         for (int i = 0; i < 6; ++i) bytes[size_t(i)] = char(offset >> (8 * i));
         patchFile(r + "/sets/2/$fstruct", 4, bytes);
       },
       true, "set 2: file ", ""},
      {"a manifest length changed",
       [&](const std::string& r) {
         std::string text = readFile(r + "/manifest");
         std::string from = "hash=" + std::to_string(m.sets[1].hashEnd) + " ";
         std::string to = "hash=" + std::to_string(m.sets[1].hashEnd + 10) + " ";
         size_t at = text.find(from);
         ASSERT_NE(at, std::string::npos);
         writeFile(r + "/manifest", text.replace(at, from.size(), to));
       },
       true, "set 2: its hash records describe", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string copy = work.sub(std::string("damaged-") + c.name);
    ASSERT_EQ(std::system(("cp -a '" + repo + "' '" + copy + "'").c_str()), 0);
    c.damage(copy);
    RunResult quick = snapchain({"check", copy});
    if (c.seenWithoutData) {
      EXPECT_EQ(quick.exitCode, 1) << quick.out << quick.err;
      EXPECT_TRUE(contains(quick.out, c.set)) << quick.out;
    } else {
      EXPECT_EQ(quick.exitCode, 0) << "the content is not read without --read-data\n" << quick.out;
    }
    RunResult full = snapchain({"check", copy, "--read-data"});
    EXPECT_EQ(full.exitCode, 1) << full.out << full.err;
    EXPECT_TRUE(contains(full.out, c.set)) << full.out;
    if (!c.dataFinding.empty()) {
      EXPECT_TRUE(contains(full.out, c.dataFinding)) << full.out;
    }
    EXPECT_TRUE(contains(full.out, "found\n")) << "a summary line ends the output\n" << full.out;
  }
}

TEST_F(TrustTest, CheckNamesEveryFileThatUsesADamagedChunk) {
  makeChain();
  // a.bin and docs/copy.bin share their content; both sets 1..3 hold them.
  std::string chunk = std::to_string(chunkAt(readFile(repo + "/hash"), 150000));
  patchFile(repo + "/content", 150000, std::string(1, '\x55'));
  RunResult r = snapchain({"check", repo, "--read-data"});
  EXPECT_EQ(r.exitCode, 1);
  for (const char* set : {"1", "2", "3"}) {
    for (const char* file : {"a.bin", "docs/copy.bin"})
      EXPECT_TRUE(contains(r.out, std::string("set ") + set + ": file " + file +
                                      " uses damaged chunk " + chunk))
          << set << " " << file << "\n" << r.out;
  }
  EXPECT_FALSE(contains(r.out, "b.bin")) << r.out;
  // --set limits the files named to that set.
  RunResult one = snapchain({"check", repo, "--read-data", "--set", "2"});
  EXPECT_EQ(one.exitCode, 1);
  EXPECT_TRUE(contains(one.out, "set 2: file a.bin")) << one.out;
  EXPECT_FALSE(contains(one.out, "set 3: file")) << one.out;
}

// ------------------------------------------------------------------------------------------
// What a backup checks before it starts, and what it never undoes
// ------------------------------------------------------------------------------------------

TEST_F(TrustTest, ABackupRefusesADamagedRepository) {
  struct Case {
    const char* name;
    std::function<void(const std::string& repo, const snapchain::Manifest& m)> damage;
    const char* says;
  };
  const std::vector<Case> cases = {
      {"a hash length lowered by one",
       [](const std::string& r, const snapchain::Manifest&) {
         std::string hash = readFile(r + "/hash");
         uint16_t length = uint16_t(uint8_t(hash[8]) | uint8_t(hash[9]) << 8);
         --length;
         patchFile(r + "/hash", 8, std::string{char(length & 0xFF), char(length >> 8)});
       },
       "the hash records of set 1 describe"},
      {"a set's nodes cut short",
       [](const std::string& r, const snapchain::Manifest&) {
         std::string p = r + "/sets/2/$fsnodes";
         truncateFile(p, readFile(p).size() - 48);
       },
       "set 2 has"},
      {"the hash stream cut short",
       [](const std::string& r, const snapchain::Manifest& m) {
         truncateFile(r + "/hash", size_t(m.hashLength() - 10));
       },
       "hash holds"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    removeTree(repo);
    states_.clear();
    writeStamped(srcDir + "/x.bin", randomBytes(100000, 7));
    commitSet(1);
    writeStamped(srcDir + "/y.bin", randomBytes(100000, 8));
    commitSet(2);
    c.damage(repo, manifest());
    std::string contentBefore = readFile(repo + "/content");
    RunResult r = backup(src);
    EXPECT_EQ(r.exitCode, 1) << r.out;
    EXPECT_TRUE(contains(r.err, "is damaged")) << r.err;
    EXPECT_TRUE(contains(r.err, c.says)) << r.err;
    EXPECT_TRUE(contains(r.err, "nothing was backed up")) << r.err;
    EXPECT_EQ(manifest().sets.size(), 2u);
    EXPECT_EQ(readFile(repo + "/content"), contentBefore);
  }
}

TEST_F(TrustTest, TheRepairSaysWhatItRemovesAndKeepsEveryListedSet) {
  writeStamped(srcDir + "/x.bin", randomBytes(100000, 9));
  commitSet(1);
  // A run that believed it had failed after the commit point used to remove the set: now the
  // start-of-run repair reads the manifest and keeps every set it lists, with its bytes.
  writeStamped(srcDir + "/y.bin", randomBytes(100000, 10));
  commitSet(2);
  std::string content = readFile(repo + "/content");
  makeDirs(repo + "/tmp/run-3");
  writeFile(repo + "/tmp/run-3/$content", randomBytes(4096, 11));
  writeFile(repo + "/content", content + "leftover");
  writeStamped(srcDir + "/z", "z");
  RunResult r = commitSet(3);
  EXPECT_TRUE(contains(r.err, "tmp/run-3 (4096 bytes), left over from an interrupted run")) << r.err;
  EXPECT_TRUE(contains(r.err, "removing 8 bytes of content")) << r.err;
  EXPECT_EQ(readFile(repo + "/content").substr(0, content.size()), content);
  expectAllRestore();
  expectClean();
}

// ------------------------------------------------------------------------------------------
// Sets whose creator could not read some entries
// ------------------------------------------------------------------------------------------

#if defined(SNAPSHOT_FAULTS)
TEST_F(TrustTest, ASetWithUnreadableEntriesKeepsTheListAndRestoresWithExitCode3) {
  writeStamped(srcDir + "/secret.txt", randomBytes(3000, 12));
  writeStamped(srcDir + "/fine", "fine");
  RunResult r;
  {
    ScopedEnv fault("SNAPSHOT_FAULT", "open:secret:eacces");
    r = backup(src);
  }
  ASSERT_EQ(r.exitCode, 3) << r.err;
  EXPECT_TRUE(contains(r.err, "cannot read")) << "the creator's lines still reach the user\n" << r.err;
  std::string problems = readFile(repo + "/sets/1/problems");
  EXPECT_TRUE(contains(problems, "cannot read")) << problems;
  EXPECT_TRUE(contains(problems, "secret.txt")) << problems;

  std::string target = work.sub("t");
  RunResult restored = snapchain({"restore", repo, "1", target});
  EXPECT_EQ(restored.exitCode, 3) << restored.err;
  EXPECT_TRUE(contains(restored.err, "set 1 is incomplete: 1 entry")) << restored.err;
  EXPECT_TRUE(contains(restored.err, repo + "/sets/1/problems")) << restored.err;
  EXPECT_EQ(readFile(target + "/fine"), "fine");

  // A set made without problems restores with 0, and check accepts both.
  commitSet(2);
  expectRestores(repo, 2, states_[2]);
  RunResult check = snapchain({"check", repo, "--read-data"});
  EXPECT_EQ(check.exitCode, 0) << check.out;
}
#endif

// ------------------------------------------------------------------------------------------
// restore's log streamed
// ------------------------------------------------------------------------------------------

TEST_F(TrustTest, AHugeRestoreLogIsPassedOnWithBoundedMemory) {
  writeStamped(srcDir + "/f", "f");
  commitSet(1);
  // A stand-in for restore that writes a 32 MB log, as a crafted set can make restore do.
  ProgramDir fake;
  fake.script("restore",
              "#!/bin/sh\nyes 'some/entry/that/could/not/be/restored: No space left on device' "
              "| head -c 33554432 > '$errors'\nexit 3\n");
  ScopedEnv binEnv("SNAPCHAIN_BIN", fake.path());
  std::string errPath = work.sub("err.txt");
  // The peak memory of snapchain itself (ru_maxrss, in KiB), which a sanitizer build raises a
  // lot, is the baseline.
  auto peakOf = [&](const std::vector<std::string>& args, int& status) -> long {
    int pid = testing_support::startProgram(SNAPCHAIN_EXE, args, "/dev/null", errPath);
    if (pid <= 0) return -1;
    struct rusage usage;
    if (wait4(pid, &status, 0, &usage) != pid) return -1;
    return usage.ru_maxrss;
  };
  int status = 0;
  long baseline = peakOf({"list", repo}, status);
  ASSERT_GT(baseline, 0);
  long peak = peakOf({"restore", repo, "1", work.sub("t")}, status);
  ASSERT_GT(peak, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 3);
  // The log alone is 32 MiB.
  EXPECT_LT(peak, baseline + 16 * 1024) << "snapchain held restore's log in memory";
  std::string err = readFile(errPath);
  EXPECT_TRUE(contains(err, "restore: some/entry/that/could/not/be/restored")) << err.substr(0, 200);
  EXPECT_TRUE(contains(err, "of set 1 could not be restored")) << err.substr(err.size() - 200);
}

// ------------------------------------------------------------------------------------------
// Interrupts, waiting, the repository inside its source, standard output
// ------------------------------------------------------------------------------------------

TEST_F(TrustTest, AnInterruptedBackupRemovesItsScratchDataAndTheCreator) {
  writeStamped(srcDir + "/a", "a");
  commitSet(1);
  ProgramDir slow;
  slow.script("snapshot",
              "#!/bin/sh\nhead -c 3000000 /dev/zero > \"$2/\\$content\"\necho $$ > \"$PIDFILE\"\n"
              "exec sleep 30\n");
  std::string pidFile = work.sub("creator.pid");
  for (int signal : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(signal);
    removeTree(pidFile);
    ScopedEnv binEnv("SNAPCHAIN_BIN", slow.path());
    ScopedEnv pidEnv("PIDFILE", pidFile);
    Background run(SNAPCHAIN_EXE, {"backup", repo, src});
    for (int i = 0; i < 500 && readFile(pidFile).empty(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    int creator = std::atoi(readFile(pidFile).c_str());
    ASSERT_GT(creator, 0) << run.err();
    EXPECT_TRUE(fileExists(repo + "/tmp/run-2/$content"));
    kill(run.pid(), signal);
    EXPECT_EQ(run.wait(), 128 + signal) << run.err();
    EXPECT_TRUE(contains(run.err(), "interrupted; nothing was committed")) << run.err();
    EXPECT_TRUE(processGone(creator)) << "the creator outlived the interrupted run";
    EXPECT_FALSE(fileExists(repo + "/tmp")) << "scratch data left behind";
    EXPECT_EQ(manifest().sets.size(), 1u);
  }
  // A run killed outright leaves its scratch data; the next run says what it removed.
#if defined(SNAPSHOT_FAULTS)
  RunResult killed;
  {
    ScopedEnv kill("SNAPCHAIN_TEST_KILL_AT", "verified");
    writeStamped(srcDir + "/b", randomBytes(100000, 13));
    killed = backup(src);
  }
  EXPECT_EQ(killed.exitCode, 128 + SIGKILL);
  RunResult next = commitSet(2);
  EXPECT_TRUE(contains(next.err, "tmp/run-2")) << next.err;
  EXPECT_TRUE(contains(next.err, "left over from an interrupted run")) << next.err;
#endif
}

#if defined(SNAPSHOT_FAULTS)
TEST_F(TrustTest, WaitSaysOnceForWhichRunItWaits) {
  writeStamped(srcDir + "/a", "a");
  std::unique_ptr<Background> first;
  {
    ScopedEnv stop("SNAPCHAIN_TEST_STOP_AT", "locked");
    first = std::make_unique<Background>(SNAPCHAIN_EXE, std::vector<std::string>{"backup", repo, src});
  }
  ASSERT_TRUE(first->waitStopped()) << first->err();
  Background waiting(SNAPCHAIN_EXE, {"backup", repo, src, "--wait"});
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  kill(first->pid(), SIGCONT);
  EXPECT_EQ(first->wait(), 0) << first->err();
  EXPECT_EQ(waiting.wait(), 0) << waiting.err();
  std::string line = "waiting for the snapchain run with pid " + std::to_string(first->pid());
  std::string err = waiting.err();
  EXPECT_TRUE(contains(err, line)) << err;
  EXPECT_EQ(err.find("waiting"), err.rfind("waiting")) << "said more than once\n" << err;
}
#endif

TEST_F(TrustTest, ARepositoryReachedThroughALinkIntoTheSourceIsRefused) {
  writeStamped(srcDir + "/a", "a");
  std::string link = work.sub("into-src");
  ASSERT_EQ(symlink(srcDir.c_str(), link.c_str()), 0);
  const std::vector<std::pair<std::string, std::string>> cases = {
      {link + "/repo", src},               // the repository's path goes through a link
      {srcDir + "/repo", link + "/"},      // the source's path goes through a link
      {srcDir + "/sub/../repo", srcDir},   // the directory itself, spelt another way
  };
  for (const auto& [repository, source] : cases) {
    SCOPED_TRACE(repository + " " + source);
    RunResult r = snapchain({"backup", repository, source});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_TRUE(contains(r.err, "lies inside the source")) << r.err;
    EXPECT_FALSE(fileExists(srcDir + "/repo"));
  }
  // Beside the source is fine.
  EXPECT_EQ(snapchain({"backup", work.sub("beside"), src}).exitCode, 0);
}

TEST_F(TrustTest, CommandLineUsageVersionAndStandardOutput) {
  writeStamped(srcDir + "/a", "a");
  commitSet(1);
  RunResult version = snapchain({"--version"});
  EXPECT_EQ(version.exitCode, 0);
  EXPECT_EQ(version.out.rfind("snapchain ", 0), 0u) << version.out;
  EXPECT_EQ(std::count(version.out.begin(), version.out.end(), '\n'), 1);
  const std::vector<std::vector<std::string>> usageErrors = {
      {},
      {"frobnicate"},
      {"--frobnicate"},
      {"list", repo, "--wide"},
      {"list", repo, "surplus"},
      {"backup", repo, src, "-x"},
      {"backup", repo, src, "surplus"},
      {"restore", repo, "1", work.sub("t"), "prefix", "surplus"},
      {"restore", repo, "1", work.sub("t"), "--flag"},
      {"check", repo, "--quick"},
      {"check", repo, "surplus"},
      {"check", repo, "--set"},
  };
  for (const auto& args : usageErrors) {
    std::string joined;
    for (const auto& a : args) joined += a + " ";
    SCOPED_TRACE(joined);
    RunResult r = snapchain(args);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  }
  EXPECT_FALSE(fileExists(work.sub("t")));
  for (const char* command : {"check"}) {
    RunResult help = snapchain({command, "-h"});
    EXPECT_EQ(help.exitCode, 0);
    EXPECT_EQ(help.out.rfind("usage: snapchain check", 0), 0u) << help.out;
  }
  // Output that cannot be written is a failure.
  for (const std::string& command : {std::string("list ") + repo, std::string("check ") + repo,
                                     std::string("--help")}) {
    SCOPED_TRACE(command);
    std::string line = std::string("'") + SNAPCHAIN_EXE + "' " + command + " > /dev/full 2>/dev/null";
    int status = std::system(line.c_str());
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
  }
}

// restore verifies each file's checksums; snapchain restore passes a mismatch on as exit
// code 3.
TEST_F(TrustTest, RestoreOfASetWithAChangedContentByteExits3) {
  writeStamped(srcDir + "/a.bin", randomBytes(50000, 14));
  commitSet(1);
  patchFile(repo + "/content", 20000, std::string(1, char(readFile(repo + "/content")[20000] ^ 1)));
  std::string target = work.sub("t");
  RunResult r = snapchain({"restore", repo, "1", target});
  EXPECT_EQ(r.exitCode, 3) << r.err;
  EXPECT_TRUE(contains(r.err, "a.bin")) << r.err;
}

}  // namespace
}  // namespace snapchain_test
