// tests/creator/creatorPosixSidecarTest.cpp - the previous set's POSIX metadata as a creator
// uses it: whatever order the run asks for the records of $fsposix_0 in (in order, backwards,
// shuffled, in two passes), each replayed node gets exactly its own record and attributes and the
// unchanged test sees its own inode and change time; a $fsposix_0 that fails to read part-way
// leaves the nodes it could not deliver unknown (mode 0, read again), never another node's.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "creator/posixSidecar.h"
#include "creator/sink.h"
#include "format/posixRecords.h"
#include "platform/faults.h"
#include "support/testSupport.h"

namespace {

using namespace testing_support;

// Several windows of records and a part of one.
constexpr uint32_t recordCount = 3 * creator::PosixSidecar::windowRecords + 37;

fmt::PosixRecord recordOf(uint32_t i) {
  fmt::PosixRecord r;
  r.mode = fmt::modeRegular | 0644;
  r.uid = 1000 + i;
  r.gid = 2000 + i;
  r.nlink = 1;
  r.dev = 7;
  r.ino = 50000 + i;
  r.ctimeNs = 1700000000000000000 + i;
  r.mtimeNs = 1600000000000000000 + i;
  r.atimeNs = 1650000000000000000 + i;
  return r;
}

/// Every seventh node has one attribute, its number as text.
std::string attributesOf(uint32_t i) {
  if (i % 7 != 3) return "";
  std::string name = "user.n", value = std::to_string(i);
  uint8_t header[fmt::xattrEntryHeaderSize];
  fmt::storeXattrEntry(uint32_t(name.size()), uint32_t(value.size()), header);
  return std::string(reinterpret_cast<const char*>(header), sizeof header) + name + value;
}

std::string encoded(fmt::PosixRecord r, uint64_t xattrOffset, uint32_t xattrLength) {
  r.xattrOffset = xattrOffset;
  r.xattrLength = xattrLength;
  uint8_t bytes[fmt::posixRecordSize];
  fmt::storePosix(r, bytes);
  return std::string(reinterpret_cast<const char*>(bytes), sizeof bytes);
}

std::string header() {
  uint8_t bytes[fmt::posixHeaderSize];
  fmt::storePosixHeader(bytes);
  return std::string(reinterpret_cast<const char*>(bytes), sizeof bytes);
}

class PreviousPosixRecords : public ::testing::Test {
 protected:
  TempDir dir;
  std::vector<creator::PrevNode> nodes = std::vector<creator::PrevNode>(recordCount);

  void SetUp() override {
    std::string posix = header(), xattr;
    for (uint32_t i = 0; i < recordCount; ++i) {
      std::string a = attributesOf(i);
      posix += encoded(recordOf(i), xattr.size(), uint32_t(a.size()));
      xattr += a;
      nodes[i].recordIndex = i;
    }
    writeFile(dir.sub("$fsposix_0"), posix);
    writeFile(dir.sub("$fsxattr_0"), xattr);
  }
  void TearDown() override {
#if defined(SNAPSHOT_FAULTS)
    os::faults::clear();
#endif
  }

  /// Replays the nodes in `order` into a new $fsposix and $fsxattr; the faults of `faults` (if
  /// any) are active while the run reads. Returns false when a write failed.
  bool replay(const std::vector<uint32_t>& order, const char* faults = nullptr) {
    creator::OutputSink sink;
    creator::ProblemLog problems;
    creator::PosixSidecar sidecar;
    sidecar.init(&sink, &problems);
    if (!sidecar.create(dir.path().c_str())) return false;
#if defined(SNAPSHOT_FAULTS)
    if (faults) {
      EXPECT_TRUE(os::faults::parse(faults));
    }
#else
    (void)faults;
#endif
    sidecar.loadPrevious(dir.path().c_str(), recordCount);
    EXPECT_TRUE(sidecar.hasPrevious());
    bool ok = true;
    for (uint32_t i : order) ok = ok && sidecar.writeReplayed(nodes[i]);
    sink.closeAll();
    return ok && !sink.failed();
  }

  /// What the replay of `order` must write when the nodes in `unknown` cannot be read.
  void expectReplayed(const std::vector<uint32_t>& order, const std::vector<bool>& unknown) {
    std::string posix = header(), xattr;
    for (uint32_t i : order) {
      std::string a = unknown[i] ? "" : attributesOf(i);
      posix += encoded(unknown[i] ? fmt::PosixRecord{} : recordOf(i), xattr.size(),
                       uint32_t(a.size()));
      xattr += a;
    }
    std::string gotPosix = readFile(dir.sub(fmt::posixStream));
    ASSERT_EQ(gotPosix.size(), posix.size());
    for (size_t k = 0; k < order.size(); ++k) {
      size_t at = fmt::posixHeaderSize + k * fmt::posixRecordSize;
      ASSERT_TRUE(gotPosix.compare(at, fmt::posixRecordSize, posix, at, fmt::posixRecordSize) ==
                  0)
          << "record " << k << " (node " << order[k] << ")";
    }
    EXPECT_TRUE(gotPosix == posix);
    EXPECT_TRUE(readFile(dir.sub(fmt::xattrStream)) == xattr);
  }
};

std::vector<std::pair<std::string, std::vector<uint32_t>>> orders() {
  std::vector<uint32_t> forward(recordCount);
  for (uint32_t i = 0; i < recordCount; ++i) forward[i] = i;
  std::vector<uint32_t> backward(forward.rbegin(), forward.rend());
  std::vector<uint32_t> shuffled = forward;
  std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937(11));
  // Every third node first (the files taken over between walked directories), then the rest.
  std::vector<uint32_t> twoPasses;
  for (uint32_t i = 0; i < recordCount; i += 3) twoPasses.push_back(i);
  for (uint32_t i = 0; i < recordCount; ++i)
    if (i % 3 != 0) twoPasses.push_back(i);
  // Around the window's edges: the last record of a window, then the first of the next, and
  // back again.
  const uint32_t w = creator::PosixSidecar::windowRecords;
  std::vector<uint32_t> edges = {w - 1, w, w - 1, 2 * w, 2 * w - 1, 0, recordCount - 1, w + 1};
  return {{"in order", forward},
          {"backwards", backward},
          {"shuffled", shuffled},
          {"two passes", twoPasses},
          {"window edges", edges}};
}

