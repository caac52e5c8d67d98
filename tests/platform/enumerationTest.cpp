// tests/platform/enumerationTest.cpp - findFirst/findNext on real trees: listing a directory,
// naming one entry, wildcards, links not followed, special files left out, attributes, times,
// and names that round-trip exactly between the file system and UTF-16.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <string>

#include "platform/os.h"
#include "platformTestSupport.h"
#include "support/testSupport.h"

namespace {

using platform_test::ascii;
using platform_test::listAll;
using testing_support::makeDirs;
using testing_support::TempDir;
using testing_support::writeFile;

std::map<std::u16string, os::FindData> byName(const std::vector<os::FindData>& entries) {
  std::map<std::u16string, os::FindData> m;
  for (const os::FindData& e : entries) m[e.name] = e;
  return m;
}

std::vector<std::u16string> namesOf(const std::vector<os::FindData>& entries) {
  std::vector<std::u16string> names;
  for (const os::FindData& e : entries) names.push_back(e.name);
  std::sort(names.begin(), names.end());
  return names;
}

void makeSocket(const std::string& path) {
  int sock = socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(sock, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  ASSERT_LT(path.size(), sizeof addr.sun_path);
  std::strcpy(addr.sun_path, path.c_str());
  ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  close(sock);  // the socket file stays
}

class Enumeration : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = dir_.sub("tree");
    makeDirs(root_ + "/sub/deeper");
    writeFile(root_ + "/a.txt", "12345");
    writeFile(root_ + "/abc", "");
    writeFile(root_ + "/b.txt", std::string(70000, 'b'));
    writeFile(root_ + "/[x].txt", "bracket");
    writeFile(root_ + "/sub/inner", "i");
    ASSERT_EQ(symlink("sub", (root_ + "/dirlink").c_str()), 0);
    ASSERT_EQ(symlink("/definitely/not/here", (root_ + "/dangling").c_str()), 0);
    ASSERT_EQ(mkfifo((root_ + "/fifo").c_str(), 0644), 0);
    makeSocket(root_ + "/sock");
  }
  TempDir dir_;
  std::string root_;
};

TEST_F(Enumeration, StarListsTheDirectoryWithoutSpecialFilesOrDots) {
  os::Outcome o;
  auto entries = listAll(ascii(root_ + "/*"), &o);
  ASSERT_EQ(o, os::Outcome::ok);
  EXPECT_EQ(namesOf(entries), (std::vector<std::u16string>{u"[x].txt", u"a.txt", u"abc",
                                                           u"b.txt", u"dangling", u"dirlink",
                                                           u"sub"}));
  auto m = byName(entries);
  EXPECT_EQ(m[u"a.txt"].size, 5u);
  EXPECT_EQ(m[u"b.txt"].size, 70000u);
  EXPECT_EQ(m[u"sub"].size, 0u);  // a directory's size is 0, as on Windows
  EXPECT_EQ(m[u"sub"].attributes & os::attrDirectory, os::attrDirectory);
  // "*.*" means the same as "*" to Windows.
  EXPECT_EQ(namesOf(listAll(ascii(root_ + "/*.*"))), namesOf(entries));
}

TEST_F(Enumeration, LinksAreReportedAsReparsePointsAndNeverEntered) {
  auto m = byName(listAll(ascii(root_ + "/*")));
  for (auto [name, target] : {std::pair<std::u16string, std::string>{u"dirlink", "sub"},
                              {u"dangling", "/definitely/not/here"}}) {
    const os::FindData& e = m[name];
    EXPECT_EQ(e.attributes, os::attrReparsePoint) << target;
    EXPECT_EQ(e.size, target.size());
  }
  // Named directly, a link to a directory is still the link itself.
  auto one = listAll(ascii(root_ + "/dirlink"));
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].attributes, os::attrReparsePoint);
  EXPECT_EQ(std::u16string(one[0].name), u"dirlink");
}

