// tests/platform/examineAheadTest.cpp - enumerations whose entries are examined ahead by helper
// threads (os::examineAheadOnThisThread) hand out exactly what the one-entry-at-a-time listing
// does: the same entries with the same find data, the same outcomes and error codes, in the same
// order, also for listings longer than one batch, filtered by a wildcard, nested in each other,
// failing part-way, and closed before their end while helpers still work on them.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>

#include <cstdio>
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
