// tests/restore/restorePathTest.cpp - prefix selection, name checks and the path buffers.
#include "restore/restorePath.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "platform/os.h"

namespace {

using restore::comparePrefix;
using restore::NameProblem;
using restore::RestorePath;
using restore::selectedByPrefix;

// The two results are kept apart because order alone does not decide selection: against a/b, both
// a and a/a compare as -1, but only a is an ancestor and selected.
struct PrefixCase {
  const char* path;
  const char* prefix;
  int compare;
  bool selected;
};

// The prefix is a plain byte prefix: a/b selects a/bc too, a/b/ does not; ancestors of the
// prefix are selected (they are on the way) and compare lower.
const PrefixCase prefixCases[] = {
    {"a", "a/b", -1, true},       {"a/b", "a/b", 0, true},      {"a/bc", "a/b", 0, true},
    {"a/b/x", "a/b", 0, true},    {"a/bc/y", "a/b", 0, true},   {"a/a", "a/b", -1, false},
    {"b", "a/b", 1, false},       {"a", "a/b/", -1, true},      {"a/b", "a/b/", -1, true},
    {"a/b/x", "a/b/", 0, true},   {"a/bc", "a/b/", 1, false},   {"a/b!", "a/b/", -1, false},
    {"anything", "", 0, true},    {"", "a", -1, true},          {"A", "a", -1, false},
    // Bytes compare unsigned: a UTF-8 lead byte is higher than any ASCII byte.
    {"\xC3\xA9", "z", 1, false},  {"z", "\xC3\xA9", -1, false}, {"\xC3\xA9t\xC3\xA9", "\xC3\xA9", 0, true},
};

// Worked against the prefix a/b/: in a/bc the byte 'c' is above '/', giving 1; in a/b! the '!'
// (0x21) is below '/' (0x2F), giving -1; a/b ends where the prefix has its '/', so it is lower
// too, but selected as the ancestor.
TEST(RestorePrefix, CompareAndSelectFollowByteOrder) {
  for (const PrefixCase& c : prefixCases) {
    SCOPED_TRACE(std::string("path '") + c.path + "' prefix '" + c.prefix + "'");
    EXPECT_EQ(comparePrefix(c.path, std::strlen(c.path), c.prefix, std::strlen(c.prefix)),
              c.compare);
    EXPECT_EQ(selectedByPrefix(c.path, std::strlen(c.path), c.prefix, std::strlen(c.prefix)),
              c.selected);
  }
}

TEST(RestorePrefix, ComparisonStopsAtPrefixLength) {
  // Only the first n bytes of the path count, whatever follows.
  EXPECT_EQ(comparePrefix("abcz", 4, "abc", 3), 0);
  EXPECT_EQ(comparePrefix("ab", 2, "abc", 3), -1);  // the path's terminator is lower
}

// A name must be exactly one path component, since it is appended to a path as it stands. Only "."
// and ".." are refused as dot names; "..." and "..x" are ordinary names.
TEST(RestoreNames, OnlySingleComponentsAreAccepted) {
  struct Case {
    std::u16string name;
    NameProblem problem;
  };
  // In wide names the backslash counts as a separator whatever the platform. The name with a zero
  // is built with an explicit length, as the literal alone would end at the zero.
  const Case cases[] = {
      {u"file", NameProblem::ok},
      {u".hidden", NameProblem::ok},
      {u"...", NameProblem::ok},
      {u"..x", NameProblem::ok},
      {u"", NameProblem::empty},
      {u".", NameProblem::dotName},
      {u"..", NameProblem::dotName},
      {u"a/b", NameProblem::separator},
      {u"/", NameProblem::separator},
      {u"a\\b", NameProblem::separator},
      {u"..\\..", NameProblem::separator},
      {std::u16string(u"a\0b", 3), NameProblem::zero},
      {u"\uF05C", NameProblem::ok},  // a POSIX backslash as stored: private use, not a separator
  };
  for (const Case& c : cases) {
    EXPECT_EQ(restore::checkWideName(c.name.data(), c.name.size()), c.problem)
        << "case " << (&c - cases);
  }
  const std::u16string colon = u"a:b";
  // The colon is refused only where the path separator is a backslash; elsewhere it is an ordinary
  // character.
  EXPECT_EQ(restore::checkWideName(colon.data(), colon.size()),
            os::pathSeparator == u'\\' ? NameProblem::separator : NameProblem::ok);
}

// Native names are bytes for the file system, so the backslash passes here although checkWideName
// refuses it. The length 2 in the last check takes in the zero byte after the 'a'.
TEST(RestoreNames, NativeNamesAreCheckedToo) {
  EXPECT_EQ(restore::checkNativeName("a\\b", 3), NameProblem::ok);  // just a byte on POSIX
  EXPECT_EQ(restore::checkNativeName("a/b", 3), NameProblem::separator);
  EXPECT_EQ(restore::checkNativeName("..", 2), NameProblem::dotName);
  EXPECT_EQ(restore::checkNativeName("", 0), NameProblem::empty);
  EXPECT_EQ(restore::checkNativeName("a\0", 2), NameProblem::zero);
}

// googletest makes a new fixture object for each test, so every test starts with an unused
// RestorePath.
class RestorePathTest : public ::testing::Test {
 protected:
  std::unique_ptr<RestorePath> path = std::make_unique<RestorePath>();
  const char16_t sep = os::pathSeparator;

