// tests/windows/windowsE2eTest.cpp - the Windows programs on real trees (on Windows, or under
// Wine): the long-path source line, a round trip through snapshot and restore with Unicode names,
// attributes and times, a second set of a chain, and restore's error log.
//
// Wine differs from Windows in ways these checks allow for: it keeps no creation time (it reads
// back as the last-write time), adds the archive bit to every file, keeps no read-only bit on
// directories, and has its own message texts (the log line is compared up to the text).
#include <gtest/gtest.h>

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "format/indexFile.h"
#include "snapshotVersion.h"
#include "support/testSupport.h"

using testing_support::fileExists;
using testing_support::readFile;
using testing_support::RunResult;
using testing_support::TempDir;
using testing_support::writeFile;

#if !defined(SNAPSHOT_EXE) || !defined(SNAPSHOT_FULL_EXE) || !defined(RESTORE_EXE) || \
    !defined(NODEDUMP_EXE)
#error "these tests run the programs: their paths (SNAPSHOT_EXE, ...) must be defined"
#endif

namespace {

/// Console output in text mode ends its lines in "\r\n"; the texts compare without the "\r".
std::string lines(const std::string& out) { return testing_support::withoutCrBeforeLf(out); }

std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> v;
  size_t start = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n') {
      v.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  if (start < text.size()) v.push_back(text.substr(start));
  return v;
}

std::wstring wide(const std::string& utf8) {
  std::wstring w;
  if (utf8.empty()) return w;
  int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), int(utf8.size()), nullptr, 0);
  w.resize(size_t(n));
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), int(utf8.size()), w.data(), n);
  return w;
}

std::wstring longPath(const std::string& utf8) { return L"\\\\?\\" + wide(utf8); }

std::string narrow(const std::wstring& w) {
  std::string s;
  if (w.empty()) return s;
  int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), int(w.size()), nullptr, 0, nullptr, nullptr);
  s.resize(size_t(n));
  WideCharToMultiByte(CP_UTF8, 0, w.data(), int(w.size()), s.data(), n, nullptr, nullptr);
  return s;
}

struct Entry {
  bool directory = false;
  DWORD attributes = 0;
  uint64_t writeTime = 0, accessTime = 0;
  std::string content;
};

uint64_t ft(const FILETIME& t) { return (uint64_t(t.dwHighDateTime) << 32) | t.dwLowDateTime; }

