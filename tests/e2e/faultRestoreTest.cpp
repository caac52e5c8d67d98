// tests/e2e/faultRestoreTest.cpp - restore of a real set while the system fails underneath it:
// writes that fail, fall short or hit a full disk, creations refused, reads of the set's streams
// that fail part-way, seeks that fail, a directory that cannot be opened for its times, a set
// stream that cannot be opened, and a log that cannot be written. Every case must end with the
// right exit code and leave every file of the tree either restored byte for byte or named in
// $errors: a tree is complete or reported incomplete, never silently short.
#include <gtest/gtest.h>

#include "support/testSupport.h"

#if defined(SNAPSHOT_EXE) && defined(RESTORE_EXE) && !defined(_WIN32)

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

class RestoreFaults : public ::testing::Test {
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

TEST_F(RestoreFaults, WithoutFaultsTheTreeComesBackWhole) {
  RunResult r = restoreWith("");
  EXPECT_EQ(r.exitCode, 0) << readFile(work.sub("$errors"));
  EXPECT_TRUE(errors().empty());
  for (const auto& [rel, data] : sourceFiles()) expectIntact(rel);
}

struct EntryFault {
  const char* faults;
  const char* named;                 ///< what the one line (or the first) must name
  std::vector<std::string> intact;   ///< files that must still be restored
  size_t lines;                      ///< exact number of $errors lines; 0: at least one
};

TEST_F(RestoreFaults, FailedWritesAndRefusedCreationsAreLoggedPerEntry) {
  const std::vector<EntryFault> cases = {
      // The target file system fills up, fails, or takes no more bytes in the middle of a file.
      {"write:three.bin:enospc:after=100000", "b/three.bin", {"a/one.bin", "a/two.txt", "top.txt"}, 1},
      {"write:three.bin:edquot", "b/three.bin", {"a/one.bin", "a/two.txt", "top.txt"}, 1},
      {"write:three.bin:eio:after=65536", "b/three.bin", {"a/one.bin", "a/two.txt", "top.txt"}, 1},
      {"write:one.bin:short:after=4096", "a/one.bin", {"b/three.bin", "a/two.txt", "top.txt"}, 1},
      // A file whose creation is refused (permission, full disk), the rest is restored.
      {"create:two.txt:eacces", "a/two.txt", {"a/one.bin", "b/three.bin", "top.txt"}, 1},
      {"create:top.txt:enospc", "top.txt", {"a/one.bin", "a/two.txt", "b/three.bin"}, 1},
      // A directory whose creation is refused: it and the file inside it are logged.
      {"create:target/b:eacces", "target/b>", {"a/one.bin", "a/two.txt", "top.txt"}, 2},
      // A directory that cannot be opened to set its times.
      {"open:target/c:eacces", "target/c>", {"a/one.bin", "a/two.txt", "b/three.bin", "top.txt"}, 1},
  };
  for (const EntryFault& c : cases) {
    SCOPED_TRACE(c.faults);
    RunResult r = restoreWith(c.faults);
    EXPECT_EQ(r.exitCode, 3) << r.err;
    std::vector<std::string> log = errors();
    if (c.lines > 0) {
      EXPECT_EQ(log.size(), c.lines) << readFile(work.sub("$errors"));
    }
    ASSERT_FALSE(log.empty());
    EXPECT_TRUE(contains(log[0], c.named)) << log[0];
    for (const std::string& rel : c.intact) expectIntact(rel);
    expectCompleteOrReported();
  }
}

TEST_F(RestoreFaults, FailingReadsAndSeeksOfTheSetAreReported) {
  // Each stream of the set fails part-way; what could not be restored must be in $errors.
  for (const char* faults :
       {"read:$content:eio:after=250000", "read:$content:eio", "read:$fstruct:eio:after=20",
        "read:$fsnodes:eio:after=200", "read:$fsnames:eio:after=10", "seek:$content:einval",
        "seek:$fstruct:einval:count=1"}) {
    SCOPED_TRACE(faults);
    RunResult r = restoreWith(faults);
    EXPECT_EQ(r.exitCode, 3) << r.err;
    EXPECT_FALSE(errors().empty());
    expectCompleteOrReported();
  }
}

TEST_F(RestoreFaults, SetStreamThatCannotBeOpenedEndsTheRunBeforeAnythingIsCreated) {
  for (const char* stream : {"$content", "$fsnames", "$fsnodes", "$fstruct"}) {
    SCOPED_TRACE(stream);
    RunResult r = restoreWith(std::string("open:") + stream + ":eacces");
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out, "basepath=<" + set + "/>\n");
    DIR* d = opendir(target.c_str());
    ASSERT_NE(d, nullptr);
    int entries = 0;
    while (dirent* e = readdir(d)) entries += e->d_name[0] != '.';
    closedir(d);
    EXPECT_EQ(entries, 0) << "restore created entries after a failed set-up";
  }
}

TEST_F(RestoreFaults, LogThatCannotBeWrittenIsReportedOnStandardError) {
  // $errors is a link to /dev/full: the lines about the failed file cannot reach it.
  ASSERT_EQ(symlink("/dev/full", work.sub("$errors").c_str()), 0);
  RunResult r = restoreWith("create:two.txt:eacces");
  EXPECT_EQ(r.exitCode, 3);
  EXPECT_EQ(lines(r.err).size(), 1u) << r.err;
  EXPECT_TRUE(contains(r.err, "$errors")) << r.err;
  expectIntact("a/one.bin");
}

}  // namespace

#endif