TEST_F(Enumeration, APatternWithoutWildcardNamesOneEntry) {
  struct Case {
    std::string pattern;
    std::u16string name;
    uint32_t attributes;
    uint64_t size;
  } cases[] = {
      {root_ + "/a.txt", u"a.txt", os::attrNormal, 5},
      {root_ + "/sub", u"sub", os::attrDirectory, 0},
      {root_ + "/sub/inner", u"inner", os::attrNormal, 1},
      {root_ + "/[x].txt", u"[x].txt", os::attrNormal, 7},
      {root_, u"tree", os::attrDirectory, 0},
  };
  for (const Case& c : cases) {
    os::Outcome o;
    auto entries = listAll(ascii(c.pattern), &o);
    ASSERT_EQ(o, os::Outcome::ok) << c.pattern;
    ASSERT_EQ(entries.size(), 1u) << c.pattern;
    EXPECT_EQ(std::u16string(entries[0].name), c.name);
    EXPECT_EQ(entries[0].attributes, c.attributes) << c.pattern;
    EXPECT_EQ(entries[0].size, c.size) << c.pattern;
  }
  // Nothing to list: a missing entry or directory, a special file, a trailing separator.
  struct Missing {
    std::string pattern;
    os::Outcome expected;
  } missing[] = {
      {root_ + "/nope", os::Outcome::notFound},
      {root_ + "/nope/*", os::Outcome::notFound},
      {root_ + "/a.txt/*", os::Outcome::notFound},
      {root_ + "/sub/", os::Outcome::notFound},
      {root_ + "/fifo", os::Outcome::endOfData},
      {root_ + "/sock", os::Outcome::endOfData},
      {root_ + "/sub/deeper/*", os::Outcome::endOfData},
      {root_ + "/*.none", os::Outcome::endOfData},
  };
  for (const Missing& c : missing) {
    os::Find find;
    os::FindData data;
    EXPECT_EQ(os::findFirst(ascii(c.pattern).c_str(), find, data), c.expected) << c.pattern;
  }
}

TEST_F(Enumeration, WildcardsInTheLastComponentFilter) {
  struct Case {
    std::string pattern;
    std::vector<std::u16string> names;
  } cases[] = {
      {"*.txt", {u"[x].txt", u"a.txt", u"b.txt"}},
      {"?.txt", {u"a.txt", u"b.txt"}},
      {"a*", {u"a.txt", u"abc"}},
      {"[x]*", {u"[x].txt"}},  // '[' is an ordinary character to Windows patterns
      {"*link", {u"dirlink"}},
      {"f*", {}},              // the FIFO is left out
      {"s?b", {u"sub"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(namesOf(listAll(ascii(root_ + "/" + c.pattern))), c.names) << c.pattern;
  }
  // A relative pattern lists the current directory's entries.
  char saved[4096];
  ASSERT_NE(getcwd(saved, sizeof saved), nullptr);
  ASSERT_EQ(chdir(root_.c_str()), 0);
  auto relative = namesOf(listAll(u"*.txt"));
  ASSERT_EQ(chdir(saved), 0);
  EXPECT_EQ(relative, cases[0].names);
}

TEST(Attributes, MappedFromModeTypeAndName) {
  TempDir dir;
  struct Case {
    std::string name;
    char kind;  // f file, d directory, l link
    mode_t mode;
    uint32_t expected;
  } cases[] = {
      {"plain", 'f', 0644, os::attrNormal},
      {"readonly", 'f', 0444, os::attrReadOnly},
      {"executable", 'f', 0755, os::attrArchive},
      {"ro-exec", 'f', 0555, os::attrArchive | os::attrReadOnly},
      {"group-exec-only", 'f', 0654, os::attrNormal},
      {".hidden", 'f', 0644, os::attrHidden},
      {".hidden-ro-exec", 'f', 0500, os::attrHidden | os::attrReadOnly | os::attrArchive},
      {"dir", 'd', 0755, os::attrDirectory},
      {"ro-dir", 'd', 0555, os::attrDirectory | os::attrReadOnly},
      {".dir", 'd', 0755, os::attrDirectory | os::attrHidden},
      {"link", 'l', 0, os::attrReparsePoint},
      {".link", 'l', 0, os::attrReparsePoint | os::attrHidden},
  };
  for (const Case& c : cases) {
    std::string path = dir.sub(c.name);
    if (c.kind == 'f') {
      writeFile(path, "x");
      ASSERT_EQ(chmod(path.c_str(), c.mode), 0);
    } else if (c.kind == 'd') {
      ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
      ASSERT_EQ(chmod(path.c_str(), c.mode), 0);
    } else {
      ASSERT_EQ(symlink("plain", path.c_str()), 0);
    }
  }
  auto m = byName(listAll(ascii(dir.sub("*"))));
  ASSERT_EQ(m.size(), std::size(cases));
  for (const Case& c : cases) {
    EXPECT_EQ(m[ascii(c.name)].attributes, c.expected) << c.name;
  }
}

TEST(EntryTimes, ComeFromTheStatusWithBirthTimeOrLastWrite) {
  TempDir dir;
  writeFile(dir.sub("f"), "x");
  decltype(::stat::st_mtim) times[2] = {{-1234567890, 123456789}, {1700000000, 987654321}};
  ASSERT_EQ(utimensat(AT_FDCWD, dir.sub("f").c_str(), times, 0), 0);
  auto entries = listAll(ascii(dir.sub("f")));
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].lastAccessTime, platform_test::fileTimeOf(-1234567890, 123456789));
  EXPECT_EQ(entries[0].lastAccessTime, 104099057101234567ull);  // floor, before 1970
  EXPECT_EQ(entries[0].lastWriteTime, platform_test::fileTimeOf(1700000000, 987654321));
  EXPECT_EQ(entries[0].lastWriteTime, 133444736009876543ull);
  // Creation: the birth time where the file system keeps one (then no later than now and not
  // the forced last-write time), else the last-write time.
  struct statx sx;
  ASSERT_EQ(statx(AT_FDCWD, dir.sub("f").c_str(), AT_SYMLINK_NOFOLLOW, STATX_BTIME, &sx), 0);
  if (sx.stx_mask & STATX_BTIME) {
    EXPECT_EQ(entries[0].creationTime,
              platform_test::fileTimeOf(sx.stx_btime.tv_sec, sx.stx_btime.tv_nsec));
  } else {
    EXPECT_EQ(entries[0].creationTime, entries[0].lastWriteTime);
  }
}

