// tests/nodedump/nodedumpTest.cpp - runs the real nodedump on node streams built byte by byte.
#include <gtest/gtest.h>

#include <string>

#include "support/testSupport.h"

using namespace testing_support;

namespace {

// Runs the nodedump program on hand-built record streams and compares its exit code and printed
// text with literal expectations. A test fills Fields, record turns it into 48 little-endian
// bytes, dumpBytes writes them to a file and starts the program, and lines strips carriage returns
// before the comparison. Fields left unset are zero, so a case names just the values it is about.
// Other tests feed streams that are empty, cut short or absent.
struct Fields {
  uint32_t sizeLow = 0;
  uint8_t sizeHigh = 0;
  uint8_t level = 0;
  uint16_t attr = 0;
  uint64_t t_cr = 0, t_wr = 0, t_ac = 0;
  uint32_t crc0 = 0, crc1 = 0, sofs = 0, slen = 0;
};

/// The 48 bytes of a node record, laid out here independently of format/records.cpp.
std::string record(const Fields& f) {
  // The order of the terms is the layout: 4 + 1 + 1 + 2 bytes, three times 8, then four times 4,
  // which makes 48.
  return le32(f.sizeLow) + std::string(1, char(f.sizeHigh)) + std::string(1, char(f.level)) +
         le16(f.attr) + le64(f.t_cr) + le64(f.t_wr) + le64(f.t_ac) + le32(f.crc0) +
         le32(f.crc1) + le32(f.sofs) + le32(f.slen);
}

/// Standard output without carriage returns (the Windows build writes "\r\n").
std::string lines(const RunResult& r) {
  std::string s;
  for (char c : r.out)
    if (c != '\r') s += c;
  return s;
}

// The file name is fixed, so a second call with the same dir reuses the file; tests that dump
// several streams rely on writeFile replacing its content.
RunResult dumpBytes(const TempDir& dir, const std::string& bytes) {
  const std::string path = dir.sub("$fsnodes");
  writeFile(path, bytes);
  return runProgram(NODEDUMP_EXE, {path});
}

// No byte value occurs twice in the record, so a swapped field, a wrong offset or a wrong byte
// order changes the expected line.
TEST(Nodedump, EveryFieldInItsPlaceAndFormat) {
  TempDir dir;
  Fields f;
  f.sizeLow = 0x0A0B0C0D;
  f.sizeHigh = 0xE1;
  // Above 127, so printing it as a signed byte would give -56.
  f.level = 200;  // unsigned decimal
  f.attr = 0xF2F3;
  f.t_cr = 0x1011121314151617ull;
  f.t_wr = 0x2021222324252627ull;
  f.t_ac = 0x3031323334353637ull;
  f.crc0 = 0x4A4B4C4D;
  f.crc1 = 0x5A5B5C5D;
  f.sofs = 0x6A6B6C6D;
  f.slen = 0x7A7B7C7D;
  const std::string bytes = record(f);
  ASSERT_EQ(bytes.size(), 48u);
  const RunResult r = dumpBytes(dir, bytes);
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(lines(r),
            "level: 200; size: E1 0A0B0C0D; attr: F2F3; t_cr: 1011121314151617; "
            "t_wr: 2021222324252627; t_ac: 3031323334353637; crc0: 4A4B4C4D; crc1: 5A5B5C5D; "
            "sofs: 6A6B6C6D; slen: 7A7B7C7D; \n");
}

TEST(Nodedump, ZeroPaddedUpperCaseFields) {
  struct Case {
    Fields fields;
    std::string line;
  };
  Fields dirAt3;
  dirAt3.level = 3;
  dirAt3.attr = 0x10;
  Fields big;  // 2^32 + 1 bytes, a file with small values elsewhere
  big.sizeLow = 1;
  big.sizeHigh = 1;
  big.attr = 0x20;
  big.t_wr = 0xab;
  big.crc0 = 0xc;
  // Ten prints as 0000000A, which tells hexadecimal from decimal.
  big.slen = 10;
  Fields top;
  top.level = 255;
  top.sizeLow = 0xFFFFFFFF;
  top.sizeHigh = 0xFF;
  top.attr = 0xFFFF;
  top.t_cr = top.t_wr = top.t_ac = ~uint64_t(0);
  top.crc0 = top.crc1 = top.sofs = top.slen = 0xFFFFFFFF;
  const Case cases[] = {
      {dirAt3,
       "level: 3; size: 00 00000000; attr: 0010; t_cr: 0000000000000000; "
       "t_wr: 0000000000000000; t_ac: 0000000000000000; crc0: 00000000; crc1: 00000000; "
       "sofs: 00000000; slen: 00000000; \n"},
      {big,
       "level: 0; size: 01 00000001; attr: 0020; t_cr: 0000000000000000; "
       "t_wr: 00000000000000AB; t_ac: 0000000000000000; crc0: 0000000C; crc1: 00000000; "
       "sofs: 00000000; slen: 0000000A; \n"},
      {top,
       "level: 255; size: FF FFFFFFFF; attr: FFFF; t_cr: FFFFFFFFFFFFFFFF; "
       "t_wr: FFFFFFFFFFFFFFFF; t_ac: FFFFFFFFFFFFFFFF; crc0: FFFFFFFF; crc1: FFFFFFFF; "
       "sofs: FFFFFFFF; slen: FFFFFFFF; \n"},
  };
  TempDir dir;
  std::string all, expected;
  for (const Case& c : cases) {
    const RunResult r = dumpBytes(dir, record(c.fields));
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(lines(r), c.line);
    // Collects the stream and its expected text side by side for the combined run after the loop.
    all += record(c.fields);
    expected += c.line;
  }
  // The same records in one stream give the same lines in order.
  const RunResult r = dumpBytes(dir, all);
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(lines(r), expected);
}

TEST(Nodedump, WholeRecordsOnly) {
  TempDir dir;
  {
    const RunResult r = dumpBytes(dir, "");
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out, "");
  }
  {
    // 100 bytes: two records and 4 trailing bytes, which are not printed.
    const std::string bytes = randomBytes(100, 9);
    const RunResult r = dumpBytes(dir, bytes);
    EXPECT_EQ(r.exitCode, 0);
    const std::string out = lines(r);
    size_t count = 0;
    // The comparison adds 1 for each newline, so this counts printed records.
    for (char c : out) count += c == '\n';
    EXPECT_EQ(count, 2u) << out;
    // Dumping each record alone must give the same lines, which shows that the second one is read
    // from offset 48 and the tail adds nothing.
    const RunResult first = dumpBytes(dir, bytes.substr(0, 48));
    const RunResult second = dumpBytes(dir, bytes.substr(48, 48));
    EXPECT_EQ(out, lines(first) + lines(second));
  }
  {
    // One byte short of a record: nothing is printed, yet the run still counts as a success.
    const RunResult r = dumpBytes(dir, std::string(47, 'x'));
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out, "");
  }
}

TEST(Nodedump, FailuresAndUsage) {
  {
    // Without an argument the run fails and standard output stays empty.
    const RunResult r = runProgram(NODEDUMP_EXE, {});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out, "");
  }
  {
    TempDir dir;
    const RunResult r = runProgram(NODEDUMP_EXE, {dir.sub("no such stream")});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out, "");
    // The message on standard error must name the stream that could not be opened.
    EXPECT_NE(r.err.find("no such stream"), std::string::npos) << r.err;
  }
  {
    TempDir dir;  // a directory is not a stream that can be opened
    const RunResult r = runProgram(NODEDUMP_EXE, {dir.path()});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out, "");
  }
  {
    const RunResult r = runProgram(NODEDUMP_EXE, {"--help"});
    // Help that was asked for is a success and goes to standard output.
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_NE(r.out.find("usage: nodedump"), std::string::npos);
  }
}

}  // namespace
