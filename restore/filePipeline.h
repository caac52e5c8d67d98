// restore/filePipeline.h - files made by worker threads, their results taken back in set order.
//
// The record loop hands each regular file and symbolic link to the pipeline as a slot and goes on with the next
// record; a worker thread creates the file, copies and checks its content and sets its
// metadata, with a copier, metadata applier and log of its own (the set's streams opened once
// more for each worker), and keeps its log lines in the slot. The loop takes the slots back
// strictly in the order it handed them out, so that the lines reach $errors in set order
// whichever worker finished first.
//
// A slot may also stand for work that must wait for every file handed out before it: a
// directory whose times and attributes are set once everything beneath it exists. Such a slot
// goes to no worker; it is ready as soon as it is handed out.
//
// Hand-over in batches: waking a sleeping thread costs a system call and a task switch on both
// sides, about as much as making a small file. So the loop hands files over in groups of up to
// eight (earlier when it must wait for a slot, when a run of other entries keeps the group from
// filling, or for a file of 1 MiB or more, which counts as four small ones throughout), and a
// batch wakes one sleeping worker for every four files waiting beyond what the workers already
// awake will take: a woken worker takes files until none wait, then sleeps. The loop reads whether
// the oldest slot is done without taking the lock, and a worker wakes the loop only when the loop
// waits for a slot.
//
// Memory is bounded: there are 64 slots for each worker the pipeline may start (4,096 at most);
// when all are in use the loop waits for the oldest. A worker takes up to four neighbouring files at
// once (its share of those waiting): their content mostly lies in the same blocks of $content.
// The workers read the blocks of a plain $content through one cache of 16 MiB (BlockShare), so
// that a block is read once for all of them. Each worker holds one copier (about 5 MiB
// of buffers), one metadata applier and one log (together about 6.5 MiB), so workers are started
// only as the files come faster than the running ones finish them: a small set is restored by one
// or two.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "format/posixRecords.h"
#include "format/records.h"
#include "restore/blockShare.h"
#include "restore/fileWriter.h"

namespace restore {

/// A directory whose times and attributes wait until the walk has left it.
struct PendingDir {
  os::File handle;
  uint32_t pathUnits = 0;  ///< length of the directory's path
  uint16_t attr = 0;
  uint64_t t_cr = 0;
  uint64_t t_wr = 0;
  uint64_t t_ac = 0;
  fmt::PosixRecord meta;  ///< owner, mode and attributes, set when the walk leaves it
  bool hasMeta = false;
};

class FilePipeline {
 public:
  struct Slot {
    enum class Kind : uint8_t { file, directory };
    Kind kind = Kind::file;
    uint64_t sequence = 0;      ///< number of the slot in the order handed out
    uint64_t pathKey = 0;       ///< pathKey() of the entry's path
    uint32_t weight = 1;        ///< for the hand-over: a large file weighs a whole group
    std::vector<char16_t> path;  ///< the entry's path, zero-terminated
    FileOrder order;            ///< for a file; order.path points into `path`
    PendingDir dir;             ///< for a directory
    FileMade made;              ///< what the worker did
    LogLines own;               ///< the worker's lines about the file
    LogLines after;             ///< the record loop's lines that follow the slot
    /// Set by the worker once `made` and `own` are final; read by the loop.
    std::atomic<bool> done{false};
  };

  FilePipeline() = default;
  ~FilePipeline();
  FilePipeline(const FilePipeline&) = delete;
  FilePipeline& operator=(const FilePipeline&) = delete;

  /// Prepares for up to `workers` workers and starts the first. Each worker opens the streams
  /// it reads through `openStream` (called as openStream(context, name, file)) and shares the
  /// metadata of `posix` (which must outlive the pipeline). False, with nothing left running
  /// or open, when the first worker cannot open its streams.
  using OpenStream = bool (*)(void* context, const char* name, os::File& file);
  /// With `frames`, $content is compressed and the (shared, read-only) table says where its
  /// frames lie; each worker's copier reads through it, and keeps the frames it decodes in
  /// `shared` (which must outlive the pipeline) when given.
  bool start(uint32_t workers, OpenStream openStream, void* context, const PosixApply& posix,
             const char16_t* base, uint32_t baseUnits, const fmt::FrameTable* frames = nullptr,
             FrameCache* shared = nullptr);
  /// Workers started so far.
  uint32_t workers() const { return uint32_t(workers_.size()); }
  bool running() const { return !workers_.empty(); }
  /// Ends the threads (after the slots handed out are done) and closes their streams.
  void stop();

