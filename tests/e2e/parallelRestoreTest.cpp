// tests/e2e/parallelRestoreTest.cpp - restore with worker threads gives what one thread gives:
// the target tree, the console lines and $errors, in set order, while files of very different
// sizes finish in another order than they were handed out; directory times wait for the files
// beneath them; later names of an inode become links to a first name made on a worker; names
// given twice end as with one thread; symbolic links made on workers report in set order.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "e2e/faultSupport.h"
#include "support/testSupport.h"

#if !defined(SNAPSHOT_EXE) || !defined(RESTORE_EXE)
#error "these tests run the programs: their paths (SNAPSHOT_EXE, RESTORE_EXE) must be defined"
#endif

using namespace testing_support;
using fault_support::lines;

namespace {

/// What a restore left behind, with the target's own path taken out of the texts.
struct Outcome {
  int exitCode = -1;
  std::string out;     ///< console lines, progress lines removed
  std::string errors;  ///< $errors
  std::map<std::string, std::string> tree;  ///< path -> type, mode, mtime, inode group, bytes
};

std::string replaceAll(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

/// The console output without progress lines (each ends in a carriage return, not a feed).
std::string withoutProgress(const std::string& out) {
  std::string kept;
  size_t lineStart = 0;
  for (size_t i = 0; i < out.size(); ++i) {
    if (out[i] == '\r') {
      kept.resize(lineStart);  // the progress text since the last line feed goes
      continue;
    }
    kept.push_back(out[i]);
    if (out[i] == '\n') lineStart = kept.size();
  }
  return kept;
}

/// Every entry below `root`: type, permission bits, modification time, content (a link's
/// target text), and which earlier entry (if any) shares its inode.
std::map<std::string, std::string> describe(const std::string& root) {
  std::map<std::string, std::string> tree;
  std::map<std::pair<uint64_t, uint64_t>, std::string> firstOfInode;
  walkTree(root, [&](const std::string& rel, const struct stat& st) {
    std::string& d = tree[rel];
    d = S_ISDIR(st.st_mode) ? "d" : S_ISLNK(st.st_mode) ? "l" : "f";
    d += " " + std::to_string(st.st_mode & 07777) + " " + std::to_string(st.st_mtim.tv_sec) +
         "." + std::to_string(st.st_mtim.tv_nsec);
    if (S_ISREG(st.st_mode)) {
      auto key = std::make_pair(uint64_t(st.st_dev), uint64_t(st.st_ino));
      auto [it, fresh] = firstOfInode.emplace(key, rel);
      if (!fresh) d += " same-inode-as " + it->second;
      d += " " + readFile(root + "/" + rel);
    }
    if (S_ISLNK(st.st_mode)) {
      char text[4096];
      ssize_t length = readlink((root + "/" + rel).c_str(), text, sizeof text);
      d += " -> " + std::string(text, length > 0 ? size_t(length) : 0);
    }
    return true;
  });
  return tree;
}

class ParallelRestore : public ::testing::Test {
 protected:
  TempDir work;
  std::string src = work.sub("src");
  std::string set = work.sub("set");

  void SetUp() override { makeDirs(src); }

  void snapshot() {
    makeDirs(set);
    RunResult r = runProgram(SNAPSHOT_EXE, {src + "/", set});
    ASSERT_EQ(r.exitCode, 0) << r.err;
  }

  /// Restores the set into a new target with `threads` threads (and `faults`).
  Outcome restore(const std::string& threads, const std::string& faults = "",
                  const std::vector<std::string>& extra = {}) {
    std::string target = work.sub("target-" + threads);
    std::string cwd = work.sub("cwd-" + threads);
    removeTree(target);
    removeTree(cwd);
    makeDirs(target);
    makeDirs(cwd);
    std::vector<std::string> args = {set + "/", target};
    args.insert(args.end(), extra.begin(), extra.end());
    setenv("SNAPSHOT_THREADS", threads.c_str(), 1);
    RunResult r = fault_support::runWithFaults(RESTORE_EXE, args, faults, cwd);
    unsetenv("SNAPSHOT_THREADS");
    Outcome o;
    o.exitCode = r.exitCode;
    o.out = replaceAll(withoutProgress(r.out), target, "TARGET");
    o.errors = replaceAll(readFile(cwd + "/$errors"), target, "TARGET");
    o.tree = describe(target);
    return o;
  }

  /// Restores with 1 and with several threads and expects the same outcome; returns the one
  /// of a single thread.
  Outcome expectSameForEveryThreadCount(const std::string& faults = "") {
    Outcome one = restore("1", faults);
    for (const char* threads : {"2", "3", "8", "64"}) {
      SCOPED_TRACE(std::string("SNAPSHOT_THREADS=") + threads);
      Outcome many = restore(threads, faults);
      EXPECT_EQ(many.exitCode, one.exitCode);
      EXPECT_EQ(many.out, one.out);
      EXPECT_EQ(many.errors, one.errors);
      EXPECT_EQ(many.tree, one.tree);
    }
    return one;
  }
};

TEST_F(ParallelRestore, LinesOfFilesThatFinishEarlyWaitForTheFilesBeforeThem) {
  SKIP_WITHOUT_FAULTS(RESTORE_EXE);
  // A large file whose write fails late, then small files that fail at once: on workers the
  // small ones are finished long before the large one, yet the lines keep set order.
  makeDirs(src + "/a");
  makeDirs(src + "/b");
  writeFile(src + "/a/large.bin", randomBytes(3 << 20, 1));
  for (int i = 0; i < 30; ++i) {
    writeFile(src + "/a/small" + std::to_string(100 + i), "small " + std::to_string(i));
    writeFile(src + "/b/small" + std::to_string(200 + i), randomBytes(5000 + i, 2 + i));
  }
  snapshot();
  const std::string faults = "write:large.bin:eio:after=3000000;create:/a/small1:eacces;"
                             "create:/b/small21:enospc";
  Outcome one = expectSameForEveryThreadCount(faults);
  EXPECT_EQ(one.exitCode, 3);
  // Set order: the lines about each directory's files follow its console lines' order.
  std::vector<std::string> logged = lines(one.errors);
  ASSERT_EQ(logged.size(), 41u);  // large.bin, small100..129, small210..219
  std::vector<std::string> expectedOrder;
  for (const std::string& entry : lines(one.out)) {
    std::string path = entry.substr(0, entry.rfind(' '));
    for (const std::string& line : logged) {
      if (line.find("<TARGET/" + path + ">") != std::string::npos) expectedOrder.push_back(line);
    }
  }
  EXPECT_EQ(logged, expectedOrder);
}

TEST_F(ParallelRestore, DirectoryTimesAndModesWaitForEveryFileBeneath) {
  // Each directory ends with files still being written on workers when the walk leaves it; a
  // time or mode set before they are finished would be changed by them.
  for (int d = 0; d < 4; ++d) {
    std::string dir = src + "/d" + std::to_string(d);
    makeDirs(dir + "/inner");
    writeFile(dir + "/inner/large.bin", randomBytes(1 << 20, 10 + d));
    for (int i = 0; i < 12; ++i) {
      writeFile(dir + "/f" + std::to_string(i), randomBytes(20000 * (i % 4) + 7, 20 + i));
    }
    writeFile(dir + "/large.bin", randomBytes(2 << 20, 30 + d));
    ASSERT_EQ(chmod((dir + "/inner").c_str(), 0500), 0);
    ASSERT_EQ(chmod(dir.c_str(), 0555), 0);
  }
  snapshot();
  Outcome one = expectSameForEveryThreadCount();
  EXPECT_EQ(one.exitCode, 0) << one.errors;
  EXPECT_EQ(one.tree.size(), 4u * 16u);
}

TEST_F(ParallelRestore, LaterNamesOfAnInodeLinkToTheFirstNameMadeOnAWorker) {
  // The first name is a large file still being written when the later names come up.
  makeDirs(src + "/a");
  makeDirs(src + "/b");
  writeFile(src + "/a/first.bin", randomBytes(3 << 20, 3));
  writeFile(src + "/a/small", "small");
  ASSERT_EQ(link((src + "/a/first.bin").c_str(), (src + "/a/second.bin").c_str()), 0);
  ASSERT_EQ(link((src + "/a/first.bin").c_str(), (src + "/b/third.bin").c_str()), 0);
  ASSERT_EQ(link((src + "/a/small").c_str(), (src + "/b/small-link").c_str()), 0);
  snapshot();
  Outcome one = expectSameForEveryThreadCount();
  EXPECT_EQ(one.exitCode, 0) << one.errors;
  Outcome eight = restore("8");
  std::string target = work.sub("target-8");
  struct stat first {}, second {}, third {}, small {}, smallLink {};
  ASSERT_EQ(stat((target + "/a/first.bin").c_str(), &first), 0);
  ASSERT_EQ(stat((target + "/a/second.bin").c_str(), &second), 0);
  ASSERT_EQ(stat((target + "/b/third.bin").c_str(), &third), 0);
  ASSERT_EQ(stat((target + "/a/small").c_str(), &small), 0);
  ASSERT_EQ(stat((target + "/b/small-link").c_str(), &smallLink), 0);
  EXPECT_EQ(first.st_nlink, 3u);
  EXPECT_EQ(second.st_ino, first.st_ino);
  EXPECT_EQ(third.st_ino, first.st_ino);
  EXPECT_EQ(smallLink.st_ino, small.st_ino);
  EXPECT_EQ(readFile(target + "/b/third.bin"), readFile(src + "/a/first.bin"));
}

TEST_F(ParallelRestore, NamesGivenTwiceEndAsWithOneThread) {
  // Files and empty directories of names of one length in one directory; the set is then
  // changed so that a directory right behind a file, and a later file, take that file's name
  // (its creation on a worker and the directory's on the record loop would race).
  makeDirs(src + "/d");
  for (int i = 0; i < 12; ++i) {
    writeFile(src + "/d/f" + std::to_string(i), randomBytes(256 << 10, 40 + i));
    makeDirs(src + "/d/g" + std::to_string(i));
  }
  snapshot();
  std::vector<std::string> names = lines(readFile(set + "/$fsnames"));
  // A file line right before a directory line, and a later file line.
  size_t file = 0, dir = 0, laterFile = 0;
  for (size_t i = 1; i + 1 < names.size() && !file; ++i) {
    if (names[i][0] == 'f' && names[i + 1][0] == 'g') file = i, dir = i + 1;
  }
  ASSERT_NE(file, 0u) << "no file comes right before a directory in the walk order";
  for (size_t i = dir + 1; i < names.size(); ++i) {
    if (names[i][0] == 'f') laterFile = i;
  }
  ASSERT_NE(laterFile, 0u);
  names[dir] = names[file];
  names[laterFile] = names[file];
  std::string text;
  for (const std::string& name : names) text += name + "\n";
  writeFile(set + "/$fsnames", text);
  Outcome one = expectSameForEveryThreadCount();
  EXPECT_EQ(one.exitCode, 3);  // the directory meets a file of its name
  EXPECT_EQ(lines(one.errors).size(), 1u) << one.errors;
}

TEST_F(ParallelRestore, LinksMadeOnWorkersReportInSetOrder) {
  SKIP_WITHOUT_FAULTS(RESTORE_EXE);
  // Links among files, behind a large file whose write fails late. One link cannot be made,
  // and the set's metadata gives it and one that is made another type of entry: only the link
  // that exists gets that line, after its creation, as with one thread.
  makeDirs(src + "/a");
  writeFile(src + "/a/0large.bin", randomBytes(3 << 20, 5));
  for (int i = 10; i < 40; ++i) {
    const std::string n = std::to_string(i);
    ASSERT_EQ(symlink(("target-" + n).c_str(), (src + "/a/lnk" + n).c_str()), 0);
    writeFile(src + "/a/m" + n, randomBytes(3000 + i, 60 + i));
  }
  snapshot();
  std::vector<std::string> names = lines(readFile(set + "/$fsnames"));
  std::string posix = readFile(set + "/$fsposix");
  for (const char* name : {"lnk13", "lnk25"}) {
    size_t index = 0;
    while (index < names.size() && names[index] != name) ++index;
    ASSERT_LT(index, names.size()) << name;
    const size_t at = 16 + index * 80;  // header, then one 80-byte record per node
    ASSERT_LE(at + 4, posix.size());
    posix.replace(at, 4, le32(0100644));
  }
  writeFile(set + "/$fsposix", posix);
  const std::string faults = "write:0large.bin:eio:after=3000000;create:/a/lnk13:eacces";
  Outcome one = expectSameForEveryThreadCount(faults);
  EXPECT_EQ(one.exitCode, 3);
  std::vector<std::string> logged = lines(one.errors);
  ASSERT_EQ(logged.size(), 3u) << one.errors;
  // In set order, which is the order of the console lines.
  std::vector<std::string> expected;
  for (const std::string& entry : lines(one.out)) {
    const std::string path = entry.substr(0, entry.rfind(' '));
    if (path == "a/0large.bin") expected.push_back("content error with <TARGET/a/0large.bin>");
    if (path == "a/lnk13") expected.push_back("createfile error with <TARGET/a/lnk13>");
    if (path == "a/lnk25") expected.push_back("posix error with <TARGET/a/lnk25>");
  }
  ASSERT_EQ(expected.size(), 3u);
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(logged[i].rfind(expected[i], 0), 0u) << logged[i];
  EXPECT_EQ(one.tree.count("a/lnk13"), 0u);
  EXPECT_EQ(one.tree["a/lnk25"].substr(0, 2), "l ");
  EXPECT_NE(one.tree["a/lnk39"].find("-> target-39"), std::string::npos);
}

}  // namespace
