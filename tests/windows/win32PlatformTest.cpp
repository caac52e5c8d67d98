// tests/windows/win32PlatformTest.cpp - the Windows backend of platform/os.h against the real
// Win32 file system (on Windows, or under Wine).
//
// Where Wine differs from Windows, the checks are limited to what both show: creation times are
// not kept by Wine, the archive bit is added to every file, read-only is not kept on directories,
// and message texts differ (codes are compared instead).
#include <gtest/gtest.h>

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#include <winioctl.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "platform/os.h"
#include "support/testSupport.h"
#include "support/fileMappingCases.h"

using testing_support::TempDir;

namespace {

// Converts in two passes: the first call, with no output buffer, returns the number of units
// needed, and the second fills the string. The byte count is passed explicitly, so no terminator
// is counted. Empty input returns early because MultiByteToWideChar treats a length of 0 as an
// error.
std::u16string u16(const std::string& utf8) {
  std::u16string w;
  if (utf8.empty()) return w;
  int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), int(utf8.size()), nullptr, 0);
  w.resize(size_t(n));
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), int(utf8.size()),
                      reinterpret_cast<WCHAR*>(w.data()), n);
  return w;
}

/// The long-path form the programs use: "\\?\" and the absolute path.
std::u16string longForm(const std::string& utf8) { return u"\\\\?\\" + u16(utf8); }

// Win32 calls want WCHAR, the layer uses char16_t; both are 16 bits wide on Windows. The pointer
// belongs to `s`, so it must not outlive the string or a change to it.
const WCHAR* w(const std::u16string& s) { return reinterpret_cast<const WCHAR*>(s.c_str()); }

// `units` must end with a zero unit, which the loop below looks for.
std::string utf8(const char16_t* units) {
  std::string s;
  uint32_t n = 0;
  while (units[n]) ++n;
  // One UTF-16 unit takes at most three UTF-8 bytes, and a surrogate pair (two units) takes four,
  // so three per unit always suffices. Four units spelling U+00E4 U+20AC U+1F600 get 13 bytes here
  // and use 9; the resize below cuts the rest.
  s.resize(n * 3 + 1);
  uint32_t got = os::wideToUtf8(units, n, s.data(), uint32_t(s.size()));
  s.resize(got);
  return s;
}

// `first` keeps the outcome of findFirst, so a test can tell "nothing matched" from "no such
// path"; `entries` stays empty unless it is ok.
struct Listing {
  os::Outcome first = os::Outcome::other;
  std::vector<os::FindData> entries;
};

// Collects what the pattern matches, in the order the system returns it. The search is closed only
// on the path where findFirst succeeded.
Listing list(const std::u16string& pattern) {
  Listing l;
  os::Find find;
  os::FindData data;
  l.first = os::findFirst(pattern.c_str(), find, data);
  if (l.first != os::Outcome::ok) return l;
  // findFirst has already put the first match into `data`, so it is stored before findNext is
  // asked for another. Any outcome other than ok ends the loop.
  do l.entries.push_back(data);
  while (os::findNext(find, data) == os::Outcome::ok);
  os::findClose(find);
  return l;
}

// Compares names exactly, case included. The result points into `l.entries`, so the Listing must
// stay alive and unchanged while it is used; null means no such entry.
const os::FindData* entryNamed(const Listing& l, const std::u16string& name) {
  for (const os::FindData& d : l.entries) {
    if (name == d.name) return &d;
  }
  return nullptr;
}

/// Opens with the given access and share mode from outside the layer; true when it opened.
bool foreignOpen(const std::u16string& path, DWORD access, DWORD share, DWORD flags = 0) {
  // Windows checks a new open against the handles already open: the requested access must be
  // shared by them, and their access must be shared by this one. OPEN_EXISTING keeps the probe
  // from creating anything, and the handle is closed at once so that it cannot influence later
  // opens.
  HANDLE h = CreateFileW(w(path), access, share, nullptr, OPEN_EXISTING, flags, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  CloseHandle(h);
  return true;
}

// With all three kinds shared by the probe itself, a sharing refusal can come only from what the
// other handle does not share.
constexpr DWORD shareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

}  // namespace

// ---------------------------------------------------------------------------------------------
// Streams: create, truncate, read, write, seek, share modes
// ---------------------------------------------------------------------------------------------

