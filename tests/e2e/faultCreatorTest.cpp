// tests/e2e/faultCreatorTest.cpp - snapshot and snapshot-full while the system fails underneath
// them, in the cases the other creator tests leave out: writes that fail, fall short or hit a
// full disk in the middle of each output stream (not only at its first byte), output streams
// whose creation is refused, writes that fail while an unchanged subtree is taken over from the
// previous set, a source root that cannot be listed, and previous-set streams that cannot be
// opened or read. A run either ends with exit code 1 and one line on standard error naming what
// failed, or writes a set that restores to the source byte for byte.
#include <gtest/gtest.h>

#include "support/testSupport.h"

#if !defined(SNAPSHOT_EXE) || !defined(SNAPSHOT_FULL_EXE) || !defined(RESTORE_EXE)
#error "these tests run the programs: their paths (SNAPSHOT_EXE, SNAPSHOT_FULL_EXE, RESTORE_EXE) must be defined"
#endif

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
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

const char* const setStreams[] = {"$content", "$fsnames", "$fsnodes", "$fshash", "$fstruct"};

const std::vector<std::pair<std::string, std::string>>& sourceFiles() {
  static const std::vector<std::pair<std::string, std::string>> files = {
      {"docs/a.txt", "alpha\n"},
      {"docs/deep/b.bin", randomBytes(150000, 21)},
      {"docs/deep/c.bin", randomBytes(90000, 22)},
      {"media/d.bin", randomBytes(250000, 23)},
      {"top.txt", "top\n"},
  };
  return files;
}

class CreatorUnderFaults : public ::testing::Test {
 protected:
  TempDir work;
  std::string src = work.sub("src");
  std::string out = work.sub("out");

  void SetUp() override {
    SKIP_WITHOUT_FAULTS(SNAPSHOT_EXE);
    for (const auto& [rel, data] : sourceFiles()) {
      size_t slash = rel.rfind('/');
      if (slash != std::string::npos) makeDirs(src + "/" + rel.substr(0, slash));
      writeFile(src + "/" + rel, data);
    }
    makeDirs(src + "/empty");
  }

  void freshOutput() {
    removeTree(out);
    makeDirs(out);
  }

  /// The run failed as a whole: exit code 1, one line on stderr naming `what`, no statistics.
  static void expectFailedNaming(const RunResult& r, const std::string& what) {
    EXPECT_EQ(r.exitCode, 1) << r.err;
    EXPECT_EQ(lines(r.err).size(), 1u) << r.err;
    EXPECT_TRUE(contains(r.err, what)) << r.err;
    EXPECT_FALSE(contains(r.out, "preloaded=")) << "statistics printed after a failure";
  }

  /// Restores the set in `setDir` with `content` as the chain's content and compares every file
  /// with the source.
  void expectRestoresToSource(const std::string& setDir, const std::string& content) {
    std::string chain = work.sub("chain");
    std::string target = work.sub("target");
    removeTree(chain);
    removeTree(target);
    makeDirs(chain);
    makeDirs(target);
    for (const char* s : {"$fsnames", "$fsnodes", "$fstruct"}) {
      writeFile(chain + "/" + s, readFile(setDir + "/" + s));
    }
    writeFile(chain + "/$content", content);
    RunResult r = runProgram(RESTORE_EXE, {chain + "/", target}, work.path());
    EXPECT_EQ(r.exitCode, 0) << readFile(work.sub("$errors"));
    for (const auto& [rel, data] : sourceFiles()) {
      EXPECT_EQ(readFile(target + "/" + rel), data) << rel << " does not restore";
    }
  }
};

TEST_F(CreatorUnderFaults, WritesFailingInTheMiddleOfEachStreamEndTheRun) {
  // Byte counts inside each stream of this tree: the failure comes after some records went out.
  struct Case {
    const char* stream;
    const char* after;
  };
  const Case places[] = {{"$content", "100000"}, {"$fsnames", "6"},  {"$fsnodes", "96"},
                         {"$fshash", "20"},      {"$fstruct", "10"}};
  for (const char* exe : {SNAPSHOT_EXE, SNAPSHOT_FULL_EXE}) {
    for (const Case& place : places) {
      for (const char* error : {"enospc", "eio", "short", "edquot"}) {
        std::string faults = std::string("write:") + place.stream + ":" + error + ":after=" +
                             place.after;
        SCOPED_TRACE(std::string(exe) + " " + faults);
        freshOutput();
        RunResult r = runWithFaults(exe, {src + "/", out}, faults);
        expectFailedNaming(r, place.stream);
      }
    }
  }
}

