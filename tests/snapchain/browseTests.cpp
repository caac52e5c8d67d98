// tests/snapchain/browseTests.cpp - snapchain ls, find and diff, exclude patterns and the
// console of backup and restore, end to end with the real programs.
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <sstream>

#include "creator/excludes.h"
#include "snapchain/setReader.h"
#include "snapchainFixture.h"

namespace snapchain_test {
namespace {

using testing_support::makeDirs;
using testing_support::readFile;
using testing_support::writeFile;

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

class BrowseTest : public SnapchainTest {
 protected:
  void SetUp() override {
    SnapchainTest::SetUp();
    if (!bin.linkRealPrograms()) GTEST_SKIP() << "snapshot, snapshot-full or restore is not built";
  }

  void commit(const std::vector<std::string>& extra = {}, const std::string& source = "") {
    RunResult r = backup(source.empty() ? src : source, false, extra);
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  }

  /// The paths of set `number`, as its streams hold them.
  std::set<std::string> setPaths(uint64_t number) {
    std::vector<snapchain::SetNode> nodes;
    EXPECT_TRUE(snapchain::readSet(repo + "/sets/" + std::to_string(number), nodes));
    std::set<std::string> paths;
    for (const auto& n : nodes) paths.insert(n.path);
    return paths;
  }