/// Every entry below `root`, by its relative path joined with '\', names in UTF-8.
void scan(const std::wstring& root, const std::string& relative, std::map<std::string, Entry>& out) {
  WIN32_FIND_DATAW fd;
  std::wstring dir = relative.empty() ? root : root + L"\\" + wide(relative);
  HANDLE h = FindFirstFileW((dir + L"\\*").c_str(), &fd);
  if (h == INVALID_HANDLE_VALUE) return;
  do {
    std::wstring name = fd.cFileName;
    if (name == L"." || name == L"..") continue;
    std::string rel = relative.empty() ? narrow(name) : relative + "\\" + narrow(name);
    Entry e;
    e.directory = (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    e.attributes = fd.dwFileAttributes;
    e.writeTime = ft(fd.ftLastWriteTime);
    e.accessTime = ft(fd.ftLastAccessTime);
    out[rel] = e;
    if (e.directory) scan(root, rel, out);
  } while (FindNextFileW(h, &fd));
  FindClose(h);
}

/// The entries' metadata; no file is read, so no access time moves.
std::map<std::string, Entry> scanTree(const std::string& root) {
  std::map<std::string, Entry> m;
  scan(longPath(root), "", m);
  return m;
}

/// Reads the files' contents. Reading may move an access time (a Linux file system under Wine
/// updates an old one), so this comes after the snapshot of the tree.
void readContents(const std::string& root, std::map<std::string, Entry>& tree) {
  for (auto& [path, e] : tree) {
    if (!e.directory) e.content = readFile(root + "\\" + path);
  }
}

/// Metadata first, then contents.
std::map<std::string, Entry> scanAndRead(const std::string& root) {
  std::map<std::string, Entry> m = scanTree(root);
  readContents(root, m);
  return m;
}

void setTimes(const std::string& path, bool directory, uint64_t write, uint64_t access) {
  HANDLE h = CreateFileW(longPath(path).c_str(), GENERIC_WRITE,
                         FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                         directory ? FILE_FLAG_BACKUP_SEMANTICS : 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE) << path;
  FILETIME w{DWORD(write), DWORD(write >> 32)}, a{DWORD(access), DWORD(access >> 32)};
  ASSERT_TRUE(SetFileTime(h, &w, &a, &w));
  CloseHandle(h);
}

// Names the file system holds in UTF-16: Latin-1, CJK, a supplementary character (a surrogate
// pair, which the names stream holds as two three-byte forms), and characters that POSIX systems
// may hold but that stay ordinary here.
const std::string umlauts = "Gr\xC3\xBC\xC3\x9F" "e";          // "Grüße"
const std::string cjk = "\xE6\x97\xA5\xE6\x9C\xAC";                  // U+65E5 U+672C
const std::string emoji = "\xF0\x9F\x98\x80.txt";                     // U+1F600
const std::string emojiStored = "\xED\xA0\xBD\xED\xB8\x80.txt";       // as the names stream has it

/// A tree with nested directories, Unicode names, an empty file, a file past one read piece,
/// duplicated content, hidden and read-only files and fixed times.
void makeTree(const std::string& root) {
  using testing_support::makeDirs;
  makeDirs(root + "\\" + umlauts + "\\" + cjk);
  makeDirs(root + "\\empty dir");
  std::string big = testing_support::randomBytes(1048576 + 12345, 7);
  writeFile(root + "\\big.bin", big);
  writeFile(root + "\\" + umlauts + "\\copy of big.bin", big);
  writeFile(root + "\\" + umlauts + "\\" + cjk + "\\" + emoji, "smile");
  writeFile(root + "\\" + umlauts + "\\" + cjk + "\\empty", "");
  writeFile(root + "\\hidden.txt", "h");
  writeFile(root + "\\readonly.txt", "r");
  uint64_t t = 0x01D0000000000000ull;
  for (const char* f : {"big.bin", "hidden.txt", "readonly.txt"}) {
    t += 1234567;
    setTimes(root + "\\" + f, false, t, t + 99);
  }
  t += 7;
  setTimes(root + "\\" + umlauts + "\\" + cjk + "\\" + emoji, false, t, t + 5);
  SetFileAttributesW(longPath(root + "\\hidden.txt").c_str(), FILE_ATTRIBUTE_HIDDEN);
  SetFileAttributesW(longPath(root + "\\readonly.txt").c_str(), FILE_ATTRIBUTE_READONLY);
  // Directory times last: creating entries inside changes them.
  setTimes(root + "\\" + umlauts + "\\" + cjk, true, 0x01C0000000000001ull, 0x01C0000000000002ull);
  setTimes(root + "\\empty dir", true, 0x01C0000000000003ull, 0x01C0000000000004ull);
  setTimes(root + "\\" + umlauts, true, 0x01C0000000000005ull, 0x01C0000000000006ull);
}

RunResult run(const char* exe, const std::vector<std::string>& args, const std::string& cwd = "") {
  return testing_support::runProgram(exe, args, cwd);
}

/// Read-only on directories and the archive bit are not kept by Wine; compare the rest.
constexpr DWORD compared = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN |
                           FILE_ATTRIBUTE_DIRECTORY;

void expectSameTrees(const std::map<std::string, Entry>& want,
                     const std::map<std::string, Entry>& got) {
  ASSERT_EQ(want.size(), got.size());
  for (const auto& [path, e] : want) {
    SCOPED_TRACE(path);
    auto it = got.find(path);
    ASSERT_NE(it, got.end());
    const Entry& g = it->second;
    EXPECT_EQ(g.directory, e.directory);
    DWORD mask = e.directory ? compared & ~FILE_ATTRIBUTE_READONLY : compared;
    EXPECT_EQ(g.attributes & mask, e.attributes & mask);
    EXPECT_EQ(g.writeTime, e.writeTime);
    // Directories are listed (and so accessed) while the snapshot runs; files keep their times.
    if (!e.directory) {
      EXPECT_EQ(g.accessTime, e.accessTime);
    }
    EXPECT_TRUE(g.content == e.content) << "content differs";
  }
}

}  // namespace


