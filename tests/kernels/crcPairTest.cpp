// tests/kernels/crcPairTest.cpp - every CRC pair kernel against the bit-at-a-time twin.
#include <cstring>
#include <vector>

#include "reference/crcReference.h"
#include "kernels/crc.h"
#include "kernels/crcKernels.h"
#include "kernelTestSupport.h"

namespace {

using fmt::CrcPair;
using kernel_test::Rng;

class CrcPairKernel : public kernel_test::LevelTest {
 protected:
  CrcPair run(CrcPair pair, const uint8_t* data, size_t count) {
    return fmt::crcPairKernel(GetParam())(pair, data, count);
  }
};

TEST_P(CrcPairKernel, KnownValues) {
  struct Case {
    std::vector<uint8_t> bytes;
    uint32_t crc0, crc1;
  };
  const Case cases[] = {
      {{}, 0x00000000, 0x00000000},
      {{'a', 'b', 'c'}, 0x352441C2, 0xB01D5B79},
      {{'1', '2', '3', '4', '5', '6', '7', '8', '9'}, 0xCBF43926, 0x447AD225},
      {{0xFF}, 0xFF000000, 0xD202EF8D},
  };
  for (const Case& c : cases) {
    const CrcPair got = run(CrcPair{}, c.bytes.data(), c.bytes.size());
    EXPECT_EQ(got.crc0, c.crc0) << c.bytes.size() << " bytes";
    EXPECT_EQ(got.crc1, c.crc1) << c.bytes.size() << " bytes";
  }
}

// Lengths around every loop edge of every kernel (16, 64, 128, 256, 512 bytes) and random ones
// up to 64 KiB, each at a different alignment, from a random starting pair, with the data
// ending exactly at the end of its heap block so an overread shows under the sanitizers.
TEST_P(CrcPairKernel, MatchesBitwiseTwin) {
  const uint64_t seed = 0x5EED0001;
  SCOPED_TRACE(testing::Message() << "seed " << seed);
  Rng rng(seed);
  std::vector<size_t> lengths;
  for (size_t n = 0; n <= 700; ++n) lengths.push_back(n);
  for (size_t n : {1023, 1024, 1025, 4095, 4096, 4097, 65535, 65536}) lengths.push_back(n);
  for (int i = 0; i < 120; ++i) lengths.push_back(rng.below(65537));
  for (size_t k = 0; k < lengths.size(); ++k) {
    const size_t n = lengths[k];
    const size_t offset = k % 64;
    std::vector<uint8_t> block(offset + n);
    const std::vector<uint8_t> content = rng.bytes(n);
    std::copy(content.begin(), content.end(), block.begin() + static_cast<ptrdiff_t>(offset));
    const CrcPair start{static_cast<uint32_t>(rng.next()), static_cast<uint32_t>(rng.next())};
    const CrcPair expected = reference::crcPairBitwise(start, block.data() + offset, n);
    const CrcPair got = run(start, block.data() + offset, n);
    ASSERT_EQ(got, expected) << "length " << n << " offset " << offset << " start " << std::hex
                             << start.crc0 << "/" << start.crc1;
  }
}

// Bytes 0xFF wrap to 0x00 in crc1 and bytes 0x7F carry into the top bit: a per-word or
// per-vector add that lets a carry cross a byte shows here.
TEST_P(CrcPairKernel, ByteIncrementWrapsWithoutCarry) {
  const std::vector<std::vector<uint8_t>> units = {{0xFF}, {0x7F}, {0xFF, 0x00}, {0x7F, 0xFF, 0x80}};
  for (const auto& unit : units) {
    for (size_t n : {1, 8, 15, 64, 200, 1000, 5000}) {
      std::vector<uint8_t> data(n);
      for (size_t i = 0; i < n; ++i) data[i] = unit[i % unit.size()];
      ASSERT_EQ(run(CrcPair{}, data.data(), n), reference::crcPairBitwise(CrcPair{}, data.data(), n))
          << "unit " << int(unit[0]) << " length " << n;
    }
  }
}

TEST_P(CrcPairKernel, SplitEqualsOneShot) {
  const uint64_t seed = 0x5EED0002;
  SCOPED_TRACE(testing::Message() << "seed " << seed);
  Rng rng(seed);
  const std::vector<uint8_t> data = rng.bytes(300000);
  const CrcPair whole = run(CrcPair{}, data.data(), data.size());
  ASSERT_EQ(whole, reference::crcPairBitwise(CrcPair{}, data.data(), data.size()));
  for (int round = 0; round < 50; ++round) {
    CrcPair pair{};
    size_t at = 0;
    while (at < data.size()) {
      const size_t piece = std::min<size_t>(data.size() - at, rng.below(round < 25 ? 700 : 70000));
      pair = run(pair, data.data() + at, piece);
      at += piece;
    }
    ASSERT_EQ(pair, whole) << "round " << round;
  }
  // The nine digits as four and then five bytes.
  const uint8_t digits[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
  EXPECT_EQ(run(run(CrcPair{}, digits, 4), digits + 4, 5), (CrcPair{0xCBF43926, 0x447AD225}));
}

TEST_P(CrcPairKernel, PublicEntryUsesForcedLevel) {
  EXPECT_EQ(fmt::activeKernelLevel(), GetParam());
  Rng rng(7);
  const std::vector<uint8_t> data = rng.bytes(100000);
  EXPECT_EQ(fmt::crcPairUpdate(CrcPair{1, 2}, data.data(), data.size()),
            run(CrcPair{1, 2}, data.data(), data.size()));
}

INSTANTIATE_TEST_SUITE_P(Levels, CrcPairKernel, KERNEL_LEVELS);

TEST(CpuFeatures, ProbeIsConsistent) {
  const uint32_t f = fmt::cpuFeatures();
  EXPECT_TRUE(f & fmt::cpuKnown);
  EXPECT_TRUE(fmt::kernelLevelSupported(fmt::KernelLevel::portable));
  // A level is offered only with every feature it needs.
  if (fmt::kernelLevelSupported(fmt::KernelLevel::avx512)) {
    EXPECT_TRUE(f & fmt::cpuVpclmul);
    EXPECT_TRUE(f & fmt::cpuGfni);
    EXPECT_TRUE(f & fmt::cpuAvx512bw);
  }
  if (fmt::kernelLevelSupported(fmt::KernelLevel::avx2)) {
    EXPECT_TRUE(f & fmt::cpuPclmul);
  }
  EXPECT_EQ(fmt::bestKernelLevel(fmt::cpuKnown), fmt::KernelLevel::portable);
  EXPECT_EQ(fmt::bestKernelLevel(fmt::cpuKnown | fmt::cpuSse41 | fmt::cpuPclmul | fmt::cpuAvx2),
            fmt::KernelLevel::avx2);
  // AVX-512 without GFNI is not enough for the top level.
  EXPECT_EQ(fmt::bestKernelLevel(0x1FF & ~uint32_t(fmt::cpuGfni)), fmt::KernelLevel::avx2);
}

}  // namespace
