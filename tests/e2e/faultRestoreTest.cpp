// tests/e2e/faultRestoreTest.cpp - restore of a set written by snapshot while the system fails
// underneath it: writes that fail, fall short or hit a full disk inside large files, creations
// refused, reads and seeks of the set's streams that fail part-way, a set stream that cannot be
// opened, and a log that cannot be written. Every case must end with the right exit code and
// leave every file of the tree either restored byte for byte or named in $errors: a tree is
// complete or reported incomplete, never silently short. (tests/restore/faultTest.cpp checks
// the exact log lines for each kind of failure on a crafted set.)
#include <gtest/gtest.h>

#include "support/testSupport.h"

#if !defined(SNAPSHOT_EXE) || !defined(RESTORE_EXE)
#error "these tests run the programs: their paths (SNAPSHOT_EXE, RESTORE_EXE) must be defined"
#endif

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "e2e/faultSupport.h"

using namespace testing_support;
using fault_support::contains;
using fault_support::lines;
using fault_support::runWithFaults;

namespace {

/// Files of the source tree, relative path -> content.
const std::vector<std::pair<std::string, std::string>>& sourceFiles() {
  static const std::vector<std::pair<std::string, std::string>> files = {
      {"a/one.bin", randomBytes(200000, 11)},
      {"a/two.txt", "two\n"},
      {"b/three.bin", randomBytes(300000, 12)},
      {"top.txt", "top\n"},
  };
  return files;
}

class RestoreUnderFaults : public ::testing::Test {
 protected:
  TempDir work;
  std::string src = work.sub("src");
  std::string set = work.sub("set");
  std::string target = work.sub("target");

  void SetUp() override {
    SKIP_WITHOUT_FAULTS(RESTORE_EXE);
    for (const auto& [rel, data] : sourceFiles()) {
      makeDirs(src + "/" + rel.substr(0, rel.rfind('/') == std::string::npos ? 0 : rel.rfind('/')));
      writeFile(src + "/" + rel, data);
    }
    makeDirs(src + "/c");  // an empty directory
    makeDirs(set);
    RunResult made = runProgram(SNAPSHOT_EXE, {src + "/", set});
    ASSERT_EQ(made.exitCode, 0) << made.err;
  }

  /// Restores the set into a fresh target, in `work` (where $errors is written).
  RunResult restoreWith(const std::string& faults) {
    removeTree(target);
    makeDirs(target);
    return runWithFaults(RESTORE_EXE, {set + "/", target}, faults, work.path());
  }

  std::vector<std::string> errors() { return lines(readFile(work.sub("$errors"))); }

  /// Every file restored byte for byte, or named in $errors (itself or a directory above it),
  /// or the walk ended early with a line that says so.
  void expectCompleteOrReported() {
    std::vector<std::string> log = errors();
    bool streamEnded = std::any_of(log.begin(), log.end(), [](const std::string& line) {
      return contains(line, "stream error");
    });
    for (const auto& [rel, data] : sourceFiles()) {
      std::string restored = target + "/" + rel;
      if (fileExists(restored) && readFile(restored) == data) continue;
      bool named = streamEnded;
      for (std::string path = rel; !path.empty() && !named;) {
        named = std::any_of(log.begin(), log.end(), [&](const std::string& line) {
          return contains(line, target + "/" + path + ">");
        });
        size_t slash = path.rfind('/');
        path = slash == std::string::npos ? "" : path.substr(0, slash);
      }
      EXPECT_TRUE(named) << rel << " is neither restored nor reported; $errors:\n"
                         << readFile(work.sub("$errors"));
    }
  }

  void expectIntact(const std::string& rel) {
    for (const auto& [name, data] : sourceFiles()) {
      if (name == rel) {
        EXPECT_EQ(readFile(target + "/" + rel), data) << rel << " was not restored";
      }
    }
  }
};

TEST_F(RestoreUnderFaults, WithoutFaultsTheTreeComesBackWhole) {
  RunResult r = restoreWith("");
  EXPECT_EQ(r.exitCode, 0) << readFile(work.sub("$errors"));
  EXPECT_TRUE(errors().empty());
  for (const auto& [rel, data] : sourceFiles()) expectIntact(rel);
}

TEST_F(RestoreUnderFaults, EveryFileOfARealSetIsRestoredOrReported) {
  // Failures at places of a real set that crafted sets do not reach: inside files larger than
  // the copy windows, between files that share a window of $content, on the last file of a
  // directory. Whatever fails is named; everything else comes back byte for byte.
  struct Case {
    const char* faults;
    const char* named;               ///< what the first $errors line names
    std::vector<std::string> intact; ///< files that must still be restored
  };
  const std::vector<Case> cases = {
      {"write:three.bin:enospc:after=100000", "b/three.bin>", {"a/one.bin", "a/two.txt", "top.txt"}},
      {"write:three.bin:edquot:after=131072", "b/three.bin>", {"a/one.bin", "a/two.txt", "top.txt"}},
      {"write:one.bin:eio:after=65536", "a/one.bin>", {"b/three.bin", "a/two.txt", "top.txt"}},
      {"write:one.bin:short:after=4096", "a/one.bin>", {"b/three.bin", "a/two.txt", "top.txt"}},
      {"create:top.txt:enospc", "top.txt>", {"a/one.bin", "a/two.txt", "b/three.bin"}},
      {"create:target/b:eacces", "target/b>", {"a/one.bin", "a/two.txt", "top.txt"}},
      {"read:$content:eio:after=250000", "", {}},
      {"read:$content:eio:after=200003", "", {}},
      {"read:$fstruct:eio:after=20", "", {}},
      {"read:$fsnodes:eio:after=200", "", {}},
      {"seek:$content:einval:count=1", "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.faults);
    RunResult r = restoreWith(c.faults);
    std::vector<std::string> log = errors();
    EXPECT_EQ(r.exitCode, 3) << r.err;
    ASSERT_FALSE(log.empty());
    if (*c.named) {
      EXPECT_TRUE(contains(log[0], c.named)) << log[0];
    }
    for (const std::string& rel : c.intact) expectIntact(rel);
    expectCompleteOrReported();
  }
}

TEST_F(RestoreUnderFaults, SetStreamThatCannotBeOpenedEndsTheRunBeforeAnythingIsCreated) {
  for (const char* stream : {"$content", "$fsnames", "$fsnodes", "$fstruct"}) {
    SCOPED_TRACE(stream);
    RunResult r = restoreWith(std::string("open:") + stream + ":eacces");
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out, "basepath=<" + set + "/>\n");
    ASSERT_TRUE(fileExists(target));
    EXPECT_EQ(namesIn(target), std::vector<std::string>{})
        << "restore created entries after a failed set-up";
  }
}

TEST_F(RestoreUnderFaults, LogThatCannotBeWrittenIsReportedOnStandardError) {
  // $errors is a link to /dev/full: the lines about the failed file cannot reach it.
  ASSERT_EQ(symlink("/dev/full", work.sub("$errors").c_str()), 0);
  RunResult r = restoreWith("create:two.txt:eacces");
  EXPECT_EQ(r.exitCode, 3);
  EXPECT_EQ(lines(r.err).size(), 1u) << r.err;
  EXPECT_TRUE(contains(r.err, "$errors")) << r.err;
  expectIntact("a/one.bin");
}

}  // namespace