TEST_F(CreatorUnderFaults, OutputStreamThatCannotBeCreatedEndsTheRun) {
  for (const char* exe : {SNAPSHOT_EXE, SNAPSHOT_FULL_EXE}) {
    for (const char* stream : setStreams) {
      for (const char* error : {"eacces", "enospc"}) {
        std::string faults = std::string("create:") + stream + ":" + error;
        SCOPED_TRACE(std::string(exe) + " " + faults);
        freshOutput();
        RunResult r = runWithFaults(exe, {src + "/", out}, faults);
        expectFailedNaming(r, stream);
      }
    }
  }
}

TEST_F(CreatorUnderFaults, POSIXMetadataThatCannotBeWrittenOrCreatedEndsTheRun) {
  // An attribute, so that $fsxattr receives bytes; a previous set, so that the records of a
  // directory taken over whole are among them.
  if (setxattr((src + "/top.txt").c_str(), "user.k", "v", 1, 0) != 0 ||
      setxattr((src + "/docs/deep/b.bin").c_str(), "user.deep", "w", 1, 0) != 0) {
    GTEST_SKIP() << "no user extended attributes here";
  }
  for (bool inherited : {false, true}) {
    for (const char* stream : {"$fsposix", "$fsxattr"}) {
      std::vector<std::string> faults = {std::string("create:") + stream + ":eacces"};
      for (const char* error : {"enospc", "eio", "short"}) {
        faults.push_back(std::string("write:") + stream + ":" + error + ":after=10");
      }
      for (const std::string& fault : faults) {
        SCOPED_TRACE(fault + (inherited ? " with a previous set" : ""));
        freshOutput();
        if (inherited) {
          ASSERT_EQ(runProgram(SNAPSHOT_EXE, {src + "/", out}).exitCode, 0);
          for (const char* s : {"$fshash", "$fsnames", "$fsnodes", "$fstruct", "$fsposix",
                                "$fsxattr"}) {
            writeFile(out + "/" + s + "_0", readFile(out + "/" + s));
          }
        }
        RunResult r = runWithFaults(SNAPSHOT_EXE, {src + "/", out}, fault);
        expectFailedNaming(r, stream);
      }
    }
  }
}

// An extended attribute that cannot be listed or read is reported once for its entry and the
// run ends with exit code 3; the set is complete otherwise and the other entries keep theirs.
TEST_F(CreatorUnderFaults, ExtendedAttributesThatCannotBeReadAreReported) {
  if (setxattr((src + "/top.txt").c_str(), "user.k", "v", 1, 0) != 0 ||
      setxattr((src + "/docs/a.txt").c_str(), "user.other", "kept", 4, 0) != 0) {
    GTEST_SKIP() << "no user extended attributes here";
  }
  for (const char* exe : {SNAPSHOT_EXE, SNAPSHOT_FULL_EXE}) {
    for (const char* error : {"eio", "eacces"}) {
      SCOPED_TRACE(std::string(exe) + " " + error);
      freshOutput();
      RunResult r = runWithFaults(exe, {src + "/", out}, std::string("xattr:top.txt:") + error);
      EXPECT_EQ(r.exitCode, 3) << r.err;
      ASSERT_EQ(lines(r.err).size(), 1u) << r.err;
      EXPECT_TRUE(contains(r.err, "top.txt")) << r.err;
      std::string attributes = readFile(out + "/$fsxattr");
      EXPECT_FALSE(contains(attributes, "user.k")) << "an unread attribute was stored";
      EXPECT_TRUE(contains(attributes, "user.other")) << "another entry lost its attribute";
      expectRestoresToSource(out, readFile(out + "/$content"));
    }
  }
}

TEST_F(CreatorUnderFaults, SourceRootThatCannotBeListedIsReported) {
  for (const char* exe : {SNAPSHOT_EXE, SNAPSHOT_FULL_EXE}) {
    SCOPED_TRACE(exe);
    freshOutput();
    RunResult r = runWithFaults(exe, {src + "/", out}, "list:" + src + ":eacces");
    EXPECT_EQ(r.exitCode, 3) << r.err;
    EXPECT_EQ(lines(r.err).size(), 1u) << r.err;
    EXPECT_TRUE(contains(r.err, src)) << r.err;
    for (const char* s : setStreams) EXPECT_EQ(readFile(out + "/" + s), "") << s;
  }
}