TEST_F(PreviousPosixRecords, EveryNodeGetsItsOwnRecordAndAttributesInAnyOrder) {
  for (const auto& [name, order] : orders()) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(replay(order));
    expectReplayed(order, std::vector<bool>(recordCount, false));
  }
}

TEST_F(PreviousPosixRecords, TheUnchangedTestSeesEachNodesOwnInodeAndChangeTime) {
  for (const auto& [name, order] : orders()) {
    SCOPED_TRACE(name);
    creator::OutputSink sink;
    creator::ProblemLog problems;
    creator::PosixSidecar sidecar;
    sidecar.init(&sink, &problems);
    ASSERT_TRUE(sidecar.create(dir.path().c_str()));
    sidecar.loadPrevious(dir.path().c_str(), recordCount);
    for (uint32_t i : order) {
      os::PosixStatus now;
      now.ino = recordOf(i).ino;
      now.ctimeNs = recordOf(i).ctimeNs;
      ASSERT_TRUE(sidecar.unchangedSince(nodes[i], now)) << i;
      now.ctimeNs += 1;
      ASSERT_FALSE(sidecar.unchangedSince(nodes[i], now)) << i;
      now.ctimeNs -= 1;
      now.ino += 1;
      ASSERT_FALSE(sidecar.unchangedSince(nodes[i], now)) << i;
    }
    sink.closeAll();
  }
}

#if defined(SNAPSHOT_FAULTS)
// $fsposix_0 fails part-way through its second window. Read in order, the nodes of the first
// window keep their records and every later one is unknown (mode 0, no attributes); in any order,
// a node gets its own record or none, never a neighbour's; the file is not tried again for every
// node; and a file whose record could not be read is read again.
TEST_F(PreviousPosixRecords, ARecordThatCannotBeReadIsUnknownNeverAnothers) {
  const uint32_t w = creator::PosixSidecar::windowRecords;
  const uint64_t failAt = fmt::posixHeaderSize + uint64_t(w + 5) * fmt::posixRecordSize;
  for (const char* kind : {"eio", "short", "eio:count=1", "short:count=1"}) {
    // A failure that passes (count=1) costs the node that met it and no other.
    const bool once = std::strstr(kind, "count=1") != nullptr;
    const std::string fault = std::string("read:$fsposix_0:") + kind + ":after=" +
                              std::to_string(failAt);
    for (const auto& [name, order] : orders()) {
      SCOPED_TRACE(std::string(kind) + ", " + name);
      ASSERT_TRUE(replay(order, fault.c_str()));
      EXPECT_LT(os::faults::hits(), recordCount / 10);
      os::faults::clear();
      if (name == "in order") {
        std::vector<bool> unknown(recordCount, false);
        for (uint32_t i = w; i < (once ? w + 1 : recordCount); ++i) unknown[i] = true;
        expectReplayed(order, unknown);
        continue;
      }
      const std::string posix = readFile(dir.sub(fmt::posixStream));
      const std::string xattr = readFile(dir.sub(fmt::xattrStream));
      ASSERT_EQ(posix.size(), fmt::posixHeaderSize + order.size() * fmt::posixRecordSize);
      for (size_t k = 0; k < order.size(); ++k) {
        const uint8_t* at = reinterpret_cast<const uint8_t*>(posix.data()) +
                            fmt::posixHeaderSize + k * fmt::posixRecordSize;
        fmt::PosixRecord got = fmt::loadPosix(at);
        const bool known = got.mode != 0;
        const std::string want = known ? attributesOf(order[k]) : "";
        ASSERT_EQ(std::string(reinterpret_cast<const char*>(at), fmt::posixRecordSize),
                  encoded(known ? recordOf(order[k]) : fmt::PosixRecord{}, got.xattrOffset,
                          uint32_t(want.size())))
            << "record " << k << " (node " << order[k] << ")";
        ASSERT_LE(got.xattrOffset + want.size(), xattr.size());
        EXPECT_EQ(xattr.substr(size_t(got.xattrOffset), want.size()), want) << order[k];
      }
    }

    creator::OutputSink sink;
    creator::ProblemLog problems;
    creator::PosixSidecar sidecar;
    sidecar.init(&sink, &problems);
    ASSERT_TRUE(sidecar.create(dir.path().c_str()));
    ASSERT_TRUE(os::faults::parse(fault.c_str()));
    sidecar.loadPrevious(dir.path().c_str(), recordCount);
    for (uint32_t i : {0u, w - 1, w, w + 1, recordCount - 1}) {
      os::PosixStatus now;
      now.ino = recordOf(i).ino;
      now.ctimeNs = recordOf(i).ctimeNs;
      EXPECT_EQ(sidecar.unchangedSince(nodes[i], now), i < w || (once && i > w)) << i;
    }
    sink.closeAll();
    os::faults::clear();
  }
}
#endif

}  // namespace
