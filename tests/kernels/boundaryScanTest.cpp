// tests/kernels/boundaryScanTest.cpp - every boundary scan kernel against the rolling twin.
#include <cstring>
#include <vector>

#include "reference/crcReference.h"
#include "kernels/boundaryScan.h"
#include "kernelTestSupport.h"

namespace {

using kernel_test::Content;
using kernel_test::Rng;

class BoundaryScan : public kernel_test::LevelTest {
 protected:
  /// Scans `data` with `history` in front of it; the data ends at the end of its heap block.
  std::vector<uint32_t> scan(const uint8_t history[11], const std::vector<uint8_t>& data) {
    std::vector<uint8_t> block(11 + data.size());
    std::memcpy(block.data(), history, 11);
    if (!data.empty()) std::memcpy(block.data() + 11, data.data(), data.size());
    std::vector<uint32_t> positions(data.size() + 1, 0xDEADBEEF);
    const size_t found =
        fmt::scanBoundariesKernel(GetParam())(block.data() + 11, data.size(), positions.data());
    EXPECT_LE(found, data.size());
    positions.resize(found);
    return positions;
  }
};

TEST_P(BoundaryScan, MatchesRollingTwin) {
  const uint64_t seed = 0x5EED0003;
  SCOPED_TRACE(testing::Message() << "seed " << seed);
  Rng rng(seed);
  std::vector<size_t> lengths;
  for (size_t n = 0; n <= 300; ++n) lengths.push_back(n);
  for (size_t n : {1023, 1024, 1025, 4096, 100000}) lengths.push_back(n);
  for (int i = 0; i < 40; ++i) lengths.push_back(rng.below(20000));
  const Content kinds[] = {Content::random, Content::zeros, Content::period7, Content::text,
                           Content::twoSymbols};
  size_t total = 0;
  for (Content kind : kinds) {
    for (size_t n : lengths) {
      const std::vector<uint8_t> data = kernel_test::makeContent(kind, n, rng.next());
      const std::vector<uint8_t> history = rng.bytes(11);
      const auto expected = reference::boundaryPositions(history.data(), data.data(), n);
      ASSERT_EQ(scan(history.data(), data), expected)
          << kernel_test::contentName(kind) << " length " << n;
      total += expected.size();
    }
  }
  EXPECT_GT(total, 1000u);  // the comparison saw real candidates
}

// Windows forged to CRC values on both sides of the threshold and of the prefilter's top-bit
// test, at every place in a 200-byte stretch (so in every lane and vector slot).
TEST_P(BoundaryScan, ThresholdIsExclusiveAndExact) {
  struct Case {
    uint32_t crc;
    bool candidate;
  };
  const Case cases[] = {
      {0x00000000, true},  {0x01A16D3E, true},  {0x01A16D3F, false},
      {0x01A16D40, false}, {0x01FFFFFF, false}, {0x02000000, false},
      {0x00FFFFFF, true},  {0xFFFFFFFF, false}, {0x81A16D3E, false},
  };
  Rng rng(0x5EED0004);
  for (const Case& c : cases) {
    for (size_t end = 0; end < 200; end += 13) {
      // Zeros never pass the threshold (their window CRC is 0x7BD5C66F), so the forged window
      // is the only possible candidate.
      std::vector<uint8_t> data(200, 0);
      uint8_t history[11] = {};
      uint8_t window[12];
      for (auto& b : window) b = static_cast<uint8_t>(rng.next());
      kernel_test::forgeWindow(window, 4, c.crc);
      ASSERT_EQ(reference::crc32Bitwise(0, window, 12), c.crc);
      // Bytes of the window before the data go into the history.
      for (int k = 0; k < 12; ++k) {
        const long at = static_cast<long>(end) - 11 + k;
        if (at >= 0) data[static_cast<size_t>(at)] = window[k];
        else history[11 + at] = window[k];
      }
      const auto found = scan(history, data);
      ASSERT_EQ(found, reference::boundaryPositions(history, data.data(), data.size()));
      const bool hit = std::find(found.begin(), found.end(), end) != found.end();
      EXPECT_EQ(hit, c.candidate) << std::hex << "crc " << c.crc << std::dec << " at " << end;
    }
  }
}

TEST_P(BoundaryScan, PublicEntryUsesForcedLevel) {
  Rng rng(11);
  const std::vector<uint8_t> block = rng.bytes(5011);
  std::vector<uint32_t> a(5000), b(5000);
  const size_t na = fmt::scanBoundaries(block.data() + 11, 5000, a.data());
  const size_t nb = fmt::scanBoundariesKernel(GetParam())(block.data() + 11, 5000, b.data());
  a.resize(na);
  b.resize(nb);
  EXPECT_EQ(a, b);
}

INSTANTIATE_TEST_SUITE_P(Levels, BoundaryScan, KERNEL_LEVELS);

}  // namespace