TEST(WindowsSnapshot, SourceLineCarriesTheLongPathPrefix) {
  TempDir dir;
  std::string src = dir.sub("src");
  testing_support::makeDirs(src + "\\sub");
  writeFile(src + "\\sub\\f.txt", "f");
  std::string out = dir.sub("out");
  testing_support::makeDirs(out);

  struct Case {
    std::string argument, cwd, line;
  } cases[] = {
      {src, "", "<\\\\?\\" + src + ">"},
      {src + "\\", "", "<\\\\?\\" + src + "\\*>"},
      {src + "/sub/", "", "<\\\\?\\" + src + "\\sub\\*>"},
      {"sub", src, "<\\\\?\\" + src + "\\sub>"},
      {"..\\src\\.\\sub\\f.txt", out, "<\\\\?\\" + src + "\\sub\\f.txt>"},
      // A path that already carries the prefix gets no second one.
      {"\\\\?\\" + src + "\\sub", "", "<\\\\?\\" + src + "\\sub>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.argument);
    RunResult r = run(SNAPSHOT_EXE, {c.argument, out}, c.cwd);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    std::vector<std::string> l = splitLines(lines(r.out));
    ASSERT_FALSE(l.empty());
    EXPECT_EQ(l[0], c.line);
  }

  // The source names a file: exactly one entry, at level 0, named by its leaf.
  RunResult r = run(SNAPSHOT_EXE, {src + "\\sub\\f.txt", out});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(readFile(out + "\\$fsnames"), "f.txt\n");
  std::string nodes = readFile(out + "\\$fsnodes");
  ASSERT_EQ(nodes.size(), 48u);
  EXPECT_EQ(nodes[4], '\0');  // level 0

  // No source: exit code 1, nothing printed.
  r = run(SNAPSHOT_EXE, {});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.out, "");
}

