// tests/creator/creatorSinkTest.cpp - the output sink's combined writes: every byte reaches the
// file in order whatever the sizes of the writes, a gathered piece goes out when the buffer fills
// and at flush() or close(), and a write that fails there ends the run naming the stream.
#include <gtest/gtest.h>

#include <cerrno>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "creator/sink.h"
#include "platform/faults.h"
#include "support/testSupport.h"

namespace {

using namespace testing_support;

constexpr uint32_t capacity = 64;

class CombinedSink : public ::testing::Test {
 protected:
  TempDir dir;
  std::unique_ptr<creator::OutputSink> sink;

  void SetUp() override { open(); }
  void TearDown() override {
#if defined(SNAPSHOT_FAULTS)
    os::faults::clear();
#endif
  }

  /// A new sink on empty $fsnames (gathered in pieces of `capacity`) and $fsnodes (direct).
  void open() {
    if (sink) sink->closeAll();
    sink = std::make_unique<creator::OutputSink>();
    for (auto [stream, name] : {std::pair{creator::Stream::names, "$fsnames"},
                                std::pair{creator::Stream::nodes, "$fsnodes"}}) {
      os::File f;
      ASSERT_EQ(os::openStream(dir.sub(name).c_str(), os::StreamMode::createTruncate, f),
                os::Outcome::ok);
      sink->attach(stream, f);
    }
    sink->combineWrites(creator::Stream::names, capacity);
  }
};

TEST_F(CombinedSink, EveryByteArrivesInOrderWhateverTheWriteSizes) {
  // Sizes around the buffer's: exactly full, one over, larger than the buffer while it holds
  // bytes and while it is empty, empty writes; then a long random mix.
  std::vector<std::vector<uint32_t>> plans = {
      {1, 1, 1},     {capacity},         {capacity + 1},       {capacity - 1, 1, capacity},
      {30, 200, 5},  {0, capacity, 0, 2 * capacity, 0},      {10, capacity - 10, 3 * capacity + 7}};
  std::mt19937 random(5);
  std::vector<uint32_t> mix;
  for (int i = 0; i < 600; ++i) mix.push_back(random() % (3 * capacity));
  plans.push_back(mix);
  for (const auto& plan : plans) {
    SCOPED_TRACE(plan.size());
    open();
    std::string expected, direct;
    uint32_t seed = 0;
    for (uint32_t size : plan) {
      std::string bytes = randomBytes(size, ++seed);
      ASSERT_TRUE(sink->write(creator::Stream::names, bytes.data(), size));
      expected += bytes;
      // A stream without a buffer is written at once, between the gathered writes.
      ASSERT_TRUE(sink->write(creator::Stream::nodes, bytes.data(), size));
      direct += bytes;
      std::string onDisk = readFile(dir.sub("$fsnames"));
      ASSERT_TRUE(onDisk == expected.substr(0, onDisk.size())) << "not a prefix";
      ASSERT_LT(expected.size() - onDisk.size(), capacity) << "more than a buffer held back";
      ASSERT_TRUE(readFile(dir.sub("$fsnodes")) == direct) << "direct stream";
    }
    ASSERT_TRUE(sink->flush());
    EXPECT_TRUE(readFile(dir.sub("$fsnames")) == expected) << "after flush()";
  }
  // close() writes what is left.
  open();
  ASSERT_TRUE(sink->write(creator::Stream::names, "tail", 4));
  sink->close(creator::Stream::names);
  EXPECT_EQ(readFile(dir.sub("$fsnames")), "tail");
  EXPECT_FALSE(sink->failed());
}

#if defined(SNAPSHOT_FAULTS)
TEST_F(CombinedSink, AFailedPieceEndsTheRunAndKeepsWhatWentOut) {
  struct Case {
    int error;          // 0: the write moves no byte
    uint64_t after;     // bytes of $fsnames that reach the file
    bool failsAtFlush;  // the failure shows only at flush()
  };
  const Case cases[] = {{ENOSPC, 100, false}, {EIO, 0, false}, {0, 70, false},
                        {ENOSPC, 130, true},  {0, 128, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.error) + " after " + std::to_string(c.after));
    open();
    ASSERT_TRUE(os::faults::set(os::faults::Call::write, c.error, "$fsnames", c.after));
    // 145 bytes in writes of 5: pieces of 60 go out when the next write finds no room (at 60
    // and 120 bytes); the last 25 wait for flush().
    std::string bytes = randomBytes(145, 9);
    bool allWritten = true;
    for (size_t at = 0; at < bytes.size() && allWritten; at += 5)
      allWritten = sink->write(creator::Stream::names, bytes.data() + at, 5);
    EXPECT_EQ(allWritten, c.failsAtFlush);
    EXPECT_FALSE(sink->flush());
    EXPECT_TRUE(sink->failed());
    EXPECT_EQ(std::string(sink->failureText()).rfind("cannot write $fsnames: ", 0), 0u)
        << sink->failureText();
    // Nothing more is written, to any stream, not even at close.
    EXPECT_FALSE(sink->write(creator::Stream::nodes, "x", 1));
    sink->closeAll();
    EXPECT_EQ(readFile(dir.sub("$fsnames")), bytes.substr(0, c.after));
    EXPECT_EQ(readFile(dir.sub("$fsnodes")), "");
    os::faults::clear();
  }
}
#endif

}  // namespace
