// creator/walkAhead.h - the walk of a creator run on a thread of its own, ahead of the run.
//
// A second TreeWalker lists directories and examines entries in the walk's order on its own
// thread and hands each entry over through a bounded queue (a ring of slots made once at the
// start: no allocation per entry; each side wakes the other only when it sleeps); the run's
// walker stands on them one by one (TreeWalker::startFed), so everything after the listing
// (inheritance, records, writes) stays in order on the run's thread. For every file the run will read, the walk submits a job
// to the ReadAhead workers as soon as it has examined the file.
//
// What the walk would report (a directory it cannot list, an entry it cannot examine) travels
// with the next entry and is reported by the run when it reaches that entry, in the same order
// and at the same point as a walk on the run's thread reports it. The enumerations of finished
// directories are closed by the run too, once nothing is read relative to them any more.
//
// The walk never lists a directory the run might leave unlisted: where the previous set may let
// the run take a directory over whole, the walk waits for the run's decision before it enters,
// so directory access times stay as a walk on one thread leaves them. A file with more than one
// link is examined again when the run reaches it and read by the run itself: reading another
// name of it ahead would change the access time that its examination records.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "creator/inheritance.h"
#include "creator/readAhead.h"
#include "creator/sink.h"
#include "creator/treeWalker.h"

namespace creator {

/// One entry handed from the walk to the run, with what the walk found on its way to it.
struct AheadItem {
  bool end = false;  ///< no entry: the walk is over
  std::vector<KeptProblem> problems;  ///< reported before the entry
  std::vector<os::Find> closes;       ///< enumerations finished before the entry
  os::FindData data;
  int32_t level = 0;
  int32_t prefixLength = 0;
  bool newPrefix = false;  ///< prefix holds the directory's path (else as the item before)
  std::u16string prefix;
  os::Find directory;
  ContentJob* job = nullptr;   ///< the file's content, read ahead
  bool awaitDecision = false;  ///< the walk waits to hear whether the run enters the directory
};

class WalkAhead final : public WalkSource {
 public:
  /// Items on their way from the walk to the run.
  static constexpr size_t queueCapacity = 8192;
  /// Items queued before a run that waits is woken (unless the walk waits or ends first).
  static constexpr uint64_t wakeBatch = 32;

  WalkAhead() = default;
  WalkAhead(const WalkAhead&) = delete;
  WalkAhead& operator=(const WalkAhead&) = delete;
  ~WalkAhead();

  /// The run's problem log; `inheritance` (null for a run that reads every file) tells ahead
  /// what the run will take over.
  void init(ProblemLog* problems, const Inheritance* inheritance, const ExcludeList* excludes);

  /// Prints the source line and opens the walk (on the calling thread, reporting directly), then
  /// starts the walk's thread and `workers` read-ahead workers.
  void start(const char* source, uint32_t workers, uint64_t budget);
  /// Ends the threads; what is still queued is dropped.
  void stop();

  /// The run's side: the walker's next entry (WalkSource).
  bool next(TreeWalker& walker) override;
  /// The job of the run's current entry, once: the content pass consumes it and finishes it
  /// with pool().finishJob. Null when the file was not read ahead.
  ContentJob* takeJob();
  /// The extended attributes of the run's current file as its worker read them (waiting until
  /// the worker has opened it); null when no worker read them: the run lists them itself.
  const CapturedAttributes* capturedAttributes();
  ReadAhead& pool() { return pool_; }

 private:
  void run();
  /// The slot the walk fills next, once there is room for it; null when stopping.
  AheadItem* slotToFill();
  /// Hands the filled slot to the run; false when stopping. `flush`: a run that waits is woken
  /// now, however few items are queued.
  bool push(bool flush);
  /// Lets go of the run's current item and takes the next one (waits for it).
  AheadItem* take();
  /// The run has left a directory that the walk entered unbidden: drops what lies below it.
  void dropBelow(int32_t level);
  void closeAll(const std::vector<os::Find>& finds);

  ProblemLog* problems_ = nullptr;
  const Inheritance* inheritance_ = nullptr;
  TreeWalker walker_;  ///< the walk's own walker, used on the walk's thread only
  ProblemLog aheadLog_;
  std::vector<KeptProblem> kept_;
  std::vector<os::Find> closed_;
  ReadAhead pool_;
  std::thread thread_;
  bool started_ = false;
  bool readAhead_ = false;  ///< the workers run
  /// Threads that examine listed entries beside the walk's own (more wait on each other more
  /// than they help with os::examineAheadEntries names a time).
  static constexpr uint32_t maxExamineHelpers = 7;
  uint32_t examineHelpers_ = 0;

  // Items live in a ring of slots made once: the walk fills slot pushed_, the run reads slots
  // popped_ - 1 (its current item) and earlier ones up to released_. The counters are guarded
  // by the mutex; a slot belongs to one side at a time, so its contents are not.
  static constexpr size_t slotCount = queueCapacity + 1;
  std::mutex mutex_;
  std::condition_variable itemCv_;      ///< an item queued
  std::condition_variable roomCv_;      ///< room in the queue, a decision, or stopping
  AheadItem* ring_ = nullptr;  ///< slotCount slots, each made by the walk when first filled
  bool ringLarge_ = false;     ///< ring_ came from os::allocateLarge
  uint64_t pushed_ = 0;
  uint64_t popped_ = 0;
  uint64_t released_ = 0;
  uint64_t made_ = 0;  ///< slots made so far (the walk's side; read after it has ended)
  bool runWaits_ = false;   ///< the run waits for an item
  bool walkWaits_ = false;  ///< the walk waits for room
  bool stopping_ = false;
  bool decided_ = false;
  bool decisionSkip_ = false;

  // The run's side.
  AheadItem* current_ = nullptr;
  char scratch_[TreeWalker::utf8Bytes] = {};
};

}  // namespace creator
