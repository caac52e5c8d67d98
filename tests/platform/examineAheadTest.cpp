// tests/platform/examineAheadTest.cpp - enumerations whose entries are examined ahead by helper
// threads (os::examineAheadOnThisThread) hand out exactly what the one-entry-at-a-time listing
// does: the same entries with the same find data, the same outcomes and error codes, in the same
// order, also for listings longer than one batch, filtered by a wildcard, nested in each other,
// failing part-way, and closed before their end while helpers still work on them. Asked for, the
// helpers also mark directories and links that have no extended attributes; a regular file's
// attributes read through the file open are those read by its name.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <ctime>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/faults.h"
#include "platform/os.h"
#include "platformTestSupport.h"
#include "support/testSupport.h"

namespace {

using platform_test::ascii;
using testing_support::makeDirs;
using testing_support::TempDir;
using testing_support::writeFile;

/// One call of findFirst/findFirstIn/findNext as the caller sees it.
struct Step {
  os::Outcome outcome;
  uint32_t code;  ///< lastError() after a call that gave neither an entry nor the end
  std::u16string name;
  uint32_t attributes;
  uint64_t size, written, accessed, created, ino;
  int level;
  bool operator==(const Step& o) const {
    return outcome == o.outcome && code == o.code && name == o.name &&
           attributes == o.attributes && size == o.size && written == o.written &&
           accessed == o.accessed && created == o.created && ino == o.ino && level == o.level;
  }
};

Step stepOf(os::Outcome o, const os::FindData& d, int level) {
  const bool entry = o == os::Outcome::ok || o == os::Outcome::listedOnly;
  return Step{o,
              o == os::Outcome::ok || o == os::Outcome::endOfData ? 0 : os::lastError(),
              entry ? std::u16string(d.name) : std::u16string(),
              entry ? d.attributes : 0,
              entry ? d.size : 0,
              entry ? d.lastWriteTime : 0,
              entry ? d.lastAccessTime : 0,
              entry ? d.creationTime : 0,
              entry ? d.posix.ino : 0,
              level};
}

/// Every step of a listing of `dir` with `last` as its last component, and with `nested` of
/// every subdirectory below it, depth first (entered relative to the listing, as a walk does).
void record(os::Find parent, const std::string& dir, const char* last, bool nested, int level,
            std::vector<Step>& steps) {
  os::Find find;
  os::FindData data;
  const std::u16string pattern = ascii(dir + "/" + last);
  os::Outcome o = parent.valid() ? os::findFirstIn(parent, pattern.c_str(), find, data)
                                 : os::findFirst(pattern.c_str(), find, data);
  for (;;) {
    steps.push_back(stepOf(o, data, level));
    if (o != os::Outcome::ok && o != os::Outcome::listedOnly) break;
    if (nested && o == os::Outcome::ok && (data.attributes & os::attrDirectory)) {
      std::string name;
      for (const char16_t* c = data.name; *c; ++c) name += char(*c);
      record(find, dir + "/" + name, "*", true, level + 1, steps);
    }
    o = os::findNext(find, data);
  }
  os::findClose(find);
}

std::vector<Step> listing(const std::string& dir, const char* last, bool nested,
                          uint32_t helpers) {
  os::examineAheadOnThisThread(helpers);
  std::vector<Step> steps;
  record(os::Find{}, dir, last, nested, 0, steps);
  os::examineAheadOnThisThread(0);
  return steps;
}

class ExamineAhead : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = dir_.sub("tree");
    makeDirs(root_ + "/sub/deeper");
    makeDirs(root_ + "/empty");
    // Three and a bit batches of files, of every size class, with distinct times.
    for (int i = 0; i < 3 * int(os::examineAheadEntries) + 13; ++i) {
      char name[32];
      std::snprintf(name, sizeof name, "/f%03d%s", i, i % 7 == 0 ? ".txt" : "");
      writeFile(root_ + name, std::string(size_t(i * 37 % 5000), char('a' + i % 26)));
      if (i % 5 == 0) chmod((root_ + name).c_str(), 0755);
    }
    for (int i = 0; i < 70; ++i) writeFile(root_ + "/sub/g" + std::to_string(i), "g");
    writeFile(root_ + "/sub/deeper/h", "h");
    writeFile(root_ + "/.dot", "hidden");
    symlink("f001", (root_ + "/link").c_str());
    mkfifo((root_ + "/fifo").c_str(), 0644);  // left out by both
    // Directories get access times ahead of their changes, so that listing them leaves the
    // times alone and every listing of a test sees the same find data.
    const decltype(::stat::st_mtim) ahead[2] = {{time(nullptr) + 3600, 0}, {0, UTIME_OMIT}};
    for (const char* d : {"", "/sub", "/sub/deeper", "/empty"}) {
      utimensat(AT_FDCWD, (root_ + d).c_str(), ahead, 0);
    }
  }

  TempDir dir_;
  std::string root_;
};