  std::u16string wide() const { return std::u16string(path->wide(), path->wideLength()); }
  std::string relative() const {
    return std::string(path->relative(), path->relativeLength());
  }
};

// Placing a name at a level cuts the path back to that level's parent and appends the name: after
// a, bb, c, placing d at level 1 gives a/d, and c is gone as well. Entries can thus be placed in
// tree order without removing anything first.
TEST_F(RestorePathTest, DeeperNamesAreOverwrittenByLaterEntries) {
  const std::u16string target = u"/t";
  ASSERT_TRUE(path->setTarget(target.data(), uint32_t(target.size())));
  ASSERT_TRUE(path->placeWide(0, u"a", 1));
  ASSERT_TRUE(path->placeWide(1, u"bb", 2));
  ASSERT_TRUE(path->placeWide(2, u"c", 1));
  EXPECT_EQ(wide(), u"/t" + std::u16string(1, sep) + u"a" + sep + u"bb" + sep + u"c");
  ASSERT_TRUE(path->placeWide(1, u"d", 1));
  EXPECT_EQ(wide(), u"/t" + std::u16string(1, sep) + u"a" + sep + u"d");
  // The path must stay terminated at its new, shorter end, or remains of the longer one would
  // still be read.
  EXPECT_EQ(path->wide()[path->wideLength()], 0);
  // The root is "/t" alone, without the separator that follows it.
  EXPECT_EQ(path->rootLength(), 2u);

  // The relative path is kept apart from the wide one: it leaves out the target and begins with
  // the first name, without a separator.
  ASSERT_TRUE(path->placeRelative(0, "a", 1));
  ASSERT_TRUE(path->placeRelative(1, "bb", 2));
  ASSERT_TRUE(path->placeRelative(2, "c", 1));
  const std::string s(1, char(sep));
  EXPECT_EQ(relative(), "a" + s + "bb" + s + "c");
  ASSERT_TRUE(path->placeRelative(0, "x", 1));
  EXPECT_EQ(relative(), "x");
}

// A target that is just the separator already ends in one, so the first name follows directly and
// the root length stays 1.
TEST_F(RestorePathTest, TargetEndingInSeparatorIsNotDoubled) {
  const std::u16string target(1, sep);
  ASSERT_TRUE(path->setTarget(target.data(), 1));
  ASSERT_TRUE(path->placeWide(0, u"a", 1));
  EXPECT_EQ(wide(), std::u16string(1, sep) + u"a");
  EXPECT_EQ(path->rootLength(), 1u);
}

TEST_F(RestorePathTest, OverlongPathsAreRefusedWithoutOverrun) {
  const std::u16string target = u"/t";
  ASSERT_TRUE(path->setTarget(target.data(), 2));
  const std::u16string big(RestorePath::wideCapacity, u'x');
  // The name alone fills the capacity, leaving no room for target, separator and terminator.
  EXPECT_FALSE(path->placeWide(0, big.data(), uint32_t(big.size())));
  // 32768 units in all: target (2) + separator + name + terminator.
  EXPECT_TRUE(path->placeWide(0, big.data(), RestorePath::wideCapacity - 4));
  EXPECT_FALSE(path->placeWide(1, u"y", 1));  // would need one unit more than there is
  // A refused name must not spoil the buffer: a shorter name at level 0 frees the room again, and
  // level 1 then fits.
  EXPECT_TRUE(path->placeWide(0, u"short", 5));
  EXPECT_TRUE(path->placeWide(1, u"y", 1));

  const std::string bytes(RestorePath::relativeCapacity, 'r');
  EXPECT_FALSE(path->placeRelative(0, bytes.data(), uint32_t(bytes.size())));
  // Without a target or leading separator, only the terminator is taken off the capacity.
  EXPECT_TRUE(path->placeRelative(0, bytes.data(), RestorePath::relativeCapacity - 1));
  EXPECT_FALSE(path->placeRelative(1, "y", 1));
  // The room is counted from where the level's name starts, so it stays the same although a name
  // of full length is in place there.
  EXPECT_EQ(path->relativeRoom(0), RestorePath::relativeCapacity - 1);
}

}  // namespace
