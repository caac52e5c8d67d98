// tests/e2e/creatorE2eTest.cpp - snapshot and snapshot-full on real trees: every stream
// compared byte for byte with an independent model, the console lines, chains through
// $fshash_0, usage, and the sound-behaviour exits (failed writes, unreadable sources).
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cstdlib>
#include <functional>
#include <map>
#include <regex>
#include <set>

#include "reference/creatorReference.h"
#include "e2e/faultSupport.h"
#include "support/testSupport.h"

#if !defined(SNAPSHOT_EXE) || !defined(SNAPSHOT_FULL_EXE)
#error "these tests run the programs: their paths (SNAPSHOT_EXE, SNAPSHOT_FULL_EXE) must be defined"
#endif

using namespace testing_support;
using namespace creator_ref;

namespace {

const char* const streamNames[] = {"$content", "$fsnames", "$fsnodes", "$fshash", "$fstruct"};

struct Expected {
  std::string streams[5];
  uint32_t dirs = 0, files = 0;
  uint64_t bytes = 0, outbytes = 0;
  Model model;
};

/// Checks that the produced records are a pre-order walk of the tree (every entry exactly
/// once, each below its directory) and builds the streams the model expects for that order.
Expected expectFromSet(const TreeState& tree, const std::string& root, bool contentOnly,
                       const std::string& outDir, const std::string& previousHash) {
  Expected x;
  x.model.index.preload(previousHash);
  std::vector<SetEntry> produced = readSet(outDir);
  std::vector<std::string> stack;  // directory path per level
  std::set<std::string> seen;
  std::string parentOfLevel0 = contentOnly ? root : root.substr(0, root.rfind('/'));
  for (const SetEntry& s : produced) {
    std::string parent = s.level == 0 ? parentOfLevel0
                                      : (s.level <= stack.size() ? stack[s.level - 1] : "");
    EXPECT_FALSE(parent.empty()) << "level jump at " << s.line;
    if (parent.empty()) break;
    std::vector<std::string> candidates;
    if (s.level == 0 && !contentOnly) candidates = {root.substr(root.rfind('/') + 1)};
    else if (tree.children.count(parent)) candidates = tree.children.at(parent);
    std::string path;
    for (const std::string& c : candidates)
      if (nameLine(c) == s.line) path = parent + "/" + c;
    EXPECT_FALSE(path.empty()) << "unexpected name line " << s.line;
    if (path.empty()) break;
    EXPECT_TRUE(seen.insert(path).second) << "twice: " << path;
    stack.resize(s.level);
    const EntryInfo& e = tree.info.at(path);
    uint32_t crc0 = 0, crc1 = 0, sofs = 0, slen = 0;
    uint64_t size = e.size;
    if (e.isDir) {
      stack.push_back(path);
      x.dirs++;
    } else {
      const std::string& bytes = tree.content.at(path);
      x.model.file(bytes, crc0, crc1, sofs, slen);
      size = bytes.size();
      x.files++;
      x.bytes += e.size;
      x.outbytes += bytes.size();
    }
    x.streams[1] += s.line;
    x.streams[2] += nodeBytes(size, s.level, uint16_t(e.attr), e.tCr, e.tWr, e.tAc, crc0, crc1,
                              sofs, slen);
  }
  // Every entry of the tree (below the root, or the root itself) was written.
  size_t expectedCount = tree.info.size() - (contentOnly ? 1 : 0);
  EXPECT_EQ(seen.size(), expectedCount);
  x.streams[0] = x.model.content;
  x.streams[3] = x.model.hash;
  x.streams[4] = x.model.structure;
  return x;
}

void expectStreams(const std::string& outDir, const Expected& x) {
  for (int i = 0; i < 5; ++i) {
    std::string got = readFile(outDir + "/" + streamNames[i]);
    EXPECT_EQ(got.size(), x.streams[i].size()) << streamNames[i];
    EXPECT_TRUE(got == x.streams[i]) << streamNames[i] << " differs";
  }
}

/// Splits a run's standard output: source line, progress lines, final line feed, statistics.
struct Console {
  std::string source;
  std::vector<std::string> progress;  // each 78 characters or more, without '\r'
  std::string statistics;
  bool wellFormed = false;
};

Console splitConsole(const std::string& out) {
  Console c;
  size_t lf = out.find('\n');
  if (lf == std::string::npos) return c;
  c.source = out.substr(0, lf);
  size_t pos = lf + 1;
  while (pos < out.size() && out[pos] != '\n') {
    size_t cr = out.find('\r', pos);
    if (cr == std::string::npos) return c;
    c.progress.push_back(out.substr(pos, cr - pos));
    pos = cr + 1;
  }
  if (pos >= out.size()) return c;
  c.statistics = out.substr(pos + 1);
  c.wellFormed = !c.progress.empty();
  return c;
}

std::string statisticsFor(const Model& m) {
  uint64_t x = m.index.entries.size();
  uint64_t q = x ? m.index.total * 10 / x : 0;
  char buf[200];
  std::snprintf(buf, sizeof buf, "preloaded=%zu sum=%" PRIu64 " x=%" PRIu64 " avglen=%" PRIu64
                ".%" PRIu64 " \n", m.index.preloaded, m.index.total, x, q / 10, q % 10);
  return buf;
}

void expectConsole(const RunResult& r, const std::string& sourceLine, const Expected& x) {
  Console c = splitConsole(r.out);
  ASSERT_TRUE(c.wellFormed) << r.out;
  EXPECT_EQ(c.source, sourceLine);
  for (const std::string& p : c.progress) EXPECT_GE(p.size(), 78u);
  std::string last = c.progress.back();
  std::regex re("dirs=(\\d+) files=(\\d+) bytes=(\\d+) outbytes=(\\d+) speed=(\\d+) *");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(last, m, re)) << last;
  EXPECT_EQ(m[1].str(), std::to_string(x.dirs));
  EXPECT_EQ(m[2].str(), std::to_string(x.files));
  EXPECT_EQ(m[3].str(), std::to_string(x.bytes));
  EXPECT_EQ(m[4].str(), std::to_string(x.outbytes));
  std::string text = last.substr(0, last.find_last_not_of(' ') + 1);
  EXPECT_EQ(last, text + std::string(text.size() < 78 ? 78 - text.size() : 0, ' '));
  EXPECT_EQ(c.statistics, statisticsFor(x.model));
}

