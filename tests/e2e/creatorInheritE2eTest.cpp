// tests/e2e/creatorInheritE2eTest.cpp - snapshot taking unchanged entries over from the
// previous set: whole unchanged trees, changed, renamed and re-attributed files, directories
// with and without a new access time, and crafted damaged previous sets.
//
// Linux mounts with relatime move an entry's access time when it is not later than its ctime
// (or a day old). The tests set every access time an hour ahead first, so that the first run's
// reading and listing leave them alone and a directory can be taken over on the second run.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <set>

#include "reference/creatorReference.h"
#include "support/testSupport.h"

#if !defined(SNAPSHOT_EXE) || !defined(SNAPSHOT_FULL_EXE)
#error "these tests run the programs: their paths (SNAPSHOT_EXE, SNAPSHOT_FULL_EXE) must be defined"
#endif

using namespace testing_support;
using namespace creator_ref;

namespace {

void setAccessTime(const std::string& path, int64_t secondsAhead) {
  decltype(::stat::st_mtim) ts[2];
  ts[0].tv_sec = std::time(nullptr) + secondsAhead;
  ts[0].tv_nsec = 0;
  ts[1].tv_sec = 0;
  ts[1].tv_nsec = UTIME_OMIT;
  utimensat(AT_FDCWD, path.c_str(), ts, AT_SYMLINK_NOFOLLOW);
}

void setAccessTimesAhead(const std::string& root) {
  setAccessTime(root, 3600);
  if (entryInfo(root).isDir)
    for (const std::string& n : listDir(root)) setAccessTimesAhead(root + "/" + n);
}

void setWriteTime(const std::string& path, int64_t secondsAgo) {
  decltype(::stat::st_mtim) ts[2];
  ts[0].tv_sec = 0;
  ts[0].tv_nsec = UTIME_OMIT;
  ts[1].tv_sec = std::time(nullptr) - secondsAgo;
  ts[1].tv_nsec = 0;
  utimensat(AT_FDCWD, path.c_str(), ts, AT_SYMLINK_NOFOLLOW);
}

/// Puts a set's names, nodes and extents in place as the previous set of `next`, with the hash
/// list of the whole chain.
void preparePrevious(const std::string& prev, const std::string& next, const std::string& hash0) {
  makeDirs(next);
  for (const char* s : {"$fsnames", "$fsnodes", "$fstruct"})
    writeFile(next + "/" + s + "_0", readFile(prev + "/" + s));
  writeFile(next + "/$fshash_0", hash0);
}

/// The lines of standard output as they end up on a terminal: text after the last '\r'.
std::vector<std::string> consoleLines(const std::string& out) {
  std::vector<std::string> v;
  size_t pos = 0;
  while (pos < out.size()) {
    size_t lf = out.find('\n', pos);
    if (lf == std::string::npos) lf = out.size();
    std::string line = out.substr(pos, lf - pos);
    size_t cr = line.rfind('\r');
    v.push_back(cr == std::string::npos ? line : line.substr(cr + 1));
    pos = lf + 1;
  }
  return v;
}

std::vector<std::string> inheritedLines(const std::string& out) {
  std::vector<std::string> v;
  for (const std::string& l : consoleLines(out))
    if (l.rfind("inherited ", 0) == 0) v.push_back(l);
  return v;
}

/// Every file of the set holds content that its extents reach in the chain's content, with the
/// record's size and CRC pair; returns the contents by relative path.
std::map<std::string, std::string> checkSetConsistent(const std::string& out,
                                                      const std::string& chainContent) {
  bool ok = false;
  std::vector<SetNode> nodes = parseSet(out, ok);
  EXPECT_TRUE(ok) << "names and records do not form a walk";
  std::string structure = readFile(out + "/$fstruct");
  std::map<std::string, std::string> contents;
  for (const SetNode& n : nodes) {
    if (n.f.isDir()) continue;
    bool reachable = false;
    std::string c = contentOf(n.f, structure, chainContent, reachable);
    EXPECT_TRUE(reachable) << n.path;
    EXPECT_EQ(c.size(), n.f.size) << n.path;
    EXPECT_EQ(c.empty() ? 0 : crc32(c), n.f.crc0) << n.path;
    EXPECT_EQ(c.empty() ? 0 : crc32(c, 1), n.f.crc1) << n.path;
    contents[n.path] = c;
  }
  return contents;
}

std::string statisticsLine(const std::string& out) {
  for (const std::string& l : consoleLines(out))
    if (l.rfind("preloaded=", 0) == 0) return l;
  return "";
}

bool accessTimesStable(const std::string& src, const TreeState& before) {
  for (const auto& [path, info] : before.info)
    if (path != src && entryInfo(path).tAc != info.tAc) return false;
  return true;
}

void buildTree(const std::string& src) {
  makeDirs(src + "/docs/deep/er");
  makeDirs(src + "/\xC3\xA9t\xC3\xA9");
  makeDirs(src + "/emptydir");
  writeFile(src + "/top.bin", randomBytes(200000, 1));
  writeFile(src + "/empty.txt", "");
  writeFile(src + "/docs/a.txt", randomBytes(3000, 2));
  writeFile(src + "/docs/deep/b.bin", randomBytes(1 << 20, 3));
  writeFile(src + "/docs/deep/er/c", randomBytes(70, 4));
  writeFile(src + "/\xC3\xA9t\xC3\xA9/\xE2\x82\xAC", randomBytes(9000, 5));
  symlink("docs/a.txt", (src + "/link").c_str());
}

TEST(CreatorInherit, UnchangedTreeIsTakenOverWhole) {
  TempDir t;
  std::string src = t.sub("src");
  buildTree(src);
  setAccessTimesAhead(src);
  TreeState before = captureTree(src);
  makeDirs(t.sub("run1"));
  RunResult r1 = runProgram(SNAPSHOT_EXE, {src + "/", t.sub("run1")});
  ASSERT_EQ(r1.exitCode, 0) << r1.err;
  if (!accessTimesStable(src, before)) GTEST_SKIP() << "this file system moves access times";
  std::string hash1 = readFile(t.sub("run1/$fshash"));

  bool ok = false;
  std::vector<SetNode> set1 = parseSet(t.sub("run1"), ok);
  ASSERT_TRUE(ok);
  std::vector<std::string> expectedLines;
  uint32_t level0Files = 0;
  uint64_t level0Bytes = 0;
  for (const SetNode& n : set1) {
    if (n.f.level != 0) continue;
    expectedLines.push_back(std::string(n.f.isDir() ? "inherited dir: \"" : "inherited file: \"") +
                            n.path + "\"");
    if (!n.f.isDir()) {
      level0Files++;
      level0Bytes += n.f.size;
    }
  }

  // With SNAPSHOT_WALK_EVERY_DIRECTORY=1 every directory is walked and every file taken over
  // on its own.
  std::vector<std::string> walkedLines;
  for (const SetNode& n : set1)
    if (!n.f.isDir()) walkedLines.push_back("inherited file: \"" + n.path + "\"");

  // Later runs: the same set again, nothing read, nothing new. SNAPSHOT_ENTRY_LINES=0 leaves
  // out the lines of the entries taken over and nothing else; any other value keeps them.
  struct Run {
    const char* dir;
    const char* entryLines;  // SNAPSHOT_ENTRY_LINES, null: unset
    const char* walkEvery;   // SNAPSHOT_WALK_EVERY_DIRECTORY, null: unset
  };
  std::string prev = t.sub("run1");
  for (const Run& run : {Run{"run2", nullptr, nullptr}, Run{"run3", "0", nullptr},
                         Run{"run4", "1", "yes"}, Run{"run5", nullptr, "1"}}) {
    SCOPED_TRACE(run.dir);
    std::string out = t.sub(run.dir);
    preparePrevious(prev, out, hash1);
    if (run.entryLines) setenv("SNAPSHOT_ENTRY_LINES", run.entryLines, 1);
    if (run.walkEvery) setenv("SNAPSHOT_WALK_EVERY_DIRECTORY", run.walkEvery, 1);
    RunResult r = runProgram(SNAPSHOT_EXE, {src + "/", out});
    unsetenv("SNAPSHOT_ENTRY_LINES");
    unsetenv("SNAPSHOT_WALK_EVERY_DIRECTORY");
    const bool walked = run.walkEvery && std::string(run.walkEvery) == "1";
    ASSERT_EQ(r.exitCode, 0) << r.err;
    for (const char* s : {"$fsnames", "$fsnodes", "$fstruct"})
      EXPECT_TRUE(readFile(out + "/" + s) == readFile(t.sub("run1/") + s)) << s;
    EXPECT_EQ(readFile(out + "/$content"), "");
    EXPECT_EQ(readFile(out + "/$fshash"), "");
    std::vector<std::string> lines = consoleLines(r.out);
    std::string n = std::to_string(set1.size());
    EXPECT_EQ(lines[0], "hf_ptr=" + n + "; hf_len=" + n);
    EXPECT_EQ(lines[1], "<" + src + "/*>");
    const bool quiet = run.entryLines && std::string(run.entryLines) == "0";
    const std::vector<std::string>& expected = walked ? walkedLines : expectedLines;
    EXPECT_EQ(inheritedLines(r.out), quiet ? std::vector<std::string>() : expected);
    EXPECT_EQ(lines.size(), 4 + (quiet ? 0 : expected.size())) << r.out;
    std::string progress = "dirs=0 files=" + std::to_string(level0Files) +
                           " bytes=" + std::to_string(level0Bytes) + " outbytes=0 speed=0";
    if (!walked) {
      EXPECT_NE(r.out.find(progress + std::string(78 - progress.size(), ' ') + "\r\n"),
                std::string::npos)
          << r.out;
    }
    std::string stats1 = statisticsLine(r1.out);
    EXPECT_EQ(statisticsLine(r.out),
              "preloaded=" + stats1.substr(stats1.find("x=") + 2, stats1.find(" avglen") -
                                                                      stats1.find("x=") - 2) +
                  stats1.substr(stats1.find(" sum=")));
    checkSetConsistent(out, readFile(t.sub("run1/$content")));
    prev = out;
  }

  // snapshot-full loads the previous set but takes nothing over.
  std::string full = t.sub("full");
  preparePrevious(t.sub("run1"), full, hash1);
  RunResult rf = runProgram(SNAPSHOT_FULL_EXE, {src + "/", full});
  ASSERT_EQ(rf.exitCode, 0) << rf.err;
  std::vector<std::string> lines = consoleLines(rf.out);
  EXPECT_EQ(lines[0].rfind("hf_ptr=", 0), 0u);
  EXPECT_EQ(lines[1], "<" + src + "/*>");
  EXPECT_TRUE(inheritedLines(rf.out).empty());
  EXPECT_EQ(readFile(full + "/$content"), "");
  for (const char* s : {"$fsnames", "$fsnodes", "$fstruct"})
    EXPECT_TRUE(readFile(full + "/" + s) == readFile(t.sub("run1/") + s)) << s;
}

TEST(CreatorInherit, ChangedEntriesAreReadAgain) {
  TempDir t;
  std::string src = t.sub("src");
  makeDirs(src + "/entered");
  makeDirs(src + "/stale");
  makeDirs(src + "/emptydir");
  std::string changed = randomBytes(300000, 1);
  writeFile(src + "/keep.txt", randomBytes(5000, 2));
  writeFile(src + "/changed.bin", changed);
  writeFile(src + "/attr.txt", "attributes only");
  writeFile(src + "/moved.bin", randomBytes(200000, 3));
  writeFile(src + "/empty", "");
  writeFile(src + "/entered/x1", randomBytes(1000, 4));
  writeFile(src + "/entered/x2", randomBytes(2000, 5));
  writeFile(src + "/stale/inner.txt", "old content");
  setAccessTimesAhead(src);
  TreeState before = captureTree(src);
  makeDirs(t.sub("run1"));
  RunResult r1 = runProgram(SNAPSHOT_EXE, {src + "/", t.sub("run1")});
  ASSERT_EQ(r1.exitCode, 0) << r1.err;
  if (!accessTimesStable(src, before)) GTEST_SKIP() << "this file system moves access times";
  bool ok = false;
  std::vector<SetNode> set1 = parseSet(t.sub("run1"), ok);
  std::map<std::string, NodeFields> old;
  for (const SetNode& n : set1) old[n.path] = n.f;

  changed.replace(150000, 5, "CHANG");  // same size, new write time
  writeFile(src + "/changed.bin", changed);
  setWriteTime(src + "/changed.bin", 0);
  chmod((src + "/attr.txt").c_str(), 0444);
  rename((src + "/moved.bin").c_str(), (src + "/renamed.bin").c_str());
  setAccessTime(src + "/entered", 7200);
  writeFile(src + "/stale/inner.txt", "new content");  // below a directory taken over whole

  std::string out = t.sub("run2");
  preparePrevious(t.sub("run1"), out, readFile(t.sub("run1/$fshash")));
  RunResult r2 = runProgram(SNAPSHOT_EXE, {src + "/", out});
  ASSERT_EQ(r2.exitCode, 0) << r2.err;
  std::vector<std::string> got = inheritedLines(r2.out);
  std::sort(got.begin(), got.end());
  std::vector<std::string> expected = {
      "inherited dir: \"\\emptydir\"",     "inherited dir: \"\\stale\"",
      "inherited file: \"\\attr.txt\"",    "inherited file: \"\\empty\"",
      "inherited file: \"\\entered\\x1\"", "inherited file: \"\\entered\\x2\"",
      "inherited file: \"\\keep.txt\"",
  };
  EXPECT_EQ(got, expected);

  std::string chain = readFile(t.sub("run1/$content")) + readFile(out + "/$content");
  std::map<std::string, std::string> contents = checkSetConsistent(out, chain);
  for (const char* f : {"keep.txt", "changed.bin", "attr.txt", "renamed.bin", "empty",
                        "entered/x1", "entered/x2"}) {
    std::string rel = std::string("\\") + f;
    std::replace(rel.begin(), rel.end(), '/', '\\');
    EXPECT_TRUE(contents[rel] == readFile(src + "/" + f)) << f;
  }
  // The directory taken over whole keeps its previous subtree, stale content included.
  EXPECT_EQ(contents["\\stale\\inner.txt"], "old content");
  // Only the changed chunks of changed.bin are new; the renamed file's chunks were known.
  EXPECT_GT(readFile(out + "/$content").size(), 0u);
  EXPECT_LT(readFile(out + "/$content").size(), 2u * 65535);

  std::vector<SetNode> set2 = parseSet(out, ok);
  for (const SetNode& n : set2) {
    if (n.path == "\\attr.txt") {
      // Taken over with the current attributes and the previous checksums and extent length.
      EXPECT_EQ(n.f.attr & 0x01, 0x01);
      EXPECT_EQ(n.f.crc0, old["\\attr.txt"].crc0);
      EXPECT_EQ(n.f.slen, old["\\attr.txt"].slen);
      EXPECT_EQ(n.f.tWr, old["\\attr.txt"].tWr);
    }
    if (n.path == "\\empty") {
      EXPECT_EQ(n.f.slen, 0u);
    }
    if (n.path == "\\stale\\inner.txt") {
      // The previous record whole, but for where its extents now begin.
      for (const SetNode& m : set1) {
        if (m.path == n.path) {
          EXPECT_EQ(n.record.substr(0, 40) + n.record.substr(44),
                    m.record.substr(0, 40) + m.record.substr(44));
        }
      }
    }
  }
}

// ---- damaged previous sets ------------------------------------------------------------------

struct Craft {
  struct Rec {
    std::string line;    // name line with its line feed
    std::string record;  // 48 bytes
  };
  std::vector<Rec> recs;
  std::string structure;

