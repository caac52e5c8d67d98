// creator/readAhead.h - worker threads that read and cut files ahead of the run.
//
// The cut points and CRC pairs of a file depend on its bytes alone, so a worker can open a file,
// read it in pieces of up to 1 MiB and cut each piece (fmt::ChunkCutter) long before the run
// reaches it; the run then only looks the chunks up, places them and writes, in its own order.
//
// Jobs are taken in the order they were submitted, which is the order the run finishes them in
// (finishJob); a worker takes several at once from a long queue. Pieces live in blocks of one
// slab allocated at the start (the budget): a worker waits for a free block before it reads,
// whatever the size of its file, so a file of any size streams through in pieces. The last few
// free blocks are kept for the job the run finishes next (the head), so the run is never left
// waiting for a piece that blocks full of later files' pieces keep from being read. Freed blocks
// are reused last-in first-out, while still in cache; no piece costs an allocation, and finished
// jobs are kept for reuse.
//
// Every hand-over between threads costs a wake-up when the other side sleeps, which costs more
// than reading a small file: a worker publishes a small file's open, piece and end in one step
// and wakes the run only when it waits for that very job; the run gives blocks back a few at a
// time; waiting workers are woken when an eighth of the pool is free again (or at once for the
// head job), and a sleeping worker when a batch of jobs has gathered.
//
// A worker reads exactly as the run's own content pass does: it stops at the first short read,
// at a read failure (keeping the bytes that arrived) and at the largest size the format holds;
// its outcomes and native error codes go with the job, for the run to report in its order.
// Where the submitter asks for them, the worker also reads the file's extended attributes
// through the file it has opened, before its first piece (attributeCapture.h).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "creator/attributeCapture.h"
#include "creator/chunkIndex.h"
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
  /// The newest preloaded entry of each cut's chunk (null when the workers look nothing up).
  PreloadedMatch* matches = nullptr;
};

/// One file to read ahead. The fields below the submitter's are written by the worker and read
/// by the run under the pool's lock. Jobs are kept for reuse once finished: a run of many small
/// files allocates nothing per file.
struct ContentJob {
  os::Find directory;
  std::u16string path;
  uint64_t findSize = 0;
  uint64_t seq = 0;
  bool wantAttributes = false;  ///< the worker reads the file's extended attributes too

  bool opened = false;  ///< the open has been tried
  bool openOk = false;
  uint32_t openCode = 0;
  uint32_t firstPiece = 0;  ///< blocks read, not yet taken by the run, linked in file order
  uint32_t lastPiece = 0;   ///< (block number + 1; 0: none)
  bool done = false;        ///< nothing more comes
  bool readFailed = false;
  uint32_t readCode = 0;
  bool grewBeyond = false;  ///< the file went on past the largest size the format holds
  fmt::CrcPair fileCrc;
  uint32_t lastLength = 0;  ///< the bytes after the last cut
  fmt::CrcPair lastCrc;
  PreloadedMatch lastMatch;  ///< the newest preloaded entry of that chunk, when looked up
  /// Read once the file is open (wantAttributes), before `opened` is published: the run reads
  /// them after waitOpened has returned true.
  CapturedAttributes attributes;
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
  /// Most jobs a worker takes at once, and most blocks the run frees at once.
  static constexpr size_t takeBatch = 8;
  static constexpr uint32_t releaseBatch = 8;


  ReadAhead() = default;
  ReadAhead(const ReadAhead&) = delete;
  ReadAhead& operator=(const ReadAhead&) = delete;
  ~ReadAhead();

  /// Has the workers look every chunk up among the preloaded entries of `index` (findPreloaded),
  /// for the run to use with findChunkWith; null: no lookups. Set before start.
  void lookUpIn(const ChunkIndex* index) { index_ = index; }
  bool looksUp() const { return index_ != nullptr; }

