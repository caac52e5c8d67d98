// tests/kernels/crcTest.cpp - the complemented table and the CRC pair against known values and
// the bit-at-a-time CRC-32 of tests/reference.
#include <gtest/gtest.h>

#include <string>

#include "reference/crcReference.h"
#include "kernels/crc.h"
#include "kernels/crcTables.h"
#include "support/testSupport.h"

namespace {

fmt::CrcPair pairOf(const std::string& s) {
  return fmt::crcPairUpdate({}, reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

TEST(Crc, TableIsComplemented) {
  const uint32_t* table = fmt::crcTables::complemented.entry;
  EXPECT_EQ(table[0], 0xD202EF8Du);
  EXPECT_EQ(table[255], 0xFF000000u);
  // Every entry is the standard entry XOR 0xD202EF8D; the standard entry j is the CRC register
  // after shifting j through eight bit steps, which the reference does from the polynomial.
  for (uint32_t j = 0; j < 256; ++j) {
    const uint8_t byte = static_cast<uint8_t>(j);
    const uint32_t standard = ~reference::crc32Bitwise(0xFFFFFFFFu, &byte, 1);
    ASSERT_EQ(table[j], standard ^ 0xD202EF8Du) << j;
    ASSERT_EQ(table[j], reference::complementedTable()[j]) << j;
  }
}

TEST(Crc, KnownPairs) {
  struct Case {
    std::string bytes;
    uint32_t crc0, crc1;
  };
  const Case cases[] = {
      {"", 0x00000000, 0x00000000},
      {"abc", 0x352441C2, 0xB01D5B79},
      {"123456789", 0xCBF43926, 0x447AD225},
      {std::string(1, char(0xFF)), 0xFF000000, 0xD202EF8D},
  };
  for (const Case& c : cases) {
    const fmt::CrcPair p = pairOf(c.bytes);
    EXPECT_EQ(p.crc0, c.crc0) << c.bytes;
    EXPECT_EQ(p.crc1, c.crc1) << c.bytes;
  }
}

TEST(Crc, SplitFeedingContinuesFromStoredPair) {
  const std::string digits = "123456789";
  const auto* d = reinterpret_cast<const uint8_t*>(digits.data());
  fmt::CrcPair q = fmt::crcPairUpdate({}, d, 4);
  q = fmt::crcPairUpdate(q, d + 4, 5);
  EXPECT_EQ(q, pairOf(digits));
}

TEST(Crc, RandomDataMatchesReferenceAtEveryLength) {
  const std::string data = testing_support::randomBytes(4096 + 77, 12345);
  for (size_t len : {size_t(1), size_t(7), size_t(64), size_t(255), size_t(1000), data.size()}) {
    const std::string s = data.substr(0, len);
    const fmt::CrcPair p = pairOf(s);
    const auto* bytes = reinterpret_cast<const uint8_t*>(s.data());
    EXPECT_EQ(p, reference::crcPairBitwise({}, bytes, s.size())) << len;
    EXPECT_EQ(p, reference::crcPairBytewise({}, bytes, s.size())) << len;
    EXPECT_EQ(p.crc0, reference::crc32(s)) << len;
    EXPECT_EQ(p.crc1, reference::crc32(s, 1)) << len;
  }
}

}  // namespace
