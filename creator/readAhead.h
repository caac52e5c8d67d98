// creator/readAhead.h - worker threads that read and cut files ahead of the run.
//
// The cut points and CRC pairs of a file depend on its bytes alone, so a worker can open a file,
// read it in pieces of up to 1 MiB and cut each piece (fmt::ChunkCutter) long before the run
// reaches it; the run then only looks the chunks up, places them and writes, in its own order.
//
// Jobs are taken in the order they were submitted, which is the order the run finishes them in
// (finishJob). Pieces live in blocks of one slab allocated at the start (the budget): a worker
// waits for a free block before it reads, whatever the size of its file, so a file of any size
// streams through in pieces. The last few free blocks are kept for the job the run finishes next
// (the head), so the run is never left waiting for a piece that blocks full of later files'
// pieces keep from being read. Freed blocks are reused last-in first-out, while still in cache;
// no piece costs an allocation.
//
// A worker reads exactly as the run's own content pass does: it stops at the first short read,
// at a read failure (keeping the bytes that arrived) and at the largest size the format holds;
// its outcomes and native error codes go with the job, for the run to report in its order.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kernels/chunkCutter.h"
#include "kernels/crc.h"
#include "platform/os.h"

namespace creator {

/// Bytes of a file read at once, and cut, by a worker: one block of the slab.
struct ContentPiece {
  uint32_t block = 0;
  uint8_t* bytes = nullptr;
  uint32_t count = 0;              ///< bytes read (at least 1)
  fmt::ChunkCut* cuts = nullptr;   ///< the chunks that end in the piece, ends relative to it
  uint32_t cutCount = 0;
};

/// One file to read ahead. The fields below the submitter's are written by the worker and read
/// by the run under the pool's lock.
struct ContentJob {
  os::Find directory;
  std::u16string path;
  uint64_t findSize = 0;
  uint64_t seq = 0;

  bool opened = false;  ///< the open has been tried
  bool openOk = false;
  uint32_t openCode = 0;
  std::deque<ContentPiece> pieces;  ///< read, not yet taken by the run
  bool done = false;                ///< nothing more comes
  bool readFailed = false;
  uint32_t readCode = 0;
  bool grewBeyond = false;  ///< the file went on past the largest size the format holds
  fmt::CrcPair fileCrc;
  uint32_t lastLength = 0;  ///< the bytes after the last cut
  fmt::CrcPair lastCrc;
};

class ReadAhead {
 public:
  /// Bytes of a block's piece, and the cuts such a piece can hold (one per 100 bytes, and one).
  static constexpr uint32_t pieceBytes = 64 * 1024;
  static constexpr uint32_t pieceCuts = pieceBytes / 100 + 2;
  static constexpr uint64_t defaultBudget = uint64_t(64) << 20;
  /// Free blocks that only the head job may take.
  static constexpr uint32_t headPieces = 4;
  /// Jobs queued between two wake-ups of the workers.
  static constexpr size_t wakeBatch = 8;


  ReadAhead() = default;
  ReadAhead(const ReadAhead&) = delete;
  ReadAhead& operator=(const ReadAhead&) = delete;
  ~ReadAhead();

  /// Starts `workers` threads (at least 1) sharing blocks for `budget` bytes of pieces (at
  /// least headPieces + 1 blocks). False without memory for them.
  bool start(uint32_t workers, uint64_t budget);
  /// Ends the workers: jobs in progress are abandoned (their pieces freed at finishJob or here).
  void stop();

  /// Queues a file; its directory enumeration must stay open until the run has finished the job.
  ContentJob* submit(os::Find directory, const char16_t* path, uint64_t findSize);

  /// Wakes the workers for the jobs queued so far (submit wakes them only now and then).
  void wakeWorkers();

  /// The run's side, for the job it finishes next. Waits until the open has been tried; a
  /// job of one piece that no worker has taken yet is read here and now instead.
  bool waitOpened(ContentJob* job);
  /// Waits for the next piece; false when the job has no more.
  bool nextPiece(ContentJob* job, ContentPiece& piece);
  /// Frees a piece taken with nextPiece and gives its budget back.
  void release(ContentPiece& piece);
  /// Ends the job (waiting for its worker, discarding what is left) and deletes it. Jobs are
  /// finished in the order they were submitted.
  void finishJob(ContentJob* job);

  /// Blocks held by pieces now, the most held at once, and the number of blocks (for tests).
  uint32_t heldBlocks();
  uint32_t peakHeldBlocks();
  uint32_t blockCount() const { return blockCount_; }

 private:
  void work();
  void readJob(ContentJob* job, fmt::ChunkCutter& cutter);
  /// Waits for a free block the job may take and fills `piece` with it; false when stopping.
  bool acquire(ContentJob* job, ContentPiece& piece);
  void giveBack(uint32_t block);
  /// Whether a worker waiting for a block may go on now (under the lock).
  bool mayTake(const ContentJob* job) const;
  bool wakeNeeded() const;

  std::mutex mutex_;
  std::condition_variable workCv_;    ///< jobs queued, or stopping
  std::condition_variable budgetCv_;  ///< budget freed, head moved, or stopping
  std::condition_variable resultCv_;  ///< a job got an outcome, a piece or its end
  std::deque<ContentJob*> queue_;
  std::vector<ContentJob*> waiting_;  ///< jobs whose workers wait for budget
  static constexpr size_t blockStride = pieceBytes + pieceCuts * sizeof(fmt::ChunkCut);
  uint8_t* slab_ = nullptr;
  size_t slabBytes_ = 0;
  uint32_t blockCount_ = 0;
  std::vector<uint32_t> free_;  ///< free blocks, the latest freed last
  std::vector<std::thread> threads_;
  uint32_t held_ = 0;
  uint32_t peak_ = 0;
  uint64_t nextSeq_ = 0;
  uint64_t headSeq_ = 0;
  bool stopping_ = false;
};

}  // namespace creator