// Entering and reading relative to an open listing: once a directory is listed, its entries are
// reached through it, whatever happens to the path above it; an entry that has become a link is
// never followed.
TEST(RelativeWalk, EntriesAreReachedThroughTheOpenListingNeverThroughALink) {
  TempDir dir;
  const std::string root = dir.sub("root"), outside = dir.sub("outside");
  makeDirs(root + "/d");
  makeDirs(outside);
  writeFile(root + "/d/f", "inside");
  writeFile(outside + "/f", "outside");
  writeFile(outside + "/only-outside", "outside");

  os::Find top, inner;
  os::FindData data;
  ASSERT_EQ(os::findFirst(ascii(root + "/*").c_str(), top, data), os::Outcome::ok);
  ASSERT_EQ(os::findFirstIn(top, ascii(root + "/d/*").c_str(), inner, data), os::Outcome::ok);
  EXPECT_EQ(std::u16string(data.name), u"f");

  // "d" moves away and a link to the outside takes its name.
  ASSERT_EQ(rename((root + "/d").c_str(), (root + "/moved").c_str()), 0);
  ASSERT_EQ(symlink(outside.c_str(), (root + "/d").c_str()), 0);
  os::File f;
  ASSERT_EQ(os::openReadIn(inner, ascii(root + "/d/f").c_str(), f), os::Outcome::ok);
  char b[16];
  uint32_t got = 0;
  EXPECT_EQ(os::read(f, b, sizeof b, got), os::Outcome::ok);
  EXPECT_EQ(std::string(b, got), "inside");
  os::close(f);

  // Entering "d" now: the link is not followed.
  os::Find through;
  EXPECT_NE(os::findFirstIn(top, ascii(root + "/d/*").c_str(), through, data), os::Outcome::ok);
  EXPECT_FALSE(through.valid());
  // A file that has become a link is served as the link's text, never as the file it names.
  ASSERT_EQ(symlink((outside + "/f").c_str(), (root + "/moved/g").c_str()), 0);
  ASSERT_EQ(os::openReadIn(inner, ascii(root + "/moved/g").c_str(), f), os::Outcome::ok);
  EXPECT_EQ(os::read(f, b, sizeof b, got), os::Outcome::ok);
  EXPECT_EQ(std::string(b, got), (outside + "/f").substr(0, got));
  os::close(f);
  os::findClose(inner);
  os::findClose(top);
}

