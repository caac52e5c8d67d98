// tests/e2e/hostileTreeTest.cpp - the creators on trees that try to make them lose or mix up
// data: names that could alias once mapped to UTF-16, entries that are listed but cannot be
// examined, listings that fail part-way, trees deeper than the format holds, and a directory
// swapped for a link to the outside while the walk runs. Every run either stores exactly the
// source or says on standard error what it left out and ends with exit code 3.
#include <gtest/gtest.h>

#include "support/testSupport.h"

#if defined(SNAPSHOT_EXE) && defined(SNAPSHOT_FULL_EXE) && defined(RESTORE_EXE) && !defined(_WIN32)

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "e2e/faultSupport.h"

using namespace testing_support;
using fault_support::contains;
using fault_support::lines;

namespace {

const char* const setStreams[] = {"$content", "$fsnames", "$fsnodes", "$fshash", "$fstruct"};

// ------------------------------------------------------------------------------------------------
// Names
// ------------------------------------------------------------------------------------------------

/// Pieces a hostile name is made of: bytes that the name mapping turns into private-use
/// characters, those private-use characters spelt out, bytes that are not UTF-8, encoded
/// surrogates (among them the very forms the layer uses for raw bytes), and plain text.
const std::vector<std::string>& namePieces() {
  static const std::vector<std::string> pieces = [] {
    std::vector<std::string> p;
    for (int b = 0x01; b <= 0x1F; ++b) p.push_back(std::string(1, char(b)));
    p.push_back("\\");
    for (int b = 0x81; b <= 0x9F; ++b) p.push_back(std::string("\xEF\x80") + char(b));
    p.push_back("\xEF\x81\x9C");
    p.push_back("\xEF\x80\x80");  // U+F000 and U+F020: next to the mapped range
    p.push_back("\xEF\x80\xA0");
    for (const char* raw : {"\xFF", "\x80", "\xC3", "\xEF", "\xEF\x80", "\xC0\xAF"}) p.push_back(raw);
    // U+D800, U+DCEF, U+DC80, U+DC81, U+DC9C, U+DFFF as (invalid) three-byte forms.
    for (const char* s : {"\xED\xA0\x80", "\xED\xB3\xAF", "\xED\xB2\x80", "\xED\xB2\x81",
                          "\xED\xB2\x9C", "\xED\xBF\xBF"}) {
      p.push_back(s);
    }
    for (const char* s : {"a", "b", "Z", ".", " ", "\xC3\xA9", "\xF0\x9F\x98\x80"}) p.push_back(s);
    return p;
  }();
  return pieces;
}

// Files whose names differ only in how a mapped byte is spelt lie side by side in one directory;
// after a snapshot and a restore, every file is back under its own name with its own content.
TEST(HostileNames, EveryNameRestoresWithItsOwnContent) {
  const std::vector<std::string>& pieces = namePieces();
  for (uint64_t seed : {1u, 2u, 3u, 4u}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    TempDir work;
    const std::string src = work.sub("src"), set = work.sub("set"), target = work.sub("target");
    makeDirs(src + "/d");
    makeDirs(set);
    makeDirs(target);
    const std::string random = randomBytes(4096, seed);
    std::map<std::string, std::string> files;  // name -> content, under src/d
    size_t at = 0;
    auto next = [&] { return (unsigned char)random[at++ % random.size()]; };
    // Every mapped byte next to its spelt-out twin, then random mixtures.
    for (int b = 0x01; b <= 0x1F; ++b) {
      files["x" + std::string(1, char(b))] = "";
      files["x\xEF\x80" + std::string(1, char(0x80 + b))] = "";
    }
    files["x\\"] = "";
    files["x\xEF\x81\x9C"] = "";
    while (files.size() < 150) {
      std::string name;
      size_t count = 1 + next() % 6;
      for (size_t i = 0; i < count; ++i) name += pieces[next() % pieces.size()];
      if (name == "." || name == "..") continue;
      files[name] = "";
    }
    size_t index = 0;
    for (auto& [name, content] : files) {
      ++index;
      content = "file " + std::to_string(index) + " " + randomBytes(index % 7 * 300, seed + index);
      writeFile(src + "/d/" + name, content);
    }
    ASSERT_EQ(namesIn(src + "/d").size(), files.size());

    for (const char* exe : {SNAPSHOT_EXE, SNAPSHOT_FULL_EXE}) {
      SCOPED_TRACE(exe);
      removeTree(target);
      makeDirs(target);
      RunResult s = runProgram(exe, {src + "/", set});
      ASSERT_EQ(s.exitCode, 0) << s.err;
      RunResult r = runProgram(RESTORE_EXE, {set + "/", target}, work.path());
      ASSERT_EQ(r.exitCode, 0) << readFile(work.sub("$errors"));
      std::vector<std::string> restored = namesIn(target + "/d");
      std::vector<std::string> expected;
      for (const auto& [name, content] : files) expected.push_back(name);
      EXPECT_EQ(restored, expected);
      for (const auto& [name, content] : files) {
        EXPECT_EQ(readFile(target + "/d/" + name), content) << "name of " << name.size()
                                                           << " bytes";
      }
    }
  }
}

// ------------------------------------------------------------------------------------------------
// Entries the walk cannot take
// ------------------------------------------------------------------------------------------------

constexpr uid_t nobody = 65534;

/// Runs `exe` as a user other than root: through setpriv when the tests run as root, directly
/// otherwise. `why` receives the reason when that is not possible (the run is then not made).
bool runAsOtherUser(const std::string& exe, const std::vector<std::string>& args,
                    RunResult& result, std::string& why) {
  if (geteuid() != 0) {
    result = runProgram(exe, args);
    return true;
  }
  for (const char* setpriv : {"/usr/bin/setpriv", "/bin/setpriv"}) {
    if (access(setpriv, X_OK) != 0) continue;
    std::vector<std::string> all = {"--reuid=" + std::to_string(nobody),
                                    "--regid=" + std::to_string(nobody), "--clear-groups", exe};
    all.insert(all.end(), args.begin(), args.end());
    result = runProgram(setpriv, all);
    if (result.exitCode == 127 || contains(result.err, "setpriv:")) {
      why = "setpriv cannot switch to user 65534: " + result.err;
      return false;
    }
    return true;
  }
  why = "running as root and setpriv (util-linux) is not installed";
  return false;
}

class WalkProblems : public ::testing::Test {
 protected:
  TempDir work;
  std::string src = work.sub("src");
  std::string out = work.sub("out");

