// tests/format/framesTest.cpp - the frame table: what it accepts, lookup, cutting back.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "format/frames.h"

namespace {

// One table entry: offsets into the plain and the packed content where a frame starts, which is
// also where the one before it ends. N frames therefore take N + 1 entries, and a lone {0, h} is
// empty content.
struct Entry {
  uint64_t plain, packed;
};

// Lays the bytes out by hand instead of calling serialize(), so that parse() can be given tables
// that append() would not be asked to build. Nothing is checked here. The literal 16 below has to
// equal fmt::frameEntrySize, or entries land in the wrong place.
std::vector<uint8_t> tableBytes(const std::vector<Entry>& entries, bool goodMagic = true) {
  std::vector<uint8_t> out(fmt::frameTableHeaderSize + entries.size() * fmt::frameEntrySize, 0);
  std::memcpy(out.data(), fmt::frameTableMagic, 8);
  if (!goodMagic) out[0] ^= 1;
  for (size_t i = 0; i < entries.size(); ++i) {
    for (int b = 0; b < 8; ++b) {
      // Least significant byte first: a plain offset of 300 (0x012C) is stored as 2C 01 and six
      // zero bytes.
      out[fmt::frameTableHeaderSize + i * 16 + size_t(b)] = uint8_t(entries[i].plain >> (8 * b));
      out[fmt::frameTableHeaderSize + i * 16 + 8 + size_t(b)] = uint8_t(entries[i].packed >> (8 * b));
    }
  }
  return out;
}

TEST(FrameTable, AcceptsOnlyAValidSequenceOfFrames) {
  const uint64_t h = fmt::packedHeaderSize, limit = fmt::frameSizeLimit;
  struct Case {
    const char* what;
    std::vector<Entry> entries;
    bool valid;
    bool goodMagic = true;
    size_t cut = 0;  ///< bytes taken off the end
  };
  // A frame's lengths are differences between neighbouring entries: {100, h + 40} to {150, h + 90}
  // is 50 plain bytes in 50 packed ones, hence stored plain. With {100, h + 101} the first frame
  // would take 101 bytes for 100, one more than allowed.
  const Case cases[] = {
      {"empty content", {{0, h}}, true},
      {"two frames, one stored plain", {{0, h}, {100, h + 40}, {150, h + 90}}, true},
      {"a frame of the largest size", {{0, h}, {limit, h + 10}}, true},
      {"no entries", {}, false},
      {"wrong magic", {{0, h}}, false, false},
      {"a partial entry", {{0, h}, {100, h + 40}}, false, true, 3},
      {"first entry not at the start", {{0, h + 1}}, false},
      {"plain offset does not grow", {{0, h}, {100, h + 40}, {100, h + 50}}, false},
      {"packed offset does not grow", {{0, h}, {100, h + 40}, {200, h + 40}}, false},
      {"a frame larger than the limit", {{0, h}, {limit + 1, h + 10}}, false},
      {"packed larger than plain", {{0, h}, {100, h + 101}}, false},
      {"offsets that wrap around", {{0, h}, {100, h + 40}, {50, h + 60}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> bytes = tableBytes(c.entries, c.goodMagic);
    bytes.resize(bytes.size() - c.cut);
    fmt::FrameTable table;
    const char* problem = nullptr;
    EXPECT_EQ(table.parse(bytes.data(), bytes.size(), problem), c.valid);
    if (c.valid) {
      EXPECT_EQ(table.serialize().size(), bytes.size());
      EXPECT_EQ(table.plainLength(), c.entries.back().plain);
    } else {
      // It was null before the call, so a rejection has to supply a reason.
      EXPECT_NE(problem, nullptr);
      // A rejected table is left empty, never half filled.
      EXPECT_EQ(table.frames(), 0u);
    }
  }
}

TEST(FrameTable, FindsTheFrameOfEveryOffsetAndCutsOnlyAtBoundaries) {
  fmt::FrameTable table;
  // append() takes the lengths of a frame, plain then packed, whereas the entries hold running
  // offsets.
  table.append(100, 60);  // plain 0..100
  table.append(50, 50);   // 100..150, stored plain
  table.append(1, 1);     // 150..151
  std::vector<uint8_t> bytes = table.serialize();
  fmt::FrameTable back;
  const char* problem = nullptr;
  ASSERT_TRUE(back.parse(bytes.data(), bytes.size(), problem));
  EXPECT_EQ(back.largestFrame(), 100u);
  EXPECT_TRUE(back.storedPlain(1));
  EXPECT_FALSE(back.storedPlain(0));
  const struct {
    uint64_t offset;
    size_t frame;
  } lookups[] = {{0, 0}, {99, 0}, {100, 1}, {149, 1}, {150, 2}, {151, 3}, {1 << 20, 3}};
  // A boundary belongs to the frame that starts there; 151, the end of the content, and anything
  // past it give frames(), here 3.
  for (const auto& l : lookups) EXPECT_EQ(back.find(l.offset), l.frame) << l.offset;

  uint64_t packed = 0;
  EXPECT_TRUE(back.packedAt(100, packed));
  EXPECT_EQ(packed, fmt::packedHeaderSize + 60u);
  EXPECT_FALSE(back.packedAt(120, packed));
  // A refused cut must leave all three frames in place.
  EXPECT_FALSE(back.truncate(120));
  EXPECT_EQ(back.frames(), 3u);
  EXPECT_TRUE(back.truncate(100));
  EXPECT_EQ(back.frames(), 1u);
  EXPECT_EQ(back.plainLength(), 100u);
  EXPECT_EQ(back.packedLength(), fmt::packedHeaderSize + 60u);
  EXPECT_TRUE(back.truncate(0));
  EXPECT_EQ(back.largestFrame(), 0u);
}

TEST(PackedHeader, IsRecognisedOnlyWhole) {
  uint8_t header[fmt::packedHeaderSize];
  fmt::storePackedHeader(header);
  EXPECT_TRUE(fmt::isPackedHeader(header, sizeof header));
  EXPECT_FALSE(fmt::isPackedHeader(header, sizeof header - 1));
  // Changes a single byte while the length stays right, so the content must be what fails.
  header[12] = 1;
  EXPECT_FALSE(fmt::isPackedHeader(header, sizeof header));
}

}  // namespace
