// tests/snapchain/pruneTests.cpp - forgetting sets and pruning: retention policies over a table
// of dated sets, the manifest's next number and pending mark, and end to end with the real
// programs: every kept set restores after a prune, the content shrinks by exactly what only
// forgotten sets held, the next backup still de-duplicates, and a prune killed at every step
// leaves a complete repository.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include "snapchain/repository.h"
#include "snapchain/retention.h"
#include "snapchainFixture.h"

namespace snapchain_test {
namespace {

using testing_support::fileExists;
using testing_support::randomBytes;
using testing_support::readFile;
using testing_support::removeTree;

snapchain::SetEntry datedSet(uint64_t number, const std::string& when) {
  snapchain::SetEntry e;
  e.number = number;
  e.date = when.substr(0, 10);
  e.time = when.substr(11);
  return e;
}

std::vector<uint64_t> keptNumbers(const std::vector<snapchain::RetentionDecision>& decisions) {
  std::vector<uint64_t> kept;
  for (const auto& d : decisions) {
    if (d.keep) kept.push_back(d.number);
  }
  return kept;
}

TEST(Retention, PoliciesKeepTheNewestSetPerPeriodAndCombineAsAUnion) {
  const std::vector<snapchain::SetEntry> sets = {
      datedSet(1, "2025-11-30 12:00:00"),  // Sunday, 2025-W48
      datedSet(2, "2025-12-01 09:00:00"),  // 2025-W49
      datedSet(3, "2025-12-15 09:00:00"),  // Monday, 2025-W51
      datedSet(4, "2025-12-29 09:00:00"),  // Monday, already 2026-W01
      datedSet(5, "2026-01-01 08:00:00"),  // Thursday, 2026-W01
      datedSet(6, "2026-01-01 20:00:00"),
      datedSet(7, "2026-01-03 10:00:00"),  // Saturday, 2026-W01
      datedSet(8, "2026-01-05 10:00:00"),  // Monday, 2026-W02
      datedSet(9, "2026-01-05 11:00:00"),
      datedSet(10, "2026-01-06 10:00:00"),
  };
  struct Case {
    const char* name;
    snapchain::RetentionPolicy policy;
    std::vector<uint64_t> kept;
  };
  auto policy = [](uint64_t last, uint64_t daily, uint64_t weekly, uint64_t monthly) {
    snapchain::RetentionPolicy p;
    p.last = last;
    p.daily = daily;
    p.weekly = weekly;
    p.monthly = monthly;
    return p;
  };
  const Case cases[] = {
      {"last 3", policy(3, 0, 0, 0), {8, 9, 10}},
      {"last beyond the count", policy(50, 0, 0, 0), {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}},
      {"daily 3: days without sets do not count", policy(0, 3, 0, 0), {7, 9, 10}},
      {"daily for every day", policy(0, 100, 0, 0), {1, 2, 3, 4, 6, 7, 9, 10}},
      {"weekly 2: ISO weeks across the new year", policy(0, 0, 2, 0), {7, 10}},
      {"weekly 3 skips the week without sets", policy(0, 0, 3, 0), {3, 7, 10}},
      {"monthly 3", policy(0, 0, 0, 3), {1, 4, 10}},
      {"combined last 1, daily 2, monthly 2", policy(1, 2, 0, 2), {4, 9, 10}},
      {"combined weekly 1, monthly 2", policy(0, 0, 1, 2), {4, 10}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(keptNumbers(snapchain::applyPolicy(sets, c.policy)), c.kept) << c.name;
  }
  // Reasons name every rule that keeps a set.
  auto decisions = snapchain::applyPolicy(sets, policy(1, 2, 0, 2));
  EXPECT_EQ(decisions[9].reasons, "last, daily, monthly");
  EXPECT_EQ(decisions[3].reasons, "monthly");
  EXPECT_EQ(decisions[0].reasons, "");

  // Order is by time, not by number (a clock that was set back); equal times by number.
  const std::vector<snapchain::SetEntry> skewed = {datedSet(1, "2026-03-02 10:00:00"),
                                                    datedSet(2, "2026-03-01 10:00:00"),
                                                    datedSet(3, "2026-03-01 10:00:00")};
  EXPECT_EQ(keptNumbers(snapchain::applyPolicy(skewed, policy(0, 2, 0, 0))),
            (std::vector<uint64_t>{1, 3}));
}

TEST(Retention, IsoWeeksAtYearBoundaries) {
  const std::pair<const char*, const char*> cases[] = {
      {"2026-01-01", "2026-W01"}, {"2025-12-29", "2026-W01"}, {"2025-12-28", "2025-W52"},
      {"2027-01-01", "2026-W53"}, {"2021-01-03", "2020-W53"}, {"2024-12-30", "2025-W01"},
      {"2024-02-29", "2024-W09"}, {"2026-13-01", ""},         {"26-01-01", ""},
  };
  for (const auto& [date, week] : cases) EXPECT_EQ(snapchain::isoWeek(date), week) << date;
}

TEST(ManifestText, KeepsTheNextNumberThePendingMarkAndGapsOfForgottenSets) {
  const std::string old =
      "snapchain-repository 1\n"
      "set=1 date=2026-01-01 time=10:00:00 mode=incr status=0 nodes=1 new=100 content=100 hash=10 source=/s/\n"
      "set=3 date=2026-01-03 time=10:00:00 mode=incr status=0 nodes=1 new=50 content=250 hash=30 source=/s/\n"
      "end sets=2\n";
  snapchain::Manifest m;
  std::string error;
  // Without next= (as written before sets could be forgotten): the number after the last set;
  // set 2's content still lies between sets 1 and 3.
  ASSERT_TRUE(m.parse(old, error)) << error;
  EXPECT_EQ(m.nextNumber(), 4u);
  m.nextSet = 9;
  m.prunePending = true;
  std::string text = m.format();
  EXPECT_NE(text.find("prune-pending\nend sets=2 next=9\n"), std::string::npos) << text;
  snapchain::Manifest back;
  ASSERT_TRUE(back.parse(text, error)) << error;
  EXPECT_EQ(back.nextNumber(), 9u);
  EXPECT_TRUE(back.prunePending);
  back.prunePending = false;
  ASSERT_TRUE(back.parse(back.format(), error)) << error;
  EXPECT_FALSE(back.prunePending);

  auto replaced = [&](const std::string& from, const std::string& to) {
    std::string t = text;
    t.replace(t.find(from), from.size(), to);
    return t;
  };
  const std::string damaged[] = {
      replaced("next=9", "next=3"),                    // a number already given
      replaced("next=9", "next=x"),
      replaced("next=9", "next=9 more"),
      replaced("prune-pending\n", "prune-pending\nprune-pending\n"),
      replaced("prune-pending\n", "") .insert(23, "prune-pending\n"),  // mark before the sets
      replaced("new=50 content=250", "new=200 content=250"),           // more new than grown
  };
  for (const std::string& t : damaged) EXPECT_FALSE(back.parse(t, error)) << t;
}

class PruneTest : public SnapchainTest {
 protected:
  void SetUp() override {
    SnapchainTest::SetUp();
    if (!bin.linkRealPrograms()) GTEST_SKIP() << "snapshot, snapshot-full or restore is not built";
  }

  void expectRestores(uint64_t number, const Tree& expected) {
    std::string target = work.sub("restored-" + std::to_string(++restores_));
    RunResult r = snapchain({"restore", repo, std::to_string(number), target});
    EXPECT_EQ(r.exitCode, 0) << "set " << number << "\n" << r.err;
    EXPECT_EQ(treeDifference(expected, captureTree(target)), "") << "set " << number;
    removeTree(target);
  }
  void expectKeptRestore() {
    for (const auto& e : manifest().sets) {
      auto it = states_.find(e.number);
      ASSERT_NE(it, states_.end()) << e.number;
      expectRestores(e.number, it->second);
    }
  }

  /// Backs up src as set `number` and remembers the tree.
  RunResult commitSet(uint64_t number, bool full = false) {
    RunResult r = backup(src, full);
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("committed set " + std::to_string(number) + " "), std::string::npos) << r.out;
    states_[number] = captureTree(srcDir);
    return r;
  }

  std::vector<uint64_t> listed() {
    std::vector<uint64_t> numbers;
    for (const auto& e : manifest().sets) numbers.push_back(e.number);
    return numbers;
  }

  /// A chain of `count` sets: a shared file in all of them, one in sets 2 and up, and a file of
  /// its own (random, so it shares no chunk with anything) in each. Returns the own sizes.
  std::vector<size_t> buildChain(int count) {
    std::vector<size_t> own;
    writeStamped(srcDir + "/shared.bin", randomBytes(300000, 1));
    for (int n = 1; n <= count; ++n) {
      if (n == 2) writeStamped(srcDir + "/later.bin", randomBytes(120000, 2));
      own.push_back(100000 + 7000 * size_t(n));
      writeStamped(srcDir + "/own.bin", randomBytes(own.back(), 100 + uint64_t(n)));
      commitSet(uint64_t(n));
    }
    return own;
  }

  /// Sum of the chunk lengths in the hash list.
  uint64_t hashDescribes() {
    std::string hash = readFile(repo + "/hash");
    uint64_t sum = 0;
    for (size_t at = 0; at + 10 <= hash.size(); at += 10)
      sum += uint8_t(hash[at + 8]) | uint64_t(uint8_t(hash[at + 9])) << 8;
    return sum;
  }

  std::map<uint64_t, Tree> states_;
  int restores_ = 0;
};

TEST_F(PruneTest, HelpOfForgetAndPrune) {
  for (const char* command : {"forget", "prune"}) {
    RunResult r = snapchain({command, "--help"});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out.rfind(std::string("usage: snapchain ") + command, 0), 0u) << r.out;
  }
  RunResult main = snapchain({"--help"});
  EXPECT_NE(main.out.find("  forget REPO"), std::string::npos);
  EXPECT_NE(main.out.find("  prune REPO"), std::string::npos);
  // Refusals that change nothing.
  const std::vector<std::vector<std::string>> refused = {
      {"forget", repo},                                     // no policy, no numbers
      {"forget", repo, "--keep-last", "0"},                 // a rule that keeps nothing
      {"forget", repo, "--keep-last", "2", "1"},            // policy and numbers
      {"forget", repo, "--keep-hourly", "2"},
      {"forget", repo, "7"},                                // no repository
      {"prune", repo},
  };
  for (const auto& args : refused) {
    RunResult r = snapchain(args);
    EXPECT_EQ(r.exitCode, 1) << args[1] << " " << args.back();
  }
  EXPECT_FALSE(fileExists(repo)) << "forget and prune never create a repository";
}

TEST_F(PruneTest, PruneKeepsEveryKeptSetAndGivesBackWhatOnlyForgottenSetsHeld) {
  std::vector<size_t> own = buildChain(5);
  uint64_t contentBefore = readFile(repo + "/content").size();

  // Forget sets 2 and 4 by number; the dry run changes nothing.
  std::string manifestBefore = readFile(repo + "/manifest");
  RunResult dry = snapchain({"forget", repo, "2", "4", "--dry-run"});
  ASSERT_EQ(dry.exitCode, 0) << dry.err;
  EXPECT_NE(dry.out.find("forget 2 "), std::string::npos) << dry.out;
  EXPECT_NE(dry.out.find("keep   3 "), std::string::npos) << dry.out;
  EXPECT_NE(dry.out.find("would forget sets 2, 4; 3 kept"), std::string::npos) << dry.out;
  EXPECT_EQ(readFile(repo + "/manifest"), manifestBefore);

  RunResult forget = snapchain({"forget", repo, "2", "4"});
  ASSERT_EQ(forget.exitCode, 0) << forget.err;
  EXPECT_EQ(forget.err, "");
  EXPECT_EQ(listed(), (std::vector<uint64_t>{1, 3, 5}));
  EXPECT_FALSE(fileExists(repo + "/sets/2"));
  EXPECT_EQ(readFile(repo + "/content").size(), contentBefore) << "forget alone keeps the content";
  expectKeptRestore();

  RunResult dryPrune = snapchain({"prune", repo, "--dry-run"});
  ASSERT_EQ(dryPrune.exitCode, 0) << dryPrune.err;
  EXPECT_EQ(readFile(repo + "/content").size(), contentBefore);

  RunResult prune = snapchain({"prune", repo});
  ASSERT_EQ(prune.exitCode, 0) << prune.err;
  // Exactly the files that only sets 2 and 4 held are gone.
  uint64_t contentAfter = readFile(repo + "/content").size();
  EXPECT_EQ(contentBefore - contentAfter, own[1] + own[3]) << prune.out;
  EXPECT_NE(prune.out.find("pruned " + std::to_string(own[1] + own[3]) + " bytes"), std::string::npos) << prune.out;
  EXPECT_EQ(hashDescribes(), contentAfter);
  snapchain::Manifest m = manifest();
  EXPECT_EQ(m.contentLength(), contentAfter);
  EXPECT_FALSE(m.prunePending);
  uint64_t sumNew = 0;
  for (const auto& e : m.sets) sumNew += e.newBytes;
  EXPECT_EQ(sumNew, contentAfter) << "the manifest's lengths chain up again";
  expectClean();
  expectKeptRestore();
  // A second prune finds nothing.
  RunResult again = snapchain({"prune", repo});
  EXPECT_EQ(again.exitCode, 0);
  EXPECT_NE(again.out.find("nothing to prune"), std::string::npos) << again.out;

  // list: the kept sets and the size.
  RunResult list = snapchain({"list", repo});
  ASSERT_EQ(list.exitCode, 0);
  EXPECT_NE(list.out.find("3 sets kept; repository size"), std::string::npos) << list.out;
  EXPECT_EQ(list.out.find("\n2 "), std::string::npos) << list.out;

  // The next backup de-duplicates against the kept content: set 3's tree read again in full
  // adds nothing; the number after the highest ever used is given.
  removeTree(srcDir);
  testing_support::makeDirs(srcDir);
  for (const auto& [path, entry] : states_[3]) {
    if (entry.type == 'd') testing_support::makeDirs(srcDir + "/" + path);
    else writeStamped(srcDir + "/" + path, entry.data);
  }
  commitSet(6, true);
  EXPECT_EQ(manifest().sets.back().newBytes, 0u);
  expectKeptRestore();
}

// Forgotten sets leave content between two listed sets until a prune; the checks of a backup
// and of 'check' count it, before the prune and after it.
TEST_F(PruneTest, CheckAndTheNextBackupAcceptForgottenSetsBeforeAndAfterAPrune) {
  buildChain(4);
  ASSERT_EQ(snapchain({"forget", repo, "2"}).exitCode, 0);
  for (const char* stage : {"forgotten", "pruned"}) {
    SCOPED_TRACE(stage);
    RunResult check = snapchain({"check", repo, "--read-data"});
    EXPECT_EQ(check.exitCode, 0) << check.out << check.err;
    if (std::string(stage) == "forgotten") {
      writeStamped(srcDir + "/more.bin", randomBytes(50000, 77));
      commitSet(5);
      ASSERT_EQ(snapchain({"prune", repo}).exitCode, 0);
    }
  }
  writeStamped(srcDir + "/last.bin", randomBytes(40000, 78));
  commitSet(6);
  EXPECT_EQ(snapchain({"check", repo, "--read-data"}).exitCode, 0);
  expectKeptRestore();
}

#if defined(SNAPSHOT_FAULTS)
// A prune whose n-th sync, rename or write fails (a failing disk) leaves a repository whose
// listed sets all restore, which 'check' finds sound, and which a later prune completes. The
// commit's own sync failing after the rename is the case where the new streams must be kept.
TEST_F(PruneTest, APruneWithAFailingFileCallLeavesASoundRepository) {
  std::vector<size_t> own = buildChain(3);
  ASSERT_EQ(snapchain({"forget", repo, "2"}).exitCode, 0);
  const std::string original = repo;
  uint64_t before = readFile(repo + "/content").size(), after = before - own[1];
  int round = 0;
  for (const char* call : {"fsync", "rename", "write"}) {
    for (int n = 1;; ++n) {
      SCOPED_TRACE(std::string(call) + ":" + std::to_string(n));
      repo = work.sub("fail-" + std::to_string(++round));
      ASSERT_EQ(std::system(("cp -a '" + original + "' '" + repo + "'").c_str()), 0);
      RunResult failed;
      {
        ScopedEnv fail("SNAPCHAIN_TEST_FAIL", std::string(call) + ":" + std::to_string(n));
        failed = snapchain({"prune", repo});
      }
      bool reached = failed.err.find("test: failing") != std::string::npos;
      if (!reached) {
        EXPECT_EQ(failed.exitCode, 0) << failed.err;
        break;
      }
      // (A failed write of the lock's pid only costs the note it holds.)
      EXPECT_TRUE(failed.exitCode == 0 || failed.exitCode == 1) << failed.out << failed.err;
      uint64_t size = readFile(repo + "/content").size();
      EXPECT_TRUE(size == before || size == after) << size;
      RunResult check = snapchain({"check", repo});
      EXPECT_EQ(check.exitCode, 0) << check.out << check.err;
      RunResult prune = snapchain({"prune", repo});
      ASSERT_EQ(prune.exitCode, 0) << prune.err;
      EXPECT_EQ(readFile(repo + "/content").size(), after);
      EXPECT_EQ(hashDescribes(), after);
      expectClean();
      expectKeptRestore();
      removeTree(repo);
    }
  }
}
#endif

TEST_F(PruneTest, ForgettingTheNewestSetNeverReusesItsNumber) {
  buildChain(3);
  ASSERT_EQ(snapchain({"forget", repo, "3", "--prune"}).exitCode, 0);
  EXPECT_EQ(listed(), (std::vector<uint64_t>{1, 2}));
  expectClean();
  writeStamped(srcDir + "/own.bin", "new");
  commitSet(4);
  ASSERT_EQ(snapchain({"forget", repo, "1", "2", "4"}).exitCode, 0);
  EXPECT_TRUE(listed().empty());
  expectClean();
  commitSet(5);
  EXPECT_EQ(manifest().nextNumber(), 6u);
  expectKeptRestore();
}

TEST_F(PruneTest, APruneWaitsForRunningReadersBeforeItCommits) {
  std::vector<size_t> own = buildChain(2);
  ASSERT_EQ(snapchain({"forget", repo, "1"}).exitCode, 0);
  std::string manifestBefore = readFile(repo + "/manifest");
  // A reader (as restore is while its program runs) holds the readers lock shared.
  int fd = open((repo + "/readers").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(flock(fd, LOCK_SH), 0);
  Background prune(SNAPCHAIN_EXE, {"prune", repo});
  bool waiting = false;
  for (int i = 0; i < 500 && !waiting; ++i) {
    waiting = prune.out().find("waiting for the runs that read") != std::string::npos;
    if (!waiting) usleep(20000);
  }
  EXPECT_TRUE(waiting) << prune.out() << prune.err();
  EXPECT_EQ(readFile(repo + "/manifest"), manifestBefore) << "committed under a reader";
  close(fd);
  EXPECT_EQ(prune.wait(), 0) << prune.err();
  EXPECT_NE(readFile(repo + "/manifest"), manifestBefore);
  expectClean();
  expectKeptRestore();
}

// A forget removes the forgotten set's directory only once no reader that started before it
// still runs: a restore of that set keeps its streams until it ends.
TEST_F(PruneTest, AForgetLeavesTheSetsOfRunningReadersUntilTheyEnd) {
  buildChain(2);
  int fd = open((repo + "/readers").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(flock(fd, LOCK_SH), 0);
  Background forget(SNAPCHAIN_EXE, {"forget", repo, "2"});
  bool waiting = false;
  for (int i = 0; i < 500 && !waiting; ++i) {
    waiting = forget.out().find("waiting for the runs that read") != std::string::npos;
    if (!waiting) usleep(20000);
  }
  EXPECT_TRUE(waiting) << forget.out() << forget.err();
  EXPECT_TRUE(testing_support::fileExists(repo + "/sets/2/$fsnodes")) << "removed under a reader";
  close(fd);
  EXPECT_EQ(forget.wait(), 0) << forget.err();
  EXPECT_FALSE(testing_support::fileExists(repo + "/sets/2/$fsnodes"));
  EXPECT_EQ(listed(), (std::vector<uint64_t>{1}));
}

#if defined(SNAPSHOT_FAULTS)
TEST_F(PruneTest, ForgetByPolicyUsesTheSetsDates) {
  const char* const dates[] = {"2026-01-01 09:00:00", "2026-01-01 18:00:00",
                               "2026-01-02 09:00:00", "2026-01-09 09:00:00",
                               "2026-02-10 09:00:00", "2026-02-11 09:00:00"};
  uint64_t n = 0;
  for (const char* date : dates) {
    ScopedEnv when("SNAPCHAIN_TEST_TIME", date);
    writeStamped(srcDir + "/f", randomBytes(5000, ++n));
    commitSet(n);
  }
  EXPECT_EQ(manifest().sets[1].date + " " + manifest().sets[1].time, dates[1]);
  // daily 2: Feb 11 and Feb 10; weekly 2: Feb 11 and Jan 9; monthly 2: Feb 11 and Jan 9.
  RunResult r = snapchain({"forget", repo, "--keep-daily", "2", "--keep-weekly", "2",
                           "--keep-monthly", "2", "--prune"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(listed(), (std::vector<uint64_t>{4, 5, 6}));
  EXPECT_NE(r.out.find("keep   6     2026-02-11 09:00:00"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("(daily, weekly, monthly)"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("pruned"), std::string::npos) << r.out;
  expectClean();
  expectKeptRestore();
  r = snapchain({"forget", repo, "--keep-last", "1"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(listed(), (std::vector<uint64_t>{6}));
}

TEST_F(PruneTest, APruneKilledAtAnyStepLeavesTheOldOrTheNewRepository) {
  std::vector<std::string> points = {"manifest-temp", "forget-committed"};  // forget's own
  for (const char* p : snapchain::pruneTestPointNames) points.push_back(p);
  std::vector<size_t> own = buildChain(3);
  const std::string original = repo;
  uint64_t before = readFile(repo + "/content").size();
  uint64_t after = before - own[1];
  int round = 0;
  for (const std::string& point : points) {
    SCOPED_TRACE(point);
    repo = work.sub("repo-" + std::to_string(++round));
    ASSERT_EQ(std::system(("cp -a '" + original + "' '" + repo + "'").c_str()), 0);
    RunResult killed;
    {
      ScopedEnv kill("SNAPCHAIN_TEST_KILL_AT", point);
      killed = snapchain({"forget", repo, "2", "--prune"});
    }
    ASSERT_EQ(killed.exitCode, 128 + SIGKILL) << killed.out << killed.err;
    // Readers see a complete repository at once: the old or the new one.
    RunResult list = snapchain({"list", repo});
    ASSERT_EQ(list.exitCode, 0) << list.err;
    uint64_t size = readFile(repo + "/content").size();
    snapchain::Manifest m = manifest();
    EXPECT_FALSE(m.prunePending);
    EXPECT_TRUE(size == before || size == after) << size;
    EXPECT_EQ(m.contentLength(), size);
    EXPECT_EQ(hashDescribes(), size);
    expectKeptRestore();
    // A later run completes the work.
    if (m.find(2)) {
      ASSERT_EQ(snapchain({"forget", repo, "2"}).exitCode, 0);
    }
    RunResult prune = snapchain({"prune", repo});
    ASSERT_EQ(prune.exitCode, 0) << prune.err;
    EXPECT_EQ(readFile(repo + "/content").size(), after);
    EXPECT_EQ(listed(), (std::vector<uint64_t>{1, 3}));
    expectClean();
    expectKeptRestore();
  }
  // The next backup de-duplicates against what a repaired prune kept.
  writeStamped(srcDir + "/copy.bin", readFile(srcDir + "/shared.bin"));
  commitSet(4);
  EXPECT_EQ(manifest().sets.back().newBytes, 0u);
  expectRestores(4, states_[4]);
}
#endif

}  // namespace
}  // namespace snapchain_test
