// tests/snapchain/repositoryTests.cpp - the repository logic of snapchain with a fake creator:
// what a run hands to the creator, what it commits, what it refuses, the lock, and a creator
// that dies or lingers. The fake writes plausible streams (content = the source's files back
// to back) so that the repository's bytes can be checked exactly.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <thread>

#include "snapchain/console.h"
#include "snapchainFixture.h"

namespace snapchain_test {
namespace {

using testing_support::fileExists;
using testing_support::makeDirs;
using testing_support::randomBytes;
using testing_support::readFile;
using testing_support::writeFile;

class RepositoryTest : public SnapchainTest {
 protected:
  void SetUp() override {
    SnapchainTest::SetUp();
    bin.installFakeCreator();
  }
  // What the fake stores for a source: its files in path order, back to back.
  std::string fakeContent(const std::string& dir) {
    std::string all;
    for (const auto& [path, entry] : captureTree(dir)) {
      if (entry.type == 'f') all += entry.data;
    }
    return all;
  }
};

TEST_F(RepositoryTest, AppendsEachSetAndHandsTheChainToTheNextRun) {
  writeFile(srcDir + "/a", randomBytes(70000, 1));
  writeFile(srcDir + "/b", "bee");
  std::string log1 = work.sub("log1");
  makeDirs(log1);
  RunResult r;
  {
    ScopedEnv log("FAKE_LOG", log1);
    r = backup(src);
  }
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.out.find("committed set 1 (2 nodes, 70003 bytes of new content)"), std::string::npos) << r.out;
  EXPECT_TRUE(captureTree(log1).empty()) << "the first run of a chain gets no _0 stream";
  std::string content1 = fakeContent(srcDir);
  std::string hash1 = readFile(repo + "/hash");
  EXPECT_EQ(readFile(repo + "/content"), content1);
  EXPECT_EQ(hash1.size(), 20u);

  // Second run over the same source: the whole hash stream and set 1's streams as _0.
  writeFile(srcDir + "/c", randomBytes(1000, 2));
  std::string log2 = work.sub("log2");
  makeDirs(log2);
  {
    ScopedEnv log("FAKE_LOG", log2);
    r = backup(src);
  }
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(readFile(log2 + "/$fshash_0"), hash1);
  EXPECT_EQ(readFile(log2 + "/$fsnames_0"), "a\nb\n");
  EXPECT_EQ(readFile(log2 + "/$fsnodes_0"), readFile(repo + "/sets/1/$fsnodes"));
  std::string content2 = fakeContent(srcDir);
  EXPECT_EQ(readFile(repo + "/content"), content1 + content2);

  // Another source shares the hash stream but not the names of a different tree.
  std::string other = work.sub("other");
  makeDirs(other);
  writeFile(other + "/x", "xx");
  std::string log3 = work.sub("log3");
  makeDirs(log3);
  std::string hash2 = readFile(repo + "/hash");
  EXPECT_EQ(hash2.size(), 40u);
  {
    ScopedEnv log("FAKE_LOG", log3);
    r = backup(other + "/");
  }
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(readFile(log3 + "/$fshash_0"), hash2);
  EXPECT_FALSE(fileExists(log3 + "/$fsnames_0"));

  // The first source again, spelt relative to another directory: set 2 is its latest set.
  std::string log4 = work.sub("log4");
  makeDirs(log4);
  std::string hash3 = readFile(repo + "/hash");
  {
    ScopedEnv log("FAKE_LOG", log4);
    r = snapchain({"backup", "repo", "./src/"}, work.path());
  }
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(readFile(log4 + "/$fsnames_0"), "a\nb\nc\n");
  EXPECT_EQ(readFile(log4 + "/$fshash_0"), hash3);

  snapchain::Manifest m = manifest();
  ASSERT_EQ(m.sets.size(), 4u);
  uint64_t end = 0;
  for (const auto& set : m.sets) {
    end += set.newBytes;
    EXPECT_EQ(set.contentEnd, end);
  }
  EXPECT_EQ(m.sets[3].source, m.sets[0].source);
  EXPECT_EQ(m.sets[2].source, other + "/");
  expectClean();