TEST(WindowsSnapshot, OutputDirectoryIsANarrowPath) {
  TempDir dir;
  std::string src = dir.sub("src");
  testing_support::makeDirs(src);
  writeFile(src + "\\a", "abc");
  std::string out = dir.sub("out");
  testing_support::makeDirs(out);

  // A trailing backslash doubles the separator in front of the stream names; it still works.
  RunResult r = run(SNAPSHOT_EXE, {src, out + "\\"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(readFile(out + "\\$fsnames"), "src\na\n");
  // Without an output directory the streams go to the current directory.
  r = run(SNAPSHOT_EXE, {src}, out);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(readFile(out + "\\$content"), "abc");
  // An output directory that does not exist: exit code 1, nothing printed.
  r = run(SNAPSHOT_EXE, {src, dir.sub("missing")});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.out, "");
}



TEST(WindowsRoundTrip, UnicodeNamesAttributesAndTimes) {
  TempDir dir;
  std::string src = dir.sub("src");
  testing_support::makeDirs(src);
  makeTree(src);
  std::map<std::string, Entry> before = scanTree(src);
  std::string set = dir.sub("set");
  testing_support::makeDirs(set);

  RunResult r = run(SNAPSHOT_EXE, {src + "\\", set});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  readContents(src, before);
  std::vector<std::string> out = splitLines(lines(r.out));
  ASSERT_GE(out.size(), 2u);
  EXPECT_EQ(out[0], "<\\\\?\\" + src + "\\*>");
  // The duplicate of big.bin adds no content.
  EXPECT_EQ(readFile(set + "\\$content").size(), 1048576u + 12345 + 5 + 1 + 1);

  // Names: one UTF-8 line per node, supplementary characters as two three-byte forms.
  std::string names = readFile(set + "\\$fsnames");
  EXPECT_NE(names.find(umlauts + "\n"), std::string::npos);
  EXPECT_NE(names.find(cjk + "\n"), std::string::npos);
  EXPECT_NE(names.find(emojiStored + "\n"), std::string::npos);
  EXPECT_EQ(names.find(emoji), std::string::npos);

  // nodedump reads the same stream by narrow path.
  RunResult dump = run(NODEDUMP_EXE, {set + "\\$fsnodes"});
  ASSERT_EQ(dump.exitCode, 0);
  EXPECT_EQ(splitLines(lines(dump.out)).size(), before.size());

  std::string target = dir.sub("target");
  testing_support::makeDirs(target);
  RunResult rr = run(RESTORE_EXE, {set + "\\", target}, dir.path());
  ASSERT_EQ(rr.exitCode, 0) << rr.err;
  EXPECT_EQ(readFile(dir.sub("$errors")), "");
  std::vector<std::string> rl = splitLines(lines(rr.out));
  ASSERT_FALSE(rl.empty());
  EXPECT_EQ(rl[0], "basepath=<" + set + "\\>");
  // Entry lines: relative paths joined with backslashes, in the stored UTF-8.
  std::string all = lines(rr.out);
  EXPECT_NE(all.find(umlauts + "\\" + cjk + "\\" + emojiStored + " 0\n"), std::string::npos);

  expectSameTrees(before, scanAndRead(target));
}

TEST(WindowsRoundTrip, PathPrefixSelectsASubtree) {
  TempDir dir;
  std::string src = dir.sub("src");
  testing_support::makeDirs(src);
  makeTree(src);
  std::string set = dir.sub("set");
  testing_support::makeDirs(set);
  ASSERT_EQ(run(SNAPSHOT_EXE, {src + "\\", set}).exitCode, 0);

  std::string target = dir.sub("target");
  testing_support::makeDirs(target);
  // The prefix is bytes as typed; ASCII so that the code pages do not matter.
  RunResult r = run(RESTORE_EXE, {set + "\\", target, "empty dir"}, dir.path());
  ASSERT_EQ(r.exitCode, 0) << r.err;
  std::map<std::string, Entry> got = scanTree(target);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(got.begin()->second.directory);
  EXPECT_EQ(got.begin()->first, "empty dir");
  EXPECT_EQ(got.begin()->second.writeTime, 0x01C0000000000003ull);
}

TEST(WindowsRoundTrip, SecondSetOfAChainRestoresFromTheJoinedContent) {
  TempDir dir;
  std::string src = dir.sub("src");
  testing_support::makeDirs(src);
  makeTree(src);
  std::string one = dir.sub("one"), two = dir.sub("two");
  testing_support::makeDirs(one);
  testing_support::makeDirs(two);
  ASSERT_EQ(run(SNAPSHOT_EXE, {src + "\\", one}).exitCode, 0);

  // One file changes; the streams of the first set go in place under their _0 names.
  // (The directory's times move with it, so it is walked again rather than taken over whole.)
  writeFile(src + "\\" + umlauts + "\\new.txt", "new content");
  std::map<std::string, Entry> before = scanTree(src);
  for (const char* s : {"$fshash", "$fsnames", "$fsnodes", "$fstruct"}) {
    writeFile(two + "\\" + s + "_0", readFile(one + "\\" + s));
  }
  RunResult r = run(SNAPSHOT_EXE, {src + "\\", two});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  readContents(src, before);
  // $fshash_0 was preloaded: only the new file's bytes are new content.
  EXPECT_EQ(readFile(two + "\\$content"), "new content");

  std::string joined = dir.sub("joined");
  testing_support::makeDirs(joined);
  writeFile(joined + "\\$content", readFile(one + "\\$content") + readFile(two + "\\$content"));
  for (const char* s : {"$fsnames", "$fsnodes", "$fstruct"}) {
    writeFile(joined + "\\" + s, readFile(two + "\\" + s));
  }
  std::string target = dir.sub("target");
  testing_support::makeDirs(target);
  RunResult rr = run(RESTORE_EXE, {joined + "\\", target}, dir.path());
  ASSERT_EQ(rr.exitCode, 0) << rr.err;
  expectSameTrees(before, scanAndRead(target));
}

TEST(WindowsRestore, ErrorLogNamesTheLongPathAndTheSystemText) {
  TempDir dir;
  std::string src = dir.sub("src");
  testing_support::makeDirs(src);
  writeFile(src + "\\a.txt", "12345");
  writeFile(src + "\\b.txt", "");
  std::string set = dir.sub("set");
  testing_support::makeDirs(set);
  ASSERT_EQ(run(SNAPSHOT_EXE, {src + "\\", set}).exitCode, 0);

  // A target that does not exist ends the set-up with one line, before the log is created.
  RunResult missing = run(RESTORE_EXE, {set + "\\", dir.sub("missing")}, dir.path());
  EXPECT_EQ(missing.exitCode, 1);
  EXPECT_EQ(std::count(missing.err.begin(), missing.err.end(), '\n'), 1) << missing.err;
  EXPECT_NE(missing.err.find("does not exist"), std::string::npos) << missing.err;
  EXPECT_FALSE(fileExists(dir.sub("$errors")));

  // Directories where the files should go: every file fails with "access denied".
  std::string target = dir.sub("target");
  testing_support::makeDirs(target + "\\a.txt");
  testing_support::makeDirs(target + "\\b.txt");
  RunResult r = run(RESTORE_EXE, {set + "\\", target}, dir.path());
  EXPECT_EQ(r.exitCode, 3);
  std::vector<std::string> log = splitLines(readFile(dir.sub("$errors")));
  ASSERT_EQ(log.size(), 2u);
  wchar_t text[512] = {};
  FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                 ERROR_ACCESS_DENIED, 0x0400, text, 512, nullptr);
  std::string message = narrow(text);  // ASCII on the systems this runs on
  for (char& c : message) {
    if (static_cast<unsigned char>(c) < 0x20) c = ' ';
  }
  std::map<std::string, std::string> want = {
      {"a.txt", "attr=0020, size=5"},
      {"b.txt", "attr=0020, size=0"},
  };
  for (const std::string& line : log) {
    size_t open = line.find('<'), close = line.find('>');
    ASSERT_NE(close, std::string::npos) << line;
    std::string path = line.substr(open + 1, close - open - 1);
    std::string leaf = path.substr(path.rfind('\\') + 1);
    SCOPED_TRACE(line);
    EXPECT_EQ(line.substr(0, open), "createfile error with ");
    EXPECT_EQ(path, "\\\\?\\" + target + "\\" + leaf);
    ASSERT_TRUE(want.count(leaf));
    EXPECT_EQ(line.substr(close + 1, 2 + want[leaf].size() + 2), ", " + want[leaf] + ": ");
    EXPECT_EQ(line.substr(close + 1 + 2 + want[leaf].size() + 2), message);
  }
}