  std::string names() const {
    std::string s;
    for (const Rec& r : recs) s += r.line;
    return s;
  }
  std::string nodes() const {
    std::string s;
    for (const Rec& r : recs) s += r.record;
    return s;
  }
};

void setU32(std::string& record, size_t at, uint32_t v) { record.replace(at, 4, le32(v)); }

TEST(CreatorInherit, DamagedPreviousSetsAreNeverTrusted) {
  TempDir t;
  std::string src = t.sub("src");
  makeDirs(src + "/d");
  writeFile(src + "/f1", "abc");
  writeFile(src + "/f2", randomBytes(1000, 1));
  writeFile(src + "/d/g", randomBytes(500, 2));
  setAccessTimesAhead(src);
  TreeState before = captureTree(src);
  makeDirs(t.sub("run1"));
  RunResult r1 = runProgram(SNAPSHOT_EXE, {src + "/", t.sub("run1")});
  ASSERT_EQ(r1.exitCode, 0) << r1.err;
  if (!accessTimesStable(src, before)) GTEST_SKIP() << "this file system moves access times";
  bool ok = false;
  std::vector<SetNode> set1 = parseSet(t.sub("run1"), ok);
  auto find = [&](const std::string& path) {
    for (const SetNode& n : set1)
      if (n.path == path) return n;
    return SetNode{};
  };
  // The previous set in a fixed order: f1, f2, d, d/g.
  Craft base;
  base.structure = readFile(t.sub("run1/$fstruct"));
  for (const char* p : {"\\f1", "\\f2", "\\d", "\\d\\g"}) {
    SetNode n = find(p);
    ASSERT_EQ(n.record.size(), 48u) << p;
    std::string leaf = std::string(p).substr(std::string(p).rfind('\\') + 1);
    base.recs.push_back({leaf + "\n", n.record});
  }
  const std::string F1 = "inherited file: \"\\f1\"", F2 = "inherited file: \"\\f2\"",
                    D = "inherited dir: \"\\d\"", G = "inherited file: \"\\d\\g\"";
  auto endsAt = [&](const char* p) { return find(p).f.sofs + find(p).f.slen; };

  struct Case {
    std::string name;
    std::function<void(Craft&)> records;                            // damage to the records
    std::function<void(std::string& names, std::string& nodes)> texts;  // then to the streams
    std::vector<std::string> inherited;
    std::string faults;
  };
  std::string longName(40000, 'x');
  std::vector<Case> cases = {
      {"intact", nullptr, nullptr, {F1, F2, D}},
      {"level jump below d",
       [&](Craft& c) {
         Craft::Rec ghost = c.recs[0];
         ghost.line = "ghost\n";
         ghost.record[5] = 2;
         c.recs.insert(c.recs.begin() + 3, ghost);
       },
       nullptr,
       {F1, F2, G}},
      {"first record above level 0",
       [](Craft& c) { c.recs[0].record[5] = 1; },
       nullptr,
       {F2, D}},
      {"a child below a file",
       [&](Craft& c) {
         Craft::Rec child = c.recs[0];
         child.line = "child\n";
         child.record[5] = 1;
         c.recs.insert(c.recs.begin() + 1, child);
       },
       nullptr,
       {F1, F2, D}},
      {"extents past the previous $fstruct",
       [&](Craft& c) { setU32(c.recs[1].record, 40, uint32_t(c.structure.size())); },
       nullptr,
       {F1, D}},
      {"extent length not whole records",
       [](Craft& c) { setU32(c.recs[0].record, 44, 15); },
       nullptr,
       {F2, D}},
      {"extent range wrapping 32 bits",
       [](Craft& c) {
         setU32(c.recs[1].record, 40, 0xFFFFFFF6u);
         setU32(c.recs[1].record, 44, 20);
       },
       nullptr,
       {F1, D}},
      {"extents at other offsets than the new set gives them",
       // Every extent of the previous set one record further on: d is taken over whole, and
       // d/g's extents must be copied from where its previous record says they are.
       [](Craft& c) {
         c.structure = std::string(10, '\x01') + c.structure;
         for (Craft::Rec& rec : c.recs) {
           if (uint8_t(rec.record[6]) & 0x10) continue;
           uint32_t sofs = 0;
           for (int i = 3; i >= 0; --i) sofs = sofs << 8 | uint8_t(rec.record[40 + i]);
           setU32(rec.record, 40, sofs + 10);
         }
       },
       nullptr,
       {F1, F2, D}},
      {"damaged file below d keeps d from being taken whole",
       [&](Craft& c) { setU32(c.recs[3].record, 40, uint32_t(c.structure.size()) + 10); },
       nullptr,
       {F1, F2}},
      {"names without the last line feed",
       nullptr,
       [](std::string& names, std::string&) { names.pop_back(); },
       {F1, F2}},
      {"fewer names than records",
       nullptr,
       [](std::string& names, std::string&) { names.erase(names.rfind("g\n")); },
       {F1, F2}},
      {"trailing partial record",
       nullptr,
       [](std::string&, std::string& nodes) { nodes += std::string(20, '\x07'); },
       {F1, F2, D}},
      {"$fstruct_0 cut to one record",
       [&](Craft& c) { c.structure.resize(10); },
       nullptr,
       {}},
      {"long paths and the deepest levels",
       [&](Craft& c) {
         Craft::Rec dir = c.recs[2];
         for (int level = 0; level < 256; ++level) {
           dir.record[5] = char(level);
           dir.line = (level < 3 ? longName : std::string("n")) + "\n";
           c.recs.push_back(dir);
         }
       },
       nullptr,
       {F1, F2, D}},
      // (The streams are mapped; a refused mapping has them read.)
      {"short read of $fstruct_0", nullptr, nullptr, {}, "map::einval;read:$fstruct_0:short:after=10"},
  };
  // With one extent record loaded, a file is still taken over if its extents lie within it.
  for (Case& c : cases) {
    if (c.name == "$fstruct_0 cut to one record" || c.name == "short read of $fstruct_0") {
      if (endsAt("\\f1") <= 10) c.inherited.push_back(F1);
      if (endsAt("\\f2") <= 10) c.inherited.push_back(F2);
      if (endsAt("\\d\\g") <= 10) c.inherited.push_back(D);  // else d and g are read
    }
  }

  std::string hash1 = readFile(t.sub("run1/$fshash"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Craft craft = base;
    if (c.records) c.records(craft);
    std::string names = craft.names(), nodes = craft.nodes();
    if (c.texts) c.texts(names, nodes);
    std::string out = t.sub("case");
    removeTree(out);
    makeDirs(out);
    writeFile(out + "/$fsnames_0", names);
    writeFile(out + "/$fsnodes_0", nodes);
    writeFile(out + "/$fstruct_0", craft.structure);
    writeFile(out + "/$fshash_0", hash1);
    if (!c.faults.empty()) setenv("SNAPSHOT_FAULT", c.faults.c_str(), 1);
    RunResult r = runProgram(SNAPSHOT_EXE, {src + "/", out});
    unsetenv("SNAPSHOT_FAULT");
    EXPECT_EQ(r.exitCode, 0) << r.err;
    std::vector<std::string> got = inheritedLines(r.out), want = c.inherited;
    std::sort(got.begin(), got.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want);
    std::map<std::string, std::string> contents =
        checkSetConsistent(out, readFile(t.sub("run1/$content")) + readFile(out + "/$content"));
    for (const char* f : {"f1", "f2", "d/g"}) {
      std::string rel = std::string("\\") + f;
      std::replace(rel.begin(), rel.end(), '/', '\\');
      EXPECT_TRUE(contents[rel] == readFile(src + "/" + f)) << f;
    }
  }
}

}  // namespace