/// A tree of a few hundred entries: empty and short files, files around the 1 MiB read size,
/// several MiB, duplicates, zero runs, names that need every branch of the name mapping,
/// attributes, a symbolic link, an empty directory and nested levels.
void buildMixedTree(const std::string& src) {
  makeDirs(src + "/a/b/c");
  makeDirs(src + "/empty");
  makeDirs(src + "/\xC3\xA9-dir");
  makeDirs(src + "/.hiddendir/x");
  const char* dirs[] = {"", "/a", "/a/b", "/a/b/c", "/\xC3\xA9-dir", "/.hiddendir/x"};
  for (int i = 0; i < 240; ++i) {
    std::string dir = src + dirs[i % 6];
    writeFile(dir + "/f" + std::to_string(i), randomBytes(size_t((i * 37) % 100), 100 + i));
  }
  for (int i = 0; i < 30; ++i)
    writeFile(src + "/a/s" + std::to_string(i), randomBytes(size_t(100 + i * 311), 500 + i));
  std::string mib = randomBytes(1 << 20, 1);
  std::string big = randomBytes(3 * (1 << 20) + 12345, 2);
  writeFile(src + "/mib", mib);
  writeFile(src + "/mib+1", randomBytes((1 << 20) + 1, 3));
  writeFile(src + "/big", big);
  writeFile(src + "/a/b/big-copy", big);
  writeFile(src + "/a/mib-shifted", "x" + mib);  // same content one byte later
  writeFile(src + "/zeros-200000", std::string(200000, '\0'));
  writeFile(src + "/zeros-1.5M", std::string(1572864, '\0'));
  writeFile(src + "/abc", "abc");
  writeFile(src + "/\xC3\xA9.txt", "accent");
  writeFile(src + "/\xE2\x82\xACuro", "euro");
  writeFile(src + "/\xE6\x97\xA5\xE6\x9C\xAC", "nihon");
  writeFile(src + "/\xF0\x9F\x98\x80.bin", randomBytes(777, 9));
  writeFile(src + "/back\\slash", "bs");
  writeFile(src + "/bad\xFFname", "invalid utf-8");
  writeFile(src + "/tab\tname", "control");
  writeFile(src + "/.hidden", "dot");
  writeFile(src + "/..x", "dots");
  writeFile(src + "/exec.sh", "#!/bin/sh\n");
  chmod((src + "/exec.sh").c_str(), 0755);
  writeFile(src + "/ro.txt", "read only");
  chmod((src + "/ro.txt").c_str(), 0444);
  symlink("a/b/big-copy", (src + "/link").c_str());
}