  /// Starts `workers` threads (at least 1) sharing blocks for `budget` bytes of pieces (at
  /// least headPieces + 1 blocks). False without memory for them.
  bool start(uint32_t workers, uint64_t budget);
  /// Ends the workers: jobs in progress are abandoned (their pieces freed at finishJob or here).
  void stop();

  /// Queues a file; its directory enumeration must stay open until the run has finished the job.
  /// `attributes`: the worker reads its extended attributes too (a regular file only).
  ContentJob* submit(os::Find directory, const char16_t* path, uint64_t findSize,
                     bool attributes = false);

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
  void readJob(ContentJob* job, fmt::ChunkCutter& cutter, AttributeReader& reader);
  /// The preloaded lookups of `count` cuts.
  void lookUp(const fmt::ChunkCut* cuts, uint32_t count, PreloadedMatch* matches) const;
  /// Waits for a free block the job may take and fills `piece` with it; false when stopping.
  bool acquire(ContentJob* job, ContentPiece& piece);
  /// Gives the blocks the run has let go of back to the pool (under the lock); true when a
  /// waiting worker must be woken.
  bool returnReleased();
  /// Whether a worker waiting for a block may go on now (under the lock).
  bool mayTake(const ContentJob* job) const;
  bool wakeNeeded() const;
  /// The run's wait for `job` to change (under the lock, which `lock` holds).
  template <class Ready>
  void waitFor(std::unique_lock<std::mutex>& lock, ContentJob* job, Ready ready);
  /// Takes the job's first piece (under the lock); false when it has none.
  bool popPiece(ContentJob* job, ContentPiece& piece);
  void fillPiece(uint32_t block, ContentPiece& piece) const;
  /// After a worker changed `job` (under the lock): whether the run waits for it.
  bool runWaitsFor(const ContentJob* job) const { return runWaiting_ == job; }

  /// What a block holds besides its bytes and cuts.
  struct BlockState {
    uint32_t count = 0;
    uint32_t cutCount = 0;
    uint32_t next = 0;  ///< next piece of the same job (block number + 1; 0: none)
  };

  std::mutex mutex_;
  std::condition_variable workCv_;    ///< jobs queued, or stopping
  std::condition_variable budgetCv_;  ///< budget freed, head moved, or stopping
  std::condition_variable resultCv_;  ///< the job the run waits for got an outcome, a piece or its end
  std::deque<ContentJob*> queue_;
  std::vector<ContentJob*> waiting_;  ///< jobs whose workers wait for budget
  std::vector<ContentJob*> spare_;    ///< finished jobs, for reuse
  static constexpr size_t cutsBytes = pieceCuts * sizeof(fmt::ChunkCut);
  static constexpr size_t blockStride =
      pieceBytes + cutsBytes + pieceCuts * sizeof(PreloadedMatch);
  static_assert(cutsBytes % alignof(PreloadedMatch) == 0, "the matches follow the cuts");
  uint8_t* slab_ = nullptr;
  size_t slabBytes_ = 0;
  uint32_t blockCount_ = 0;
  std::unique_ptr<BlockState[]> blocks_;
  std::vector<uint32_t> free_;  ///< free blocks, the latest freed last
  std::vector<std::thread> threads_;
  uint32_t workerCount_ = 1;
  uint32_t refillMark_ = 1;  ///< free blocks at which waiting workers are woken
  uint32_t idle_ = 0;  ///< workers waiting for jobs
  uint32_t held_ = 0;
  uint32_t peak_ = 0;
  uint64_t nextSeq_ = 0;
  uint64_t headSeq_ = 0;
  const ContentJob* runWaiting_ = nullptr;  ///< the job the run waits for, if it waits
  bool stopping_ = false;
  const ChunkIndex* index_ = nullptr;
  // The run's side only: blocks let go of, given back a few at a time.
  uint32_t released_[releaseBatch] = {};
  uint32_t releasedCount_ = 0;
};

}  // namespace creator
