// tests/creator/creatorReadAheadTest.cpp - the read-ahead workers: every file comes back whole,
// in submission order, cut exactly as one cutter over the whole file cuts it, within the block
// budget however small it is and however large the files; jobs the run ends unread free their
// blocks; failures to open or read come back with the bytes that did arrive.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "creator/readAhead.h"
#include "kernels/chunkCutter.h"
#include "platform/faults.h"
#include "support/testSupport.h"

namespace {

using namespace testing_support;

std::u16string wide(const std::string& path) {
  std::vector<char16_t> out(path.size() + 1);
  uint32_t n = os::argToWide(path.c_str(), uint32_t(path.size() + 1), out.data(),
                             uint32_t(out.size()));
  EXPECT_GT(n, 0u);
  return std::u16string(out.data());
}

/// What one cutter over the whole content gives: every cut with its end counted from the start
/// of the content, the last chunk and the file's pair.
struct Cutting {
  std::vector<fmt::ChunkCut> cuts;
  uint32_t lastLength = 0;
  fmt::CrcPair lastCrc;
  fmt::CrcPair fileCrc;
};

Cutting cutWhole(const std::string& bytes) {
  Cutting c;
  fmt::ChunkCutter cutter;
  cutter.reset();
  const uint8_t* data = reinterpret_cast<const uint8_t*>(bytes.data());
  size_t at = 0;
  fmt::ChunkCut cuts[64];
  while (at < bytes.size()) {
    size_t made = 0;
    size_t used = cutter.cut(data + at, bytes.size() - at, cuts, 64, &made);
    for (size_t i = 0; i < made; ++i) {
      fmt::ChunkCut cut = cuts[i];
      cut.end += uint32_t(at);
      c.cuts.push_back(cut);
    }
    at += used;
  }
  c.lastLength = cutter.chunkLength();
  c.lastCrc = cutter.chunkCrc();
  c.fileCrc = cutter.fileCrc();
  return c;
}

/// Takes every piece of `job`, checks it against `bytes` and its cutting, and ends the job.
void expectJob(creator::ReadAhead& pool, creator::ContentJob* job, const std::string& bytes,
               const std::string& label) {
  SCOPED_TRACE(label);
  ASSERT_TRUE(pool.waitOpened(job));
  Cutting want = cutWhole(bytes);
  std::string got;
  std::vector<fmt::ChunkCut> cuts;
  creator::ContentPiece piece;
  while (pool.nextPiece(job, piece)) {
    EXPECT_GE(piece.count, 1u);
    EXPECT_LE(piece.count, creator::ReadAhead::pieceBytes);
    for (uint32_t i = 0; i < piece.cutCount; ++i) {
      fmt::ChunkCut cut = piece.cuts[i];
      EXPECT_GE(cut.end, 1u);
      EXPECT_LE(cut.end, piece.count);
      cut.end += uint32_t(got.size());
      cuts.push_back(cut);
    }
    got.append(reinterpret_cast<const char*>(piece.bytes), piece.count);
    pool.release(piece);
  }
  EXPECT_TRUE(got == bytes) << "content of " << bytes.size() << " bytes differs";
  ASSERT_EQ(cuts.size(), want.cuts.size());
  for (size_t i = 0; i < cuts.size(); ++i) {
    EXPECT_EQ(cuts[i].end, want.cuts[i].end) << "cut " << i;
    EXPECT_EQ(cuts[i].length, want.cuts[i].length) << "cut " << i;
    EXPECT_EQ(cuts[i].crc.crc0, want.cuts[i].crc.crc0) << "cut " << i;
    EXPECT_EQ(cuts[i].crc.crc1, want.cuts[i].crc.crc1) << "cut " << i;
  }
  EXPECT_FALSE(job->readFailed);
  EXPECT_EQ(job->lastLength, want.lastLength);
  EXPECT_EQ(job->lastCrc.crc0, want.lastCrc.crc0);
  EXPECT_EQ(job->lastCrc.crc1, want.lastCrc.crc1);
  EXPECT_EQ(job->fileCrc.crc0, want.fileCrc.crc0);
  EXPECT_EQ(job->fileCrc.crc1, want.fileCrc.crc1);
  pool.finishJob(job);
}

class ReadAheadPool : public ::testing::Test {
 protected:
  TempDir dir;
  void TearDown() override {
#if defined(SNAPSHOT_FAULTS)
    os::faults::clear();
#endif
  }
};

TEST_F(ReadAheadPool, EveryFileComesBackWholeInOrderAndCutAsOneCutterCutsIt) {
  // Sizes around the piece size and the chunk limits, zero runs and a file of many pieces; read
  // with the smallest budget (the head's blocks and one more) and with a roomy one.
  const size_t piece = creator::ReadAhead::pieceBytes;
  const std::vector<size_t> sizes = {0,         1,         99,        100,         65535,
                                     piece - 1, piece,     piece + 1, 3 * piece + 7, 1 << 20,
                                     12345,     2 * piece};
  std::vector<std::string> contents;
  for (size_t i = 0; i < sizes.size(); ++i) {
    std::string bytes = randomBytes(sizes[i], 1000 + i);
    if (i == 9) bytes.replace(1000, 300000, 300000, '\0');  // a long zero run
    contents.push_back(bytes);
    writeFile(dir.sub("f" + std::to_string(i)), bytes);
  }
  struct Case {
    uint32_t workers;
    uint64_t budget;
  };
  for (Case c : {Case{4, 0}, Case{1, 0}, Case{8, uint64_t(8) << 20}}) {
    SCOPED_TRACE("workers " + std::to_string(c.workers) + " budget " + std::to_string(c.budget));
    creator::ReadAhead pool;
    ASSERT_TRUE(pool.start(c.workers, c.budget));
    std::vector<creator::ContentJob*> jobs;
    for (int round = 0; round < 3; ++round) {
      for (size_t i = 0; i < sizes.size(); ++i) {
        std::u16string path = wide(dir.sub("f" + std::to_string(i)));
        jobs.push_back(pool.submit(os::Find{}, path.c_str(), sizes[i]));
      }
    }
    pool.wakeWorkers();
    for (size_t j = 0; j < jobs.size(); ++j) {
      expectJob(pool, jobs[j], contents[j % sizes.size()], "job " + std::to_string(j));
    }
    EXPECT_EQ(pool.heldBlocks(), 0u);
    EXPECT_LE(pool.peakHeldBlocks(), pool.blockCount());
    if (c.budget == 0) {
      EXPECT_EQ(pool.blockCount(), creator::ReadAhead::headPieces + 1);
    }
  }
}

TEST_F(ReadAheadPool, JobsEndedUnreadFreeTheirBlocksAndLaterOnesStillArrive) {
  std::vector<std::string> contents;
  for (int i = 0; i < 6; ++i) {
    contents.push_back(randomBytes(size_t(i + 1) * 150000, 77 + uint64_t(i)));
    writeFile(dir.sub("g" + std::to_string(i)), contents.back());
  }
  creator::ReadAhead pool;
  ASSERT_TRUE(pool.start(3, 0));  // fewer blocks than one file needs
  std::vector<creator::ContentJob*> jobs;
  for (int i = 0; i < 6; ++i) {
    std::u16string path = wide(dir.sub("g" + std::to_string(i)));
    jobs.push_back(pool.submit(os::Find{}, path.c_str(), contents[size_t(i)].size()));
  }
  pool.wakeWorkers();
  for (size_t i = 0; i < jobs.size(); ++i) {
    if (i % 2 == 0) {
      pool.finishJob(jobs[i]);  // taken over after all: never read by the run
    } else {
      expectJob(pool, jobs[i], contents[i], "job " + std::to_string(i));
    }
  }
  EXPECT_EQ(pool.heldBlocks(), 0u);
}

TEST_F(ReadAheadPool, StoppingWithJobsQueuedAndInProgressEndsCleanly) {
  std::string bytes = randomBytes(1 << 20, 5);
  writeFile(dir.sub("h"), bytes);
  creator::ReadAhead pool;
  ASSERT_TRUE(pool.start(2, 0));
  std::vector<creator::ContentJob*> jobs;
  std::u16string path = wide(dir.sub("h"));
  for (int i = 0; i < 20; ++i) jobs.push_back(pool.submit(os::Find{}, path.c_str(), bytes.size()));
  pool.wakeWorkers();
  creator::ContentPiece piece;
  ASSERT_TRUE(pool.waitOpened(jobs[0]));
  ASSERT_TRUE(pool.nextPiece(jobs[0], piece));
  pool.release(piece);
  pool.stop();  // workers wait for blocks the run holds no more of, or for jobs
  for (creator::ContentJob* job : jobs) pool.finishJob(job);
  EXPECT_EQ(pool.heldBlocks(), 0u);
}

TEST_F(ReadAheadPool, FailuresComeBackWithTheirCodesAndTheBytesThatArrived) {
  std::string bytes = randomBytes(200000, 9);
  writeFile(dir.sub("ok"), bytes);
  creator::ReadAhead pool;
  ASSERT_TRUE(pool.start(2, 0));
  std::u16string missing = wide(dir.sub("missing"));
  creator::ContentJob* gone = pool.submit(os::Find{}, missing.c_str(), 10);
  pool.wakeWorkers();
  EXPECT_FALSE(pool.waitOpened(gone));
  EXPECT_NE(gone->openCode, 0u);
  creator::ContentPiece piece;
  EXPECT_FALSE(pool.nextPiece(gone, piece));
  pool.finishJob(gone);
#if defined(SNAPSHOT_FAULTS)
  ASSERT_TRUE(os::faults::parse("read:ok:eio:after=70000"));
  std::u16string path = wide(dir.sub("ok"));
  creator::ContentJob* failing = pool.submit(os::Find{}, path.c_str(), bytes.size());
  pool.wakeWorkers();
  ASSERT_TRUE(pool.waitOpened(failing));
  std::string got;
  while (pool.nextPiece(failing, piece)) {
    got.append(reinterpret_cast<const char*>(piece.bytes), piece.count);
    pool.release(piece);
  }
  EXPECT_TRUE(failing->readFailed);
  EXPECT_EQ(failing->readCode, uint32_t(EIO));
  EXPECT_EQ(got, bytes.substr(0, 70000));
  // The file's pair covers exactly the bytes that arrived.
  Cutting want = cutWhole(got);
  EXPECT_EQ(failing->fileCrc.crc0, want.fileCrc.crc0);
  EXPECT_EQ(failing->fileCrc.crc1, want.fileCrc.crc1);
  pool.finishJob(failing);
#endif
  EXPECT_EQ(pool.heldBlocks(), 0u);
}

TEST_F(ReadAheadPool, AFinishedJobTakenAgainCarriesNothingOverFromItsLastFile) {
  // Jobs are reused: each file here is submitted after the one before has been finished, so
  // they all go through the same job, whose last outcome must not leak into the next.
  struct Case {
    const char* name;
    const char* file;  // null: missing
    size_t size;
    const char* fault;  // for the read, or null
    bool readFails;
  };
  const Case cases[] = {
      {"missing", nullptr, 0, nullptr, false},
      {"read fails", "a", 150000, "read:a:eio:after=70000", true},
      {"whole file of several pieces", "b", 150000, nullptr, false},
      {"empty", "c", 0, nullptr, false},
      {"missing again", nullptr, 0, nullptr, false},
      {"small", "d", 300, nullptr, false},
  };
  creator::ReadAhead pool;
  ASSERT_TRUE(pool.start(1, 0));
  creator::ContentJob* first = nullptr;
  uint64_t seed = 30;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
#if !defined(SNAPSHOT_FAULTS)
    if (c.fault) continue;
#endif
    const std::string bytes = randomBytes(c.size, ++seed);
    std::string path = dir.sub(c.file ? c.file : "none");
    if (c.file) writeFile(path, bytes);
#if defined(SNAPSHOT_FAULTS)
    os::faults::clear();
    if (c.fault) {
      ASSERT_TRUE(os::faults::parse(c.fault));
    }
#endif
    std::u16string wpath = wide(path);
    creator::ContentJob* job = pool.submit(os::Find{}, wpath.c_str(), bytes.size());
    if (!first) first = job;
    EXPECT_EQ(job, first);
    pool.wakeWorkers();
    if (!c.file) {
      EXPECT_FALSE(pool.waitOpened(job));
      creator::ContentPiece piece;
      EXPECT_FALSE(pool.nextPiece(job, piece));
      pool.finishJob(job);
    } else if (c.readFails) {
      ASSERT_TRUE(pool.waitOpened(job));
      std::string got;
      creator::ContentPiece piece;
      while (pool.nextPiece(job, piece)) {
        got.append(reinterpret_cast<const char*>(piece.bytes), piece.count);
        pool.release(piece);
      }
      EXPECT_TRUE(job->readFailed);
      EXPECT_EQ(got.size(), 70000u);
      pool.finishJob(job);
    } else {
      expectJob(pool, job, bytes, c.name);
    }
  }
  EXPECT_EQ(pool.heldBlocks(), 0u);
}

}  // namespace