  /// Every path of the source tree, as the set of a backup of `src` names it.
  std::set<std::string> treePaths() {
    std::set<std::string> paths;
    for (const auto& [path, entry] : captureTree(srcDir)) paths.insert(path);
    return paths;
  }
};

// The local ISO 8601 time of a file's modification time, computed here from stat.
std::string localIsoTime(const std::string& path) {
  struct stat st;
  lstat(path.c_str(), &st);
  struct tm local;
  localtime_r(&st.st_mtime, &local);
  char text[32];
  strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &local);
  return text;
}

TEST_F(BrowseTest, LsFindAndDiffFollowAChangingTree) {
  makeDirs(srcDir + "/docs/old");
  writeStamped(srcDir + "/docs/readme.txt", "read me\n");
  writeStamped(srcDir + "/docs/old/gone.txt", "bye");
  writeStamped(srcDir + "/same.bin", "unchanged");
  writeStamped(srcDir + "/swap.bin", "AAAA");
  writeStamped(srcDir + "/locked", "ro");
  symlink("same.bin", (srcDir + "/link").c_str());
  commit();

  // ls: every entry of the tree, with its type, size and time as the file system had them.
  RunResult ls = snapchain({"ls", repo, "1"});
  ASSERT_EQ(ls.exitCode, 0) << ls.err;
  std::set<std::string> listed;
  for (const std::string& line : lines(ls.out)) {
    std::istringstream in(line);
    std::string type, attrs, size, time, path;
    in >> type >> attrs >> size >> time >> path;
    listed.insert(path);
    if (path == "docs/readme.txt") {
      EXPECT_EQ(type, "f");
      EXPECT_EQ(size, "8");
      EXPECT_EQ(time, localIsoTime(srcDir + "/docs/readme.txt"));
    }
    if (path == "docs") {
      EXPECT_EQ(type, "d");
    }
    if (path == "link") {
      EXPECT_EQ(type, "l");
    }
  }
  EXPECT_EQ(listed, treePaths());

  // Only what lies at and under a path; a path the set does not hold is an error.
  RunResult part = snapchain({"ls", repo, "1", "docs/old/"});
  ASSERT_EQ(part.exitCode, 0) << part.err;
  EXPECT_EQ(lines(part.out).size(), 2u) << part.out;
  EXPECT_EQ(snapchain({"ls", repo, "1", "doc"}).exitCode, 1);
  RunResult json = snapchain({"ls", repo, "1", "docs", "--json"});
  ASSERT_EQ(json.exitCode, 0);
  EXPECT_EQ(lines(json.out).size(), 4u) << json.out;
  EXPECT_TRUE(contains(json.out, "{\"path\":\"docs/readme.txt\",\"type\":\"file\"")) << json.out;
  EXPECT_TRUE(contains(snapchain({"ls", repo, "1", "--long"}).out, " 0x0010 "));

  // The changes the diff must find, one of each kind.
  writeStamped(srcDir + "/docs/readme.txt", "read me, grown\n");  // size
  writeStamped(srcDir + "/swap.bin", "BBBB");                     // same size, other bytes
  chmod((srcDir + "/locked").c_str(), 0444);                      // attributes only
  unlink((srcDir + "/docs/old/gone.txt").c_str());
  rmdir((srcDir + "/docs/old").c_str());
  makeDirs(srcDir + "/new");
  writeStamped(srcDir + "/new/file.txt", "new");
  commit();

  RunResult diff = snapchain({"diff", repo, "1", "2"});
  ASSERT_EQ(diff.exitCode, 0) << diff.err;
  std::vector<std::string> expected = {
      "M docs/readme.txt [size,time,content]",
      "- docs/old/",
      "- docs/old/gone.txt",
      "M locked [attributes]",
      "+ new/",
      "+ new/file.txt",
      "M swap.bin [time,content]",
      "set 1 -> 2: 2 added, 2 removed, 3 changed, 3 unchanged",
  };
  std::vector<std::string> got = lines(diff.out);
  std::vector<std::string> sortedGot(got.begin(), got.end() - 1), sortedExpected(expected.begin(), expected.end() - 1);
  std::sort(sortedGot.begin(), sortedGot.end());
  std::sort(sortedExpected.begin(), sortedExpected.end());
  EXPECT_EQ(sortedGot, sortedExpected) << diff.out;
  EXPECT_EQ(got.back(), expected.back());
  // A set against itself: nothing but the summary.
  EXPECT_EQ(snapchain({"diff", repo, "2", "2"}).out, "set 2 -> 2: 0 added, 0 removed, 0 changed, 8 unchanged\n");
  EXPECT_EQ(snapchain({"diff", repo, "1", "3"}).exitCode, 1);

  // find: which sets hold a name anywhere, or a path from the top.
  RunResult found = snapchain({"find", repo, "gone.*"});
  ASSERT_EQ(found.exitCode, 0) << found.err;
  EXPECT_TRUE(contains(found.out, "set 1 ")) << found.out;
  EXPECT_FALSE(contains(found.out, "set 2 ")) << found.out;
  EXPECT_TRUE(contains(found.out, "docs/old/gone.txt")) << found.out;
  EXPECT_TRUE(contains(found.out, "1 match in 1 set")) << found.out;
  RunResult txt = snapchain({"find", repo, "docs/*.txt"});
  EXPECT_TRUE(contains(txt.out, "2 matches in 2 sets")) << txt.out;  // readme.txt, not old/gone.txt
  RunResult none = snapchain({"find", repo, "*.none"});
  EXPECT_EQ(none.exitCode, 1);
  EXPECT_TRUE(contains(none.out, "0 matches")) << none.out;
}

TEST_F(BrowseTest, LsShowsThePathsRestoreCreates) {
  // Names that are stored mapped (a backslash, a byte that is not UTF-8, a line feed).
  makeDirs(srcDir + "/caf\xe9");
  writeStamped(srcDir + "/caf\xe9/back\\slash", "1");
  writeStamped(srcDir + "/\xc3\xa9t\xc3\xa9", "2");
  writeStamped(srcDir + "/new\nline", "3");
  commit();
  RunResult ls = snapchain({"ls", repo, "1"});
  ASSERT_EQ(ls.exitCode, 0) << ls.err;
  std::set<std::string> listed;
  for (const std::string& line : lines(ls.out)) listed.insert(line.substr(line.rfind(' ') + 1));
  EXPECT_EQ(listed, (std::set<std::string>{"caf\xe9", "caf\xe9/back\\slash", "\xc3\xa9t\xc3\xa9",
                                            "new\\x0aline"}));
  // restore prints each path it creates, followed by " 0". Its progress line, which ends in
  // '\r' instead of a line feed, may come before any of them on a slow run.
  RunResult restore = snapchain({"restore", repo, "1", work.sub("out"), "--verbose"});
  ASSERT_EQ(restore.exitCode, 0) << restore.err;
  std::string restored = restore.out;
  std::replace(restored.begin(), restored.end(), '\r', '\n');
  for (std::string path : {"caf\xe9", "caf\xe9/back\\slash", "\xc3\xa9t\xc3\xa9"})
    EXPECT_TRUE(contains(restored, "\n" + path + " 0\n")) << path;
  RunResult json = snapchain({"ls", repo, "1", "--json"});
  EXPECT_TRUE(contains(json.out, "{\"path\":\"caf\\udce9/back\\\\slash\"")) << json.out;
  EXPECT_TRUE(contains(json.out, "{\"path\":\"\xc3\xa9t\xc3\xa9\"")) << json.out;
  EXPECT_TRUE(contains(json.out, "{\"path\":\"new\\u000aline\"")) << json.out;
}

TEST_F(BrowseTest, ExcludePatternsLeaveOutWhatTheyMatch) {
  // src/
  //   a.tmp  keep.txt  top.txt  cache/x  logs/cache  logs/keep.log  logs/old/z.log  docs/b.tmp
  makeDirs(srcDir + "/cache");
  makeDirs(srcDir + "/logs/old");
  makeDirs(srcDir + "/docs");
  for (const char* f : {"a.tmp", "keep.txt", "top.txt", "cache/x", "logs/cache", "logs/keep.log",
                        "logs/old/z.log", "docs/b.tmp"})
    writeStamped(srcDir + "/" + f, f);
  std::set<std::string> all = treePaths();
  auto without = [&](std::set<std::string> paths, std::vector<std::string> gone) {
    for (const std::string& g : gone) EXPECT_EQ(paths.erase(g), 1u) << g;
    return paths;
  };
  struct Case {
    const char* name;
    std::vector<std::string> patterns;  // --exclude each, or the file's lines when fromFile
    bool fromFile;
    bool withSlash;  // source named "src/" (content at the top) or "src"
    std::set<std::string> expected;
  };
  std::set<std::string> wrapped = {"src"};
  for (const std::string& p : all) wrapped.insert("src/" + p);
  const std::vector<Case> cases = {
      {"name at any depth", {"*.tmp"}, false, true, without(all, {"a.tmp", "docs/b.tmp"})},
      {"name, a directory and a file alike",
       {"cache"}, false, true, without(all, {"cache", "cache/x", "logs/cache"})},
      {"directory only", {"cache/"}, false, true, without(all, {"cache", "cache/x"})},
      {"anchored path", {"/top.txt", "logs/old"}, false, true,
       without(all, {"top.txt", "logs/old", "logs/old/z.log"})},
      {"anchored below the source without slash", {"/top.txt", "logs/*.log"}, false, false,
       without(wrapped, {"src/top.txt", "src/logs/keep.log"})},
      {"any depth with **", {"**/z.log"}, false, true, without(all, {"logs/old/z.log"})},
      {"file with comments and blank lines",
       {"# a comment", "", "   ", "*.log", "#keep.txt"}, true, true,
       without(all, {"logs/keep.log", "logs/old/z.log"})},
      {"the source's top", {"src"}, false, false, {}},
  };
  uint64_t number = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args;
    if (c.fromFile) {
      std::string text;
      for (const std::string& p : c.patterns) text += p + "\n";
      writeFile(work.sub("patterns"), text);
      args = {"--exclude-file", work.sub("patterns")};
    } else {
      for (const std::string& p : c.patterns) args.insert(args.end(), {"--exclude", p});
    }
    commit(args, c.withSlash ? src : srcDir);
    ++number;
    EXPECT_EQ(setPaths(number), c.expected);
  }
  // The patterns stay with each set.
  RunResult list = snapchain({"list", repo, "--long"});
  ASSERT_EQ(list.exitCode, 0) << list.err;
  EXPECT_TRUE(contains(list.out, "      exclude **/z.log\n")) << list.out;
  EXPECT_TRUE(contains(list.out, "      exclude *.log\n")) << list.out;
  EXPECT_FALSE(contains(list.out, "a comment")) << list.out;
  // A later run without patterns holds everything again.
  commit();
  EXPECT_EQ(setPaths(++number), all);
}

