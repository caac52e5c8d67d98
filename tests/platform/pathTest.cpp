// tests/platform/pathTest.cpp - fullPath: lexical joining with the current directory, folding of
// "." and "..", the trailing separator, links left unresolved, and the output capacity.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "platform/os.h"
#include "platformTestSupport.h"
#include "support/testSupport.h"

namespace {

using platform_test::ascii;
using platform_test::fromArg;

/// Runs each test in a fresh current directory <tmp>/top/cwd and restores the old one after.
class FullPath : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(getcwd(saved_, sizeof saved_), nullptr);
    top_ = dir_.sub("top");
    cwd_ = top_ + "/cwd";
    testing_support::makeDirs(cwd_);
    ASSERT_EQ(chdir(cwd_.c_str()), 0);
  }
  void TearDown() override { ASSERT_EQ(chdir(saved_), 0); }

  std::u16string full(const std::u16string& path, uint32_t capacity = 4096) {
    std::u16string out(capacity, u'\0');
    uint32_t length = 0;
    os::Outcome o = os::fullPath(path.c_str(), out.data(), capacity, length);
    if (o != os::Outcome::ok) return u"<failed>";
    EXPECT_EQ(out[length], 0);
    return out.substr(0, length);
  }

  testing_support::TempDir dir_;
  std::string top_, cwd_;
  char saved_[4096];
};

TEST_F(FullPath, FoldsLexicallyAgainstTheCurrentDirectory) {
  const std::u16string cwd = ascii(cwd_), top = ascii(top_);
  struct Case {
    std::u16string in, expected;
  } cases[] = {
      {u"a", cwd + u"/a"},
      {u"a/", cwd + u"/a/"},
      {u"a//b///", cwd + u"/a/b/"},
      {u".", cwd},
      {u"./", cwd + u"/"},
      {u"..", top},
      {u"../", top + u"/"},
      {u"a/../../x", top + u"/x"},
      {u"a/./b/.", cwd + u"/a/b"},
      {u"a/b/..", cwd + u"/a"},
      {u"a/b/../", cwd + u"/a/"},
      {u"../../../../../../../../../../..", u"/"},
      {u"../../../../../../../../../../../", u"/"},
      {u"/", u"/"},
      {u"//", u"/"},
      {u"/..", u"/"},
      {u"/../x", u"/x"},
      {u"//x//y", u"/x/y"},
      {u"/a/./b/../c", u"/a/c"},
      {u".hidden/..x/.../x.", cwd + u"/.hidden/..x/.../x."},
      {u"back\\slash", cwd + u"/back\\slash"},
      {u"\u00E9\U0001F600", cwd + u"/\u00E9\U0001F600"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(full(c.in), c.expected) << std::string(c.in.begin(), c.in.end());
  }
}

TEST_F(FullPath, DoesNotResolveSymbolicLinks) {
  testing_support::makeDirs(dir_.sub("elsewhere/deep"));
  ASSERT_EQ(symlink((dir_.path() + "/elsewhere/deep").c_str(), "link"), 0);
  // realpath would give <tmp>/elsewhere; the lexical answer stays in the current directory.
  EXPECT_EQ(full(u"link/.."), ascii(cwd_));
  EXPECT_EQ(full(u"link/x"), ascii(cwd_) + u"/link/x");
}

TEST_F(FullPath, KeepsInvalidBytesOfTheCurrentDirectory) {
  const std::string odd = cwd_ + "/odd\xFF\xC3\xA9\\";
  ASSERT_EQ(mkdir(odd.c_str(), 0755), 0);
  ASSERT_EQ(chdir(odd.c_str()), 0);
  std::u16string expected = ascii(cwd_) + u"/odd\xDCFF\u00E9\\/f";
  EXPECT_EQ(full(u"f"), expected);
  EXPECT_EQ(platform_test::toNative(expected), odd + "/f");
}

TEST_F(FullPath, ReportsTooSmallAnOutputAndAnEmptyPath) {
  const std::u16string path = u"/abc/def";  // 8 units + terminator
  EXPECT_EQ(full(path, 9), path);
  EXPECT_EQ(full(path, 8), u"<failed>");
  // Folding may shorten a long input to something that fits.
  EXPECT_EQ(full(u"/abc/def/../../x", 3), u"/x");
  EXPECT_EQ(full(u""), u"<failed>");
  // The argument conversion and fullPath together, as the programs chain them.
  EXPECT_EQ(full(fromArg("sub\xFF/")), ascii(cwd_) + u"/sub\xDCFF/");
}

}  // namespace

namespace {

// probeDirectory follows links (the user named the path) and tells a directory from anything
// else and from nothing.
TEST(ProbeDirectory, DirectoryFileLinkAndNothing) {
  testing_support::TempDir dir;
  testing_support::makeDirs(dir.sub("d"));
  testing_support::writeFile(dir.sub("f"), "x");
  ASSERT_EQ(symlink("d", dir.sub("link-to-d").c_str()), 0);
  ASSERT_EQ(symlink("f", dir.sub("link-to-f").c_str()), 0);
  ASSERT_EQ(symlink("none", dir.sub("dangling").c_str()), 0);
  const struct {
    const char* name;
    os::Outcome outcome;
  } cases[] = {
      {"d", os::Outcome::ok},          {"d/", os::Outcome::ok},
      {"link-to-d", os::Outcome::ok},  {"f", os::Outcome::exists},
      {"link-to-f", os::Outcome::exists}, {"none", os::Outcome::notFound},
      {"dangling", os::Outcome::notFound}, {"none/deeper", os::Outcome::notFound},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(os::probeDirectory(fromArg(dir.sub(c.name)).c_str()), c.outcome);
  }
}

}  // namespace