  // Committed streams are read-only, and each set links the chain's content for restore.
  struct stat st;
  ASSERT_EQ(stat((repo + "/sets/1/$fsnodes").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0222, 0u);
  EXPECT_EQ(readFile(repo + "/sets/1/$content"), readFile(repo + "/content"));

  RunResult list = snapchain({"list", repo});
  ASSERT_EQ(list.exitCode, 0);
  EXPECT_NE(list.out.find("4     "), std::string::npos) << list.out;
  EXPECT_NE(list.out.find(other + "/"), std::string::npos) << list.out;
}

TEST_F(RepositoryTest, CommitsOnlyWhatTheCreatorFinishedConsistently) {
  struct Case {
    const char* env;
    const char* value;
    int exitCode;
    bool committed;
    const char* message;
  };
  const Case cases[] = {
      {"FAKE_EXIT", "1", 1, false, "ended with exit code 1; nothing was committed"},
      {"FAKE_EXIT", "2", 1, false, "ended with exit code 2; nothing was committed"},
      {"FAKE_EXIT", "3", 3, true, "some entries could not be read"},
      {"FAKE_BADHASH", "1", 1, false, "$fshash describes"},
  };
  writeFile(srcDir + "/a", randomBytes(5000, 3));
  ASSERT_EQ(backup(src).exitCode, 0);
  uint64_t sets = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.env) + "=" + c.value);
    writeFile(srcDir + "/a", randomBytes(5000, sets + 10));
    RunResult r;
    {
      ScopedEnv env(c.env, c.value);
      r = backup(src);
    }
    EXPECT_EQ(r.exitCode, c.exitCode);
    EXPECT_NE((r.out + r.err).find(c.message), std::string::npos) << r.out << r.err;
    sets += c.committed;
    EXPECT_EQ(manifest().sets.size(), sets);
    expectClean();
  }
  EXPECT_EQ(manifest().sets.back().status, 3);
  RunResult list = snapchain({"list", repo});
  EXPECT_NE(list.out.find("incr*"), std::string::npos) << list.out;
  ASSERT_EQ(backup(src).exitCode, 0);
  EXPECT_EQ(manifest().sets.size(), sets + 1);
}

