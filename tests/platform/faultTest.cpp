// tests/platform/faultTest.cpp - the test-only fault injection: each kind of fault fails the
// operation it names (and only for matching paths), byte limits cut reads and writes at the
// right place, the SNAPSHOT_FAULT grammar, and the environment hook in a whole process.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "platform/os.h"
#include "platformTestSupport.h"
#include "support/testSupport.h"

#if defined(SNAPSHOT_FAULTS)
#include "platform/faults.h"

namespace {

using os::faults::Call;
using platform_test::ascii;
using testing_support::readFile;
using testing_support::TempDir;
using testing_support::writeFile;

class Faults : public ::testing::Test {
 protected:
  void SetUp() override { os::faults::clear(); }
  void TearDown() override { os::faults::clear(); }

  /// Writes `bytes` to a new stream at `path`; returns the outcome and the bytes that went out.
  std::pair<os::Outcome, uint32_t> writeStream(const std::string& path, const std::string& bytes) {
    os::File f;
    os::Outcome o = os::openStream(path.c_str(), os::StreamMode::createTruncate, f);
    if (o != os::Outcome::ok) return {o, 0};
    uint32_t put = 0;
    o = os::write(f, bytes.data(), uint32_t(bytes.size()), put);
    os::close(f);
    return {o, put};
  }