std::string copyStream(const std::string& from, const std::string& to) {
  std::string s = readFile(from);
  writeFile(to, s);
  return s;
}

TEST(CreatorE2e, GoldenSetOfOneFile) {
  TempDir t;
  makeDirs(t.sub("src"));
  makeDirs(t.sub("out"));
  writeFile(t.sub("src/abc"), "abc");
  EntryInfo e = entryInfo(t.sub("src/abc"));
  RunResult r = runProgram(SNAPSHOT_EXE, {t.sub("src") + "/", t.sub("out")});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(readFile(t.sub("out/$content")), "abc");
  EXPECT_EQ(readFile(t.sub("out/$fshash")),
            std::string("\x79\x5B\x1D\xB0\xC2\x41\x24\x35\x03\x00", 10));
  EXPECT_EQ(readFile(t.sub("out/$fstruct")), std::string("\x03\0\0\0\0\0\0\0\0\0", 10));
  EXPECT_EQ(readFile(t.sub("out/$fsnames")), "abc\n");
  EXPECT_EQ(readFile(t.sub("out/$fsnodes")),
            std::string("\x03\0\0\0\0\0", 6) + le16(uint16_t(e.attr)) + le64(e.tCr) +
                le64(e.tWr) + le64(e.tAc) + le32(0x352441C2u) + le32(0xB01D5B79u) + le32(0) +
                le32(10));
  Console c = splitConsole(r.out);
  ASSERT_TRUE(c.wellFormed) << r.out;
  EXPECT_EQ(c.source, "<" + t.sub("src") + "/*>");
  std::regex re("dirs=0 files=1 bytes=3 outbytes=3 speed=\\d+ *");
  EXPECT_TRUE(std::regex_match(c.progress.back(), re)) << c.progress.back();
  EXPECT_EQ(c.progress.back().size(), 78u);
  EXPECT_EQ(c.statistics, "preloaded=0 sum=3 x=1 avglen=3.0 \n");
}

TEST(CreatorE2e, MixedTreeMatchesTheModelInBothPrograms) {
  TempDir t;
  std::string src = t.sub("src");
  buildMixedTree(src);
  for (const char* exe : {SNAPSHOT_EXE, SNAPSHOT_FULL_EXE}) {
    for (bool contentOnly : {true, false}) {
      SCOPED_TRACE(std::string(exe) + (contentOnly ? " src/" : " src"));
      std::string out = t.sub(contentOnly ? "out1" : "out2");
      removeTree(out);
      makeDirs(out);
      TreeState tree = captureTree(src);
      RunResult r = runProgram(exe, {contentOnly ? src + "/" : src, out});
      ASSERT_EQ(r.exitCode, 0) << r.err;
      EXPECT_EQ(r.err, "");
      Expected x = expectFromSet(tree, src, contentOnly, out, "");
      expectStreams(out, x);
      expectConsole(r, "<" + src + (contentOnly ? "/*>" : ">"), x);
      // The set de-duplicated: the copy and the zero runs added nothing twice.
      EXPECT_LT(readFile(out + "/$content").size(), x.outbytes - 3 * (1 << 20));
    }
  }
}