TEST_F(ExamineAhead, GivesTheSameStepsAsTheListingOneEntryAtATime) {
  struct Case {
    const char* what;
    const char* last;
    bool nested;
  };
  const Case cases[] = {
      {"one directory, several batches", "*", false},
      {"a wildcard that keeps some names", "*.txt", false},
      {"a wildcard that keeps none", "*.none", false},
      {"the whole tree, listings nested in listings", "*", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::vector<Step> alone = listing(root_, c.last, c.nested, 0);
    ASSERT_GE(alone.size(), 1u);
    for (uint32_t helpers : {1u, 3u, 7u}) {
      SCOPED_TRACE("helpers " + std::to_string(helpers));
      const std::vector<Step> ahead = listing(root_, c.last, c.nested, helpers);
      ASSERT_EQ(ahead.size(), alone.size());
      for (size_t i = 0; i < alone.size(); ++i) EXPECT_TRUE(ahead[i] == alone[i]) << "step " << i;
    }
  }
}

TEST_F(ExamineAhead, ListingsClosedBeforeTheirEndLeaveNothingBehind) {
  // Closed part-way, at every point of a batch, while helpers may still be examining: the
  // batches go back and serve the next listings in full.
  const std::vector<Step> whole = listing(root_, "*", false, 0);
  os::examineAheadOnThisThread(7);
  for (size_t stop = 1; stop < whole.size(); stop += 9) {
    os::Find find;
    os::FindData data;
    ASSERT_EQ(os::findFirst(ascii(root_ + "/*").c_str(), find, data), os::Outcome::ok);
    for (size_t taken = 1; taken < stop; ++taken) {
      ASSERT_EQ(os::findNext(find, data), os::Outcome::ok);
    }
    os::findClose(find);
  }
  os::examineAheadOnThisThread(0);
  const std::vector<Step> again = listing(root_, "*", false, 7);
  ASSERT_EQ(again.size(), whole.size());
  for (size_t i = 0; i < whole.size(); ++i) EXPECT_TRUE(again[i] == whole[i]) << "step " << i;
}

TEST_F(ExamineAhead, EntriesGoneBeforeTheirBatchIsListedAreLeftOutAsBefore) {
  // Files removed after the first batch was handed out but before the listing reads on: both
  // ways leave them out (what is gone when examined is not an entry).
  for (uint32_t helpers : {0u, 3u}) {
    SCOPED_TRACE("helpers " + std::to_string(helpers));
    TempDir own;
    const std::string dir = own.sub("d");
    makeDirs(dir);
    for (int i = 0; i < 200; ++i) writeFile(dir + "/e" + std::to_string(i), "x");
    os::examineAheadOnThisThread(helpers);
    os::Find find;
    os::FindData data;
    ASSERT_EQ(os::findFirst(ascii(dir + "/*").c_str(), find, data), os::Outcome::ok);
    // Everything not handed out in the first full batch goes now.
    std::vector<std::u16string> seen = {data.name};
    for (uint32_t k = 1; k < os::examineAheadEntries; ++k) {
      ASSERT_EQ(os::findNext(find, data), os::Outcome::ok);
      seen.push_back(data.name);
    }
    for (int i = 0; i < 200; ++i) {
      const std::u16string name = ascii("e" + std::to_string(i));
      bool handed = false;
      for (const std::u16string& s : seen) handed = handed || s == name;
      if (!handed) unlink((dir + "/e" + std::to_string(i)).c_str());
    }
    os::Outcome o;
    uint32_t more = 0;
    while ((o = os::findNext(find, data)) == os::Outcome::ok) ++more;
    EXPECT_EQ(o, os::Outcome::endOfData);
    EXPECT_EQ(more, 0u);
    os::findClose(find);
    os::examineAheadOnThisThread(0);
  }
}

#if defined(SNAPSHOT_FAULTS)
TEST_F(ExamineAhead, AListingThatFailsPartWayFailsAtTheSameEntry) {
  // The failure comes where readdir meets it: inside the first batch, at a batch's edge, and in
  // a later batch; the entries before it and its code are the same both ways.
  for (uint64_t after : {uint64_t(5), uint64_t(os::examineAheadEntries) + 2, uint64_t(150)}) {
    SCOPED_TRACE("after " + std::to_string(after));
    os::faults::clear();
    ASSERT_TRUE(os::faults::set(os::faults::Call::list, EIO, "/tree", after));
    const std::vector<Step> alone = listing(root_, "*", false, 0);
    const std::vector<Step> ahead = listing(root_, "*", false, 3);
    os::faults::clear();
    ASSERT_FALSE(alone.empty());
    EXPECT_EQ(alone.back().outcome, os::Outcome::other);
    EXPECT_EQ(alone.back().code, uint32_t(EIO));
    ASSERT_EQ(ahead.size(), alone.size());
    for (size_t i = 0; i < alone.size(); ++i) EXPECT_TRUE(ahead[i] == alone[i]) << "step " << i;
  }
}
#endif

}  // namespace

