// tests/restore/heldLinesTest.cpp - lines held back for $errors (those of a file made on a
// worker thread) reach the file as the same bytes as lines written at once, in the order they
// are released; and the keys by which restore finds a name given twice fold what the systems
// fold.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "restore/errorLog.h"
#include "restore/filePipeline.h"
#include "support/testSupport.h"

using namespace testing_support;

namespace {

/// Writes the same lines through `log`: entries (with and without a stored name of control
/// bytes and of more than one piece) and free-form lines.
void writeLines(restore::ErrorLog& log, const std::string& tag) {
  const std::u16string path = u"/target/d\u00e9j\u00e0/" + std::u16string(tag.begin(), tag.end());
  const std::string longName(700, 'n');
  const std::string controlName("a\nb\tc\0d", 7);
  log.entry("content", path.data(), uint32_t(path.size()), 0x80, 12345678901ull,
            "content damaged: the restored bytes give crc0=00000001");
  log.entry("name", path.data(), uint32_t(path.size()), 0x10, 0, "refused", controlName.data(),
            uint32_t(controlName.size()));
  log.entry("name", path.data(), uint32_t(path.size()), 0x10, 0, "refused", longName.data(),
            uint32_t(longName.size()));
  log.text("structure error: record %u has level %u (%s)", 17u, 3u, tag.c_str());
  log.text("%s", "");
}

TEST(HeldLines, ReleasedLinesAreTheBytesOfLinesWrittenAtOnceInReleaseOrder) {
  TempDir dir;
  restore::ErrorLog direct;
  ASSERT_TRUE(direct.open(dir.sub("direct").c_str()));
  writeLines(direct, "first");
  writeLines(direct, "second");
  writeLines(direct, "third");
  ASSERT_TRUE(direct.close());

  // "second" is held by a log that never opens a file (a worker's), "third" by the run's own
  // log while the earlier lines wait; both are released after "first".
  restore::ErrorLog run, worker;
  restore::LogLines fromWorker, fromRun;
  ASSERT_TRUE(run.open(dir.sub("held").c_str()));
  worker.holdIn(&fromWorker);
  writeLines(worker, "second");
  run.holdIn(&fromRun);
  writeLines(run, "third");
  run.holdIn(nullptr);
  EXPECT_EQ(run.lines(), 0u) << "held lines are counted when they are released";
  writeLines(run, "first");
  run.release(fromWorker);
  run.release(fromRun);
  EXPECT_EQ(run.lines(), 15u);
  EXPECT_EQ(fromWorker.count, 0u);
  EXPECT_TRUE(fromWorker.text.empty());
  ASSERT_TRUE(run.close());
  EXPECT_EQ(readFile(dir.sub("held")), readFile(dir.sub("direct")));
}

TEST(HeldLines, NamesThatOneEntryMayHaveShareAKey) {
  using restore::FilePipeline;
  auto key = [](const std::u16string& path) {
    return FilePipeline::pathKey(path.data(), uint32_t(path.size()));
  };
  struct Case {
    std::u16string a, b;
    bool same;
  };
  const std::vector<Case> cases = {
      {u"/t/dir/File.TXT", u"/t/dir/file.txt", true},   // case-insensitive systems
      {u"/t/dir/file.txt", u"/t/dir/file.txt", true},
      {u"/t/dir/file.txt", u"/t/dir/file.txu", false},
      {u"/t/dir/file", u"/t/dir/file2", false},
      {u"/t/a/x", u"/t/b/x", false},
      // Beyond ASCII only Windows folds (by its own table): there any two such units count alike.
      {u"/t/\u00c9t\u00e9", u"/t/\u00e9t\u00c9", !os::nativeByteNames},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(key(c.a) == key(c.b), c.same)
        << std::string(c.a.begin(), c.a.end()) << " / " << std::string(c.b.begin(), c.b.end());
  }
}

}  // namespace