  void SetUp() override {
    makeDirs(src);
    makeDirs(out);
    // Another user must reach the programs' output directory and the tree.
    chmod(work.path().c_str(), 0755);
    if (geteuid() == 0) {
      ASSERT_EQ(chown(out.c_str(), nobody, nobody), 0);
    }
    writeFile(src + "/ok.txt", "fine\n");
  }

  void expectOneProblem(const RunResult& r, const std::string& what, const std::string& path) {
    EXPECT_EQ(r.exitCode, 3) << r.err;
    std::vector<std::string> errs = lines(r.err);
    ASSERT_EQ(errs.size(), 1u) << r.err;
    EXPECT_EQ(errs[0].rfind(what + " <" + path + ">: ", 0), 0u) << r.err;
  }
};

// A directory that can be read but not searched lists its names, but none of its entries can be
// examined: each is one line and the run ends with exit code 3; the rest of the set is whole.
TEST_F(WalkProblems, EntriesListedButNotExaminableAreReported) {
  makeDirs(src + "/locked");
  writeFile(src + "/locked/inner.txt", "hidden\n");
  ASSERT_EQ(chmod((src + "/locked").c_str(), 0644), 0);
  for (const char* exe : {SNAPSHOT_EXE, SNAPSHOT_FULL_EXE}) {
    SCOPED_TRACE(exe);
    RunResult r;
    std::string why;
    if (!runAsOtherUser(exe, {src + "/", out}, r, why)) GTEST_SKIP() << why;
    expectOneProblem(r, "cannot read", src + "/locked/inner.txt");
    EXPECT_TRUE(contains(readFile(out + "/$fsnames"), "ok.txt\n"));
    EXPECT_TRUE(contains(readFile(out + "/$fsnames"), "locked\n"));
    EXPECT_FALSE(contains(readFile(out + "/$fsnames"), "inner.txt"));
  }
  chmod((src + "/locked").c_str(), 0755);
}

// A listing that fails part-way leaves the entries after the failure out: one line, exit 3.
TEST_F(WalkProblems, ListingThatFailsPartWayIsReported) {
  SKIP_WITHOUT_FAULTS(SNAPSHOT_EXE);
  makeDirs(src + "/big");
  for (int i = 0; i < 20; ++i) writeFile(src + "/big/f" + std::to_string(i), "x");
  for (const char* exe : {SNAPSHOT_EXE, SNAPSHOT_FULL_EXE}) {
    for (const char* after : {"1", "5", "21"}) {
      SCOPED_TRACE(std::string(exe) + " after " + after);
      RunResult r = fault_support::runWithFaults(
          exe, {src + "/", out}, std::string("list:/big:eio:after=") + after);
      expectOneProblem(r, "cannot list", src + "/big");
      EXPECT_TRUE(contains(readFile(out + "/$fsnames"), "ok.txt\n"));
    }
  }
}

// The format holds 256 levels (0..255): a directory on the last level is recorded, but entries
// inside it are not, and that is reported, once, when there are any.
TEST_F(WalkProblems, EntriesBelowTheDeepestLevelAreReported) {
  struct Case {
    const char* what;
    bool withEntry;
  } cases[] = {{"deepest directory holds a file", true}, {"deepest directory is empty", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    removeTree(src + "/d");
    std::string rel;
    for (int level = 0; level < 256; ++level) rel += (level ? "/d" : "d");
    makeDirs(src + "/" + rel);
    writeFile(src + "/d/shallow.txt", "kept\n");
    if (c.withEntry) writeFile(src + "/" + rel + "/too-deep.txt", "left out\n");
    for (const char* exe : {SNAPSHOT_EXE, SNAPSHOT_FULL_EXE}) {
      SCOPED_TRACE(exe);
      RunResult r = runProgram(exe, {src + "/", out});
      std::string names = readFile(out + "/$fsnames");
      EXPECT_TRUE(contains(names, "shallow.txt\n"));
      EXPECT_FALSE(contains(names, "too-deep.txt"));
      if (c.withEntry) {
        expectOneProblem(r, "cannot list", src + "/" + rel);
      } else {
        EXPECT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(r.err, "");
      }
    }
  }
}

// ------------------------------------------------------------------------------------------------
// A directory swapped for a link to the outside while the walk runs
// ------------------------------------------------------------------------------------------------

// Inside the source, "d" is a directory and "l" a link to a directory outside with the same
// names and more; a thread exchanges the two entries over and over (renameat2 with
// RENAME_EXCHANGE) while the creators run. Whatever moment each step of the walk meets, no name
// or byte from outside may reach a set: an entry is recorded as what it is when examined, and
// what is entered or read is opened relative to its parent without following a link.
TEST(SwappedDirectory, NeverLeadsTheWalkOutsideTheSource) {
  TempDir work;
  const std::string src = work.sub("src"), outside = work.sub("outside"), out = work.sub("out");
  const char* const rels[] = {"a.txt", "sub/b.txt", "sub/sub2/c.txt", "sub/sub2/sub3/e.txt"};
  makeDirs(src + "/d/sub/sub2/sub3");
  makeDirs(outside + "/sub/sub2/sub3");
  for (const char* rel : rels) {
    writeFile(src + "/d/" + rel, std::string("inside ") + rel + "\n");
    writeFile(outside + "/" + rel, std::string("OUTSIDE-SECRET ") + rel + "\n");
  }
  writeFile(outside + "/OUTSIDE_ONLY.txt", "OUTSIDE-SECRET only\n");
  writeFile(outside + "/sub/OUTSIDE_ONLY.txt", "OUTSIDE-SECRET only\n");
  // Extended attributes are read through the open directory too: an outside file's never
  // reaches $fsxattr (where the file system has user attributes).
  for (const char* rel : rels) {
    setxattr((outside + "/" + rel).c_str(), "user.outside", "OUTSIDE-SECRET", 14, 0);
  }
  ASSERT_EQ(symlink(outside.c_str(), (src + "/l").c_str()), 0);

  int srcFd = open(src.c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(srcFd, 0);
  constexpr unsigned exchange = 1u << 1;  // RENAME_EXCHANGE
  if (syscall(SYS_renameat2, srcFd, "d", srcFd, "l", exchange) != 0) {
    close(srcFd);
    GTEST_SKIP() << "renameat2 with RENAME_EXCHANGE is not available here";
  }
  std::atomic<bool> stop{false};
  std::thread swapper([&] {
    while (!stop.load(std::memory_order_relaxed)) syscall(SYS_renameat2, srcFd, "d", srcFd, "l", exchange);
  });

  int runs = 0, leaks = 0;
  std::string firstLeak;
  // Without the relative walk more than half of such runs store outside entries; twelve runs
  // take about a second.
  while (runs < 12) {
    const char* exe = runs % 2 ? SNAPSHOT_FULL_EXE : SNAPSHOT_EXE;
    removeTree(out);
    makeDirs(out);
    RunResult r = runProgram(exe, {src + "/", out});
    ++runs;
    EXPECT_TRUE(r.exitCode == 0 || r.exitCode == 3) << r.exitCode << " " << r.err;
    std::string names = readFile(out + "/$fsnames"), content = readFile(out + "/$content");
    std::string attributes = readFile(out + "/$fsxattr");
    if (contains(names, "OUTSIDE_ONLY") || contains(content, "OUTSIDE-SECRET") ||
        contains(attributes, "OUTSIDE-SECRET")) {
      if (leaks++ == 0) firstLeak = std::string(exe) + ": " + names;
    }
  }
  stop = true;
  swapper.join();
  close(srcFd);
  EXPECT_EQ(leaks, 0) << leaks << " of " << runs << " runs stored entries from outside; first: "
                      << firstLeak;
}

}  // namespace

#endif