/// Puts the access time of every directory below `dir` back to a fixed value: listing a
/// directory may move it, and a directory is taken over only while it is unchanged.
void pinDirectoryTimes(const std::string& dir) {
  std::vector<std::string> subdirs;
  walkTree(dir, [&](const std::string& rel, const struct stat& st) {
    if (S_ISDIR(st.st_mode)) subdirs.push_back(dir + "/" + rel);
    return true;
  });
  // Every directory is listed by now; pinning its time afterwards keeps it pinned.
  for (const std::string& sub : subdirs) {
    decltype(::stat::st_mtim) times[2] = {{1500000000, 0}, {0, UTIME_OMIT}};
    utimensat(AT_FDCWD, sub.c_str(), times, 0);
  }
}

/// A first set of the source in `first`, and the previous streams put in place in `out` as the
/// chain's tooling does between runs.
class CreatorPreviousUnderFaults : public CreatorUnderFaults {
 protected:
  std::string first = work.sub("first");

  void SetUp() override {
    CreatorUnderFaults::SetUp();
    if (IsSkipped()) return;
    makeDirs(first);
    pinDirectoryTimes(src);
    RunResult r = runProgram(SNAPSHOT_EXE, {src + "/", first});
    ASSERT_EQ(r.exitCode, 0) << r.err;
  }

  void placePrevious() {
    pinDirectoryTimes(src);
    freshOutput();
    for (const char* s : {"$fshash", "$fsnames", "$fsnodes", "$fstruct"}) {
      writeFile(out + "/" + s + "_0", readFile(first + "/" + s));
    }
  }
};

TEST_F(CreatorPreviousUnderFaults, WritesFailingWhileTakingOverUnchangedEntriesEndTheRun) {
  // Nothing changed: every directory and file is taken over, so all of the output below comes
  // from the previous set.
  placePrevious();
  RunResult plain = runProgram(SNAPSHOT_EXE, {src + "/", out});
  ASSERT_EQ(plain.exitCode, 0) << plain.err;
  ASSERT_TRUE(contains(plain.out, "inherited dir")) << plain.out;
  for (const char* faults : {"write:$fsnodes:enospc:after=100", "write:$fsnames:short:after=8",
                             "write:$fstruct:eio:after=10", "write:$fstruct:enospc"}) {
    SCOPED_TRACE(faults);
    placePrevious();
    RunResult r = runWithFaults(SNAPSHOT_EXE, {src + "/", out}, faults);
    std::string stream = std::string(faults).substr(6, 8);
    expectFailedNaming(r, stream);
  }
}

TEST_F(CreatorPreviousUnderFaults, UnreadablePreviousHashEndsTheRun) {
  // Without the whole chunk list, new content would be numbered over content that the chain
  // already holds; such a set must not be reported as written.
  for (const char* exe : {SNAPSHOT_EXE, SNAPSHOT_FULL_EXE}) {
    for (const char* faults : {"read:$fshash_0:eio:after=20", "read:$fshash_0:eio",
                               "open:$fshash_0:eacces"}) {
      SCOPED_TRACE(std::string(exe) + " " + faults);
      placePrevious();
      writeFile(src + "/new.bin", randomBytes(5000, 24));  // content that must be numbered
      RunResult r = runWithFaults(exe, {src + "/", out}, faults);
      unlink((src + "/new.bin").c_str());
      expectFailedNaming(r, "$fshash_0");
    }
  }
}

TEST_F(CreatorPreviousUnderFaults, UnreadablePreviousStreamsStillGiveACompleteSet) {
  // The previous names, nodes and extents only save work: when they cannot be opened or read
  // whole, less is taken over, but the new set must still restore to the source. They are
  // mapped where the system allows it; a refused mapping makes the run read them, and the reads
  // meet the faults.
  const std::string firstContent = readFile(first + "/$content");
  for (const char* faults :
       {"open:$fsnames_0:eacces", "map::einval", "map:$fsnames_0:einval;read:$fsnames_0:eio:after=10",
        "map:$fsnodes_0:einval;read:$fsnodes_0:eio:after=150",
        "map:$fstruct_0:einval;read:$fstruct_0:eio:after=20",
        "map:$fstruct_0:einval;read:$fstruct_0:short:after=20",
        "map:$fsnodes_0:einval;read:$fsnodes_0:short:after=100"}) {
    SCOPED_TRACE(faults);
    placePrevious();
    RunResult r = runWithFaults(SNAPSHOT_EXE, {src + "/", out}, faults);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    expectRestoresToSource(out, firstContent + readFile(out + "/$content"));
  }
}

}  // namespace