// Names made natively, listed through the layer, then used through the layer again: opening the
// listed UTF-16 name reaches the same file, and creating an entry by that name gives back the
// same bytes.
TEST(Names, RoundTripExactlyThroughUtf16) {
  TempDir dir;
  const std::string src = dir.sub("src"), dst = dir.sub("dst");
  makeDirs(src);
  makeDirs(dst);
  struct Case {
    std::string native;
    std::u16string wide;
  } cases[] = {
      {"plain", u"plain"},
      {"back\\slash", u"back\uF05Cslash"},
      {"line\nfeed", u"line\uF00Afeed"},
      {"carriage\rreturn", u"carriage\uF00Dreturn"},
      {"ctl\x01\x1F", u"ctl\uF001\uF01F"},
      {"caf\xC3\xA9", u"caf\u00E9"},
      {"\xE2\x82\xAC", u"\u20AC"},
      {"smile\xF0\x9F\x98\x80", u"smile\U0001F600"},
      {"bad\xFF\xFE", u"bad\xDCFF\xDCFE"},
      {"half\xC3", u"half\xDCC3"},
      {"surrogate\xED\xA0\x80", u"surrogate\xDCED\xDCA0\xDC80"},
      // The private-use characters that stand for mapped bytes, spelt out, stay bytes: each
      // pair below would otherwise list as one name.
      {"pair\x01", u"pair\uF001"},
      {"pair\xEF\x80\x81", u"pair\xDCEF\xDC80\xDC81"},
      {"pair\x1F", u"pair\uF01F"},
      {"pair\xEF\x80\x9F", u"pair\xDCEF\xDC80\xDC9F"},
      {"pair\\", u"pair\uF05C"},
      {"pair\xEF\x81\x9C", u"pair\xDCEF\xDC81\xDC9C"},
      {"near\xEF\x80\x80\xEF\x80\xA0", u"near\uF000\uF020"},
      {"lone\xED\xB3\xAF\xED\xB2\x80", u"lone\xDCED\xDCB3\xDCAF\xDCED\xDCB2\xDC80"},
      {"tab\tdel\x7F", u"tab\uF009del\x7F"},
      {std::string(255, 'n'), std::u16string(255, u'n')},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    writeFile(src + "/" + cases[i].native, "content " + std::to_string(i));
  }
  auto listed = byName(listAll(ascii(src + "/*")));
  ASSERT_EQ(listed.size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE("case " + std::to_string(i));
    ASSERT_EQ(listed.count(c.wide), 1u);
    // Open by the listed name.
    os::File f;
    ASSERT_EQ(os::openRead((ascii(src) + u"/" + c.wide).c_str(), f), os::Outcome::ok);
    char b[64];
    uint32_t got = 0;
    EXPECT_EQ(os::read(f, b, sizeof b, got), os::Outcome::ok);
    EXPECT_EQ(std::string(b, got), "content " + std::to_string(i));
    os::close(f);
    // Create by the listed name, with and without confinement.
    std::u16string target = ascii(dst) + u"/" + c.wide;
    ASSERT_EQ(os::createFile(target.c_str(), uint32_t(dst.size()), f), os::Outcome::ok);
    os::close(f);
    EXPECT_TRUE(testing_support::fileExists(dst + "/" + c.native));
    ASSERT_EQ(unlink((dst + "/" + c.native).c_str()), 0);
    ASSERT_EQ(os::createDirectory(target.c_str(), 0), os::Outcome::ok);
    EXPECT_TRUE(S_ISDIR(platform_test::statOf(dst + "/" + c.native).st_mode));
    ASSERT_EQ(rmdir((dst + "/" + c.native).c_str()), 0);
  }
  EXPECT_TRUE(platform_test::nativeNames(dst).empty());
}

}  // namespace
