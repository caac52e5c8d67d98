// creator/readAhead.h - worker threads that read and cut files ahead of the run.
//
// The cut points and CRC pairs of a file depend on its bytes alone, so a worker can open a file,
// read it in pieces of up to 1 MiB and cut each piece (fmt::ChunkCutter) long before the run
// reaches it; the run then only looks the chunks up, places them and writes, in its own order.
//
// Jobs are taken in the order they were submitted, which is the order the run finishes them in
// (finishJob). The pieces read and not yet released hold a fixed budget of memory: a worker
// waits for room before it reads, whatever the size of its file, so a file of any size streams
// through in pieces. The job the run finishes next (the head) may hold a few pieces beyond the
// budget, so the run is never left waiting for a piece that the budget, full of later files'
// pieces, keeps from being read.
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

/// Bytes of a file read at once, and cut, by a worker.
struct ContentPiece {
  uint8_t* bytes = nullptr;
  uint32_t count = 0;    ///< bytes read (at least 1)
  uint32_t charged = 0;  ///< budget the piece holds
  std::vector<fmt::ChunkCut> cuts;  ///< the chunks that end in the piece, ends relative to it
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
  static constexpr uint32_t pieceBytes = 1u << 20;
  static constexpr uint64_t defaultBudget = uint64_t(128) << 20;
  /// Pieces the head job may hold beyond the budget.
  static constexpr uint32_t headPieces = 4;

  ReadAhead() = default;
  ReadAhead(const ReadAhead&) = delete;
  ReadAhead& operator=(const ReadAhead&) = delete;
  ~ReadAhead() { stop(); }

  /// Starts `workers` threads (at least 1) sharing `budget` bytes of pieces.
  void start(uint32_t workers, uint64_t budget);
  /// Ends the workers: jobs in progress are abandoned (their pieces freed at finishJob or here).
  void stop();

  /// Queues a file; its directory enumeration must stay open until the run has finished the job.
  ContentJob* submit(os::Find directory, const char16_t* path, uint64_t findSize);

  /// The run's side, for the job it finishes next. Waits until the open has been tried.
  bool waitOpened(ContentJob* job);
  /// Waits for the next piece; false when the job has no more.
  bool nextPiece(ContentJob* job, ContentPiece& piece);
  /// Frees a piece taken with nextPiece and gives its budget back.
  void release(ContentPiece& piece);
  /// Ends the job (waiting for its worker, discarding what is left) and deletes it. Jobs are
  /// finished in the order they were submitted.
  void finishJob(ContentJob* job);

  /// Budget held now and the most it has held (for tests).
  uint64_t heldBytes();
  uint64_t peakHeldBytes();

 private:
  void work();
  void readJob(ContentJob* job, fmt::ChunkCutter& cutter);
  /// Waits until `bytes` fit the budget (or the job is the head and holds few pieces); false
  /// when stopping.
  bool acquire(ContentJob* job, uint32_t bytes);
  void giveBack(uint32_t bytes);

  std::mutex mutex_;
  std::condition_variable workCv_;    ///< jobs queued, or stopping
  std::condition_variable budgetCv_;  ///< budget freed, head moved, or stopping
  std::condition_variable resultCv_;  ///< a job got an outcome, a piece or its end
  std::deque<ContentJob*> queue_;
  std::vector<std::thread> threads_;
  uint64_t budget_ = defaultBudget;
  uint64_t held_ = 0;
  uint64_t peak_ = 0;
  uint64_t nextSeq_ = 0;
  uint64_t headSeq_ = 0;
  bool stopping_ = false;
};

}  // namespace creator