TEST(CreatorE2e, ChainedRunsStoreEveryChunkOnce) {
  TempDir t;
  std::string src = t.sub("src");
  buildMixedTree(src);
  makeDirs(t.sub("run1"));
  makeDirs(t.sub("run2"));
  makeDirs(t.sub("run3"));
  TreeState tree1 = captureTree(src);
  RunResult r1 = runProgram(SNAPSHOT_FULL_EXE, {src + "/", t.sub("run1")});
  ASSERT_EQ(r1.exitCode, 0) << r1.err;
  Expected x1 = expectFromSet(tree1, src, true, t.sub("run1"), "");
  expectStreams(t.sub("run1"), x1);

  // Unchanged tree: nothing new, and the extents are those of the first run.
  std::string hash0 = copyStream(t.sub("run1/$fshash"), t.sub("run2/$fshash_0"));
  TreeState tree2 = captureTree(src);
  RunResult r2 = runProgram(SNAPSHOT_FULL_EXE, {src + "/", t.sub("run2")});
  ASSERT_EQ(r2.exitCode, 0) << r2.err;
  EXPECT_EQ(readFile(t.sub("run2/$content")), "");
  EXPECT_EQ(readFile(t.sub("run2/$fshash")), "");
  EXPECT_EQ(readFile(t.sub("run2/$fstruct")), readFile(t.sub("run1/$fstruct")));
  Expected x2 = expectFromSet(tree2, src, true, t.sub("run2"), hash0);
  expectStreams(t.sub("run2"), x2);
  expectConsole(r2, "<" + src + "/*>", x2);

  // A changed file and a new one: only their new chunks are stored, numbered on from the
  // chain's total.
  std::string big = readFile(src + "/big");
  big.replace(500000, 5, "CHANG");
  writeFile(src + "/big", big);
  writeFile(src + "/new", randomBytes(50000, 77));
  writeFile(t.sub("run3/$fshash_0"), hash0 + readFile(t.sub("run2/$fshash")));
  TreeState tree3 = captureTree(src);
  RunResult r3 = runProgram(SNAPSHOT_FULL_EXE, {src + "/", t.sub("run3")});
  ASSERT_EQ(r3.exitCode, 0) << r3.err;
  Expected x3 = expectFromSet(tree3, src, true, t.sub("run3"), hash0);
  expectStreams(t.sub("run3"), x3);
  std::string content3 = readFile(t.sub("run3/$content"));
  EXPECT_GT(content3.size(), 50000u);
  EXPECT_LT(content3.size(), 50000u + 3 * 65536);
  expectConsole(r3, "<" + src + "/*>", x3);
}

TEST(CreatorE2e, EmptySourceAndPreloadOnly) {
  TempDir t;
  makeDirs(t.sub("src"));
  makeDirs(t.sub("out"));
  std::string prev = le32(1) + le32(2) + le16(300) + le32(3) + le32(4) + le16(701);
  writeFile(t.sub("out/$fshash_0"), prev);
  RunResult r = runProgram(SNAPSHOT_EXE, {t.sub("src") + "/", t.sub("out")});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  for (const char* s : streamNames) EXPECT_EQ(readFile(t.sub("out/") + s), "") << s;
  EXPECT_TRUE(fileExists(t.sub("out/$fsnodes")));
  Console c = splitConsole(r.out);
  ASSERT_TRUE(c.wellFormed) << r.out;
  EXPECT_EQ(c.progress.size(), 1u);
  std::regex re("dirs=0 files=0 bytes=0 outbytes=0 speed=0 *");
  EXPECT_TRUE(std::regex_match(c.progress.back(), re)) << c.progress.back();
  EXPECT_EQ(c.statistics, "preloaded=2 sum=1001 x=2 avglen=500.5 \n");

  // Nothing at all: no division, avglen 0.0. Relative source, streams in the current directory.
  TempDir u;
  makeDirs(u.sub("empty"));
  RunResult r2 = runProgram(SNAPSHOT_FULL_EXE, {"empty/"}, u.path());
  EXPECT_EQ(r2.exitCode, 0) << r2.err;
  Console c2 = splitConsole(r2.out);
  EXPECT_EQ(c2.source, "<" + u.sub("empty") + "/*>");
  EXPECT_EQ(c2.statistics, "preloaded=0 sum=0 x=0 avglen=0.0 \n");
  for (const char* s : streamNames) EXPECT_TRUE(fileExists(u.sub(s))) << s;
}