TEST_F(RepositoryTest, AsksTheCreatorForItsEntryLinesOnlyWithVerbose) {
  // Without --verbose nothing shows the creator's line per entry taken over, so the creator is
  // asked to leave them out; with it, the creator's own lines pass through as they are, and so
  // does a setting of the user's.
  writeFile(srcDir + "/a", "a");
  std::string seen = work.sub("entry-lines");
  ScopedEnv settingsEnv("FAKE_SETTINGS", seen);
  struct Case {
    std::vector<std::string> extra;
    const char* preset;  // SNAPSHOT_ENTRY_LINES of the caller, null: unset
    const char* seen;    // what the creator gets
  };
  const Case cases[] = {
      {{}, nullptr, "0"},
      {{"--quiet"}, nullptr, "0"},
      {{"--verbose"}, nullptr, "unset"},
      {{}, "1", "0"},
      {{"--verbose"}, "1", "1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE((c.extra.empty() ? "normal" : c.extra[0]) + " " + (c.preset ? c.preset : "-"));
    std::unique_ptr<ScopedEnv> preset;
    if (c.preset) preset = std::make_unique<ScopedEnv>("SNAPSHOT_ENTRY_LINES", c.preset);
    RunResult r = backup(src, false, c.extra);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(readFile(seen), std::string(c.seen) + "\n");
  }
}

TEST_F(RepositoryTest, RefusesWhatItCannotUse) {
  std::string stray = work.sub("stray");
  makeDirs(stray);
  writeFile(stray + "/notes.txt", "mine");
  std::string plainFile = work.sub("plain");
  writeFile(plainFile, "x");
  std::string foreign = work.sub("foreign");
  makeDirs(foreign);
  writeFile(foreign + "/manifest", "something else\n");
  writeFile(srcDir + "/a", "a");
  ASSERT_EQ(backup(src).exitCode, 0);
  std::string damaged = work.sub("damaged");
  makeDirs(damaged);
  std::string text = readFile(repo + "/manifest");
  writeFile(damaged + "/manifest", text.substr(0, text.find("end ")));

  struct Case {
    std::vector<std::string> args;
    const char* message;
  };
  const Case cases[] = {
      {{"backup", stray, src}, "is not a snapchain repository (it has no manifest and is not empty)"},
      {{"backup", plainFile, src}, "is not a snapchain repository (not a directory)"},
      {{"backup", foreign, src}, "its file \"manifest\" is something else"},
      {{"backup", damaged, src}, "is damaged: its end line is missing"},
      {{"list", work.sub("missing")}, "there is no repository at"},
      {{"list", stray}, "is not a snapchain repository"},
      {{"restore", work.sub("missing"), "1", work.sub("t")}, "there is no repository at"},
      {{"restore", repo, "7", work.sub("t")}, "has no set 7 (its sets are 1 to 1)"},
      {{"restore", repo, "0", work.sub("t")}, "N must be a set number"},
      {{"restore", repo, "x1", work.sub("t")}, "N must be a set number"},
      {{"backup", repo, work.sub("nosuchsource/")}, "cannot back up"},
      {{"backup", repo}, "backup needs REPO and SRC"},
      {{"backup", repo, src, "--fast"}, "unknown option --fast"},
      {{"backup", srcDir + "/inner/repo", srcDir}, "lies inside the source"},
      {{"frobnicate"}, "unknown command frobnicate"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + (c.args.size() > 1 ? c.args[1] : ""));
    RunResult r = snapchain(c.args);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
  }
  // Nothing was added to a directory that is not a repository.
  EXPECT_EQ(captureTree(stray).size(), 1u);
  EXPECT_EQ(captureTree(foreign).size(), 1u);
  EXPECT_FALSE(fileExists(work.sub("missing")));
  EXPECT_EQ(manifest().sets.size(), 1u);
}

TEST_F(RepositoryTest, NamesAMissingProgramAndCreatesNothing) {
  ProgramDir empty;
  ScopedEnv bin2("SNAPCHAIN_BIN", empty.path());
  writeFile(srcDir + "/a", "a");
  RunResult r = backup(src);
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find("cannot find the program snapshot"), std::string::npos) << r.err;
  EXPECT_FALSE(fileExists(repo));
  r = backup(src, true);
  EXPECT_NE(r.err.find("cannot find the program snapshot-full"), std::string::npos) << r.err;

  // A repository made with the creator present, restored without restore.
  {
    ScopedEnv back("SNAPCHAIN_BIN", bin.path());
    ASSERT_EQ(backup(src).exitCode, 0);
  }
  r = snapchain({"restore", repo, "1", work.sub("t")});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find("cannot find the program restore"), std::string::npos) << r.err;
  EXPECT_FALSE(fileExists(work.sub("t")));
}

TEST_F(RepositoryTest, HelpForEveryCommand) {
  const std::vector<std::vector<std::string>> calls = {
      {"--help"}, {"help"}, {"backup", "--help"}, {"list", "--help"}, {"restore", "--help"}};
  for (const auto& args : calls) {
    RunResult r = snapchain(args);
    EXPECT_EQ(r.exitCode, 0) << args[0];
    EXPECT_EQ(r.out.rfind("usage: snapchain", 0), 0u) << r.out;
  }
  RunResult none = snapchain({});
  EXPECT_EQ(none.exitCode, 1);
  EXPECT_EQ(none.out, "");
}

#if defined(SNAPSHOT_FAULTS)
TEST_F(RepositoryTest, ASecondRunRefusesOrWaitsWhileTheFirstHoldsTheLock) {
  writeFile(srcDir + "/a", randomBytes(3000, 4));
  std::unique_ptr<Background> first;
  {
    ScopedEnv stop("SNAPCHAIN_TEST_STOP_AT", "locked");
    first = std::make_unique<Background>(SNAPCHAIN_EXE, std::vector<std::string>{"backup", repo, src});
  }
  ASSERT_TRUE(first->waitStopped()) << first->err();

  RunResult refused = backup(src);
  EXPECT_EQ(refused.exitCode, 1);
  EXPECT_NE(refused.err.find("in use by another snapchain run (pid " + std::to_string(first->pid()) + ")"),
            std::string::npos)
      << refused.err;

  Background waiting(SNAPCHAIN_EXE, {"backup", repo, src, "--wait"});
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(processGone(waiting.pid())) << "--wait must wait for the lock";
  kill(first->pid(), SIGCONT);
  EXPECT_EQ(first->wait(), 0) << first->err();
  EXPECT_EQ(waiting.wait(), 0) << waiting.err();

  snapchain::Manifest m = manifest();
  ASSERT_EQ(m.sets.size(), 2u);
  EXPECT_EQ(readFile(repo + "/content"), fakeContent(srcDir) + fakeContent(srcDir));
  expectClean();
}