TEST_F(BrowseTest, TheCreatorNeverCopiesAnExcludedEntryFromThePreviousSet) {
  // The snapshot program on its own: a first run without patterns, then one with a pattern
  // for a file inside a directory that the creator would otherwise take over whole.
  makeDirs(srcDir + "/d");
  writeStamped(srcDir + "/d/keep", "k");
  writeStamped(srcDir + "/d/secret.key", "s");
  std::string out = work.sub("out");
  makeDirs(out);
  pinAccessTime({srcDir + "/d"});
  RunResult first = testing_support::runProgram(SNAPSHOT_EXE, {srcDir, out});
  ASSERT_EQ(first.exitCode, 0) << first.err;
  for (const char* name : {"$fsnames", "$fsnodes", "$fstruct", "$fshash"})
    rename((out + "/" + name).c_str(), (out + "/" + name + "_0").c_str());
  writeFile(work.sub("patterns"), "*.key\n");
  pinAccessTime({srcDir + "/d"});
  RunResult second = testing_support::runProgram(
      SNAPSHOT_EXE, {"--exclude-from", work.sub("patterns"), srcDir, out});
  ASSERT_EQ(second.exitCode, 0) << second.err;
  EXPECT_FALSE(contains(second.out, "inherited dir")) << second.out;
  EXPECT_TRUE(contains(second.out, "inherited file: \"\\src\\d\\keep\"")) << second.out;
  std::vector<snapchain::SetNode> nodes;
  ASSERT_TRUE(snapchain::readSet(out, nodes));
  std::set<std::string> paths;
  for (const auto& n : nodes) paths.insert(n.path);
  EXPECT_EQ(paths, (std::set<std::string>{"src", "src/d", "src/d/keep"}));
  // Without the option the same run takes the directory over whole, as before.
  pinAccessTime({srcDir + "/d"});
  RunResult third = testing_support::runProgram(SNAPSHOT_EXE, {srcDir, out});
  EXPECT_TRUE(contains(third.out, "inherited dir")) << third.out;
  // A pattern file that cannot be read ends the run before anything is written.
  RunResult missing = testing_support::runProgram(
      SNAPSHOT_EXE, {"--exclude-from", work.sub("none"), srcDir, work.sub("out2")});
  EXPECT_EQ(missing.exitCode, 1);
  EXPECT_TRUE(contains(missing.err, "cannot read the exclude file")) << missing.err;
}