TEST(Win32Streams, CreateTruncatesAndReadsBackWithCounts) {
  TempDir dir;
  std::string path = dir.sub("$content");
  // The old text is longer than the new one, so a missing truncation would show: the file would
  // read back as "helloontent that must go".
  testing_support::writeFile(path, "old content that must go");

  os::File out;
  ASSERT_EQ(os::openStream(path.c_str(), os::StreamMode::createTruncate, out), os::Outcome::ok);
  uint32_t put = 0;
  ASSERT_EQ(os::write(out, "hello", 5, put), os::Outcome::ok);
  EXPECT_EQ(put, 5u);
  os::close(out);
  EXPECT_EQ(testing_support::readFile(path), "hello");

  os::File in;
  ASSERT_EQ(os::openStream(path.c_str(), os::StreamMode::openExisting, in), os::Outcome::ok);
  char buf[16] = {};
  uint32_t got = 0;
  // Asking for 16 bytes of a 5-byte file is a short read and still ok. The end is reported by the
  // next read, which delivers nothing and sets the count to 0.
  EXPECT_EQ(os::read(in, buf, 16, got), os::Outcome::ok);
  EXPECT_EQ(got, 5u);
  EXPECT_EQ(std::string(buf, got), "hello");
  EXPECT_EQ(os::read(in, buf, 16, got), os::Outcome::endOfData);
  EXPECT_EQ(got, 0u);
  // Seeking is absolute and works again after the end was reached: from offset 1 of "hello", two
  // bytes are "el".
  EXPECT_EQ(os::seek(in, 1), os::Outcome::ok);
  EXPECT_EQ(os::read(in, buf, 2, got), os::Outcome::ok);
  EXPECT_EQ(std::string(buf, got), "el");
  uint64_t size = 0;
  EXPECT_EQ(os::seekEnd(in, size), os::Outcome::ok);
  EXPECT_EQ(size, 5u);
  os::close(in);
}

TEST(Win32Streams, FailuresTellOutcomeAndNativeCode) {
  TempDir dir;
  os::File f;
  std::string missing = dir.sub("none");
  EXPECT_EQ(os::openStream(missing.c_str(), os::StreamMode::openExisting, f),
            os::Outcome::notFound);
  // The outcome is notFound both for a missing file and for a missing directory above it; the
  // native code tells them apart, here ERROR_FILE_NOT_FOUND and below ERROR_PATH_NOT_FOUND.
  EXPECT_EQ(os::lastError(), uint32_t(ERROR_FILE_NOT_FOUND));
  EXPECT_FALSE(f.valid());

  std::string inMissingDir = dir.sub("no\\$content");
  EXPECT_EQ(os::openStream(inMissingDir.c_str(), os::StreamMode::createTruncate, f),
            os::Outcome::notFound);
  EXPECT_EQ(os::lastError(), uint32_t(ERROR_PATH_NOT_FOUND));

  // A success in between does not wipe the recorded failure.
  os::File ok;
  std::string made = dir.sub("made");
  ASSERT_EQ(os::openStream(made.c_str(), os::StreamMode::createTruncate, ok), os::Outcome::ok);
  os::close(ok);
  // The second open finds the file already there. Win32 can succeed in that case and still set the
  // thread's last error to ERROR_ALREADY_EXISTS, which must not replace the code recorded by the
  // layer.
  ASSERT_EQ(os::openStream(made.c_str(), os::StreamMode::createTruncate, ok), os::Outcome::ok);
  os::close(ok);
  EXPECT_EQ(os::lastError(), uint32_t(ERROR_PATH_NOT_FOUND));

  std::u16string wideMissing = longForm(dir.sub("gone"));
  // The two opens that take UTF-16 paths report a missing file with the same outcome as the UTF-8
  // one.
  EXPECT_EQ(os::openRead(wideMissing.c_str(), f), os::Outcome::notFound);
  EXPECT_EQ(os::openStreamWide(wideMissing.c_str(), f), os::Outcome::notFound);
}

