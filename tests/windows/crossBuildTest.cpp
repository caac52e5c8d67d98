// tests/windows/crossBuildTest.cpp - the Windows build (run through Wine) and the POSIX build of
// the programs on the same trees: the sets they make agree, and a set made by either restores
// with the other. Built on a POSIX host when SNAPSHOT_WINDOWS_BIN names a cross build.
//
// What cannot agree, and is left out of the comparisons: attribute words (Wine adds the archive
// bit, 0x20, to every file; the POSIX mapping gives 0x80 to a plain file), creation times (Wine
// reports the last-write time, POSIX the birth time), access times (the first run's reads move
// them on a relatime mount), and the enumeration order of a directory with several entries
// (Wine sorts, POSIX returns readdir order), which orders chunks, extents and names differently.
// Trees whose order is fixed (a file, a chain of single-entry directories) must give identical
// $content, $fshash, $fstruct and $fsnames.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include <zstd.h>

#include "format/frames.h"
#include "format/records.h"
#include "support/testSupport.h"

using testing_support::makeDirs;
using testing_support::readFile;
using testing_support::RunResult;
using testing_support::TempDir;
using testing_support::writeFile;

namespace {

/// A POSIX absolute path as Windows programs under Wine name it (drive Z: is the root).
std::string winPath(const std::string& posix) {
  std::string w = "Z:" + posix;
  std::replace(w.begin(), w.end(), '/', '\\');
  return w;
}

RunResult runWindows(const char* exe, std::vector<std::string> args, const std::string& cwd = "") {
  args.insert(args.begin(), exe);
  return testing_support::runProgram(WINE_PROGRAM, args, cwd);
}

std::string withoutCr(const std::string& out) { return testing_support::withoutCrBeforeLf(out); }

std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> v;
  size_t start = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n') {
      v.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  return v;
}

std::vector<fmt::NodeRecord> nodes(const std::string& set) {
  std::string bytes = readFile(set + "/$fsnodes");
  std::vector<fmt::NodeRecord> v;
  for (size_t at = 0; at + fmt::nodeRecordSize <= bytes.size(); at += fmt::nodeRecordSize) {
    v.push_back(fmt::loadNode(reinterpret_cast<const uint8_t*>(bytes.data() + at)));
  }
  return v;
}

/// The fields that mean the same on both systems.
std::string portable(const fmt::NodeRecord& n) {
  char text[160];
  std::snprintf(text, sizeof text, "level=%u size=%llu dir=%d crc=%08X/%08X sofs=%u slen=%u",
                n.level, (unsigned long long)n.size(), int(n.isDirectory()), n.crc0, n.crc1,
                n.sofs, n.slen);
  return text;
}

/// Every node by its path (names joined with '\' along the levels), with its portable fields.
std::map<std::string, std::string> nodesByPath(const std::string& set) {
  std::vector<fmt::NodeRecord> n = nodes(set);
  std::vector<std::string> names = splitLines(readFile(set + "/$fsnames"));
  std::map<std::string, std::string> m;
  std::vector<std::string> stack;
  for (size_t i = 0; i < n.size() && i < names.size(); ++i) {
    stack.resize(n[i].level);
    stack.push_back(names[i]);
    std::string path;
    for (const std::string& s : stack) path += (path.empty() ? "" : "\\") + s;
    // sofs depends on the order of the files; the extents themselves are compared by chunk.
    fmt::NodeRecord copy = n[i];
    copy.sofs = 0;
    m[path] = portable(copy);
  }
  return m;
}

std::vector<std::string> sortedRecords(const std::string& bytes, size_t size) {
  std::vector<std::string> v;
  for (size_t at = 0; at + size <= bytes.size(); at += size) v.push_back(bytes.substr(at, size));
  std::sort(v.begin(), v.end());
  return v;
}

struct PosixEntry {
  bool directory = false;
  int64_t writeTicks = 0;  // 100 ns units, as FILETIME keeps them
  std::string content;
};

