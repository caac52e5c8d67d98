// tests/kernels/crcTest.cpp - the complemented table and the CRC pair against known values and
// an independent bit-at-a-time CRC-32.
#include <gtest/gtest.h>

#include <string>

#include "kernels/crc.h"
#include "support/testSupport.h"

namespace {

/// Standard CRC-32 (reflected, 0xEDB88320, init and final complement), one bit at a time.
uint32_t referenceCrc32(const std::string& s, uint8_t add) {
  uint32_t c = 0xFFFFFFFFu;
  for (unsigned char ch : s) {
    c ^= uint8_t(ch + add);
    for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
  }
  return ~c;
}

fmt::CrcPair pairOf(const std::string& s) {
  fmt::ensureSharedCrcTable();
  return fmt::crcPairUpdateBytewise({}, reinterpret_cast<const uint8_t*>(s.data()), s.size(),
                                    fmt::sharedCrcTable);
}

TEST(Crc, TableIsComplemented) {
  uint32_t table[256];
  fmt::buildCrcTable(table);
  EXPECT_EQ(table[0], 0xD202EF8Du);
  EXPECT_EQ(table[255], 0xFF000000u);
  // Every entry is the standard entry XOR 0xD202EF8D; the standard entry j is the CRC register
  // after shifting j through eight steps.
  for (uint32_t j = 0; j < 256; ++j) {
    uint32_t e = j;
    for (int k = 0; k < 8; ++k) e = (e & 1) ? (e >> 1) ^ 0xEDB88320u : e >> 1;
    ASSERT_EQ(table[j], e ^ 0xD202EF8Du) << j;
  }
  fmt::ensureSharedCrcTable();
  EXPECT_TRUE(fmt::tableBuilt);
  for (int j = 0; j < 256; ++j) ASSERT_EQ(fmt::sharedCrcTable[j], table[j]);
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
    EXPECT_EQ(p, fmt::crcPairUpdate({}, reinterpret_cast<const uint8_t*>(c.bytes.data()),
                                    c.bytes.size()));
  }
}

TEST(Crc, SplitFeedingContinuesFromStoredPair) {
  const std::string digits = "123456789";
  fmt::ensureSharedCrcTable();
  const auto* d = reinterpret_cast<const uint8_t*>(digits.data());
  fmt::CrcPair p = fmt::crcPairUpdateBytewise({}, d, 4, fmt::sharedCrcTable);
  p = fmt::crcPairUpdateBytewise(p, d + 4, 5, fmt::sharedCrcTable);
  EXPECT_EQ(p, pairOf(digits));
  fmt::CrcPair q = fmt::crcPairUpdate({}, d, 4);
  q = fmt::crcPairUpdate(q, d + 4, 5);
  EXPECT_EQ(q, pairOf(digits));
}

TEST(Crc, RandomDataMatchesReferenceAtEveryLength) {
  const std::string data = testing_support::randomBytes(4096 + 77, 12345);
  for (size_t len : {size_t(1), size_t(7), size_t(64), size_t(255), size_t(1000), data.size()}) {
    const std::string s = data.substr(0, len);
    const fmt::CrcPair p = pairOf(s);
    EXPECT_EQ(p.crc0, referenceCrc32(s, 0)) << len;
    EXPECT_EQ(p.crc1, referenceCrc32(s, 1)) << len;
    EXPECT_EQ(fmt::crcPairUpdate({}, reinterpret_cast<const uint8_t*>(s.data()), s.size()), p)
        << len;
  }
}

}  // namespace