// A source and a target named through the current directory keep their full UTF-16 form.
TEST(WindowsRoundTrip, NonAsciiDirectoriesThroughTheCurrentDirectory) {
  TempDir dir;
  std::string src = dir.sub(umlauts + " " + cjk);
  testing_support::makeDirs(src);
  writeFile(src + "\\" + emoji, "content");
  std::string set = dir.sub("set");
  testing_support::makeDirs(set);
  RunResult r = run(SNAPSHOT_EXE, {".\\", set}, src);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(splitLines(lines(r.out))[0], "<\\\\?\\" + src + "\\*>");
  EXPECT_EQ(readFile(set + "\\$fsnames"), emojiStored + "\n");

  std::string target = dir.sub(cjk);
  testing_support::makeDirs(target);
  RunResult rr = run(RESTORE_EXE, {set + "\\", "."}, target);
  ASSERT_EQ(rr.exitCode, 0) << rr.err;
  EXPECT_EQ(readFile(target + "\\" + emoji), "content");
  EXPECT_EQ(readFile(target + "\\$errors"), "");
}

// Arguments arrive in UTF-16 from the system: source, output directory, base path, target,
// path prefix and nodedump's file named in Greek and CJK (in neither the ANSI nor the OEM code
// page) reach the programs unchanged.
TEST(WindowsRoundTrip, ArgumentsOutsideTheCodePagesArriveWhole) {
  const std::string greek = "\xCE\xB5\xCE\xBB\xCE\xBB\xCE\xB7\xCE\xBD\xCE\xB9\xCE\xBA\xCE\xAC";  // ελληνικά
  const std::string han = "\xE6\xB1\x89\xE5\xAD\x97";                    // 汉字
  TempDir dir;
  std::string src = dir.sub(greek + " " + han);
  testing_support::makeDirs(src + "\\" + greek);
  writeFile(src + "\\" + greek + "\\" + han + ".txt", "inside the Greek directory");
  writeFile(src + "\\plain.txt", "plain");
  std::string set = dir.sub(han + " set " + greek);
  testing_support::makeDirs(set);

  RunResult r = run(SNAPSHOT_EXE, {src + "\\", set});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(splitLines(lines(r.out))[0], "<\\\\?\\" + src + "\\*>");
  std::string names = readFile(set + "\\$fsnames");
  EXPECT_EQ(names.size(), greek.size() + han.size() + 4 + 9 + 3) << names;
  for (const std::string& name : {greek, han + ".txt", std::string("plain.txt")}) {
    EXPECT_NE(names.find(name + "\n"), std::string::npos) << name;
  }

  RunResult dump = run(NODEDUMP_EXE, {set + "\\$fsnodes"});
  ASSERT_EQ(dump.exitCode, 0) << dump.err;
  EXPECT_EQ(splitLines(lines(dump.out)).size(), 3u);

  std::string target = dir.sub(greek + " target " + han);
  testing_support::makeDirs(target);
  RunResult rr = run(RESTORE_EXE, {set + "\\", target, greek}, dir.path());
  ASSERT_EQ(rr.exitCode, 0) << rr.err << readFile(dir.sub("$errors"));
  EXPECT_EQ(splitLines(lines(rr.out))[0], "basepath=<" + set + "\\>");
  EXPECT_EQ(readFile(target + "\\" + greek + "\\" + han + ".txt"), "inside the Greek directory");
  // The prefix selected the Greek directory only.
  EXPECT_FALSE(testing_support::fileExists(target + "\\plain.txt"));
}



