// tests/creator/creatorPrevTest.cpp - the previous-set index: relative-path pairs, lookup of the
// node loaded last, tree links, the hf_ptr line and the loads that stop before the first record.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "creator/inheritance.h"
#include "creator/prevSnapshot.h"
#include "creatorFixture.h"

using namespace creator_test;
using testing_support::le16;
using testing_support::le32;
using testing_support::le64;
using testing_support::readFile;
using testing_support::writeFile;

namespace {

std::string record(uint8_t level, uint16_t attr, uint32_t sofs = 0, uint32_t slen = 0,
                   uint64_t tWr = 0) {
  std::string s = le32(0) + std::string(1, '\0') + std::string(1, char(level)) + le16(attr) +
                  le64(1) + le64(tWr) + le64(3) + le32(0) + le32(0) + le32(sofs) + le32(slen);
  return s;
}

fmt::CrcPair pathPair(const std::string& relativePath) {
  std::string z = relativePath + std::string(1, '\0');
  return {referenceCrc(reinterpret_cast<const uint8_t*>(z.data()), z.size()),
          referenceCrc(reinterpret_cast<const uint8_t*>(z.data()), z.size(), 1)};
}

struct Loaded {
  testing_support::TempDir dir;
  std::unique_ptr<creator::PrevSnapshot> prev = std::make_unique<creator::PrevSnapshot>();
  int result = -1;
  std::string console;

  Loaded(const std::string& names, const std::string& nodes, const std::string& structure) {
    writeFile(dir.sub("n"), names);
    writeFile(dir.sub("d"), nodes);
    writeFile(dir.sub("s"), structure);
    os::File f[3];
    const char* p[3] = {"n", "d", "s"};
    for (int i = 0; i < 3; ++i)
      EXPECT_EQ(os::openStream(dir.sub(p[i]).c_str(), os::StreamMode::openExisting, f[i]),
                os::Outcome::ok);
    std::FILE* out = std::fopen(dir.sub("console").c_str(), "wb");
    result = prev->loadPrevious(f[0], f[1], f[2], out);
    std::fclose(out);
    console = readFile(dir.sub("console"));
    for (os::File x : f) os::close(x);
  }
};

TEST(PrevSnapshot, RelativePathsTreeAndNewestOfEqualPairs) {
  // a (dir, level 0) / b (dir, level 1) / c (file, level 2); data (file, level 0); then a second
  // node named data at level 0 with the same path.
  std::string names = "a\nb\nc\ndata\ndata\n";
  std::string nodes = record(0, 0x10) + record(1, 0x10) + record(2, 0x80, 0, 10) +
                      record(0, 0x80, 10, 10, 111) + record(0, 0x80, 0, 0, 222);
  std::string extents = std::string(20, '\x01') + "xyz";  // two records and a partial one
  Loaded l(names, nodes + "abcd", extents);  // a trailing partial node record too
  ASSERT_EQ(l.result, 0);
  EXPECT_EQ(l.console, "hf_ptr=5; hf_len=5\n");
  const creator::PrevNode* c = l.prev->lookupPrevious(pathPair("\\a\\b\\c"));
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(l.prev->record(*c).level, 2);
  EXPECT_EQ(std::string(l.prev->nameLine(*c), c->nameLength + 1), "c\n");
  EXPECT_EQ(l.prev->parent(*l.prev->parent(*c)), l.prev->lookupPrevious(pathPair("\\a")));
  EXPECT_EQ(l.prev->firstChild(*l.prev->lookupPrevious(pathPair("\\a"))),
            l.prev->lookupPrevious(pathPair("\\a\\b")));
  EXPECT_EQ(l.prev->record(*l.prev->lookupPrevious(pathPair("\\data"))).t_wr, 222u);  // loaded last
  EXPECT_EQ(l.prev->lookupPrevious(pathPair("\\b")), nullptr);
  EXPECT_EQ(l.prev->lookupPrevious(pathPair("\\")), nullptr);  // the root is found by nothing
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(l.prev->extentsOf(*c)), 10),
            std::string(10, '\x01'));
  EXPECT_FALSE(c->damaged);
}

