// creator/walkAhead.cpp - listing and examining ahead of the run, on a thread of its own.
#include "creator/walkAhead.h"

#include <new>

#include "format/posixRecords.h"
#include "format/records.h"

namespace creator {

void WalkAhead::init(ProblemLog* problems, const Inheritance* inheritance,
                     const ExcludeList* excludes) {
  problems_ = problems;
  inheritance_ = inheritance;
  if (excludes) walker_.setExcludes(excludes);
}

void WalkAhead::start(const char* source, uint32_t workers, uint64_t budget) {
  // The source line and what keeps the walk from starting come first, straight from here.
  walker_.setProblemLog(problems_);
  walker_.setConsole(stdout);
  walker_.keepClosedIn(&closed_);
  walker_.startWalk(source);
  aheadLog_.keepIn(&kept_);
  walker_.setProblemLog(&aheadLog_);
  // Without memory for the pieces the walk still runs ahead; the run then reads every file.
  readAhead_ = pool_.start(workers, budget);
  examineHelpers_ = workers > maxExamineHelpers + 1 ? maxExamineHelpers : workers - 1;
  // The slots' memory is taken now, once: handing an entry over then allocates nothing. Each
  // slot is made (its find data cleared) by the walk when it first fills it, off the run's
  // thread and only as far as the walk gets ahead.
  // From the large-block allocator: a few huge pages rather than a page fault for every
  // five slots the walk first fills.
  if (!ring_) {
    ring_ = static_cast<AheadItem*>(os::allocateLarge(sizeof(AheadItem) * slotCount));
    if (!ring_) ring_ = static_cast<AheadItem*>(::operator new(sizeof(AheadItem) * slotCount));
    else ringLarge_ = true;
  }
  pushed_ = popped_ = released_ = 0;
  current_ = nullptr;
  stopping_ = false;
  started_ = true;
  thread_ = std::thread([this] { run(); });
}

WalkAhead::~WalkAhead() {
  stop();
  if (!ring_) return;
  const uint64_t made = made_ < slotCount ? made_ : slotCount;
  for (uint64_t k = 0; k < made; ++k) ring_[k].~AheadItem();
  if (ringLarge_) {
    os::freeLarge(ring_, sizeof(AheadItem) * slotCount);
  } else {
    ::operator delete(ring_);
  }
}

void WalkAhead::stop() {
  if (!started_) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  roomCv_.notify_all();
  itemCv_.notify_all();
  thread_.join();
  pool_.stop();
  // Jobs of items the run never reached: their workers have ended.
  if (current_ && current_->job) pool_.finishJob(current_->job);
  if (current_) current_->job = nullptr;
  for (uint64_t k = popped_; k < pushed_; ++k) {
    AheadItem& item = ring_[k % slotCount];
    if (item.job) pool_.finishJob(item.job);
    item.job = nullptr;
  }
  popped_ = released_ = pushed_;
  current_ = nullptr;
  started_ = false;
}

AheadItem* WalkAhead::slotToFill() {
  std::unique_lock<std::mutex> lock(mutex_);
  if (pushed_ - released_ >= slotCount) {
    // The workers go on with what is queued while the walk waits, and so does the run.
    const bool wakeRun = runWaits_;
    lock.unlock();
    if (wakeRun) itemCv_.notify_one();
    pool_.wakeWorkers();
    lock.lock();
    walkWaits_ = true;
    roomCv_.wait(lock, [this] { return stopping_ || pushed_ - released_ < slotCount; });
    walkWaits_ = false;
  }
  if (stopping_) return nullptr;
  const uint64_t at = pushed_;
  lock.unlock();
  if (at < slotCount && at >= made_) {
    new (&ring_[at]) AheadItem;
    made_ = at + 1;
  }
  return &ring_[at % slotCount];
}

bool WalkAhead::push(bool flush) {
  bool wake = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // When stopping, the item is still queued: stop() ends its job with the others.
    ++pushed_;
    if (stopping_) return false;
    // A run that has caught up is woken once a few items wait for it, not for each one: a
    // wake-up costs more than handing over many items. Before the walk itself waits, or at
    // its end, it is woken whatever is queued.
    wake = runWaits_ && (flush || pushed_ - popped_ >= wakeBatch);
  }
  // The run is woken only when it waits.
  if (wake) itemCv_.notify_one();
  return true;
}

AheadItem* WalkAhead::take() {
  std::unique_lock<std::mutex> lock(mutex_);
  released_ = popped_;
  // A full queue lets the walk go on once half of it has gone, not at every item: each wake-up
  // of another thread costs more than many items.
  if (walkWaits_ && pushed_ - released_ <= slotCount / 2) roomCv_.notify_all();
  if (popped_ == pushed_) {
    runWaits_ = true;
    itemCv_.wait(lock, [this] { return popped_ < pushed_; });
    runWaits_ = false;
  }
  AheadItem* item = &ring_[popped_ % slotCount];
  ++popped_;
  return item;
}

