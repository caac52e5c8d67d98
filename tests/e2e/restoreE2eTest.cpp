// tests/e2e/restoreE2eTest.cpp - snapshot, then restore, on real trees: odd names, sizes,
// attributes, empty entries and symbolic links come back with their bytes and times; a path
// prefix in native form restores part of a tree; and each set of a chain of three restores from
// the concatenated content of its chain.
#include <gtest/gtest.h>

#include "support/testSupport.h"

#if !defined(SNAPSHOT_EXE) || !defined(RESTORE_EXE)
#error "these tests run the programs: their paths (SNAPSHOT_EXE, RESTORE_EXE) must be defined"
#endif

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <vector>

using namespace testing_support;

namespace {

/// One entry of a tree, taken with lstat before anything reads it (reading changes atime).
struct Entry {
  char type = '?';  // d, f, l
  unsigned mode = 0;
  int64_t mtimeNs = 0;
  int64_t atimeNs = 0;
  std::string data;  // file content or link target
};
using Tree = std::map<std::string, Entry>;

/// Every entry below `root`, metadata only: nothing is read, so no access time moves.
Tree captureMeta(const std::string& root) {
  Tree tree;
  walkTree(root, [&](const std::string& rel, const struct stat& st) {
    Entry e;
    e.type = S_ISDIR(st.st_mode) ? 'd' : S_ISLNK(st.st_mode) ? 'l' : 'f';
    e.mode = st.st_mode & 07777;
    e.mtimeNs = int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    e.atimeNs = int64_t(st.st_atim.tv_sec) * 1000000000 + st.st_atim.tv_nsec;
    tree[rel] = e;
    return true;
  });
  return tree;
}

/// Adds the contents (file bytes, link targets) to a tree taken by captureMeta.
void fillData(const std::string& root, Tree& tree) {
  for (auto& [rel, e] : tree) {
    std::string path = root + "/" + rel;
    if (e.type == 'f') e.data = readFile(path);
    if (e.type == 'l') {
      char buf[4096];
      ssize_t n = readlink(path.c_str(), buf, sizeof buf);
      e.data.assign(buf, n > 0 ? size_t(n) : 0);
    }
  }
}

/// Every entry below `root`: metadata of all entries first, then the contents.
Tree capture(const std::string& root) {
  Tree tree = captureMeta(root);
  fillData(root, tree);
  return tree;
}

/// Sets an entry's times without following a link, in whole 100 ns units.
void setTimes(const std::string& path, int64_t atimeNs, int64_t mtimeNs) {
  decltype(::stat::st_mtim) ts[2] = {{time_t(atimeNs / 1000000000), long(atimeNs % 1000000000)},
                           {time_t(mtimeNs / 1000000000), long(mtimeNs % 1000000000)}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0) << path;
}

std::string hex(const std::string& s) { return testing_support::printable(s); }

/// Compares two trees: names, types, bytes, link targets, both times exactly, and the
/// read-only and execute bits of files.
void expectSameTree(const Tree& want, const Tree& got, bool compareTimes) {
  std::vector<std::string> missing, extra;
  for (auto& [rel, e] : want) if (!got.count(rel)) missing.push_back(hex(rel));
  for (auto& [rel, e] : got) if (!want.count(rel)) extra.push_back(hex(rel));
  EXPECT_TRUE(missing.empty()) << "missing: " << ::testing::PrintToString(missing);
  EXPECT_TRUE(extra.empty()) << "extra: " << ::testing::PrintToString(extra);
  for (auto& [rel, w] : want) {
    auto it = got.find(rel);
    if (it == got.end()) continue;
    const Entry& g = it->second;
    SCOPED_TRACE(hex(rel));
    ASSERT_EQ(g.type, w.type);
    EXPECT_TRUE(g.data == w.data) << "content differs: " << g.data.size() << " vs "
                                  << w.data.size() << " bytes";
    if (compareTimes) {
      EXPECT_EQ(g.mtimeNs, w.mtimeNs);
      EXPECT_EQ(g.atimeNs, w.atimeNs);
    }
    if (w.type == 'f') {
      EXPECT_EQ(g.mode & 0200, w.mode & 0200) << "owner write bit";
      EXPECT_EQ(g.mode & 0100, w.mode & 0100) << "owner execute bit";
    }
  }
}

/// The odd source tree of the round trip, with known times on every entry.
class OddTree {
 public:
  explicit OddTree(const std::string& root) : root_(root) {
    makeDirs(root);
    const std::string big = randomBytes(5 * 1048576 + 3, 11);
    file("plain.txt", "plain\n");
    file("back\\slash", "backslash in the name");
    file("line\nfeed", "a line feed in the name");
    file("tab\tand\rcr", "control bytes");
    file("bad\xff\xfe-utf8", "not UTF-8");
    file("caf\xC3\xA9-\xE2\x82\xAC", "non-ASCII");
    file("emoji-\xF0\x9F\x98\x80", "supplementary character");
    file(".hidden", "dot file");
    file("empty-file", "");
    file("one", "1");
    file("chunk-65535", randomBytes(65535, 1));
    file("chunk-65536", randomBytes(65536, 2));
    file("mib-plus-3", randomBytes(1048576 + 3, 3));
    file("big", big);
    file("big-copy", big);  // stored once, restored twice
    file("readonly", "read only", 0444);
    file("script.sh", "#!/bin/sh\necho hi\n", 0755);
    dir("empty-dir");
    dir("d");
    dir("d/sub");
    file("d/sub/deep.txt", "deep");
    dir("d/sub/deeper");
    file("d/sub/deeper/x", randomBytes(100000, 4));
    dir("d/subway");
    file("d/subway/y", "y");
    dir("d/back\\dir");
    file("d/back\\dir/z", "z");
    link("link-rel", "plain.txt");
    link("link-dangling", "no/such/target");
    link("link-dir", "d/sub");
    link("d/link-up", "../plain.txt");
    applyTimes();
  }

