// tests/creator/creatorChunkerTest.cpp - the chunker with its index and extent writer, on real
// $fstruct files, against a cut computed from the definition.
#include <gtest/gtest.h>

#include "creatorFixture.h"

using namespace creator_test;
using testing_support::randomBytes;

namespace {

TEST(Chunker, ZeroRunIsCutAtMaximumAndRepeatsAreStoredOnce) {
  ContentRig rig;
  std::string zeros(200000, '\0');
  std::string produced = rig.feedFile(zeros);
  // Chunks 65,535 x 3 and 3,395; the three long ones share one key, so two entries exist.
  EXPECT_EQ(rig.newChunkLengths(), (std::vector<uint32_t>{65535, 3395}));
  EXPECT_EQ(produced, std::string(65535 + 3395, '\0'));
  // Three records: the new chunk at 0, the known one at 0, and the third long chunk's run
  // extended by the new last chunk that follows it directly at 65,535.
  EXPECT_EQ(rig.structBytes(),
            extentBytes(65535, 0) + extentBytes(65535, 0) + extentBytes(68930, 0));
  EXPECT_EQ(rig.extents.structOffset(), 30u);
  EXPECT_EQ(rig.index->contentTotal(), 65535u + 3395u);
}

TEST(Chunker, CutsMatchTheRollingChecksumDefinition) {
  // Random content with a zero run and a repeated block inside, so that every kind of cut
  // (content boundary, the 65,535 maximum, the end of the file) occurs.
  std::string data = randomBytes(150000, 7) + std::string(70000, '\0') + randomBytes(40000, 8);
  data += data.substr(1000, 30000);
  ContentRig rig;
  rig.feedFile(data);
  std::vector<uint32_t> expected = referenceCuts(data);
  uint64_t total = 0;
  for (uint32_t k = 0; k < rig.index->entryCount(); ++k) total += rig.index->entry(k).length;
  EXPECT_EQ(total, rig.index->contentTotal());
  // The new chunks, in order, are the expected cuts with repeats of known keys left out.
  std::vector<std::string> seen;
  std::vector<uint32_t> expectedNew;
  size_t pos = 0;
  for (uint32_t len : expected) {
    std::string chunk = data.substr(pos, len);
    pos += len;
    bool known = false;
    for (const std::string& s : seen) known = known || s == chunk;
    if (!known) {
      seen.push_back(chunk);
      expectedNew.push_back(len);
    }
  }
  EXPECT_EQ(rig.newChunkLengths(), expectedNew);
  EXPECT_GT(expected.size(), 100u);
}

TEST(Chunker, SplitFeedsEqualOneShot) {
  std::string data = randomBytes(300000, 11) + std::string(66000, 'z') + randomBytes(5000, 12);
  ContentRig whole;
  std::string wholeOut = whole.feedFile(data);

  const std::vector<std::vector<size_t>> splits = {
      {1, 1, 1, 1, 1, 99, 1, 100, 3000},
      {65534, 1, 65535, 2},
      {0, 0, 7, 0, 123456},
      {1048576},
  };
  for (const auto& split : splits) {
    ContentRig rig;
    std::string out = rig.feedFile(data, split);
    EXPECT_EQ(out, wholeOut);
    EXPECT_EQ(rig.structBytes(), whole.structBytes());
    EXPECT_EQ(rig.newChunkLengths(), whole.newChunkLengths());
    EXPECT_EQ(rig.lastCrc, whole.lastCrc);
  }
  // Byte by byte, for the first 20,000 bytes.
  std::string head = data.substr(0, 20000);
  ContentRig a, b;
  std::string oneShot = a.feedFile(head);
  std::string bytewise = b.feedFile(head, std::vector<size_t>(20000, 1));
  EXPECT_EQ(bytewise, oneShot);
  EXPECT_EQ(b.structBytes(), a.structBytes());
}

TEST(Chunker, ShortFilesAreOneChunkEach) {
  ContentRig rig;
  std::string all;
  for (uint32_t n = 1; n <= 99; ++n) {
    std::string bytes = randomBytes(n, 1000 + n);
    uint32_t before = rig.index->entryCount();
    std::string out = rig.feedFile(bytes);
    ASSERT_EQ(rig.index->entryCount(), before + 1) << n;
    EXPECT_EQ(rig.index->entry(before).length, n);
    EXPECT_EQ(out, bytes);
    all += bytes;
  }
  // Every file is new and follows the previous one directly in the global content, yet each
  // file is flushed on its own: one record per file.
  std::string expected;
  uint64_t offset = 0;
  for (uint32_t n = 1; n <= 99; ++n) {
    expected += extentBytes(n, offset);
    offset += n;
  }
  EXPECT_EQ(rig.structBytes(), expected);
}

TEST(Chunker, FileCrcAndChunkKeys) {
  ContentRig rig;
  std::string out = rig.feedFile("abc");
  EXPECT_EQ(rig.lastCrc.crc0, 0x352441C2u);
  EXPECT_EQ(rig.lastCrc.crc1, 0xB01D5B79u);
  EXPECT_EQ(rig.chunker->fileCrc(), fmt::CrcPair{});
  const creator::ChunkEntry& e = rig.index->entry(0);
  EXPECT_EQ(e.crc0, 0x352441C2u);
  EXPECT_EQ(e.crc1, 0xB01D5B79u);
  EXPECT_EQ(e.length, 3u);
  uint8_t sink[70000];
  EXPECT_EQ(rig.chunker->feed(reinterpret_cast<const uint8_t*>("x"), 0, sink), 0u);
  EXPECT_EQ(rig.chunker->fileCrc(), fmt::CrcPair{});

  // Independent check of the key of a long random chunk.
  std::string data = randomBytes(5000, 3);
  ContentRig r2;
  r2.feedFile(data);
  std::vector<uint32_t> cuts = referenceCuts(data);
  std::string first = data.substr(0, cuts[0]);
  EXPECT_EQ(r2.index->entry(0).crc0, referenceCrc(first));
  EXPECT_EQ(r2.index->entry(0).crc1, referenceCrc(first, 1));
  EXPECT_EQ(r2.lastCrc.crc0, referenceCrc(data));
  EXPECT_EQ(r2.lastCrc.crc1, referenceCrc(data, 1));
}

TEST(Chunker, SecondCopyAddsNoContentAndOneRecord) {
  ContentRig rig;
  std::string data = randomBytes(100000, 21);
  std::string first = rig.feedFile(data);
  EXPECT_EQ(first, data);
  uint32_t entries = rig.index->entryCount();
  std::string second = rig.feedFile(data);
  EXPECT_EQ(second, "");
  EXPECT_EQ(rig.index->entryCount(), entries);
  EXPECT_EQ(rig.structBytes(), extentBytes(100000, 0) + extentBytes(100000, 0));
  EXPECT_EQ(rig.lastCrc.crc0, referenceCrc(data));
}

TEST(Chunker, FileEndingOnABoundaryLeavesNothingForFinish) {
  std::string data = randomBytes(20000, 5);
  std::vector<uint32_t> cuts = referenceCuts(data);
  ASSERT_GE(cuts.size(), 2u);
  std::string exact = data.substr(0, cuts[0]);  // ends on a content boundary
  ContentRig rig;
  std::vector<uint8_t> out(exact.size() + 65536);
  uint32_t k = rig.chunker->feed(reinterpret_cast<const uint8_t*>(exact.data()),
                                 uint32_t(exact.size()), out.data());
  EXPECT_EQ(k, exact.size());
  rig.chunker->finishFile();
  EXPECT_EQ(rig.chunker->pendingCount(), 0u);
  EXPECT_EQ(rig.index->entryCount(), 1u);
  EXPECT_EQ(rig.structBytes(), extentBytes(uint32_t(exact.size()), 0));
}

}  // namespace