// A set built byte by byte whose names would leave their directory on Windows: "..", a drive-
// relative or stream name with ':', and names holding '\\' or '/'. Each is refused with one log
// line and its subtree skipped; nothing appears outside the target, and no alternate data
// stream is written.
TEST(WindowsRestore, NamesThatWouldLeaveTheirDirectoryAreRefused) {
  using testing_support::le16;
  using testing_support::le32;
  using testing_support::le64;
  TempDir dir;
  std::string set = dir.sub("set");
  std::string target = dir.sub("target");
  testing_support::makeDirs(set);
  testing_support::makeDirs(target);

  struct Node {
    uint8_t level;
    uint16_t attr;
    std::string name;
  } entries[] = {
      {0, 0x20, "ok.txt"},   {0, 0x10, ".."},       {1, 0x20, "under-dotdot.txt"},
      {0, 0x20, "a:b"},      {0, 0x20, "C:evil"},   {0, 0x20, "..\\escape.txt"},
      {0, 0x20, "x/y"},      {0, 0x10, "d"},        {1, 0x20, "in.txt"},
      {1, 0x10, "sub:s"},    {2, 0x20, "deep.txt"}, {0, 0x20, "last.txt"},
  };
  std::string names, nodes;
  for (const Node& e : entries) {
    names += e.name + "\n";
    nodes += le32(0) + std::string(1, '\0') + std::string(1, char(e.level)) + le16(e.attr) +
             le64(0x01D0000000000000ull) + le64(0x01D0000000000000ull) +
             le64(0x01D0000000000000ull) + le32(0) + le32(0) + le32(0) + le32(0);
  }
  writeFile(set + "\\$fsnames", names);
  writeFile(set + "\\$fsnodes", nodes);
  writeFile(set + "\\$fstruct", "");
  writeFile(set + "\\$content", "");

  RunResult r = run(RESTORE_EXE, {set + "\\", target}, dir.path());
  EXPECT_EQ(r.exitCode, 3) << r.err;
  std::map<std::string, Entry> got = scanTree(target);
  std::vector<std::string> paths;
  for (const auto& [path, e] : got) paths.push_back(path);
  EXPECT_EQ(paths, (std::vector<std::string>{"d", "d\\in.txt", "last.txt", "ok.txt"}));
  // Nothing beside the target but what the test made (the log lies in dir itself).
  std::map<std::string, Entry> around = scanTree(dir.path());
  EXPECT_FALSE(around.count("escape.txt"));
  EXPECT_FALSE(around.count("under-dotdot.txt"));
  std::vector<std::string> log = splitLines(readFile(dir.sub("$errors")));
  EXPECT_EQ(log.size(), 6u) << readFile(dir.sub("$errors"));
}