TEST(CreatorE2e, UsageAndOutputDirectoryErrors) {
  for (const char* exe : {SNAPSHOT_EXE, SNAPSHOT_FULL_EXE}) {
    TempDir t;
    RunResult none = runProgram(exe, {}, t.path());
    EXPECT_EQ(none.exitCode, 1);
    EXPECT_EQ(none.out, "");
    EXPECT_TRUE(listDir(t.path()).empty());

    RunResult help = runProgram(exe, {"--help"}, t.path());
    EXPECT_EQ(help.exitCode, 0);
    EXPECT_EQ(help.out.rfind("usage: ", 0), 0u) << help.out;
    EXPECT_TRUE(listDir(t.path()).empty());

    makeDirs(t.sub("src"));
    RunResult missing = runProgram(exe, {t.sub("src"), t.sub("no/such/dir")});
    EXPECT_EQ(missing.exitCode, 1);
    EXPECT_EQ(missing.out, "");
    EXPECT_NE(missing.err.find("$content"), std::string::npos) << missing.err;
  }
}

TEST(CreatorE2e, FailedWriteEndsTheRunNamingTheStream) {
  TempDir t;
  std::string src = t.sub("src");
  makeDirs(src + "/d");
  writeFile(src + "/d/file", randomBytes(300000, 4));
  writeFile(src + "/small", "abc");
  for (const char* stream : streamNames) {
    for (const char* exe : {SNAPSHOT_EXE, SNAPSHOT_FULL_EXE}) {
      SCOPED_TRACE(std::string(exe) + " " + stream);
      std::string out = t.sub("out");
      removeTree(out);
      makeDirs(out);
      ASSERT_EQ(symlink("/dev/full", (out + "/" + stream).c_str()), 0);
      RunResult r = runProgram(exe, {src + "/", out});
      EXPECT_EQ(r.exitCode, 1);
      EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
      EXPECT_NE(r.err.find(stream), std::string::npos) << r.err;
      EXPECT_EQ(r.out.find("preloaded="), std::string::npos) << "no statistics after a failure";
    }
  }
}

TEST(CreatorE2e, MissingSourceIsReportedAndTheEmptySetWritten) {
  TempDir t;
  makeDirs(t.sub("out"));
  for (const std::string& source : {t.sub("nothing"), t.sub("nothing") + "/"}) {
    RunResult r = runProgram(SNAPSHOT_EXE, {source, t.sub("out")});
    EXPECT_EQ(r.exitCode, 3);
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_NE(r.err.find(t.sub("nothing")), std::string::npos) << r.err;
    Console c = splitConsole(r.out);
    EXPECT_TRUE(c.wellFormed) << r.out;
    EXPECT_EQ(c.statistics, "preloaded=0 sum=0 x=0 avglen=0.0 \n");
    for (const char* s : streamNames) EXPECT_EQ(readFile(t.sub("out/") + s), "") << s;
  }
}

/// Runs `exe` with SNAPSHOT_FAULT set to `faults` for this one run.
RunResult runWithFaults(const char* exe, const std::vector<std::string>& args,
                        const std::string& faults) {
  setenv("SNAPSHOT_FAULT", faults.c_str(), 1);
  RunResult r = runProgram(exe, args);
  unsetenv("SNAPSHOT_FAULT");
  return r;
}

/// Drops everything below `dir` from a captured tree, as if the directory had been empty.
void forgetBelow(TreeState& tree, const std::string& dir) {
  for (auto it = tree.info.begin(); it != tree.info.end();) {
    if (it->first.rfind(dir + "/", 0) == 0) {
      tree.content.erase(it->first);
      tree.children.erase(it->first);
      it = tree.info.erase(it);
    } else {
      ++it;
    }
  }
  tree.children[dir].clear();
}