  TempDir dir_;
};

TEST_F(Faults, WriteFailsOnlyForMatchingPathsAndAfterTheGivenBytes) {
  const std::string data = testing_support::randomBytes(10000, 3);
  ASSERT_TRUE(os::faults::set(Call::write, ENOSPC, "$fsnodes"));
  auto [o, put] = writeStream(dir_.sub("$fsnodes"), data);
  EXPECT_EQ(o, os::Outcome::diskFull);
  EXPECT_EQ(put, 0u);
  EXPECT_EQ(os::lastError(), uint32_t(ENOSPC));
  std::tie(o, put) = writeStream(dir_.sub("$fsnames"), data);
  EXPECT_EQ(o, os::Outcome::ok);
  EXPECT_EQ(put, data.size());
  EXPECT_EQ(os::faults::hits(), 1u);

  // A disk that fills up after 4096 bytes: a short write, then the error.
  os::faults::clear();
  ASSERT_TRUE(os::faults::set(Call::write, EIO, "$content", 4096));
  std::tie(o, put) = writeStream(dir_.sub("$content"), data);
  EXPECT_EQ(o, os::Outcome::other);
  EXPECT_EQ(put, 4096u);
  EXPECT_EQ(readFile(dir_.sub("$content")), data.substr(0, 4096));

  // "short": the write makes no progress at all.
  os::faults::clear();
  ASSERT_TRUE(os::faults::parse("write:stuck:short:after=10"));
  std::tie(o, put) = writeStream(dir_.sub("stuck"), data);
  EXPECT_EQ(o, os::Outcome::diskFull);
  EXPECT_EQ(put, 10u);
}

TEST_F(Faults, ReadFailsInTheMiddleOfAFile) {
  const std::string data = testing_support::randomBytes(3000000, 4);
  writeFile(dir_.sub("big.bin"), data);
  writeFile(dir_.sub("small.bin"), "small");
  ASSERT_TRUE(os::faults::parse("read:big.bin:eio:after=2000000"));
  os::File f;
  ASSERT_EQ(os::openRead(ascii(dir_.sub("big.bin")).c_str(), f), os::Outcome::ok);
  std::string buffer(1 << 20, '\0');
  uint32_t got = 0;
  ASSERT_EQ(os::read(f, buffer.data(), 1 << 20, got), os::Outcome::ok);
  EXPECT_EQ(got, 1u << 20);
  EXPECT_EQ(os::read(f, buffer.data(), 1 << 20, got), os::Outcome::other);
  EXPECT_EQ(got, 2000000u - (1 << 20));  // the bytes that did arrive are told
  EXPECT_EQ(buffer.substr(0, got), data.substr(1 << 20, got));
  EXPECT_EQ(os::lastError(), uint32_t(EIO));
  os::close(f);
  // Other files read normally; "short" makes a file look truncated.
  ASSERT_TRUE(os::faults::parse("read:small:short:after=3"));
  ASSERT_EQ(os::openRead(ascii(dir_.sub("small.bin")).c_str(), f), os::Outcome::ok);
  EXPECT_EQ(os::read(f, buffer.data(), 100, got), os::Outcome::ok);
  EXPECT_EQ(buffer.substr(0, got), "sma");
  EXPECT_EQ(os::read(f, buffer.data(), 100, got), os::Outcome::endOfData);
  os::close(f);
}

TEST_F(Faults, OpenCreateAndListAreRefusedForMatchingPaths) {
  testing_support::makeDirs(dir_.sub("locked/inner"));
  testing_support::makeDirs(dir_.sub("open"));
  writeFile(dir_.sub("secret.txt"), "s");
  writeFile(dir_.sub("public.txt"), "p");
  ASSERT_TRUE(os::faults::parse("open:secret:eacces;create:victim:eacces;list:locked:eacces"));
  os::File f;
  EXPECT_EQ(os::openRead(ascii(dir_.sub("secret.txt")).c_str(), f), os::Outcome::accessDenied);
  EXPECT_EQ(os::lastError(), uint32_t(EACCES));
  EXPECT_EQ(os::openStream(dir_.sub("secret.txt").c_str(), os::StreamMode::openExisting, f),
            os::Outcome::accessDenied);
  ASSERT_EQ(os::openRead(ascii(dir_.sub("public.txt")).c_str(), f), os::Outcome::ok);
  os::close(f);

  const uint32_t root = uint32_t(dir_.path().size());
  EXPECT_EQ(os::createFile(ascii(dir_.sub("victim")).c_str(), root, f), os::Outcome::accessDenied);
  EXPECT_EQ(os::createDirectory(ascii(dir_.sub("victim.d")).c_str(), root),
            os::Outcome::accessDenied);
  EXPECT_EQ(os::createSymlink(ascii(dir_.sub("victim.l")).c_str(), root, "t", 1),
            os::Outcome::accessDenied);
  EXPECT_EQ(os::openStream(dir_.sub("victim.s").c_str(), os::StreamMode::createTruncate, f),
            os::Outcome::accessDenied);
  EXPECT_TRUE(platform_test::nativeNames(dir_.path()) ==
              (std::vector<std::string>{"locked", "open", "public.txt", "secret.txt"}));
  ASSERT_EQ(os::createFile(ascii(dir_.sub("fine")).c_str(), root, f), os::Outcome::ok);
  os::close(f);

  os::Find find;
  os::FindData data;
  EXPECT_EQ(os::findFirst(ascii(dir_.sub("locked/*")).c_str(), find, data),
            os::Outcome::accessDenied);
  auto entries = platform_test::listAll(ascii(dir_.sub("*")));
  EXPECT_EQ(entries.size(), 5u);  // the parent still lists, "locked" among its entries
  EXPECT_EQ(os::faults::hits(), 7u);
}

// A listing fault with after= lets the listing open and hand out that many entries (as the
// system reads them, "." and ".." counted), then the next one fails: the enumeration reports
// the failure instead of a quiet end.
TEST_F(Faults, ListingFailsPartWay) {
  testing_support::makeDirs(dir_.sub("big"));
  for (int i = 0; i < 10; ++i) writeFile(dir_.sub("big/f" + std::to_string(i)), "x");
  ASSERT_TRUE(os::faults::parse("list:big:eio:after=6"));
  os::Find find;
  os::FindData data;
  ASSERT_EQ(os::findFirst(ascii(dir_.sub("big/*")).c_str(), find, data), os::Outcome::ok);
  int listed = 1;
  os::Outcome outcome;
  while ((outcome = os::findNext(find, data)) == os::Outcome::ok) ++listed;
  os::findClose(find);
  EXPECT_EQ(outcome, os::Outcome::other);
  EXPECT_EQ(os::lastError(), uint32_t(EIO));
  // Six entries were read; "." and ".." are among them where the file system lists them first.
  EXPECT_GE(listed, 4);
  EXPECT_LE(listed, 6);
  EXPECT_EQ(os::faults::hits(), 1u);
}

TEST_F(Faults, CountLimitsAndClearRestoreTheSystem) {
  writeFile(dir_.sub("f"), "f");
  ASSERT_TRUE(os::faults::set(Call::open, EIO, nullptr, 0, 2));
  os::File f;
  EXPECT_EQ(os::openRead(ascii(dir_.sub("f")).c_str(), f), os::Outcome::other);
  EXPECT_EQ(os::openRead(ascii(dir_.sub("f")).c_str(), f), os::Outcome::other);
  ASSERT_EQ(os::openRead(ascii(dir_.sub("f")).c_str(), f), os::Outcome::ok);
  os::close(f);
  EXPECT_EQ(os::faults::hits(), 2u);

  ASSERT_TRUE(os::faults::set(Call::times, EPERM));
  ASSERT_TRUE(os::faults::set(Call::seek, ESPIPE));
  ASSERT_TRUE(os::faults::set(Call::attributes, EROFS));
  ASSERT_EQ(os::createFile(ascii(dir_.sub("g")).c_str(), 0, f), os::Outcome::ok);
  EXPECT_EQ(os::setTimes(f, 0, 1, 1), os::Outcome::accessDenied);
  EXPECT_EQ(os::seek(f, 0), os::Outcome::other);
  os::close(f);
  EXPECT_EQ(os::setAttributes(ascii(dir_.sub("g")).c_str(), 0, os::attrReadOnly),
            os::Outcome::other);
  EXPECT_EQ(os::lastError(), uint32_t(EROFS));

  os::faults::clear();
  EXPECT_EQ(os::faults::hits(), 0u);
  ASSERT_EQ(os::createFile(ascii(dir_.sub("g")).c_str(), 0, f), os::Outcome::ok);
  EXPECT_EQ(os::setTimes(f, 0, 1, 1), os::Outcome::ok);
  EXPECT_EQ(os::seek(f, 0), os::Outcome::ok);
  os::close(f);
  EXPECT_EQ(os::setAttributes(ascii(dir_.sub("g")).c_str(), 0, os::attrReadOnly),
            os::Outcome::ok);
}

TEST_F(Faults, GrammarAcceptsWhatItDocumentsAndNothingElse) {
  const char* good[] = {
      "write:$fsnodes:enospc",
      "read:big.bin:eio:after=2000000",
      "open:secret:eacces",
      "list:locked:eacces",
      "create:victim:eacces",
      "write::28",
      "read:x:short",
      "times::eperm:count=1",
      "seek:a:einval;attributes:b:erofs;",
      "write:a:enospc:after=1:count=3",
      "list:big:eio:after=5",
  };
  for (const char* text : good) {
    os::faults::clear();
    EXPECT_TRUE(os::faults::parse(text)) << text;
  }
  const char* bad[] = {
      "",
      "write",
      "write:x",
      "delete:x:eio",
      "write:x:enospace",
      "open:x:short",
      "open:x:eio:after=5",
      "write:x:eio:after=",
      "write:x:eio:after=-1",
      "write:x:eio:count=0",
      "write:x:eio:bogus=1",
      "write:x:0",
      "write:x:eio;read:y",
  };
  for (const char* text : bad) {
    os::faults::clear();
    EXPECT_FALSE(os::faults::parse(text)) << text;
    EXPECT_EQ(os::faults::hits(), 0u);
  }
  // A malformed fault list adds nothing, not even its good first half.
  os::faults::clear();
  EXPECT_FALSE(os::faults::parse("write::enospc;read:y"));
  auto [o, put] = writeStream(dir_.sub("any"), "abc");
  EXPECT_EQ(o, os::Outcome::ok);
}

// The environment hook, in a child process: this test binary runs itself with SNAPSHOT_FAULT
// set and only the child test below selected.
TEST(FaultEnvironment, ChildSeesTheFaultsFromProcessStart) {
  const char* dir = std::getenv("SNAPSHOT_FAULT_CHILD_DIR");
  if (!dir) GTEST_SKIP() << "runs only as the child of ProcessAppliesTheVariable";
  os::File f;
  const std::string victim = std::string(dir) + "/victim.bin";
  ASSERT_EQ(os::openStream(victim.c_str(), os::StreamMode::createTruncate, f), os::Outcome::ok);
  uint32_t put = 0;
  EXPECT_EQ(os::write(f, "0123456789", 10, put), os::Outcome::diskFull);
  EXPECT_EQ(put, 4u);
  os::close(f);
  const std::string other = std::string(dir) + "/other.bin";
  ASSERT_EQ(os::openStream(other.c_str(), os::StreamMode::createTruncate, f), os::Outcome::ok);
  EXPECT_EQ(os::write(f, "0123456789", 10, put), os::Outcome::ok);
  os::close(f);
}

TEST(FaultEnvironment, ProcessAppliesTheVariable) {
  if (std::getenv("SNAPSHOT_FAULT_CHILD_DIR")) GTEST_SKIP();
  char self[4096];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(n, 0);
  self[n] = 0;
  TempDir dir;
  setenv("SNAPSHOT_FAULT_CHILD_DIR", dir.path().c_str(), 1);
  setenv("SNAPSHOT_FAULT", "write:victim:enospc:after=4", 1);
  auto child = testing_support::runProgram(
      self, {"--gtest_filter=FaultEnvironment.ChildSeesTheFaultsFromProcessStart"});
  setenv("SNAPSHOT_FAULT", "write:victim:nosuch", 1);
  auto broken = testing_support::runProgram(self, {"--gtest_filter=-*"});
  unsetenv("SNAPSHOT_FAULT");
  unsetenv("SNAPSHOT_FAULT_CHILD_DIR");

  EXPECT_EQ(child.exitCode, 0) << child.out << child.err;
  EXPECT_NE(child.out.find("[  PASSED  ] 1 test"), std::string::npos) << child.out;
  EXPECT_EQ(readFile(dir.sub("victim.bin")), "0123");
  EXPECT_EQ(readFile(dir.sub("other.bin")), "0123456789");
  // A malformed value stops the process before anything runs.
  EXPECT_EQ(broken.exitCode, 125);
  EXPECT_NE(broken.err.find("SNAPSHOT_FAULT"), std::string::npos) << broken.err;
}

}  // namespace

#else

TEST(Faults, NeedTheFaultBuild) { GTEST_SKIP() << "configure with -DSNAPSHOT_FAULTS=ON"; }

#endif  // SNAPSHOT_FAULTS