TEST(ExcludeMatch, ShellPatterns) {
  struct Case {
    const char* pattern;
    const char* text;
    bool component;  // matchComponent, else matchPath
    bool match;
  };
  const Case cases[] = {
      {"*.tmp", "a.tmp", true, true},        {"*.tmp", "a.tmpx", true, false},
      {"a?c", "abc", true, true},            {"a?c", "ac", true, false},
      {"a?c", "a\xc3\xa9" "c", true, true},  // '?' is one character, two bytes here
      {"[a-c]x", "bx", true, true},          {"[!a-c]x", "bx", true, false},
      {"[^a-c]x", "dx", true, true},         {"\\*", "*", true, true},
      {"\\*", "a", true, false},             {"*a*b", "xxaxxbxxb", true, true},
      {"*a*b", "xxaxxbxxc", true, false},    {"[ab", "[ab", true, true},
      {"a/*", "a/b", false, true},           {"a/*", "a/b/c", false, false},
      {"*", "a/b", false, false},            {"a/**", "a/b/c", false, true},
      {"**/c", "c", false, true},            {"**/c", "a/b/c", false, true},
      {"a/**/c", "a/c", false, true},        {"a/**/c", "a/x/y/c", false, true},
      {"a/**/c", "a/x/y/d", false, false},
  };
  for (const Case& c : cases) {
    size_t pn = std::strlen(c.pattern), tn = std::strlen(c.text);
    bool got = c.component ? creator::matchComponent(c.pattern, pn, c.text, tn)
                           : creator::matchPath(c.pattern, pn, c.text, tn);
    EXPECT_EQ(got, c.match) << c.pattern << " against " << c.text;
  }
}