TEST(PrevSnapshot, ChildrenAndSiblingsInFileOrder) {
  // a/ { b/ { c }, d }, e/ { f }, g: a sibling chain goes on after a deeper subtree, and a new
  // directory starts a chain of its own.
  std::string names = "a\nb\nc\nd\ne\nf\ng\n";
  std::string nodes = record(0, 0x10) + record(1, 0x10) + record(2, 0x80) + record(1, 0x80) +
                      record(0, 0x10) + record(1, 0x80) + record(0, 0x80);
  Loaded l(names, nodes, std::string(10, 'e'));
  ASSERT_EQ(l.result, 0);
  const creator::PrevSnapshot& p = *l.prev;
  auto at = [&](const char* path) { return p.lookupPrevious(pathPair(path)); };
  struct Links {
    const char* path;
    const char* parent;  // null: a level-0 node
    const char* firstChild;
    const char* nextSibling;
  };
  const Links cases[] = {
      {"\\a", nullptr, "\\a\\b", "\\e"},       {"\\a\\b", "\\a", "\\a\\b\\c", "\\a\\d"},
      {"\\a\\b\\c", "\\a\\b", nullptr, nullptr}, {"\\a\\d", "\\a", nullptr, nullptr},
      {"\\e", nullptr, "\\e\\f", "\\g"},         {"\\e\\f", "\\e", nullptr, nullptr},
      {"\\g", nullptr, nullptr, nullptr},
  };
  for (const Links& c : cases) {
    const creator::PrevNode* n = at(c.path);
    ASSERT_NE(n, nullptr) << c.path;
    if (c.parent) EXPECT_EQ(p.parent(*n), at(c.parent)) << c.path;
    else EXPECT_EQ(p.parent(*n)->nameLength, 0u) << c.path;  // the synthetic root
    EXPECT_EQ(p.firstChild(*n), c.firstChild ? at(c.firstChild) : nullptr) << c.path;
    EXPECT_EQ(p.nextSibling(*n), c.nextSibling ? at(c.nextSibling) : nullptr) << c.path;
    EXPECT_EQ(p.record(*n).level, std::count(c.path + 1, c.path + std::strlen(c.path), '\\'))
        << c.path;
  }
  // The load order: node(i) is the i-th record.
  for (uint32_t i = 0; i < p.nodeCount(); ++i) EXPECT_EQ(p.node(i).recordIndex, i);
}

TEST(PrevSnapshot, LookupsWithACursorFindWhatTheTableFinds) {
  // Nodes in load order: a/, a/x, data, data (the same path again: the second is the one found),
  // b, a level jump (left out), c. A cursor that follows the load order must still skip the
  // older "data", and one that jumps about must still find every node.
  std::string names = "a\nx\ndata\ndata\nb\njump\nc\n";
  std::string nodes = record(0, 0x10) + record(1, 0x80) + record(0, 0x80, 0, 0, 111) +
                      record(0, 0x80, 0, 0, 222) + record(0, 0x80) + record(2, 0x80) +
                      record(0, 0x80);
  Loaded l(names, nodes, std::string(10, 'e'));
  ASSERT_EQ(l.result, 0);
  const creator::PrevSnapshot& p = *l.prev;
  const std::vector<std::vector<const char*>> orders = {
      {"\\a", "\\a\\x", "\\data", "\\b", "\\c"},                 // the walk of the same tree
      {"\\a", "\\a\\x", "\\data", "\\data", "\\b", "\\jump", "\\c"},  // asked twice; one not there
      {"\\c", "\\b", "\\data", "\\a\\x", "\\a", "\\zz"},              // backwards, then a miss
      {"\\a\\x", "\\b", "\\a", "\\c", "\\data"},
  };
  for (const auto& order : orders) {
    creator::LookupCursor cursor;
    for (const char* path : order) {
      const creator::PrevNode* expected = p.lookupPrevious(pathPair(path));
      EXPECT_EQ(p.lookupPrevious(pathPair(path), cursor), expected) << path;
    }
  }
  creator::LookupCursor cursor;
  p.lookupPrevious(pathPair("\\a\\x"), cursor);
  EXPECT_EQ(p.record(*p.lookupPrevious(pathPair("\\data"), cursor)).t_wr, 222u);
}

TEST(PrevSnapshot, LoadsThatStopBeforeTheFirstRecord) {
  struct Case {
    const char* name;
    std::string names, nodes, extents;
    int result;
    const char* console;
  };
  const std::string one = record(0, 0x80, 0, 10);
  const Case cases[] = {
      {"empty names", "", one, std::string(10, 'e'), 1, ""},
      {"no whole record", "x\n", one.substr(0, 47), std::string(10, 'e'), 1, ""},
      {"no whole extent", "x\n", one, std::string(9, 'e'), 1, ""},
      {"fewer lines than records", "x\n", one + one, std::string(10, 'e'), 0,
       "hf_ptr=1; hf_len=2\n"},
      {"last line without line feed", "x\ny", one + one, std::string(10, 'e'), 0,
       "hf_ptr=1; hf_len=2\n"},
      {"100 bytes of records", "x\ny\nz\n", one + one + "abcd", std::string(10, 'e'), 0,
       "hf_ptr=2; hf_len=2\n"},
  };
  for (const Case& c : cases) {
    Loaded l(c.names, c.nodes, c.extents);
    EXPECT_EQ(l.result, c.result) << c.name;
    EXPECT_EQ(l.console, c.console) << c.name;
  }
}

TEST(Inheritance, RelativePathJoinsWithBackslashes) {
  const char16_t sep = os::pathSeparator;
  std::u16string path = u"/src";
  path += sep;
  path += u"docs";
  path += sep;
  path += u"\u00e9.txt";
  char out[64];
  uint32_t length = 0;
  ASSERT_TRUE(creator::Inheritance::relativePath(path.c_str(), 5, out, sizeof out, length));
  EXPECT_EQ(std::string(out, length + 1), std::string("\\docs\\\xC3\xA9.txt\0", 13));
  EXPECT_FALSE(creator::Inheritance::relativePath(path.c_str(), 5, out, 8, length));
  // A level-0 entry: a backslash, the name, the zero byte.
  ASSERT_TRUE(creator::Inheritance::relativePath(u"data", 0, out, sizeof out, length));
  EXPECT_EQ(std::string(out, length + 1), std::string("\x5C\x64\x61\x74\x61\x00", 6));
}

}  // namespace