  /// Sets the known times on every entry, deepest first, so that creating entries does not
  /// move a directory's times. Listing a directory moves its access time (relatime), so this
  /// runs again after a listing and before a snapshot.
  void applyTimes() {
    std::vector<std::string> all;
    for (auto& [rel, k] : order_) all.push_back(rel);
    std::sort(all.begin(), all.end(), [](const std::string& a, const std::string& b) {
      return std::count(a.begin(), a.end(), '/') > std::count(b.begin(), b.end(), '/');
    });
    for (const std::string& rel : all) {
      int k = order_[rel];
      setTimes(root_ + "/" + rel, 1400000000LL * 1000000000 + k * 1000000100LL + 4200,
               1300000000LL * 1000000000 + k * 777777700LL + 100);
    }
  }

 private:
  void file(const std::string& rel, const std::string& data, mode_t mode = 0644) {
    writeFile(root_ + "/" + rel, data);
    chmod((root_ + "/" + rel).c_str(), mode);
    order_[rel] = int(order_.size());
  }
  void dir(const std::string& rel) {
    makeDirs(root_ + "/" + rel);
    order_[rel] = int(order_.size());
  }
  void link(const std::string& rel, const std::string& target) {
    ASSERT_EQ(symlink(target.c_str(), (root_ + "/" + rel).c_str()), 0);
    order_[rel] = int(order_.size());
  }