std::map<std::string, PosixEntry> scanTree(const std::string& root) {
  std::map<std::string, PosixEntry> m;
  testing_support::walkTree(root, [&](const std::string& rel, const struct stat& st) {
    PosixEntry e;
    e.directory = S_ISDIR(st.st_mode);
    e.writeTicks = int64_t(st.st_mtim.tv_sec) * 10000000 + st.st_mtim.tv_nsec / 100;
    m[rel] = e;
    return true;
  });
  for (auto& [path, e] : m) {
    if (!e.directory) e.content = readFile(root + "/" + path);
  }
  return m;
}

void expectSameTrees(const std::map<std::string, PosixEntry>& want,
                     const std::map<std::string, PosixEntry>& got) {
  ASSERT_EQ(want.size(), got.size());
  for (const auto& [path, e] : want) {
    SCOPED_TRACE(path);
    auto it = got.find(path);
    ASSERT_NE(it, got.end());
    EXPECT_EQ(it->second.directory, e.directory);
    EXPECT_EQ(it->second.writeTicks, e.writeTicks);
    EXPECT_TRUE(it->second.content == e.content) << "content differs";
  }
}

void setMtime(const std::string& path, time_t seconds, long nanoseconds) {
  decltype(::stat::st_mtim) times[2] = {{seconds, nanoseconds}, {seconds, nanoseconds}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

/// Content with chunks repeated inside the file and across files.
std::string repetitive(size_t blocks, uint64_t seed) {
  std::string block = testing_support::randomBytes(300000, seed);
  std::string s;
  for (size_t i = 0; i < blocks; ++i) s += block + testing_support::randomBytes(70000, seed + i);
  return s;
}

const std::string nonAscii = "\xC3\x84rger \xE6\x97\xA5\xE6\x9C\xAC";  // "Ärger 日本"

struct Sets {
  std::string posixSet, windowsSet;
  RunResult posixRun, windowsRun;
};

/// Runs `program` of both builds on the same source, each into its own output directory.
Sets snapshotBoth(const TempDir& dir, const std::string& source, bool trailingSeparator,
                  const char* posixExe, const char* windowsExe) {
  Sets s;
  s.posixSet = dir.sub("posix-set");
  s.windowsSet = dir.sub("windows-set");
  makeDirs(s.posixSet);
  makeDirs(s.windowsSet);
  s.posixRun = testing_support::runProgram(
      posixExe, {source + (trailingSeparator ? "/" : ""), s.posixSet});
  s.windowsRun = runWindows(
      windowsExe, {winPath(source) + (trailingSeparator ? "\\" : ""), winPath(s.windowsSet)});
  return s;
}

}  // namespace

// A file, and a chain of directories with one entry each: the walk order is the same on both
// systems, so every stream but the nodes is identical, and the nodes agree in every field that
// means the same on both.
TEST(CrossBuild, FixedOrderTreesGiveIdenticalSets) {
  struct Case {
    const char* what;
    std::string source;  // below the temporary directory
    bool trailingSeparator;
    std::vector<std::string> dirs;
    std::string file;
  } cases[] = {
      {"a file as the source", "src/data.bin", false, {"src"}, "src/data.bin"},
      {"a chain of directories", "src", false, {"src/" + nonAscii + "/b"},
       "src/" + nonAscii + "/b/data.bin"},
      {"the content of a chain", "src", true, {"src/" + nonAscii + "/b"},
       "src/" + nonAscii + "/b/data.bin"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    for (const std::string& d : c.dirs) makeDirs(dir.sub(d));
    writeFile(dir.sub(c.file), repetitive(5, 11));
    std::string source = dir.sub(c.source);
    for (const char* program : {"snapshot", "snapshot-full"}) {
      SCOPED_TRACE(program);
      bool full = std::string(program) == "snapshot-full";
      Sets s = snapshotBoth(dir, source, c.trailingSeparator, full ? SNAPSHOT_FULL_EXE : SNAPSHOT_EXE,
                            full ? WIN_SNAPSHOT_FULL_EXE : WIN_SNAPSHOT_EXE);
      ASSERT_EQ(s.posixRun.exitCode, 0) << s.posixRun.err;
      ASSERT_EQ(s.windowsRun.exitCode, 0) << s.windowsRun.err;

      std::vector<std::string> pl = splitLines(s.posixRun.out);
      std::vector<std::string> wl = splitLines(withoutCr(s.windowsRun.out));
      ASSERT_GE(pl.size(), 3u);
      ASSERT_EQ(pl.size(), wl.size());
      EXPECT_EQ(pl[0], "<" + source + (c.trailingSeparator ? "/*" : "") + ">");
      EXPECT_EQ(wl[0], "<\\\\?\\" + winPath(source) + (c.trailingSeparator ? "\\*" : "") + ">");
      // The statistics line: the same chunks, the same total.
      EXPECT_EQ(wl.back(), pl.back());

      for (const char* stream : {"$content", "$fshash", "$fstruct", "$fsnames"}) {
        EXPECT_TRUE(readFile(s.posixSet + "/" + stream) == readFile(s.windowsSet + "/" + stream))
            << stream << " differs";
      }
      std::vector<fmt::NodeRecord> pn = nodes(s.posixSet), wn = nodes(s.windowsSet);
      ASSERT_EQ(pn.size(), wn.size());
      for (size_t i = 0; i < pn.size(); ++i) {
        EXPECT_EQ(portable(wn[i]), portable(pn[i])) << "node " << i;
        EXPECT_EQ(wn[i].t_wr, pn[i].t_wr) << "node " << i;
      }
      EXPECT_FALSE(readFile(s.posixSet + "/$content").empty());
    }
  }
}

// A tree with several entries per directory: the same chunks (in another order), the same
// names, and for every path the same size, checksums and extent length.
TEST(CrossBuild, AnyTreeGivesTheSameChunksNamesAndFiles) {
  TempDir dir;
  std::string src = dir.sub("src");
  makeDirs(src + "/" + nonAscii + "/deep/er");
  makeDirs(src + "/empty");
  makeDirs(src + "/b");
  writeFile(src + "/one.bin", repetitive(3, 1));
  writeFile(src + "/b/two.bin", repetitive(4, 1));  // shares the first file's chunks
  writeFile(src + "/b/small.txt", "small");
  writeFile(src + "/b/empty.txt", "");
  writeFile(src + "/" + nonAscii + "/deep/er/x", repetitive(2, 5));
  writeFile(src + "/" + nonAscii + "/deep/y", "why");

  Sets s = snapshotBoth(dir, src, false, SNAPSHOT_EXE, WIN_SNAPSHOT_EXE);
  ASSERT_EQ(s.posixRun.exitCode, 0) << s.posixRun.err;
  ASSERT_EQ(s.windowsRun.exitCode, 0) << s.windowsRun.err;
  EXPECT_EQ(splitLines(withoutCr(s.windowsRun.out)).back(), splitLines(s.posixRun.out).back());

  EXPECT_EQ(readFile(s.windowsSet + "/$content").size(), readFile(s.posixSet + "/$content").size());
  EXPECT_EQ(sortedRecords(readFile(s.windowsSet + "/$fshash"), fmt::hashRecordSize),
            sortedRecords(readFile(s.posixSet + "/$fshash"), fmt::hashRecordSize));
  EXPECT_EQ(readFile(s.windowsSet + "/$fstruct").size(), readFile(s.posixSet + "/$fstruct").size());
  std::vector<std::string> pn = splitLines(readFile(s.posixSet + "/$fsnames"));
  std::vector<std::string> wn = splitLines(readFile(s.windowsSet + "/$fsnames"));
  std::sort(pn.begin(), pn.end());
  std::sort(wn.begin(), wn.end());
  EXPECT_EQ(wn, pn);
  EXPECT_EQ(nodesByPath(s.windowsSet), nodesByPath(s.posixSet));
}

// A set made by either build restores with the other: same content, same write times (at the
// 100 ns resolution of the records).
TEST(CrossBuild, SetsRestoreWithTheOtherBuild) {
  TempDir dir;
  std::string src = dir.sub("src");
  makeDirs(src + "/" + nonAscii + "/sub");
  makeDirs(src + "/empty");
  writeFile(src + "/one.bin", repetitive(3, 2));
  writeFile(src + "/" + nonAscii + "/sub/two.bin", repetitive(2, 2));
  writeFile(src + "/" + nonAscii + "/note.txt", "note");
  writeFile(src + "/zero", "");
  setMtime(src + "/one.bin", 1600000000, 123456789);
  setMtime(src + "/" + nonAscii + "/note.txt", 100, 0);
  setMtime(src + "/empty", 1200000000, 500);
  setMtime(src + "/" + nonAscii + "/sub", 1300000000, 700);
  std::map<std::string, PosixEntry> want = scanTree(src);

  Sets s = snapshotBoth(dir, src, true, SNAPSHOT_EXE, WIN_SNAPSHOT_EXE);
  ASSERT_EQ(s.posixRun.exitCode, 0) << s.posixRun.err;
  ASSERT_EQ(s.windowsRun.exitCode, 0) << s.windowsRun.err;

  // The POSIX set with the Windows restore.
  std::string byWindows = dir.sub("restored-by-windows");
  makeDirs(byWindows);
  RunResult w = runWindows(WIN_RESTORE_EXE, {winPath(s.posixSet) + "\\", winPath(byWindows)},
                           dir.path());
  ASSERT_EQ(w.exitCode, 0) << w.out << w.err;
  EXPECT_EQ(readFile(dir.sub("$errors")), "");
  EXPECT_EQ(splitLines(withoutCr(w.out))[0], "basepath=<" + winPath(s.posixSet) + "\\>");
  expectSameTrees(want, scanTree(byWindows));

  // The Windows set with the POSIX restore.
  std::string byPosix = dir.sub("restored-by-posix");
  makeDirs(byPosix);
  RunResult p = testing_support::runProgram(RESTORE_EXE, {s.windowsSet + "/", byPosix},
                                            dir.path());
  ASSERT_EQ(p.exitCode, 0) << p.out << p.err;
  EXPECT_EQ(readFile(dir.sub("$errors")), "");
  expectSameTrees(want, scanTree(byPosix));
}

/// One zstd frame of `size` bytes at `level`, with its checksum (readers require one).
size_t compressFrame(std::vector<char>& out, const char* data, size_t size, int level) {
  ZSTD_CCtx* context = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(context, ZSTD_c_compressionLevel, level);
  ZSTD_CCtx_setParameter(context, ZSTD_c_checksumFlag, 1);
  size_t made = ZSTD_compress2(context, out.data(), out.size(), data, size);
  ZSTD_freeCCtx(context);
  return made;
}

/// Rewrites `set`'s $content as compressed frames of `frameBytes` with $fsframes beside it; text
/// frames are zstd frames, random ones are kept as they are.
fmt::FrameTable compressSet(const std::string& set, size_t frameBytes) {
  std::string plain = readFile(set + "/$content");
  uint8_t header[fmt::packedHeaderSize];
  fmt::storePackedHeader(header);
  std::string packed(reinterpret_cast<const char*>(header), sizeof header);
  fmt::FrameTable table;
  std::vector<char> buffer(ZSTD_compressBound(frameBytes));
  for (size_t at = 0; at < plain.size(); at += frameBytes) {
    size_t n = std::min(frameBytes, plain.size() - at);
    size_t made = compressFrame(buffer, plain.data() + at, n, 3);
    bool stored = ZSTD_isError(made) || made >= n;
    packed.append(stored ? plain.data() + at : buffer.data(), stored ? n : made);
    table.append(uint32_t(n), uint32_t(stored ? n : made));
  }
  std::vector<uint8_t> bytes = table.serialize();
  writeFile(set + "/$content", packed);
  writeFile(set + "/" + fmt::framesStream, std::string(bytes.begin(), bytes.end()));
  return table;
}

// A set whose $content is compressed restores with the Windows build as with the POSIX one, and
// a damaged frame is reported by both, never restored as wrong bytes.
TEST(CrossBuild, CompressedContentRestoresWithBothBuilds) {
  TempDir dir;
  std::string src = dir.sub("src");
  makeDirs(src + "/" + nonAscii);
  std::string text;
  for (int i = 0; text.size() < 600000; ++i) text += "text line " + std::to_string(i % 997) + "\n";
  writeFile(src + "/text.txt", text);
  writeFile(src + "/" + nonAscii + "/mixed.bin", repetitive(2, 5) + text.substr(0, 100000));
  std::map<std::string, PosixEntry> want = scanTree(src);
  Sets s = snapshotBoth(dir, src, true, SNAPSHOT_EXE, WIN_SNAPSHOT_EXE);
  ASSERT_EQ(s.posixRun.exitCode, 0) << s.posixRun.err;
  const fmt::FrameTable table = compressSet(s.posixSet, 65536);
  size_t zstdFrame = 0;
  while (zstdFrame < table.frames() && table.storedPlain(zstdFrame)) ++zstdFrame;
  ASSERT_LT(zstdFrame, table.frames());
  ASSERT_LT(readFile(s.posixSet + "/$content").size(), readFile(s.windowsSet + "/$content").size());

  struct Case {
    const char* what;
    bool damaged;
  };
  for (const Case& c : {Case{"sound frames", false}, Case{"a flipped byte in a frame", true}}) {
    SCOPED_TRACE(c.what);
    if (c.damaged) {
      std::string content = readFile(s.posixSet + "/$content");
      content[size_t(table.packedStart(zstdFrame) + table.packedSize(zstdFrame) / 2)] ^= 0x04;
      writeFile(s.posixSet + "/$content", content);
    }
    std::string byWindows = dir.sub(std::string("windows-") + (c.damaged ? "damaged" : "sound"));
    std::string byPosix = dir.sub(std::string("posix-") + (c.damaged ? "damaged" : "sound"));
    makeDirs(byWindows);
    makeDirs(byPosix);
    RunResult w = runWindows(WIN_RESTORE_EXE, {winPath(s.posixSet) + "\\", winPath(byWindows)},
                             dir.path());
    std::string windowsLog = readFile(dir.sub("$errors"));
    RunResult p = testing_support::runProgram(RESTORE_EXE, {s.posixSet + "/", byPosix}, dir.path());
    std::string posixLog = readFile(dir.sub("$errors"));
    EXPECT_EQ(w.exitCode, c.damaged ? 3 : 0) << w.out << w.err;
    EXPECT_EQ(p.exitCode, c.damaged ? 3 : 0) << p.out << p.err;
    if (!c.damaged) {
      expectSameTrees(want, scanTree(byWindows));
      expectSameTrees(want, scanTree(byPosix));
      continue;
    }
    for (const std::string& log : {windowsLog, posixLog}) {
      EXPECT_NE(log.find("a compressed frame of $content cannot be decoded"), std::string::npos)
          << log;
    }
  }
}

// nodedump of both builds prints the same text for the same stream.
TEST(CrossBuild, NodedumpPrintsTheSameLines) {
  TempDir dir;
  std::string src = dir.sub("src");
  makeDirs(src + "/d");
  writeFile(src + "/d/f", repetitive(1, 3));
  Sets s = snapshotBoth(dir, src, false, SNAPSHOT_EXE, WIN_SNAPSHOT_EXE);
  ASSERT_EQ(s.posixRun.exitCode, 0) << s.posixRun.err;
  for (const std::string& set : {s.posixSet, s.windowsSet}) {
    RunResult p = testing_support::runProgram(NODEDUMP_EXE, {set + "/$fsnodes"});
    RunResult w = runWindows(WIN_NODEDUMP_EXE, {winPath(set) + "\\$fsnodes"});
    ASSERT_EQ(p.exitCode, 0);
    ASSERT_EQ(w.exitCode, 0);
    EXPECT_EQ(splitLines(p.out).size(), 3u);
    EXPECT_EQ(withoutCr(w.out), p.out);
  }
}