TEST_F(BrowseTest, BackupAndRestoreConsole) {
  makeDirs(srcDir + "/d");
  writeStamped(srcDir + "/d/one", "1");
  writeStamped(srcDir + "/two", std::string(5000, 'x'));
  commit();
  writeStamped(srcDir + "/three", "333");
  unlink((srcDir + "/d/one").c_str());
  writeStamped(srcDir + "/two", std::string(6000, 'y'));
  writeStamped(srcDir + "/four", "4");

  // Not a terminal: nothing but the summary; the creator's own lines are not shown.
  RunResult plain = backup(src);
  ASSERT_EQ(plain.exitCode, 0) << plain.err;
  EXPECT_FALSE(contains(plain.out, "\r")) << plain.out;
  EXPECT_FALSE(contains(plain.out, "dirs=")) << plain.out;
  EXPECT_FALSE(contains(plain.out, "preloaded=")) << plain.out;
  EXPECT_TRUE(contains(plain.out, "committed set 2 (")) << plain.out;
  EXPECT_TRUE(contains(plain.out, "files: 2 new, 1 changed, 0 unchanged, 1 removed (against set 1)"))
      << plain.out;
  EXPECT_TRUE(contains(plain.out, "5.86 KiB read, ")) << plain.out;  // 6000 + 3 + 1 bytes
  EXPECT_EQ(lines(plain.out).size(), 3u) << plain.out;

  RunResult quiet = backup(src, false, {"--quiet"});
  EXPECT_EQ(quiet.exitCode, 0);
  EXPECT_EQ(quiet.out, "");
  RunResult verbose = backup(src, false, {"--verbose"});
  EXPECT_TRUE(contains(verbose.out, "inherited file: ")) << verbose.out;
  EXPECT_TRUE(contains(verbose.out, "dirs=")) << verbose.out;

  // On a terminal: snapchain's own progress line, erased before the summary.
  std::string command = std::string(SNAPCHAIN_EXE) + " backup " + repo + " " + src;
  RunResult tty = testing_support::runProgram("/usr/bin/script", {"-qec", command, "/dev/null"});
  ASSERT_EQ(tty.exitCode, 0) << tty.out << tty.err;
  size_t progress = tty.out.find(" done, ");
  ASSERT_NE(progress, std::string::npos) << tty.out;
  EXPECT_NE(tty.out.find(" stored, "), std::string::npos) << tty.out;
  size_t erased = tty.out.find("\r\033[K", progress);
  size_t summary = tty.out.find("committed set 5");
  ASSERT_NE(erased, std::string::npos) << tty.out;
  EXPECT_LT(erased, summary) << tty.out;
  EXPECT_FALSE(contains(tty.out, "inherited")) << tty.out;

  // Restore: the summary instead of one line per entry.
  RunResult restore = snapchain({"restore", repo, "2", work.sub("out")});
  ASSERT_EQ(restore.exitCode, 0) << restore.err;
  EXPECT_EQ(lines(restore.out).size(), 1u) << restore.out;
  EXPECT_TRUE(contains(restore.out, "restored set 2 into " + work.sub("out") +
                                        ": 3 files, 1 directories, 5.86 KiB written"))
      << restore.out;
  RunResult restoreVerbose = snapchain({"restore", repo, "2", work.sub("out2"), "--verbose"});
  EXPECT_TRUE(contains(restoreVerbose.out, "basepath=<")) << restoreVerbose.out;
  EXPECT_TRUE(contains(restoreVerbose.out, "three 0\n")) << restoreVerbose.out;
  EXPECT_EQ(snapchain({"restore", repo, "2", work.sub("out3"), "--quiet"}).out, "");
  std::string restoreCommand = std::string(SNAPCHAIN_EXE) + " restore " + repo + " 2 " + work.sub("out4");
  RunResult restoreTty = testing_support::runProgram("/usr/bin/script", {"-qec", restoreCommand, "/dev/null"});
  EXPECT_TRUE(contains(restoreTty.out, " written, ")) << restoreTty.out;
  EXPECT_FALSE(contains(restoreTty.out, "basepath")) << restoreTty.out;
}

TEST_F(BrowseTest, TheCreatorsLinesOnStandardErrorAlwaysArrive) {
  // A creator that names an entry it cannot read (as one run by an ordinary user would).
  unlink((bin.path() + "/snapshot").c_str());
  bin.script("snapshot", std::string("#!/bin/sh\necho 'cannot read /x/secret: Permission denied' >&2\nexec ") +
                             SNAPSHOT_EXE + " \"$@\"\n");
  writeStamped(srcDir + "/f", "f");
  for (const char* mode : {"--quiet", "--verbose"}) {
    RunResult r = backup(src, false, {mode});
    EXPECT_EQ(r.exitCode, 0) << mode << r.err;
    EXPECT_EQ(r.err, "cannot read /x/secret: Permission denied\n") << mode;
  }
}

TEST_F(BrowseTest, EveryCommandDescribesItself) {
  for (const char* command : {"backup", "list", "restore", "ls", "find", "diff"}) {
    RunResult r = snapchain({command, "--help"});
    EXPECT_EQ(r.exitCode, 0) << command;
    EXPECT_EQ(r.out.rfind(std::string("usage: snapchain ") + command, 0), 0u) << r.out;
  }
  RunResult bad = snapchain({"ls", repo});
  EXPECT_EQ(bad.exitCode, 1);
  EXPECT_EQ(bad.out, "");
  EXPECT_EQ(snapchain({"backup", repo, src, "--exclude"}).exitCode, 1);
}

}  // namespace
}  // namespace snapchain_test