  std::string root_;
  std::map<std::string, int> order_;
};

std::string concat(const std::vector<std::string>& paths) {
  std::string all;
  for (const std::string& p : paths) all += readFile(p);
  return all;
}

TEST(RestoreE2e, RoundTripKeepsNamesBytesTimesModesAndLinks) {
  TempDir t;
  const std::string src = t.sub("src"), set = t.sub("set"), dst = t.sub("dst");
  OddTree odd(src);
  // The times as the snapshot sees them: taken before anything reads the files, and set again
  // because the listing moved the directories' access times.
  Tree want = captureMeta(src);
  odd.applyTimes();
  makeDirs(set);
  makeDirs(dst);
  RunResult snap = runProgram(SNAPSHOT_EXE, {src + "/", set}, t.path());
  ASSERT_EQ(snap.exitCode, 0) << snap.err;
  fillData(src, want);
  RunResult r = runProgram(RESTORE_EXE, {set + "/", dst}, t.path());
  EXPECT_EQ(r.exitCode, 0) << readFile(t.sub("$errors"));
  EXPECT_EQ(readFile(t.sub("$errors")), "");
  EXPECT_EQ(r.err, "");
  expectSameTree(want, capture(dst), true);
  // Entry lines are the native paths: a backslash and a line feed appear as themselves. A slow
  // run redraws its progress line (ended by a carriage return) between entry lines, so a line
  // may begin after either end.
  std::string lines = r.out;
  std::replace(lines.begin(), lines.end(), '\r', '\n');
  EXPECT_NE(lines.find("\nd/back\\dir/z 0\n"), std::string::npos);
  EXPECT_NE(lines.find("\nline\nfeed 0\n"), std::string::npos);
  EXPECT_NE(lines.find("\nbad\xff\xfe-utf8 0\n"), std::string::npos);
  EXPECT_EQ(r.out.substr(0, r.out.find('\n') + 1), "basepath=<" + set + "/>\n");
}

TEST(RestoreE2e, NativePrefixRestoresPartOfTheTree) {
  TempDir t;
  const std::string src = t.sub("src"), set = t.sub("set");
  OddTree odd(src);
  const Tree all = capture(src);
  makeDirs(set);
  ASSERT_EQ(runProgram(SNAPSHOT_EXE, {src + "/", set}, t.path()).exitCode, 0);

  struct Case {
    std::string prefix;
    std::vector<std::string> expect;  // every entry restored
  };
  const std::vector<Case> cases = {
      {"d/sub/", {"d", "d/sub", "d/sub/deep.txt", "d/sub/deeper", "d/sub/deeper/x"}},
      {"d/sub", {"d", "d/sub", "d/sub/deep.txt", "d/sub/deeper", "d/sub/deeper/x", "d/subway",
                 "d/subway/y"}},
      {"d/back\\dir", {"d", "d/back\\dir", "d/back\\dir/z"}},
      {"line\nfeed", {"line\nfeed"}},
      {"caf\xC3\xA9", {"caf\xC3\xA9-\xE2\x82\xAC"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(hex(c.prefix));
    const std::string dst = t.sub("dst");
    removeTree(dst);
    makeDirs(dst);
    RunResult r = runProgram(RESTORE_EXE, {set + "/", dst, c.prefix}, t.path());
    EXPECT_EQ(r.exitCode, 0) << readFile(t.sub("$errors"));
    Tree got = capture(dst);
    std::vector<std::string> names;
    for (auto& [rel, e] : got) names.push_back(rel);
    std::vector<std::string> expect = c.expect;
    std::sort(expect.begin(), expect.end());
    EXPECT_EQ(names, expect);
    for (auto& [rel, e] : got) {
      if (e.type == 'f') {
        EXPECT_EQ(e.data, all.at(rel).data) << hex(rel);
      }
    }
  }
}

TEST(RestoreE2e, EachSetOfAChainRestoresFromItsChainsContent) {
  TempDir t;
  const std::string src = t.sub("src");
  OddTree odd(src);
  std::vector<Tree> states;
  std::vector<std::string> sets;
  for (int run = 1; run <= 3; ++run) {
    const std::string out = t.sub("run" + std::to_string(run));
    makeDirs(out);
    if (run > 1) {
      // The _0 streams as they are put in place between runs.
      std::vector<std::string> hashes;
      for (const std::string& s : sets) hashes.push_back(s + "/$fshash");
      writeFile(out + "/$fshash_0", concat(hashes));
      for (const char* stream : {"$fsnames", "$fsnodes", "$fstruct"}) {
        writeFile(out + "/" + stream + "_0", readFile(sets.back() + "/" + stream));
      }
    }
    states.push_back(capture(src));
    RunResult r = runProgram(SNAPSHOT_EXE, {src + "/", out}, t.path());
    ASSERT_EQ(r.exitCode, 0) << r.err;
    sets.push_back(out);
    // Changes for the next run: a new file, a changed one, a removed one, a new directory.
    writeFile(src + "/new-" + std::to_string(run), randomBytes(70000 + run, 100 + run));
    std::string big = readFile(src + "/big");
    big.replace(size_t(run) * 1000000, 8, "CHANGED" + std::to_string(run));
    writeFile(src + "/big", big);
    if (run == 1) unlink((src + "/one").c_str());
    makeDirs(src + "/dir-" + std::to_string(run));
    writeFile(src + "/dir-" + std::to_string(run) + "/f", "in dir " + std::to_string(run));
  }
  for (size_t i = 0; i < sets.size(); ++i) {
    SCOPED_TRACE("set " + std::to_string(i + 1));
    // Each set is restored with $content = the content of the chain up to it, oldest first.
    const std::string base = t.sub("restore" + std::to_string(i + 1));
    makeDirs(base);
    for (const char* stream : {"$fsnames", "$fsnodes", "$fstruct"}) {
      writeFile(base + "/" + stream, readFile(sets[i] + "/" + stream));
    }
    std::vector<std::string> contents;
    for (size_t k = 0; k <= i; ++k) contents.push_back(sets[k] + "/$content");
    writeFile(base + "/$content", concat(contents));
    const std::string dst = t.sub("dst" + std::to_string(i + 1));
    makeDirs(dst);
    RunResult r = runProgram(RESTORE_EXE, {base + "/", dst}, t.path());
    EXPECT_EQ(r.exitCode, 0) << readFile(t.sub("$errors"));
    expectSameTree(states[i], capture(dst), false);
  }
  // The last set with only its own $content lacks the chunks of the earlier sets: the files
  // that need them are reported, and the run says so in its exit code.
  const std::string dst = t.sub("dst-own-content");
  makeDirs(dst);
  RunResult r = runProgram(RESTORE_EXE, {sets.back() + "/", dst}, t.path());
  EXPECT_EQ(r.exitCode, 3);
  EXPECT_NE(readFile(t.sub("$errors")).find("content error with <" + dst + "/big>"),
            std::string::npos)
      << readFile(t.sub("$errors"));
}

TEST(RestoreE2e, FlippedContentByteIsReportedForItsFileOnly) {
  TempDir t;
  const std::string src = t.sub("src"), set = t.sub("set"), dst = t.sub("dst");
  makeDirs(src + "/d");
  const std::string victim = randomBytes(300000, 41);
  writeFile(src + "/d/victim", victim);
  writeFile(src + "/other", randomBytes(200000, 42));
  writeFile(src + "/small", "small file");
  makeDirs(set);
  makeDirs(dst);
  ASSERT_EQ(runProgram(SNAPSHOT_EXE, {src + "/", set}, t.path()).exitCode, 0);

  // Find the victim's record (name line "victim") and its first extent, and flip one byte of
  // $content in the middle of that extent.
  const std::string nodes = readFile(set + "/$fsnodes"), names = readFile(set + "/$fsnames");
  const std::string extents = readFile(set + "/$fstruct");
  auto u32 = [](const std::string& s, size_t at) {
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = v << 8 | uint8_t(s[at + size_t(i)]);
    return v;
  };
  size_t record = 0, lineStart = 0;
  for (; lineStart < names.size(); ++record) {
    size_t end = names.find('\n', lineStart);
    if (names.substr(lineStart, end - lineStart) == "victim") break;
    lineStart = end + 1;
  }
  ASSERT_LT(record * 48 + 48, nodes.size() + 1);
  const uint32_t sofs = u32(nodes, record * 48 + 40);
  const uint32_t length = u32(extents, sofs);
  const uint64_t offset = u32(extents, sofs + 4) | uint64_t(uint8_t(extents[sofs + 8])) << 32 |
                          uint64_t(uint8_t(extents[sofs + 9])) << 40;
  std::string content = readFile(set + "/$content");
  ASSERT_LT(offset + length / 2, content.size());
  content[offset + length / 2] ^= 0x10;
  writeFile(set + "/$content", content);

  RunResult r = runProgram(RESTORE_EXE, {set + "/", dst}, t.path());
  EXPECT_EQ(r.exitCode, 3);
  std::string log = readFile(t.sub("$errors"));
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
  EXPECT_EQ(log.rfind("content error with <" + dst + "/d/victim>, attr=", 0), 0u) << log;
  EXPECT_NE(log.find(": content damaged: the restored bytes give crc0="), std::string::npos)
      << log;
  EXPECT_TRUE(readFile(dst + "/other") == readFile(src + "/other"));
  EXPECT_EQ(readFile(dst + "/small"), "small file");
}

}  // namespace