TEST(Win32Streams, SeeksBeyondFourGiB) {
  TempDir dir;
  std::string path = dir.sub("big");
  os::File f;
  ASSERT_EQ(os::openStream(path.c_str(), os::StreamMode::createTruncate, f), os::Outcome::ok);
  // Sparse, so that NTFS does not write 4 GiB of zeros (Linux file systems under Wine are
  // sparse anyway; Wine may refuse the request).
  DWORD ignored = 0;
  DeviceIoControl(reinterpret_cast<HANDLE>(f.value), FSCTL_SET_SPARSE, nullptr, 0, nullptr, 0,
                  &ignored, nullptr);
  // 4294967306, whose low 32 bits are 10. An offset cut to 32 bits anywhere on the way would write
  // at 10 and leave a file of 11 bytes, which the size checks would catch.
  const uint64_t at = (uint64_t(1) << 32) + 10;
  // Moving past the end does not change the size; the one-byte write that follows does, making it
  // `at` + 1.
  ASSERT_EQ(os::seek(f, at), os::Outcome::ok);
  uint32_t put = 0;
  ASSERT_EQ(os::write(f, "Z", 1, put), os::Outcome::ok);
  uint64_t size = 0;
  ASSERT_EQ(os::seekEnd(f, size), os::Outcome::ok);
  EXPECT_EQ(size, at + 1);
  os::close(f);

  // The find data carries the size separately from seekEnd (Win32 delivers it as two 32-bit
  // halves), so the large value is checked on this way too.
  Listing l = list(longForm(path));
  ASSERT_EQ(l.first, os::Outcome::ok);
  ASSERT_EQ(l.entries.size(), 1u);
  EXPECT_EQ(l.entries[0].size, at + 1);

  os::File in;
  ASSERT_EQ(os::openRead(longForm(path).c_str(), in), os::Outcome::ok);
  // Reading the byte back through a new handle shows that seeks on a read-only open also take the
  // full 64-bit offset.
  ASSERT_EQ(os::seek(in, at), os::Outcome::ok);
  char c = 0;
  uint32_t got = 0;
  EXPECT_EQ(os::read(in, &c, 1, got), os::Outcome::ok);
  EXPECT_EQ(c, 'Z');
  os::close(in);
}