  /// Slots handed out and not yet taken back.
  uint32_t inFlight() const { return count_; }
  /// A free slot for the next entry; the caller fills it and hands it out with submit(). Only
  /// called while inFlight() is below the capacity.
  Slot& next();
  void submit(Slot& slot);
  bool full() const { return count_ == uint32_t(slots_.size()); }
  /// The oldest slot handed out, once it is done (waiting for it when `wait` is set), else null.
  Slot* oldest(bool wait);
  /// Frees the oldest slot (after the caller took its results).
  void release();
  /// The newest slot handed out (only while inFlight() > 0).
  Slot& newest() { return *slots_[(head_ + count_ - 1) % slots_.size()]; }
  /// The slot `i` places after the oldest (i < inFlight()).
  Slot& at(uint32_t i) { return *slots_[(head_ + i) % slots_.size()]; }

  /// A key of a path such that two paths naming the same entry on a system that ignores case
  /// get the same key: letters of ASCII are folded; where names are not native bytes (Windows)
  /// every unit above 0x7F counts alike, as the system folds those by its own table.
  static uint64_t pathKey(const char16_t* path, uint32_t units);

 private:
  /// A worker as the record loop sees it: the handles opened for it. Its copier, applier and
  /// log (the large buffers) are made on its own thread, so that their memory is touched there.
  struct Worker {
    os::File content;
    os::File extents;
    PosixApply::Shared posix;
    std::thread thread;
  };
  struct Tools {
    ContentCopier copier;
    PosixApply posix;
    ErrorLog log;
    char linkText[linkTextCapacity];
  };
  void work(Worker& worker);
  void closeWorker(Worker& worker);
  /// Starts one more worker; false when its streams cannot be opened.
  bool addWorker();
  /// Moves the files handed out but not yet queued into the queue and wakes (or starts) the
  /// workers they need; `all` wakes every sleeping worker (the loop is about to wait).
  void publish(bool all);

  uint32_t maxWorkers_ = 0;
  OpenStream openStream_ = nullptr;
  void* context_ = nullptr;
  const PosixApply* posix_ = nullptr;
  const fmt::FrameTable* frames_ = nullptr;
  FrameCache* shared_ = nullptr;
  /// The blocks of a plain $content, read once for every worker (16 MiB at most).
  std::unique_ptr<BlockShare> blocks_;
  const char16_t* base_ = nullptr;
  uint32_t baseUnits_ = 0;
  bool cannotAdd_ = false;  ///< a worker could not open its streams: no more are tried

  std::vector<std::unique_ptr<Worker>> workers_;
  std::vector<std::unique_ptr<Slot>> slots_;
  uint32_t head_ = 0;   ///< ring index of the oldest slot handed out
  uint32_t count_ = 0;  ///< slots handed out
  uint64_t sequence_ = 0;

  std::mutex lock_;
  std::condition_variable workReady_;
  std::condition_variable slotDone_;
  std::vector<Slot*> queue_;  ///< files waiting for a worker, a ring as large as slots_
  uint32_t queueHead_ = 0;
  uint32_t queueCount_ = 0;
  uint32_t queueWeight_ = 0;  ///< the weights of the files waiting
  bool stopping_ = false;
  std::atomic<bool> waiting_{false};  ///< the record loop waits for the oldest slot
  uint32_t idle_ = 0;     ///< workers waiting for a file
  uint32_t wakes_ = 0;    ///< wake-ups sent to sleeping workers and not yet taken up
  /// Workers whose streams are open and whose thread a running worker is to start.
  std::vector<Worker*> unstarted_;
  uint32_t starting_ = 0;  ///< threads being started by workers
  uint32_t running_ = 0;   ///< workers whose thread runs (awake or asleep)
  /// Files handed out and not yet queued (the loop's own; no lock): the next batch.
  std::vector<Slot*> batch_;
  uint32_t looks_ = 0;  ///< looks at an unfinished oldest slot since the last batch went over
};

}  // namespace restore
