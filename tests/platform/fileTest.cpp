// tests/platform/fileTest.cpp - streams and source files: read/write loops, end of file, seeking,
// links served as their target text, special files refused without blocking, times set through a
// handle, error codes and texts, clocks.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <thread>

#include "platform/os.h"
#include "platformTestSupport.h"
#include "support/fileMappingCases.h"
#include "support/testSupport.h"

namespace {

using platform_test::ascii;
using testing_support::readFile;
using testing_support::TempDir;
using testing_support::writeFile;

// The stream is written, measured and closed, then reopened and read in two calls, so the bytes
// checked come from the file and not from anything the first handle still held.
TEST(Streams, WriteThenReadBackWithSeeksAndTheEndOfFile) {
  TempDir dir;
  const std::string path = dir.sub("stream.bin");
  // The extra 17 bytes keep the length (3145745) off any round block size, so the last read has to
  // end in the middle of a block.
  const std::string content = testing_support::randomBytes(3 * 1024 * 1024 + 17, 5);

  os::File f;
  ASSERT_EQ(os::openStream(path.c_str(), os::StreamMode::createTruncate, f), os::Outcome::ok);
  uint32_t put = 0;
  ASSERT_EQ(os::write(f, content.data(), uint32_t(content.size()), put), os::Outcome::ok);
  EXPECT_EQ(put, content.size());
  uint64_t size = 0;
  ASSERT_EQ(os::seekEnd(f, size), os::Outcome::ok);
  EXPECT_EQ(size, content.size());
  os::close(f);
  ASSERT_EQ(readFile(path), content);

  ASSERT_EQ(os::openStream(path.c_str(), os::StreamMode::openExisting, f), os::Outcome::ok);
  // The 100 spare bytes make the second read ask for more than is left: 3145845 requested, 2097169
  // delivered after the first 1048576.
  std::string buffer(content.size() + 100, '\0');
  uint32_t got = 0;
  // A read fills the whole count while bytes remain...
  ASSERT_EQ(os::read(f, buffer.data(), 1 << 20, got), os::Outcome::ok);
  EXPECT_EQ(got, 1u << 20);
  EXPECT_EQ(buffer.substr(0, got), content.substr(0, got));
  // ...is short only at the end...
  ASSERT_EQ(os::read(f, buffer.data(), uint32_t(buffer.size()), got), os::Outcome::ok);
  EXPECT_EQ(got, content.size() - (1 << 20));
  EXPECT_EQ(buffer.substr(0, got), content.substr(1 << 20));
  // ...and then reports the end of the data.
  EXPECT_EQ(os::read(f, buffer.data(), 10, got), os::Outcome::endOfData);
  // The count must be set to 0 at the end; a stale 2097169 would make a caller take old buffer
  // contents for new data.
  EXPECT_EQ(got, 0u);
  // Reaching the end is not final: seeking back to 3000000, which is 145745 bytes before the end,
  // makes the same handle deliver data again.
  ASSERT_EQ(os::seek(f, 3000000), os::Outcome::ok);
  ASSERT_EQ(os::read(f, buffer.data(), 5, got), os::Outcome::ok);
  EXPECT_EQ(buffer.substr(0, 5), content.substr(3000000, 5));
  os::close(f);

  // createTruncate empties an existing stream.
  ASSERT_EQ(os::openStream(path.c_str(), os::StreamMode::createTruncate, f), os::Outcome::ok);
  os::close(f);
  EXPECT_EQ(readFile(path), "");
  os::close(os::File{});  // an invalid handle is ignored
}

// A read at an offset: whatever the file position, the bytes at that offset; short at the end.
TEST(Streams, ReadAtAnOffsetIgnoresThePositionAndIsShortOnlyAtTheEnd) {
  TempDir dir;
  const std::string path = dir.sub("stream.bin");
  const std::string content = testing_support::randomBytes(200000, 9);
  writeFile(path, content);
  struct Case {
    uint64_t offset;
    uint32_t count;
    os::Outcome outcome;
    uint32_t got;
  };
  // The offset 1ull << 40 is there for its width. Cut to 32 bits it would become 0, and the read
  // would return the first four bytes instead of endOfData.
  const Case cases[] = {
      {0, 10, os::Outcome::ok, 10},
      {123457, 70000, os::Outcome::ok, 70000},
      {199990, 10, os::Outcome::ok, 10},
      {199995, 10, os::Outcome::ok, 5},  // across the end
      {200000, 4, os::Outcome::endOfData, 0},
      {1ull << 40, 4, os::Outcome::endOfData, 0},
  };
  os::File f;
  ASSERT_EQ(os::openStream(path.c_str(), os::StreamMode::openExisting, f), os::Outcome::ok);
  // As large as the biggest count in the table; a case with a larger count needs a larger buffer,
  // since readAt is given the count and not the capacity.
  std::string buffer(70000, '\0');
  for (const Case& c : cases) {
    SCOPED_TRACE(c.offset);
    ASSERT_EQ(os::seek(f, 777), os::Outcome::ok);  // a position the reads must not use
    // A value no case expects, so the endOfData rows pass only if readAt itself stores 0.
    uint32_t got = 99;
    EXPECT_EQ(os::readAt(f, c.offset, buffer.data(), c.count, got), c.outcome);
    ASSERT_EQ(got, c.got);
    // substr throws when its start lies past the end of the string, so the offset is clamped: 1ull
    // << 40 becomes 200000, which gives an empty string.
    EXPECT_EQ(buffer.substr(0, got), content.substr(size_t(std::min<uint64_t>(c.offset, content.size())), got));
  }
  os::close(f);
}

TEST(Streams, OpenFailuresGiveOutcomesAndCodes) {
  TempDir dir;
  os::File f;
  EXPECT_EQ(os::openStream(dir.sub("missing").c_str(), os::StreamMode::openExisting, f),
            os::Outcome::notFound);
  EXPECT_EQ(os::lastError(), uint32_t(ENOENT));
  // createTruncate makes the file but not its parent directories, so a missing parent is reported
  // as notFound as well.
  EXPECT_EQ(os::openStream(dir.sub("no/dir/x").c_str(), os::StreamMode::createTruncate, f),
            os::Outcome::notFound);
  // A directory is not a stream (Windows refuses it too).
  EXPECT_EQ(os::openStream(dir.path().c_str(), os::StreamMode::openExisting, f),
            os::Outcome::accessDenied);
  EXPECT_EQ(os::openStreamWide(ascii(dir.path()).c_str(), f), os::Outcome::accessDenied);
  // Every open so far has failed, and none of them may leave a handle behind that looks usable.
  EXPECT_FALSE(f.valid());

  writeFile(dir.sub("set_$fsnodes"), "nodes");
  ASSERT_EQ(os::openStreamWide(ascii(dir.sub("set_$fsnodes")).c_str(), f), os::Outcome::ok);
  char b[16];
  uint32_t got = 0;
  EXPECT_EQ(os::read(f, b, sizeof b, got), os::Outcome::ok);
  EXPECT_EQ(std::string(b, got), "nodes");
  os::close(f);
}

TEST(SourceFiles, ALinkIsReadAsItsTargetTextAndNeverFollowed) {
  TempDir dir;
  writeFile(dir.sub("real"), "the real content");
  const std::string target = dir.sub("real");
  // The target exists and holds different text, so following the link would show up as "the real
  // content" in place of the path.
  ASSERT_EQ(symlink(target.c_str(), dir.sub("link").c_str()), 0);
  // The target is missing and contains 0xFF, which is never valid in UTF-8: the link must open
  // anyway and its text must come back byte for byte.
  ASSERT_EQ(symlink("../nowhere/\xFF", dir.sub("dangling").c_str()), 0);

  for (auto [name, text] : {std::pair<std::string, std::string>{"link", target},
                            {"dangling", "../nowhere/\xFF"}}) {
    os::File f;
    ASSERT_EQ(os::openRead(ascii(dir.sub(name)).c_str(), f), os::Outcome::ok) << name;
    char b[4096];
    uint32_t got = 0;
    EXPECT_EQ(os::read(f, b, sizeof b, got), os::Outcome::ok);
    EXPECT_EQ(std::string(b, got), text) << name;
    // The size has to be that of the target text, so that a caller who asks for the size first and
    // then reads finds the two in agreement.
    uint64_t size = 0;
    EXPECT_EQ(os::seekEnd(f, size), os::Outcome::ok);
    EXPECT_EQ(size, text.size());
    os::close(f);
  }
  // A regular file reads normally.
  os::File f;
  ASSERT_EQ(os::openRead(ascii(dir.sub("real")).c_str(), f), os::Outcome::ok);
  char b[64];
  uint32_t got = 0;
  EXPECT_EQ(os::read(f, b, sizeof b, got), os::Outcome::ok);
  EXPECT_EQ(std::string(b, got), "the real content");
  os::close(f);
}

TEST(SourceFiles, SpecialFilesAndDirectoriesAreRefusedWithoutBlocking) {
  TempDir dir;
  ASSERT_EQ(mkfifo(dir.sub("fifo").c_str(), 0644), 0);
  int sock = socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(sock, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string sockPath = dir.sub("sock");
  // Strictly less, because strcpy also writes the terminator. A long temporary directory path
  // stops the test here instead of overrunning sun_path.
  ASSERT_LT(sockPath.size(), sizeof addr.sun_path);
  std::strcpy(addr.sun_path, sockPath.c_str());
  ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

  // A FIFO without a writer would block an ordinary open or read forever; if the layer did
  // either, this alarm ends the test binary instead of hanging the suite.
  alarm(20);
  for (const std::string& path : {dir.sub("fifo"), sockPath, std::string("/dev/null"),
                                  dir.path()}) {
    os::File f;
    EXPECT_EQ(os::openRead(ascii(path).c_str(), f), os::Outcome::accessDenied) << path;
    EXPECT_FALSE(f.valid());
  }
  os::File f;
  // A missing name must stay distinct from a refused one, even though neither gives a handle.
  EXPECT_EQ(os::openRead(ascii(dir.sub("missing")).c_str(), f), os::Outcome::notFound);
  // Cancels the pending alarm, which would otherwise end the process during some later test.
  alarm(0);
  close(sock);
}

// A stream is what the user named: a FIFO given as a stream (nodedump <(...)) is read.
TEST(Streams, AFifoNamedAsAStreamIsRead) {
  TempDir dir;
  const std::string fifo = dir.sub("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
  // Opening a FIFO for writing blocks until a reader opens it, so the writer needs its own thread.
  // Closing the descriptor gives the reader its end of data after five bytes, though it asks for
  // 16.
  std::thread writer([&] {
    int fd = open(fifo.c_str(), O_WRONLY);
    if (fd >= 0) {
      (void)!::write(fd, "piped", 5);
      close(fd);
    }
  });
  alarm(20);
  os::File f;
  ASSERT_EQ(os::openStream(fifo.c_str(), os::StreamMode::openExisting, f), os::Outcome::ok);
  char b[16];
  uint32_t got = 0;
  EXPECT_EQ(os::read(f, b, sizeof b, got), os::Outcome::ok);
  EXPECT_EQ(std::string(b, got), "piped");
  os::close(f);
  writer.join();
  alarm(0);
}

TEST(Times, SetThroughAHandleAndReadBackAt100Nanoseconds) {
  TempDir dir;
  writeFile(dir.sub("f"), "x");
  testing_support::makeDirs(dir.sub("d"));
  struct Case {
    const char* what;
    // The second and third rows sit one tick (100 ns) either side of 1970. For 116444735999999999
    // stat reports second -1 and 999999900 ns, which catches conversions that round towards zero.
    uint64_t access, write;
  } cases[] = {
      {"recent, odd 100 ns digits", 133500000001234567ull, 133400000009876543ull},
      {"1970 exactly", 116444736000000000ull, 116444736000000001ull},
      {"before 1970", 100000000000000001ull, 116444735999999999ull},
      {"far future", 200000000000000000ull, 150000000000000000ull},
  };
  for (const Case& c : cases) {
    // A file and a directory get their handles from different calls, and setTimes has to work
    // through both.
    for (const char* name : {"f", "d"}) {
      os::File h;
      if (std::string(name) == "f") {
        ASSERT_EQ(os::createFile(ascii(dir.sub("f")).c_str(), 0, h), os::Outcome::ok);
      } else {
        ASSERT_EQ(os::openDirectory(ascii(dir.sub("d")).c_str(), 0, h), os::Outcome::ok);
      }
      ASSERT_EQ(os::setTimes(h, 1, c.access, c.write), os::Outcome::ok) << c.what;
      os::close(h);
      // The times are checked twice: here from lstat with the tests' own arithmetic, below through
      // the layer's listing. An error made the same way in both of the layer's directions would
      // pass the second check alone.
      struct stat st = platform_test::statOf(dir.sub(name));
      EXPECT_EQ(platform_test::fileTimeOf(st.st_atim.tv_sec, st.st_atim.tv_nsec), c.access)
          << c.what << " " << name;
      EXPECT_EQ(platform_test::fileTimeOf(st.st_mtim.tv_sec, st.st_mtim.tv_nsec), c.write)
          << c.what << " " << name;
      // Without a wildcard the pattern names the entry itself, so even for the directory exactly
      // one entry comes back.
      auto entries = platform_test::listAll(ascii(dir.sub(name)));
      ASSERT_EQ(entries.size(), 1u);
      EXPECT_EQ(entries[0].lastAccessTime, c.access) << c.what;
      EXPECT_EQ(entries[0].lastWriteTime, c.write) << c.what;
    }
  }
  // A zero FILETIME leaves that time as it is (Windows: "do not change").
  os::File h;
  ASSERT_EQ(os::openDirectory(ascii(dir.sub("d")).c_str(), 0, h), os::Outcome::ok);
  ASSERT_EQ(os::setTimes(h, 0, 0, 133000000000000000ull), os::Outcome::ok);
  os::close(h);
  auto entries = platform_test::listAll(ascii(dir.sub("d")));
  ASSERT_EQ(entries.size(), 1u);
  // The last row of the loop was the last to set the directory's access time, so that value must
  // have survived the call that passed 0.
  EXPECT_EQ(entries[0].lastAccessTime, cases[3].access);
  EXPECT_EQ(entries[0].lastWriteTime, 133000000000000000ull);
}

TEST(Errors, LastErrorAndItsText) {
  TempDir dir;
  os::File f;
  ASSERT_EQ(os::openStream(dir.sub("none").c_str(), os::StreamMode::openExisting, f),
            os::Outcome::notFound);
  ASSERT_EQ(os::lastError(), uint32_t(ENOENT));
  char text[256];
  uint32_t n = os::errorText(os::lastError(), text, sizeof text);
  EXPECT_EQ(std::string(text, n), std::strerror(ENOENT));
  EXPECT_EQ(text[n], 0);
  // A short buffer truncates and still terminates.
  n = os::errorText(ENOENT, text, 5);
  // Capacity 5 holds four characters and the terminator, and the returned count leaves the
  // terminator out.
  EXPECT_EQ(n, 4u);
  EXPECT_EQ(std::string(text), std::string(std::strerror(ENOENT)).substr(0, 4));
  // A code the system has no text for: 0, and the code in digits.
  n = os::errorText(987654, text, sizeof text);
  EXPECT_EQ(n, 0u);
  EXPECT_STREQ(text, "987654");
  EXPECT_EQ(os::errorText(ENOSPC, text, 0), 0u);
  // The code is kept per thread.
  uint32_t other = 1;
  std::thread([&] { other = os::lastError(); }).join();
  EXPECT_EQ(other, 0u);
  EXPECT_EQ(os::lastError(), uint32_t(ENOENT));
}

TEST(Clocks, TickAndCycleCountersMoveForward) {
  uint32_t tick0 = os::tickCount();
  uint64_t cycles0 = os::cycleCounter();
  uint64_t lastCycles = cycles0;
  for (int i = 0; i < 100000; ++i) {
    uint64_t c = os::cycleCounter();
    // Neighbouring readings may be equal, so only a step backwards fails.
    ASSERT_GE(c, lastCycles);
    lastCycles = c;
  }
  usleep(30000);
  // Unsigned subtraction stays right across the wrap: from 0xFFFFFFF0 to 0x0000000E is 30.
  uint32_t elapsed = os::tickCount() - tick0;  // wraps like GetTickCount
  EXPECT_GE(elapsed, 29u);
  // The upper bound is loose because a busy machine may sleep far longer than the 30 ms asked for.
  EXPECT_LT(elapsed, 60000u);
  EXPECT_GT(os::cycleCounter(), cycles0);
}

TEST(Streams, ReadWriteStreamsSizesAndMappings) {
  TempDir dir;
  testing_support::checkFileMappings(dir.path());
}

}  // namespace