namespace {

/// The names and values of an entry's attributes as the platform reads them, by name through
/// `directory` (null path: through `file`), as one string in the listing's order.
std::string attributesRead(os::Find directory, const std::u16string& path, os::File file,
                           os::Outcome& listed) {
  static char list[65536 + 8];
  static char value[65536];
  uint32_t length = 0;
  listed = path.empty() ? os::listExtendedAttributes(file, list, 65536, length)
                        : os::listExtendedAttributes(directory, path.c_str(), list, 65536, length);
  if (listed != os::Outcome::ok) return "code " + std::to_string(os::lastError());
  std::string all;
  for (uint32_t at = 0; at < length;) {
    const char* name = list + at;
    at += uint32_t(std::strlen(name)) + 1;
    uint32_t got = 0;
    const os::Outcome read =
        path.empty() ? os::readExtendedAttribute(file, name, value, sizeof value, got)
                     : os::readExtendedAttribute(directory, path.c_str(), name, value,
                                                 sizeof value, got);
    all += std::string(name) + "=" +
           (read == os::Outcome::ok ? std::string(value, got)
                                    : "code " + std::to_string(os::lastError())) +
           ";";
  }
  return all;
}

}  // namespace

TEST_F(ExamineAhead, AttributesReadThroughAnOpenFileAreThoseReadByName) {
  // No attribute, one, several (their order is the listing's), an empty and a long value.
  const std::string big(3000, 'v');
  struct Case {
    const char* file;
    std::vector<std::pair<const char*, std::string>> attributes;
  };
  const Case cases[] = {{"f001", {}},
                        {"f002", {{"user.one", "1"}}},
                        {"f003", {{"user.b", "second"}, {"user.a", ""}, {"user.c", big}}}};
  os::Find find;
  os::FindData data;
  ASSERT_EQ(os::findFirst(ascii(root_ + "/*").c_str(), find, data), os::Outcome::ok);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string path = root_ + "/" + c.file;
    for (const auto& [name, value] : c.attributes) {
      if (setxattr(path.c_str(), name, value.data(), value.size(), 0) != 0) {
        GTEST_SKIP() << "the file system keeps no user attributes here";
      }
    }
    os::File file;
    ASSERT_EQ(os::openReadIn(find, ascii(path).c_str(), file), os::Outcome::ok);
    os::Outcome byName = os::Outcome::other, byFile = os::Outcome::other;
    const std::string named = attributesRead(find, ascii(path), os::File{}, byName);
    const std::string opened = attributesRead(os::Find{}, u"", file, byFile);
    EXPECT_EQ(byName, os::Outcome::ok);
    EXPECT_EQ(byFile, os::Outcome::ok);
    EXPECT_EQ(opened, named);
    for (const auto& [name, value] : c.attributes) {
      EXPECT_NE(named.find(std::string(name) + "=" + value + ";"), std::string::npos) << name;
    }
#if defined(SNAPSHOT_FAULTS)
    // An injected failure meets both ways alike, with the same code.
    ASSERT_TRUE(os::faults::parse((std::string("xattr:") + c.file + ":eio").c_str()));
    EXPECT_EQ(attributesRead(os::Find{}, u"", file, byFile),
              attributesRead(find, ascii(path), os::File{}, byName));
    EXPECT_EQ(byName, os::Outcome::other);
    EXPECT_EQ(byFile, os::Outcome::other);
    os::faults::clear();
#endif
    os::close(file);
  }
  os::findClose(find);
}

