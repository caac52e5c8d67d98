// tests/format/recordsTest.cpp - the exact on-disk bytes of the three record kinds.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "format/records.h"
#include "support/testSupport.h"

using namespace testing_support;

namespace {

// Fixes the packed layout of three record kinds: a record is stored, its buffer compared with
// bytes spelled out by hand, then loaded back and its fields compared. The byte comparison pins
// field order and width, which a round trip alone would miss if storing and loading erred alike. A
// separate test covers the limits of a node's size and the attribute bit that marks a directory.
static_assert(fmt::nodeRecordSize == 48 && fmt::extentRecordSize == 10 &&
              fmt::hashRecordSize == 10, "record sizes are part of the file format");

// Taking the array by reference lets N be deduced, so the whole record is compared, zero bytes
// included.
template <size_t N>
std::string bytes(const uint8_t (&b)[N]) {
  return std::string(reinterpret_cast<const char*>(b), N);
}

TEST(Records, NodeRecordBytesMatchIndependentLayout) {
  fmt::NodeRecord r;
  // The size is split when stored: 0x11223344 fills the first four bytes and 0xA5 the single byte
  // after them, ahead of level.
  r.setSize(0xA5'1122'3344ull);
  r.level = 0x77;
  r.attr = 0x1234;
  r.t_cr = 0x0102030405060708ull;
  r.t_wr = 0x1112131415161718ull;
  r.t_ac = 0x2122232425262728ull;
  r.crc0 = 0x31323334;
  r.crc1 = 0x41424344;
  r.sofs = 0x51525354;
  r.slen = 0x61626364;
  uint8_t out[fmt::nodeRecordSize];
  std::memset(out, 0xEE, sizeof out);
  fmt::storeNode(r, out);

  const std::string expected = le32(0x11223344) + std::string(1, char(0xA5)) +
                               std::string(1, char(0x77)) + le16(0x1234) +
                               le64(0x0102030405060708ull) + le64(0x1112131415161718ull) +
                               le64(0x2122232425262728ull) + le32(0x31323334) +
                               le32(0x41424344) + le32(0x51525354) + le32(0x61626364);
  ASSERT_EQ(expected.size(), 48u);
  EXPECT_EQ(bytes(out), expected);

  const fmt::NodeRecord back = fmt::loadNode(out);
  EXPECT_EQ(back.size(), 0xA5'1122'3344ull);
  EXPECT_EQ(back.level, 0x77);
  EXPECT_EQ(back.attr, 0x1234);
  EXPECT_EQ(back.t_cr, r.t_cr);
  EXPECT_EQ(back.t_wr, r.t_wr);
  EXPECT_EQ(back.t_ac, r.t_ac);
  EXPECT_EQ(back.crc0, r.crc0);
  EXPECT_EQ(back.crc1, r.crc1);
  EXPECT_EQ(back.sofs, r.sofs);
  EXPECT_EQ(back.slen, r.slen);
}

TEST(Records, NodeSizeKeepsLow40BitsAndDirectoryBit) {
  fmt::NodeRecord r;
  // Bit 40 lies beyond the 32 + 8 bits kept and is dropped, so 2^40 + 5 reads back as 5.
  r.setSize((uint64_t(1) << 40) + 5);
  EXPECT_EQ(r.size(), 5u);
  r.setSize(fmt::maxNodeSize);
  EXPECT_EQ(r.sizeHigh, 0xFF);
  EXPECT_EQ(r.sizeLow, 0xFFFFFFFFu);
  r.attr = 0x20;
  EXPECT_FALSE(r.isDirectory());
  // 0x20 and 0x30 differ only in bit 0x10, so that bit alone decides.
  r.attr = 0x30;
  EXPECT_TRUE(r.isDirectory());
}

TEST(Records, ExtentRecordBytes) {
  struct Case {
    uint32_t length;
    uint64_t offset;
    std::string bytes;
  };
  // The offset takes six bytes, low ones first: 2^32 leaves the first four zero and sets the fifth
  // to 1.
  const Case cases[] = {
      {300, uint64_t(1) << 32,
       std::string("\x2C\x01\x00\x00\x00\x00\x00\x00\x01\x00", 10)},
      {1, fmt::maxContentOffset, le32(1) + le32(0xFFFFFFFF) + le16(0xFFFF)},
      {0xDEADBEEF, 0x1234'89ABCDEFull, le32(0xDEADBEEF) + le32(0x89ABCDEF) + le16(0x1234)},
  };
  for (const Case& c : cases) {
    uint8_t out[fmt::extentRecordSize];
    fmt::storeExtent(fmt::ExtentRecord{c.length, c.offset}, out);
    EXPECT_EQ(bytes(out), c.bytes) << c.offset;
    const fmt::ExtentRecord back = fmt::loadExtent(out);
    EXPECT_EQ(back.length, c.length);
    EXPECT_EQ(back.offset, c.offset);
  }
}

TEST(Records, HashRecordPutsCrc1First) {
  // The "abc" chunk of a first run: crc1 0xB01D5B79, crc0 0x352441C2, length 3.
  fmt::HashRecord r;
  // A swap of the two checksums in both storing and loading would survive the round trip; the
  // literal bytes catch it, with crc1 at offset 0 and crc0 at offset 4.
  r.crc0 = 0x352441C2;
  r.crc1 = 0xB01D5B79;
  r.length = 3;
  uint8_t out[fmt::hashRecordSize];
  fmt::storeHash(r, out);
  EXPECT_EQ(bytes(out), std::string("\x79\x5B\x1D\xB0\xC2\x41\x24\x35\x03\x00", 10));
  const fmt::HashRecord back = fmt::loadHash(out);
  EXPECT_EQ(back.crc0, r.crc0);
  EXPECT_EQ(back.crc1, r.crc1);
  EXPECT_EQ(back.length, 3);
}

}  // namespace