// Kill points of a backup, in order; a run killed at "manifest" or later has committed.
const char* const killPoints[] = {"locked", "prepared",      "creator",  "verified",
                                  "content-half", "content", "hash-half", "hash",
                                  "set",    "manifest-temp", "manifest", "cleaned"};

TEST_F(RepositoryTest, AKilledRunLeavesTheCommittedBytesAndTheNextRunRepairs) {
  writeFile(srcDir + "/base", randomBytes(150000, 5));
  {
    // Killed in the first run of all, right after creating the repository.
    ScopedEnv kill("SNAPCHAIN_TEST_KILL_AT", "locked");
    ASSERT_EQ(backup(src).exitCode, 128 + SIGKILL);
  }
  ASSERT_EQ(backup(src).exitCode, 0);
  std::string committed = readFile(repo + "/content");
  int round = 0;
  for (const char* point : killPoints) {
    SCOPED_TRACE(point);
    writeFile(srcDir + "/f" + std::to_string(round), randomBytes(130000, 100 + round));
    ++round;
    size_t setsBefore = manifest().sets.size();
    RunResult killed;
    {
      ScopedEnv kill("SNAPCHAIN_TEST_KILL_AT", point);
      killed = backup(src);
    }
    EXPECT_EQ(killed.exitCode, 128 + SIGKILL);
    bool done = std::string(point) == "manifest" || std::string(point) == "cleaned";
    if (done) committed += fakeContent(srcDir);
    EXPECT_EQ(manifest().sets.size(), setsBefore + done);
    // Whatever the file holds beyond the committed length, the committed bytes are intact.
    EXPECT_EQ(readFile(repo + "/content").substr(0, committed.size()), committed);

    RunResult next = backup(src);
    ASSERT_EQ(next.exitCode, 0) << next.err;
    committed += fakeContent(srcDir);
    EXPECT_EQ(readFile(repo + "/content"), committed);
    expectClean();
  }
}
#endif