void WalkAhead::run() {
  // The entries of each listing are examined by several threads ahead of this one, which then
  // hands them on in order: examining is most of what a walk over unchanged files costs.
  os::examineAheadOnThisThread(examineHelpers_);
  // Directories and links without extended attributes (most) are found so while they are
  // examined, and the run does not ask for them again.
  os::examineAttributesAhead(os::posixMetadata);
  os::Find lastDirectory;
  int32_t lastLevel = -1;
  int32_t lastPrefix = -1;
  for (;;) {
    AheadItem* slot = slotToFill();
    if (!slot) return;
    AheadItem& item = *slot;
    // The slot's vectors and prefix keep their memory from the item it held before.
    item.problems.clear();
    item.problems.swap(kept_);
    item.closes.clear();
    item.closes.swap(closed_);
    item.end = false;
    item.newPrefix = false;
    item.job = nullptr;
    item.awaitDecision = false;
    if (!walker_.hasEntry()) {
      pool_.wakeWorkers();
      item.end = true;
      push(true);
      return;
    }
    const os::FindData& data = walker_.findData();
    item.data = data;
    item.level = walker_.level();
    item.prefixLength = walker_.prefixLength();
    item.directory = walker_.directory();
    // A directory's enumeration stays open until after the run has passed the next entry, so
    // a new directory never has the value of the one before.
    if (item.directory.value != lastDirectory.value || item.level != lastLevel ||
        item.prefixLength != lastPrefix) {
      item.newPrefix = true;
      item.prefix.assign(walker_.path(), size_t(item.prefixLength));
      lastDirectory = item.directory;
      lastLevel = item.level;
      lastPrefix = item.prefixLength;
    }
    walker_.completePath();
    const bool directory = (data.attributes & os::attrDirectory) != 0;
    Foresight foresight = directory ? Foresight::enter : Foresight::read;
    if (inheritance_) {
      foresight = inheritance_->foresee(walker_.path(), walker_.rootPrefixLength(), data, scratch_,
                                        sizeof scratch_);
    }
    if (directory) {
      item.awaitDecision = foresight == Foresight::mayTakeDir;
    } else if (readAhead_ && foresight == Foresight::read && data.size <= fmt::maxNodeSize &&
               !(os::posixMetadata && data.posix.nlink > 1)) {
      // A regular file's attributes are read by the worker that opens it.
      const bool attributes =
          os::posixMetadata && (data.posix.mode & fmt::modeTypeMask) == fmt::modeRegular;
      item.job = pool_.submit(item.directory, walker_.path(), data.size, attributes);
    }
    const bool await = item.awaitDecision;
    if (await) {
      std::lock_guard<std::mutex> lock(mutex_);
      decided_ = false;
    }
    // An entry whose file the workers read is handed on at once: the run would wait for it
    // anyway, and the sooner it knows, the sooner its blocks go back to the workers.
    if (!push(await || item.job != nullptr)) return;
    if (await) {
      pool_.wakeWorkers();
      std::unique_lock<std::mutex> lock(mutex_);
      roomCv_.wait(lock, [this] { return stopping_ || decided_; });
      if (stopping_) return;
      if (decisionSkip_) walker_.setSkipDescent();
    }
    walker_.nextEntry();
  }
}

void WalkAhead::closeAll(const std::vector<os::Find>& finds) {
  for (os::Find find : finds) os::findClose(find);
}

void WalkAhead::dropBelow(int32_t level) {
  // Only a run that leaves a directory the walk was sure it enters gets here; nothing below
  // it is the run's, reports included.
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(mutex_);
      if (popped_ == pushed_) {
        runWaits_ = true;
        itemCv_.wait(lock, [this] { return popped_ < pushed_; });
        runWaits_ = false;
      }
      const AheadItem& front = ring_[popped_ % slotCount];
      if (front.end || front.level <= level) return;
    }
    current_ = take();
    closeAll(current_->closes);
    current_->closes.clear();
    if (current_->job) pool_.finishJob(current_->job);
    current_->job = nullptr;
  }
}

bool WalkAhead::next(TreeWalker& walker) {
  if (current_) {
    // A job the run did not take (the file was taken over after all) is ended unread.
    if (current_->job) pool_.finishJob(current_->job);
    current_->job = nullptr;
    const bool skipped = walker.skipDescent() && (current_->data.attributes & os::attrDirectory);
    if (current_->awaitDecision) {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        decisionSkip_ = skipped;
        decided_ = true;
      }
      roomCv_.notify_all();
    } else if (skipped) {
      dropBelow(current_->level);
    }
  }
  current_ = take();
  AheadItem& item = *current_;
  closeAll(item.closes);
  for (const KeptProblem& problem : item.problems) problems_->replay(problem);
  if (item.end) {
    walker.standAtEnd();
    return false;
  }
  walker.standOn(item.data, item.level, item.prefixLength,
                 item.newPrefix ? item.prefix.data() : nullptr, item.directory,
                 item.level == 0 ? item.prefixLength : walker.rootPrefixLength());
  if (os::posixMetadata && !(item.data.attributes & os::attrDirectory) &&
      item.data.posix.nlink > 1) {
    // Examined again now, after every earlier file has been read, as a walk on this thread
    // would have examined it.
    walker.completePath();
    os::FindData fresh;
    if (os::examineIn(item.directory, walker.path(), fresh) == os::Outcome::ok) {
      walker.entryData() = fresh;
    }
  }
  return true;
}

const CapturedAttributes* WalkAhead::capturedAttributes() {
  ContentJob* job = current_ ? current_->job : nullptr;
  if (!job || !job->wantAttributes || !pool_.waitOpened(job)) return nullptr;
  return job->attributes.taken ? &job->attributes : nullptr;
}

ContentJob* WalkAhead::takeJob() {
  if (!current_) return nullptr;
  ContentJob* job = current_->job;
  current_->job = nullptr;
  return job;
}

}  // namespace creator
