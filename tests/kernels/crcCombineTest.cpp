// tests/kernels/crcCombineTest.cpp - CRC pairs put together from the pairs of pieces equal the
// bit-at-a-time pair of the whole.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "kernelTestSupport.h"
#include "kernels/crcCombine.h"
#include "reference/crcReference.h"

namespace {

using fmt::CrcPair;

CrcPair pairOf(const std::vector<uint8_t>& bytes, size_t from, size_t to) {
  return reference::crcPairBitwise({}, bytes.data() + from, to - from);
}

// Splits at every kind of length: empty pieces, short ones, the table's last length and the
// first beyond it (65,535 and 65,536), and lengths past 2^32 bits worth of shifting.
TEST(CrcCombine, PiecesGiveThePairOfTheWhole) {
  kernel_test::Rng rng(7);
  std::vector<uint8_t> bytes(200000);
  for (uint8_t& b : bytes) b = uint8_t(rng.next());
  const size_t splits[][2] = {{0, 0},      {0, 1},      {1, 1},      {5, 17},    {0, 65535},
                              {3, 65538},  {100, 65636}, {0, 70000}, {12, 199999}, {0, 200000}};
  for (const auto& s : splits) {
    for (size_t cut : {s[0], (s[0] + s[1]) / 2, s[1]}) {
      SCOPED_TRACE(std::to_string(s[0]) + ".." + std::to_string(cut) + ".." + std::to_string(s[1]));
      CrcPair whole = pairOf(bytes, s[0], s[1]);
      CrcPair a = pairOf(bytes, s[0], cut), b = pairOf(bytes, cut, s[1]);
      EXPECT_EQ(fmt::crcPairCombine(a, b, s[1] - cut), whole);
    }
  }
}

// The range rule the repository check uses: pair[a, b) = prefix(b) xor prefix(a)·x^(8(b-a)).
TEST(CrcCombine, RangesFollowFromPrefixes) {
  kernel_test::Rng rng(11);
  std::vector<uint8_t> bytes(100000);
  for (uint8_t& b : bytes) b = uint8_t(rng.next());
  for (int round = 0; round < 200; ++round) {
    size_t a = rng.next() % bytes.size(), b = rng.next() % bytes.size();
    if (a > b) std::swap(a, b);
    CrcPair pa = pairOf(bytes, 0, a), pb = pairOf(bytes, 0, b), range = pairOf(bytes, a, b);
    uint32_t factor = fmt::crcShiftFactor(b - a);
    EXPECT_EQ(pb.crc0 ^ fmt::crcMultiply(factor, pa.crc0), range.crc0) << a << ".." << b;
    EXPECT_EQ(pb.crc1 ^ fmt::crcMultiply(factor, pa.crc1), range.crc1) << a << ".." << b;
  }
}

// Factors of lengths past the table (computed from powers of two) multiply like the powers they
// are: x^(8(m+n)) = x^(8m)·x^(8n), across the table's edge and far beyond it.
TEST(CrcCombine, ShiftFactorsMultiplyLikePowers) {
  const uint64_t lengths[][2] = {{65535, 1},  {65535, 65535}, {1, 65536},   {40000, 30000},
                                 {1 << 20, 7}, {uint64_t(1) << 40, 12345}, {999999, 1 << 30}};
  for (const auto& l : lengths) {
    EXPECT_EQ(fmt::crcMultiply(fmt::crcShiftFactor(l[0]), fmt::crcShiftFactor(l[1])),
              fmt::crcShiftFactor(l[0] + l[1]))
        << l[0] << " + " << l[1];
  }
  EXPECT_EQ(fmt::crcShiftFactor(0), 1u << 31);  // x^0: no shift
}

}  // namespace