TEST_F(ExamineAhead, DirectoriesAndLinksWithoutAttributesAreMarkedSoOnlyWhenAsked) {
  if (setxattr((root_ + "/sub").c_str(), "user.d", "x", 1, 0) != 0) {
    GTEST_SKIP() << "the file system keeps no user attributes here";
  }
  ASSERT_EQ(setxattr((root_ + "/f004").c_str(), "user.f", "y", 1, 0), 0);
  symlink("f002", (root_ + "/link-with").c_str());
  // A link takes trusted attributes only from a privileged process.
  const bool linkWith = lsetxattr((root_ + "/link-with").c_str(), "trusted.l", "z", 1, 0) == 0;
  auto marks = [&](bool ask, uint32_t helpers) {
    os::examineAttributesAhead(ask);
    os::examineAheadOnThisThread(helpers);
    std::string marked;
    os::Find find;
    os::FindData data;
    os::Outcome o = os::findFirst(ascii(root_ + "/*").c_str(), find, data);
    for (; o == os::Outcome::ok; o = os::findNext(find, data)) {
      if (data.posix.noAttributes) {
        for (const char16_t* c = data.name; *c; ++c) marked += char(*c);
        marked += ";";
      }
    }
    os::findClose(find);
    os::examineAheadOnThisThread(0);
    os::examineAttributesAhead(false);
    return marked;
  };
  // Sorted by the listing's order, which both listings share: compare as sets of names.
  auto names = [](const std::string& s) {
    std::vector<std::string> v;
    for (size_t at = 0, end; (end = s.find(';', at)) != std::string::npos; at = end + 1) {
      v.push_back(s.substr(at, end - at));
    }
    std::sort(v.begin(), v.end());
    return v;
  };
  std::vector<std::string> want = {"empty", "link"};
  if (!linkWith) want.push_back("link-with");
  std::sort(want.begin(), want.end());
  for (uint32_t helpers : {1u, 7u}) {
    SCOPED_TRACE("helpers " + std::to_string(helpers));
    EXPECT_EQ(names(marks(true, helpers)), want);
    EXPECT_EQ(marks(false, helpers), "");
  }
  // Listed one entry at a time nothing is examined ahead, and nothing is marked.
  EXPECT_EQ(marks(true, 0), "");
#if defined(SNAPSHOT_FAULTS)
  // With an xattr fault anywhere, nothing is marked: every listing meets the faults.
  ASSERT_TRUE(os::faults::parse("xattr:/nothing-here:eio"));
  EXPECT_EQ(marks(true, 7), "");
  os::faults::clear();
#endif
}