#if defined(__linux__)
TEST_F(RepositoryTest, ACreatorDoesNotOutliveAKilledRun) {
  writeFile(srcDir + "/a", randomBytes(2000, 6));
  ASSERT_EQ(backup(src).exitCode, 0);
  std::string pidFile = work.sub("creator.pid");
  std::unique_ptr<Background> run;
  {
    ScopedEnv sleep("FAKE_SLEEP", "60"), pid("FAKE_PIDFILE", pidFile);
    run = std::make_unique<Background>(SNAPCHAIN_EXE, std::vector<std::string>{"backup", repo, src});
  }
  for (int i = 0; i < 200 && readFile(pidFile).empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  pid_t creator = pid_t(std::atoi(readFile(pidFile).c_str()));
  ASSERT_GT(creator, 0) << "the creator never started";
  kill(run->pid(), SIGKILL);
  run->wait();
  bool gone = false;
  for (int i = 0; i < 100 && !(gone = processGone(creator)); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(gone) << "the creator kept running after snapchain was killed";

  RunResult next = backup(src);
  EXPECT_EQ(next.exitCode, 0) << next.err;
  EXPECT_EQ(manifest().sets.size(), 2u);
  expectClean();
}
#endif

TEST(ChildConsoleText, TakesTheLastProgressLineHoweverTheOutputArrives) {
  // A creator's output: name lines (one a file of an unchanged backup, some long), progress
  // lines ending in a carriage return, and a last line without its line feed. However the pipe
  // cuts it, the figures are those of the last whole progress line.
  const std::string longName(70000, 'n');
  const std::string output = "<src>\ninherited file: \"\\a\"\n" +
                             std::string("dirs=1 files=2 bytes=3 outbytes=4 speed=0   \r") +
                             "inherited file: \"\\" + longName + "\"\n" +
                             "dirs=5 files=6 bytes=7 outbytes=8 speed=0   \r" +
                             "dirs=9 files=9 bytes=9 outbytes=9";
  const size_t pieces[] = {1, 2, 3, 7, 48, 4096, 70001, output.size()};
  for (size_t piece : pieces) {
    snapchain::ChildConsole console(snapchain::ChildConsole::Program::creator,
                                    snapchain::Verbosity::quiet);
    snapchain::ChildPipes& pipes = console;
    for (size_t at = 0; at < output.size(); at += piece)
      pipes.outBytes(output.data() + at, std::min(piece, output.size() - at));
    const snapchain::ChildFigures& f = console.figures();
    EXPECT_TRUE(f.seen) << piece;
    EXPECT_EQ(f.dirs, 5u) << piece;
    EXPECT_EQ(f.files, 6u) << piece;
    EXPECT_EQ(f.bytes, 7u) << piece;
    EXPECT_EQ(f.outbytes, 8u) << piece;
  }
  // A progress line after an overlong line is still read whole.
  snapchain::ChildConsole console(snapchain::ChildConsole::Program::creator,
                                  snapchain::Verbosity::quiet);
  snapchain::ChildPipes& pipes = console;
  const std::string tail = longName + "\ndirs=1 files=1 bytes=1 outbytes=1 \r";
  pipes.outBytes(tail.data(), tail.size());
  EXPECT_EQ(console.figures().files, 1u);
}

TEST(ManifestText, RoundTripsAnySourcePathAndRejectsDamage) {
  snapchain::Manifest m;
  snapchain::SetEntry e;
  e.number = 1;
  e.date = "2024-01-02";
  e.time = "03:04:05";
  e.nodes = 7;
  e.newBytes = 100;
  e.contentEnd = 100;
  e.hashEnd = 20;
  e.source = "/odd dir/100%/line\nfeed\x7f/";
  m.sets.push_back(e);
  e.number = 3;
  e.full = true;
  e.status = 3;
  e.newBytes = 0;
  e.source = "/plain/";
  e.compression = "max";
  m.sets.push_back(e);
  std::string text = m.format();
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 4);

  snapchain::Manifest back;
  std::string error;
  ASSERT_TRUE(back.parse(text, error)) << error;
  ASSERT_EQ(back.sets.size(), 2u);
  EXPECT_EQ(back.sets[0].source, m.sets[0].source);
  EXPECT_TRUE(back.sets[1].full);
  EXPECT_EQ(back.sets[1].status, 3);
  EXPECT_EQ(back.nextNumber(), 4u);
  EXPECT_EQ(back.contentLength(), 100u);
  EXPECT_EQ(back.sets[0].compression, "off");
  // A plain set's line is the one that versions without compression wrote.
  EXPECT_EQ(text.find("compression=off"), std::string::npos);
  EXPECT_EQ(back.sets[1].compression, "max");
  // A manifest written before sets were compressed has no such field: its sets are plain.
  snapchain::Manifest old;
  std::string oldText = text;
  oldText.replace(oldText.find(" compression=max"), 16, "");
  ASSERT_TRUE(old.parse(oldText, error)) << error;
  EXPECT_EQ(old.sets[1].compression, "off");

  auto replaced = [&](const std::string& from, const std::string& to) {
    std::string t = text;
    t.replace(t.find(from), from.size(), to);
    return t;
  };
  const std::string damaged[] = {
      text.substr(0, text.size() - 1),              // last line incomplete
      text.substr(0, text.find("end ")),            // end line missing
      replaced("end sets=2", "end sets=3"),         // count disagrees
      replaced("set=3", "set=1"),                   // numbers must rise
      replaced("content=100 hash=20 compression=max source=/p",
               "content=90 hash=20 compression=max source=/p"),  // lengths
      replaced("compression=max", "compression=best"),           // unknown setting
      replaced("status=3", "status=2"),
      replaced("%0A", "%ZZ"),
      "snapchain-repository 2\nend sets=0\n",
  };
  for (const std::string& t : damaged) EXPECT_FALSE(back.parse(t, error)) << t;
}

}  // namespace
}  // namespace snapchain_test