TEST(CreatorE2e, UnreadableEntriesAreReportedAndRecordedAsRead) {
  TempDir t;
  std::string src = t.sub("src");
  makeDirs(src + "/locked/inner");
  makeDirs(src + "/open");
  writeFile(src + "/locked/inner/x", "hidden by the fault");
  writeFile(src + "/open/secret.txt", randomBytes(5000, 1));
  std::string partial = randomBytes(3 * (1 << 20), 2);
  writeFile(src + "/open/partial.bin", partial);
  writeFile(src + "/open/fine", randomBytes(70000, 3));
  writeFile(src + "/after", "abc");
  for (const char* exe : {SNAPSHOT_EXE, SNAPSHOT_FULL_EXE}) {
    SCOPED_TRACE(exe);
    std::string out = t.sub("out");
    removeTree(out);
    makeDirs(out);
    TreeState tree = captureTree(src);
    RunResult r = runWithFaults(
        exe, {src + "/", out},
        "open:secret:eacces;list:locked:eacces;read:partial.bin:eio:after=2000000");
    EXPECT_EQ(r.exitCode, 3) << r.err;
    // One line per entry, naming it.
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 3) << r.err;
    for (const char* name : {"secret.txt", "locked", "partial.bin"})
      EXPECT_NE(r.err.find(name), std::string::npos) << r.err;
    // The set is complete: the unopenable file is empty, the partly read one holds what was
    // read, the unlistable directory is there without its content.
    tree.content[src + "/open/secret.txt"] = "";
    tree.content[src + "/open/partial.bin"] = partial.substr(0, 2000000);
    forgetBelow(tree, src + "/locked");
    Expected x = expectFromSet(tree, src, true, out, "");
    expectStreams(out, x);
    expectConsole(r, "<" + src + "/*>", x);
  }
}

TEST(CreatorE2e, FailedWriteAfterSomeBytesEndsTheRun) {
  TempDir t;
  std::string src = t.sub("src");
  makeDirs(src);
  writeFile(src + "/big", randomBytes(3 << 20, 5));
  makeDirs(t.sub("out"));
  RunResult r = runWithFaults(SNAPSHOT_EXE, {src + "/", t.sub("out")},
                              "write:$content:enospc:after=1500000");
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  EXPECT_NE(r.err.find("$content"), std::string::npos) << r.err;
  EXPECT_EQ(readFile(t.sub("out/$fsnodes")), "") << "no record for a file whose content is lost";
}

TEST(CreatorE2e, FailureOfAGatheredWriteEndsTheRun) {
  // The records of $fsnames, $fsnodes and $fstruct reach the file in pieces of 256 KiB, so a
  // failing write can show only when a piece is written: in the middle of the walk when the
  // buffer fills ($fsnames here holds about 300 KB), or at the end of the run for what is left.
  // Either way the run ends as at any failed write, and the file holds exactly the bytes of the
  // stream that went out before the failure.
  SKIP_WITHOUT_FAULTS(SNAPSHOT_EXE);
  TempDir t;
  std::string src = t.sub("src");
  makeDirs(src + "/many");
  const std::string longName(180, 'n');
  for (int i = 0; i < 1600; ++i) {
    writeFile(src + "/many/" + longName + std::to_string(i), std::to_string(i * 7919));
  }
  writeFile(src + "/big", randomBytes(300000, 6));
  struct Case {
    const char* stream;
    size_t after;
  };
  const Case cases[] = {{"$fsnames", 100000},  // the piece written when the buffer first fills
                        {"$fsnames", 280000},  // the rest, written at the end of the run
                        {"$fsnodes", 5000},
                        {"$fstruct", 25}};
  for (const char* exe : {SNAPSHOT_EXE, SNAPSHOT_FULL_EXE}) {
    std::string out = t.sub("out");
    // The streams of a run without faults; the first run settles the access times it reads.
    std::map<std::string, std::string> whole;
    for (int run = 0; run < 2; ++run) {
      removeTree(out);
      makeDirs(out);
      ASSERT_EQ(runProgram(exe, {src + "/", out}).exitCode, 0);
    }
    for (const char* stream : streamNames) whole[stream] = readFile(out + "/" + stream);
    ASSERT_GT(whole["$fsnames"].size(), 280000u);
    for (const Case& c : cases) {
      for (const char* error : {"enospc", "eio", "short"}) {
        std::string faults = std::string("write:") + c.stream + ":" + error +
                             ":after=" + std::to_string(c.after);
        SCOPED_TRACE(std::string(exe) + " " + faults);
        removeTree(out);
        makeDirs(out);
        RunResult r = runWithFaults(exe, {src + "/", out}, faults);
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        EXPECT_NE(r.err.find(std::string("cannot write ") + c.stream), std::string::npos) << r.err;
        EXPECT_EQ(r.out.find("preloaded="), std::string::npos) << "no statistics after a failure";
        EXPECT_EQ(readFile(out + "/" + c.stream), whole[c.stream].substr(0, c.after));
      }
    }
  }
}

}  // namespace
