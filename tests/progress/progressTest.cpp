// tests/progress/progressTest.cpp - the progress line with fake clocks: when it reads the tick,
// when it prints, the speed figure and the exact text.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "progress/progress.h"
#include "support/testSupport.h"

namespace {

// Fake clocks. Each test sets the readings; the line calls these through plain pointers.
uint32_t fakeTick = 0;
uint64_t fakeCycles = 0;
int tickReads = 0;
uint32_t readTick() {
  ++tickReads;
  return fakeTick;
}
uint64_t readCycles() { return fakeCycles; }

constexpr uint64_t span = 100000000;

class ProgressTest : public ::testing::Test {
 protected:
  void SetUp() override {
    out = std::fopen(dir.sub("progress.txt").c_str(), "w+b");
    ASSERT_NE(out, nullptr);
    fakeTick = 1000;
    fakeCycles = 5 * span;
    tickReads = 0;
  }
  void TearDown() override { std::fclose(out); }

  void start(bool creator = true) {
    fmt::ProgressFigures f;
    f.dirs = &dirs;
    f.files = &files;
    f.bytes = creator ? &bytes : nullptr;
    f.outbytes = &outbytes;
    line.start(f, out, &readTick, &readCycles);
    tickReads = 0;
  }

  /// Everything printed since the last call.
  std::string printed() {
    std::fflush(out);
    const long end = std::ftell(out);
    std::string s(size_t(end - consumed), '\0');
    std::fseek(out, consumed, SEEK_SET);
    const size_t got = std::fread(s.data(), 1, s.size(), out);
    s.resize(got);
    std::fseek(out, 0, SEEK_END);
    consumed = end;
    return s;
  }

  /// A poll whose counter reading is well past the mark, so the tick is read.
  void pollAt(uint32_t tick, bool force = false) {
    fakeTick = tick;
    fakeCycles += 2 * span;
    line.poll(force);
  }

  static std::string padded(const std::string& text) {
    std::string s = text;
    if (s.size() < 78) s.append(78 - s.size(), ' ');
    return s + "\r";
  }

  testing_support::TempDir dir;
  std::FILE* out = nullptr;
  long consumed = 0;
  fmt::ProgressLine line;
  uint32_t dirs = 2, files = 3;
  uint64_t bytes = 4, outbytes = 0;
};

TEST_F(ProgressTest, FirstPollReadsTickButPrintsOnlyWhenForcedInSameMillisecond) {
  start();
  fakeCycles = span + 1;  // the mark starts at 0: any reading past 100,000,000 reads the tick
  line.poll(false);
  EXPECT_EQ(tickReads, 1);
  EXPECT_EQ(printed(), "");

  // The walk ends within the first millisecond: the forced poll prints once.
  line.poll(true);
  EXPECT_EQ(printed(), padded("dirs=2 files=3 bytes=4 outbytes=0 speed=0"));
}

TEST_F(ProgressTest, UnforcedPrintsAreSpacedByMoreThan500Ms) {
  start();
  pollAt(1001);  // first tick past the start: due
  EXPECT_EQ(printed().size(), 79u);
  pollAt(1500);
  pollAt(1501);  // equal to the due tick: not yet
  EXPECT_EQ(printed(), "");
  pollAt(1502);
  EXPECT_EQ(printed().size(), 79u);
  pollAt(2002);
  EXPECT_EQ(printed(), "");
  EXPECT_EQ(tickReads, 5);
}

TEST_F(ProgressTest, CounterMustPassMarkPlus100BeforeTickIsReadAgain) {
  start();
  fakeCycles = 7 * span;
  line.poll(false);  // mark = reading + 100
  EXPECT_EQ(tickReads, 1);
  fakeCycles = 8 * span + 100;  // equals mark + span: not enough
  fakeTick = 5000;
  line.poll(false);
  EXPECT_EQ(tickReads, 1);
  EXPECT_EQ(printed(), "");
  fakeCycles += 1;
  line.poll(false);
  EXPECT_EQ(tickReads, 2);
  EXPECT_EQ(printed().size(), 79u);
}

TEST_F(ProgressTest, ForcedPollPrintsExactlyOnceAndUsesLastTickRead) {
  start();
  outbytes = 600;
  pollAt(1500, true);  // due and forced: one line
  EXPECT_EQ(printed(), padded("dirs=2 files=3 bytes=4 outbytes=600 speed=400"));

  // Forced without a fresh tick reading: speed still uses the tick 1500 read above.
  fakeTick = 9000;
  line.poll(true);
  EXPECT_EQ(tickReads, 1);
  EXPECT_EQ(printed(), padded("dirs=2 files=3 bytes=4 outbytes=600 speed=400"));
}

TEST_F(ProgressTest, FiguresAreReadWhenPrinting) {
  start(false);
  dirs = 7;
  files = 8;
  outbytes = 6000;
  pollAt(2000);
  EXPECT_EQ(printed(), padded("dirs=7 files=8 outbytes=6000 speed=3000"));
}

TEST_F(ProgressTest, FiguresPrintAsSignedDecimalsAndLongTextIsNotCut) {
  start();
  dirs = 0x80000000u;
  files = 0xFFFFFFFFu;
  bytes = 0x8000000000000000ull;
  outbytes = 0xFFFFFFFFFFFFFFFFull;
  line.poll(true);
  const std::string text =
      "dirs=-2147483648 files=-1 bytes=-9223372036854775808 outbytes=-1 speed=" +
      std::to_string(int32_t(uint32_t(0xFFFFFFFFFFFFFFFFull * 1000 / 1000)));
  ASSERT_GT(text.size(), 78u);
  EXPECT_EQ(printed(), text + "\r");
}

TEST_F(ProgressTest, SystemClocksByDefault) {
  fmt::ProgressFigures f;
  f.dirs = &dirs;
  f.files = &files;
  f.outbytes = &outbytes;
  line.start(f, out);
  line.poll(true);  // whether or not the line was also due, it is printed once
  EXPECT_EQ(printed(), padded("dirs=2 files=3 outbytes=0 speed=0"));
}

TEST(ProgressSpeed, BytesPerSecondWithOneExtraSecond) {
  EXPECT_EQ(fmt::ProgressLine::speed(600, 1000, 1500), 400u);
  EXPECT_EQ(fmt::ProgressLine::speed(600, 1000, 1000), 600u);
  // Elapsed time wraps with the tick count.
  EXPECT_EQ(fmt::ProgressLine::speed(600, 0xFFFFFF00u, 0x000000F4u), 400u);
  // The product is 64-bit; only the low 32 bits of the quotient remain.
  EXPECT_EQ(fmt::ProgressLine::speed(uint64_t(1) << 40, 0, 0), uint32_t((uint64_t(1) << 40)));
  EXPECT_EQ(fmt::ProgressLine::speed(5000000000ull, 0, 1000), uint32_t(2500000000ull));
}

}  // namespace