// The options and usage errors of the four programs, and the set-up failures that end restore
// and nodedump with one line on standard error.
TEST(WindowsCommandLine, OptionsUsageErrorsAndSetUpFailures) {
  TempDir dir;
  writeFile(dir.sub("file"), "x");
  testing_support::makeDirs(dir.sub("src"));
  testing_support::makeDirs(dir.sub("set"));
  writeFile(dir.sub("src") + "\\f.txt", "f");
  ASSERT_EQ(run(SNAPSHOT_EXE, {dir.sub("src") + "\\", dir.sub("set")}).exitCode, 0);
  struct Case {
    const char* exe;
    std::string program;
    std::vector<std::string> args;
    int code;
    std::string outStart;  // "" when nothing may reach standard output
    std::string errHas;    // "" when standard error stays empty
  };
  const std::string version = std::string(" ") + SNAPSHOT_VERSION + "\n";
  std::vector<Case> cases;
  for (const auto& [exe, program] :
       std::vector<std::pair<const char*, std::string>>{{SNAPSHOT_EXE, "snapshot"},
                                                        {SNAPSHOT_FULL_EXE, "snapshot-full"},
                                                        {RESTORE_EXE, "restore"},
                                                        {NODEDUMP_EXE, "nodedump"}}) {
    cases.push_back({exe, program, {"--version"}, 0, program + version, ""});
    cases.push_back({exe, program, {"-h"}, 0, "usage: " + program, ""});
    cases.push_back({exe, program, {"-x"}, 1, "", "./-x"});
    cases.push_back({exe, program, {"a", "b", "c", "d"}, 1, "", "unexpected argument"});
  }
  cases.push_back({SNAPSHOT_EXE, "snapshot", {}, 1, "", "usage: snapshot"});
  cases.push_back({NODEDUMP_EXE, "nodedump", {dir.path()}, 1, "", "cannot open"});
  cases.push_back({NODEDUMP_EXE, "nodedump", {dir.sub("none")}, 1, "", "cannot open"});
  cases.push_back({RESTORE_EXE, "restore", {dir.sub("none") + "\\", dir.path()}, 1,
                   "basepath=", "$content"});
  cases.push_back({RESTORE_EXE, "restore", {dir.sub("set"), dir.path()}, 1, "basepath=",
                   "prefix of the stream names"});
  cases.push_back({RESTORE_EXE, "restore", {dir.sub("set") + "\\", dir.sub("file")}, 1,
                   "basepath=", "not a directory"});
  cases.push_back({RESTORE_EXE, "restore", {dir.sub("set") + "\\", dir.sub("none")}, 1,
                   "basepath=", "does not exist"});
  for (const Case& c : cases) {
    std::string argsText;
    for (const std::string& a : c.args) argsText += " " + a;
    SCOPED_TRACE(c.program + argsText);
    RunResult r = run(c.exe, c.args, dir.path());
    EXPECT_EQ(r.exitCode, c.code) << r.err;
    std::string out = lines(r.out);
    if (c.outStart.empty()) {
      EXPECT_EQ(out, "");
    } else {
      EXPECT_EQ(out.rfind(c.outStart, 0), 0u) << out;
      if (c.args[0] == "--version") {
        EXPECT_EQ(out, c.outStart);
      }
    }
    if (c.errHas.empty()) {
      EXPECT_EQ(r.err, "");
    } else {
      EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
      EXPECT_NE(r.err.find(c.errHas), std::string::npos) << r.err;
    }
  }
}

TEST(WindowsSnapshot, TheChainIndexFileGivesTheSameSets) {
  TempDir dir;
  std::string src = dir.sub("src");
  testing_support::makeDirs(src);
  makeTree(src);
  writeFile(src + "\\big.bin", testing_support::randomBytes(200000, 7));
  std::string plain = dir.sub("plain"), indexed = dir.sub("indexed");
  testing_support::makeDirs(plain);
  testing_support::makeDirs(indexed);
  writeFile(indexed + "\\$fsindex_0", "");
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    if (round > 0)
      writeFile(src + "\\more" + std::to_string(round) + ".bin",
                testing_support::randomBytes(50000, 8 + uint64_t(round)) + readFile(src + "\\big.bin"));
    for (const std::string& out : {plain, indexed}) {
      RunResult r = run(SNAPSHOT_FULL_EXE, {src + "\\", out});
      ASSERT_EQ(r.exitCode, 0) << r.err;
    }
    for (const char* s : {"$content", "$fshash", "$fstruct"})
      EXPECT_TRUE(readFile(plain + "\\" + s) == readFile(indexed + "\\" + s)) << s;
    for (const std::string& out : {plain, indexed})
      writeFile(out + "\\$fshash_0", readFile(out + "\\$fshash_0") + readFile(out + "\\$fshash"));
    // The run left the index of the chain the next run gets.
    std::string index = readFile(indexed + "\\$fsindex_0");
    fmt::IndexHeader h;
    ASSERT_TRUE(fmt::loadIndexHeader(reinterpret_cast<const uint8_t*>(index.data()), index.size(), h));
    EXPECT_EQ(h.hashLength, readFile(indexed + "\\$fshash_0").size());
  }
}