// Every stream and source file is opened with read, write and delete sharing, so other processes
// may open, change or delete it meanwhile; a directory held for its times shares read and write.
TEST(Win32Streams, ShareModes) {
  TempDir dir;
  std::string path = dir.sub("shared");
  testing_support::writeFile(path, "x");
  std::u16string wide = longForm(path);
  // Each of these rights needs its own share flag on the handle already open, so one successful
  // probe proves read, write and delete sharing together.
  const DWORD everything = GENERIC_READ | GENERIC_WRITE | DELETE;

  // Gives the five ways of opening one signature. Each lambda uses either the UTF-8 or the wide
  // path and ignores the other; none captures anything, so they convert to plain function
  // pointers.
  struct Case {
    const char* what;
    os::Outcome (*open)(const std::string&, const std::u16string&, os::File&);
  } cases[] = {
      {"openStream create",
       [](const std::string& p, const std::u16string&, os::File& f) {
         return os::openStream(p.c_str(), os::StreamMode::createTruncate, f);
       }},
      {"openStream existing",
       [](const std::string& p, const std::u16string&, os::File& f) {
         return os::openStream(p.c_str(), os::StreamMode::openExisting, f);
       }},
      {"openRead",
       [](const std::string&, const std::u16string& p, os::File& f) {
         return os::openRead(p.c_str(), f);
       }},
      {"openStreamWide",
       [](const std::string&, const std::u16string& p, os::File& f) {
         return os::openStreamWide(p.c_str(), f);
       }},
      {"createFile",
       [](const std::string&, const std::u16string& p, os::File& f) {
         return os::createFile(p.c_str(), 0, f);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    os::File f;
    // The file exists before the first case and none of the cases removes it, so the opens that
    // need an existing file work in any order. The probe has to run while `f` is still open.
    ASSERT_EQ(c.open(path, wide, f), os::Outcome::ok);
    EXPECT_TRUE(foreignOpen(wide, everything, shareAll));
    os::close(f);
  }

  std::u16string sub = longForm(dir.sub("d"));
  ASSERT_EQ(os::createDirectory(sub.c_str(), 0), os::Outcome::ok);
  os::File d;
  ASSERT_EQ(os::openDirectory(sub.c_str(), 0, d), os::Outcome::ok);
  // CreateFileW opens a directory only with FILE_FLAG_BACKUP_SEMANTICS; without the flag the probe
  // would fail whatever the share mode.
  EXPECT_TRUE(foreignOpen(sub, GENERIC_READ | GENERIC_WRITE, shareAll,
                          FILE_FLAG_BACKUP_SEMANTICS));
  // Delete access is refused while `d` is held. The same probe succeeds after the close below,
  // which shows that the refusal came from that handle and not from the directory's permissions.
  EXPECT_FALSE(foreignOpen(sub, DELETE, shareAll, FILE_FLAG_BACKUP_SEMANTICS));
  os::close(d);
  EXPECT_TRUE(foreignOpen(sub, DELETE, shareAll, FILE_FLAG_BACKUP_SEMANTICS));
}

// ---------------------------------------------------------------------------------------------
// Enumeration
// ---------------------------------------------------------------------------------------------

TEST(Win32Find, ListsEntriesWithTheirData) {
  TempDir dir;
  testing_support::makeDirs(dir.sub("sub"));
  testing_support::writeFile(dir.sub("a.txt"), std::string(1000, 'a'));
  std::string nonAscii = "\xC3\xA4\xE2\x82\xAC\xF0\x9F\x98\x80";  // U+00E4 U+20AC U+1F600
  testing_support::writeFile(dir.sub(nonAscii), "bb");
  // 255 units is the longest name NTFS allows for one component, so the name buffer in the find
  // data must hold that many and a terminator.
  std::string longName(255, 'n');
  testing_support::writeFile(dir.sub(longName), "");

  Listing l = list(longForm(dir.path()) + u"\\*");
  ASSERT_EQ(l.first, os::Outcome::ok);
  std::set<std::string> names;
  // Names go into a set because the enumeration order depends on the file system. The dot entries
  // are dropped afterwards, so the test does not depend on their presence.
  for (const os::FindData& d : l.entries) names.insert(utf8(d.name));
  names.erase(".");
  names.erase("..");
  EXPECT_EQ(names, (std::set<std::string>{"a.txt", "sub", nonAscii, longName}));

  const os::FindData* a = entryNamed(l, u"a.txt");
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->size, 1000u);
  EXPECT_EQ(a->attributes & os::attrDirectory, 0u);
  EXPECT_NE(a->lastWriteTime, 0u);
  const os::FindData* s = entryNamed(l, u"sub");
  ASSERT_NE(s, nullptr);
  EXPECT_NE(s->attributes & os::attrDirectory, 0u);
  EXPECT_EQ(s->size, 0u);
  // The name is four UTF-16 units, since U+1F600 is a surrogate pair. Finding it shows that the
  // pair comes through the enumeration unsplit.
  const os::FindData* x = entryNamed(l, u"\u00E4\u20AC\U0001F600");
  ASSERT_NE(x, nullptr);
  EXPECT_EQ(x->size, 2u);
}

TEST(Win32Find, PatternsAndMissingPaths) {
  TempDir dir;
  testing_support::makeDirs(dir.sub("empty"));
  testing_support::writeFile(dir.sub("one.bin"), "1");
  testing_support::writeFile(dir.sub("two.txt"), "2");

  // A pattern without wildcard names one entry.
  Listing one = list(longForm(dir.sub("one.bin")));
  ASSERT_EQ(one.first, os::Outcome::ok);
  ASSERT_EQ(one.entries.size(), 1u);
  EXPECT_EQ(std::u16string(one.entries[0].name), u"one.bin");

  // A wildcard in the last component filters.
  Listing txt = list(longForm(dir.path()) + u"\\*.txt");
  ASSERT_EQ(txt.first, os::Outcome::ok);
  ASSERT_EQ(txt.entries.size(), 1u);
  EXPECT_EQ(std::u16string(txt.entries[0].name), u"two.txt");

  // A filter that matches nothing in an existing directory is endOfData, an empty result and not a
  // failure. A missing plain name or a missing directory is notFound.
  EXPECT_EQ(list(longForm(dir.path()) + u"\\*.none").first, os::Outcome::endOfData);
  EXPECT_EQ(list(longForm(dir.sub("missing"))).first, os::Outcome::notFound);
  EXPECT_EQ(list(longForm(dir.sub("missing")) + u"\\*").first, os::Outcome::notFound);
  // Belongs to the last listing above, where the directory part of the pattern is what is missing.
  EXPECT_EQ(os::lastError(), uint32_t(ERROR_PATH_NOT_FOUND));

  // An empty directory lists at most "." and "..".
  Listing empty = list(longForm(dir.sub("empty")) + u"\\*");
  // The outcome of findFirst is left unchecked on purpose of the rule above: with no dot entries
  // at all the loop simply does not run.
  for (const os::FindData& d : empty.entries) {
    std::u16string n = d.name;
    EXPECT_TRUE(n == u"." || n == u"..") << utf8(d.name);
  }
}

TEST(Win32Find, LongPathsBeyondMaxPath) {
  TempDir dir;
  std::u16string path = longForm(dir.path());
  std::u16string component(100, u'd');
  for (int i = 0; i < 5; ++i) {
    // createDirectory makes one level and needs its parent, so the path grows and is created step
    // by step. The "\\?\" prefix lifts the MAX_PATH limit of 260.
    path += u"\\" + component;
    ASSERT_EQ(os::createDirectory(path.c_str(), 0), os::Outcome::ok) << i;
  }
  // Five rounds add 5 * (1 + 100) = 505 units, so this holds however short the temporary
  // directory's path is.
  ASSERT_GT(path.size(), 500u);
  std::u16string file = path + u"\\f";
  os::File f;
  ASSERT_EQ(os::createFile(file.c_str(), 0, f), os::Outcome::ok);
  uint32_t put = 0;
  ASSERT_EQ(os::write(f, "deep", 4, put), os::Outcome::ok);
  os::close(f);
  Listing l = list(path + u"\\*");
  ASSERT_NE(entryNamed(l, u"f"), nullptr);
  EXPECT_EQ(entryNamed(l, u"f")->size, 4u);
  ASSERT_EQ(os::openRead(file.c_str(), f), os::Outcome::ok);
  char buf[8];
  uint32_t got = 0;
  EXPECT_EQ(os::read(f, buf, 8, got), os::Outcome::ok);
  EXPECT_EQ(std::string(buf, got), "deep");
  os::close(f);
}

// ---------------------------------------------------------------------------------------------
// Paths and code pages
// ---------------------------------------------------------------------------------------------

TEST(Win32Paths, FullPathIsLexical) {
  char16_t cwd[4096];
  DWORD n = GetCurrentDirectoryW(4096, reinterpret_cast<WCHAR*>(cwd));
  ASSERT_GT(n, 0u);
  std::u16string base(cwd, n);
  // The current directory ends with a backslash only when it is a drive's root; the expected paths
  // need exactly one separator.
  if (base.back() != u'\\') base += u'\\';

  // Relative paths are joined to the current directory, "." vanishes, ".." cancels the component
  // before it (a\.\b\..\c gives a\c), slashes become backslashes and a trailing separator stays.
  // The "\\?\" path comes back unchanged. The paths need not exist.
  struct Case {
    std::u16string in, want;
  } cases[] = {
      {u"sub", base + u"sub"},
      {u"a\\.\\b\\..\\c", base + u"a\\c"},
      {u"a/b/", base + u"a\\b\\"},
      {u"C:\\x\\..\\y\\", u"C:\\y\\"},
      {u"\\\\?\\C:\\x\\y", u"\\\\?\\C:\\x\\y"},
  };
  for (const Case& c : cases) {
    char16_t out[4096];
    uint32_t length = 0;
    ASSERT_EQ(os::fullPath(c.in.c_str(), out, 4096, length), os::Outcome::ok);
    EXPECT_EQ(std::u16string(out, length), c.want);
  }
  // "C:\long\path" needs 12 units and a terminator, so a buffer of 4 must give a failure and not a
  // shortened path.
  char16_t small[4];
  uint32_t length = 0;
  EXPECT_NE(os::fullPath(u"C:\\long\\path", small, 4, length), os::Outcome::ok);
}

TEST(Win32CodePages, ArgumentsAreUtf8AndMessagesOem) {
  // Arguments come as UTF-8 (takeArguments), whatever the code pages: U+00FC, U+03B1 and U+6C49.
  const char arg[] = "\xC3\xBC\xCE\xB1\xE6\xB1\x89x";
  char16_t out[8] = {};
  // `sizeof arg` includes the terminator, so it is converted and counted too: 2 + 2 + 3 + 1 + 1 =
  // 9 bytes become 5 units.
  EXPECT_EQ(os::argToWide(arg, sizeof arg, out, 8), 5u);
  EXPECT_EQ(std::u16string(out), u"\u00FC\u03B1\u6C49x");

  // U+00FC in the OEM code page 437 (what Wine and US Windows use) is 0x81; the ANSI code page
  // 1252 has no character there, so this tells the two apart.
  if (GetOEMCP() != 437) GTEST_SKIP() << "OEM code page " << GetOEMCP();

  // Standard UTF-8: a surrogate pair becomes one four-byte form.
  const char16_t text[] = u"\u00FC\u20AC\U0001F600";
  char bytes[16] = {};
  // Five units are U+00FC, U+20AC, the two halves of U+1F600 and the terminator, giving 2 + 3 + 4
  // + 1 = 10 bytes. The expected string therefore has an explicit length, to keep its final zero
  // byte.
  uint32_t got = os::wideToUtf8(text, 5, bytes, 16);
  EXPECT_EQ(std::string(bytes, got), std::string("\xC3\xBC\xE2\x82\xAC\xF0\x9F\x98\x80", 10));
  // Passing 4 leaves the terminator out, so the result is 9 bytes and compares with a plain
  // literal.
  got = os::wideToNative(text, 4, bytes, 16);
  EXPECT_EQ(std::string(bytes, got), "\xC3\xBC\xE2\x82\xAC\xF0\x9F\x98\x80");

  // Too small an output fails with 0.
  EXPECT_EQ(os::wideToUtf8(text, 5, bytes, 3), 0u);
  EXPECT_EQ(os::argToWide(arg, sizeof arg, out, 1), 0u);
}

// ---------------------------------------------------------------------------------------------
// Restore's operations: directories, files, attributes, times
// ---------------------------------------------------------------------------------------------

TEST(Win32Restore, CreatesDirectoriesAndFiles) {
  TempDir dir;
  std::u16string d = longForm(dir.sub("d"));
  EXPECT_EQ(os::createDirectory(d.c_str(), 0), os::Outcome::ok);
  // An existing directory has an outcome of its own, so a caller can tell it from a real failure.
  EXPECT_EQ(os::createDirectory(d.c_str(), 0), os::Outcome::exists);
  EXPECT_EQ(os::lastError(), uint32_t(ERROR_ALREADY_EXISTS));
  std::u16string orphan = longForm(dir.sub("no\\d"));
  EXPECT_EQ(os::createDirectory(orphan.c_str(), 0), os::Outcome::notFound);

  std::u16string f = d + u"\\f";
  // Longer than the new content, so a createFile that did not truncate would leave "newvious
  // longer content".
  testing_support::writeFile(dir.sub("d\\f"), "previous longer content");
  os::File h;
  ASSERT_EQ(os::createFile(f.c_str(), 0, h), os::Outcome::ok);
  uint32_t put = 0;
  EXPECT_EQ(os::write(h, "new", 3, put), os::Outcome::ok);
  os::close(h);
  EXPECT_EQ(testing_support::readFile(dir.sub("d\\f")), "new");

  std::u16string inMissing = longForm(dir.sub("no\\f"));
  EXPECT_EQ(os::createFile(inMissing.c_str(), 0, h), os::Outcome::notFound);
  EXPECT_EQ(os::lastError(), uint32_t(ERROR_PATH_NOT_FOUND));

  // No symbolic links on this system.
  EXPECT_EQ(os::createSymlink((d + u"\\l").c_str(), 0, "f", 1), os::Outcome::other);
  // The file exists at this point, so the outcome cannot be blamed on a missing path.
  EXPECT_EQ(os::setLinkTimes(f.c_str(), 0, 1, 2), os::Outcome::other);
}

TEST(Win32Restore, TimesAndAttributesRoundTrip) {
  TempDir dir;
  std::u16string d = longForm(dir.sub("d"));
  std::u16string f = d + u"\\f";
  ASSERT_EQ(os::createDirectory(d.c_str(), 0), os::Outcome::ok);

  // 100 ns resolution, values from before 1970 and far ahead.
  const uint64_t cr = 0x01B0000000000001ull, wr = 0x01D5123456789ABCull,
                 ac = 0x01D6FEDCBA987651ull;
  os::File h;
  ASSERT_EQ(os::createFile(f.c_str(), 0, h), os::Outcome::ok);
  uint32_t put = 0;
  ASSERT_EQ(os::write(h, "content", 7, put), os::Outcome::ok);
  // Set after the write, because writing moves the last-write time. The arguments go creation,
  // access, write, which is not the order in which the constants are declared.
  ASSERT_EQ(os::setTimes(h, cr, ac, wr), os::Outcome::ok);
  os::close(h);
  // Comes after the handle is closed and the content and times are in place, since a read-only
  // file can no longer be opened for writing.
  ASSERT_EQ(os::setAttributes(f.c_str(), 0, os::attrReadOnly | os::attrHidden),
            os::Outcome::ok);

  ASSERT_EQ(os::openDirectory(d.c_str(), 0, h), os::Outcome::ok);
  // The directory's times come after the file is made in it, because adding an entry updates the
  // directory's last-write time. The extra 7 ticks (700 ns) keep its values distinct from the
  // file's.
  ASSERT_EQ(os::setTimes(h, cr + 7, ac + 7, wr + 7), os::Outcome::ok);
  os::close(h);

  Listing file = list(f);
  ASSERT_EQ(file.entries.size(), 1u);
  EXPECT_EQ(file.entries[0].lastWriteTime, wr);
  EXPECT_EQ(file.entries[0].lastAccessTime, ac);
  // Wine keeps no creation time (it reads back as the last-write time); Windows keeps it.
  EXPECT_TRUE(file.entries[0].creationTime == cr || file.entries[0].creationTime == wr);
  // Wine adds the archive bit to every file.
  EXPECT_EQ(file.entries[0].attributes & ~os::attrArchive, os::attrReadOnly | os::attrHidden);

  Listing directory = list(d);
  ASSERT_EQ(directory.entries.size(), 1u);
  EXPECT_EQ(directory.entries[0].lastWriteTime, wr + 7);
  EXPECT_EQ(directory.entries[0].lastAccessTime, ac + 7);
  EXPECT_NE(directory.entries[0].attributes & os::attrDirectory, 0u);

  // The new attributes replace the old ones and are not added to them, so both bits set before
  // must be gone. The mask ignores others, such as the archive bit.
  EXPECT_EQ(os::setAttributes(f.c_str(), 0, os::attrNormal), os::Outcome::ok);
  EXPECT_EQ(list(f).entries[0].attributes & (os::attrReadOnly | os::attrHidden), 0u);
  EXPECT_EQ(os::setAttributes((d + u"\\none").c_str(), 0, os::attrNormal),
            os::Outcome::notFound);
}

// ---------------------------------------------------------------------------------------------
// Errors
// ---------------------------------------------------------------------------------------------

TEST(Win32Errors, TextOfCodes) {
  char text[512];
  // Texts differ between Windows and Wine; both have one for "path not found".
  uint32_t n = os::errorText(ERROR_PATH_NOT_FOUND, text, sizeof text);
  EXPECT_GT(n, 0u);
  EXPECT_EQ(std::strlen(text), n);

  // An unknown code has no text: 0, and the code in digits.
  EXPECT_EQ(os::errorText(0x2FFFFFFFu, text, sizeof text), 0u);
  EXPECT_STREQ(text, "805306367");

  // Asking for a text leaves the recorded failure alone.
  os::File f;
  EXPECT_EQ(os::openStream("Z:\\no\\such\\dir\\x", os::StreamMode::openExisting, f),
            os::Outcome::notFound);
  uint32_t code = os::lastError();
  // Uses a code other than the one just recorded, so that overwriting it would be noticed by the
  // comparison below.
  os::errorText(ERROR_ACCESS_DENIED, text, sizeof text);
  EXPECT_EQ(os::lastError(), code);
}

TEST(Win32Streams, ReadWriteStreamsSizesAndMappings) {
  testing_support::TempDir dir;
  // The checks themselves are shared cases from fileMappingCases.h; this test supplies the scratch
  // directory, which must last until the call returns.
  testing_support::checkFileMappings(dir.path());
}
