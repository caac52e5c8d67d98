// creator/walkAhead.cpp - listing and examining ahead of the run, on a thread of its own.
#include "creator/walkAhead.h"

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
  stopping_ = false;
  started_ = true;
  thread_ = std::thread([this] { run(); });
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
  if (current_.job) pool_.finishJob(current_.job);
  current_.job = nullptr;
  for (AheadItem& item : queue_) {
    if (item.job) pool_.finishJob(item.job);
  }
  queue_.clear();
  started_ = false;
}

bool WalkAhead::push(AheadItem&& item) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (queue_.size() >= queueCapacity) {
    // The workers go on with what is queued while the walk waits.
    lock.unlock();
    pool_.wakeWorkers();
    lock.lock();
  }
  roomCv_.wait(lock, [this] { return stopping_ || queue_.size() < queueCapacity; });
  // When stopping, the item is still queued: stop() ends its job with the others.
  queue_.push_back(static_cast<AheadItem&&>(item));
  if (stopping_) return false;
  lock.unlock();
  itemCv_.notify_one();
  return true;
}

void WalkAhead::pop(AheadItem& item) {
  std::unique_lock<std::mutex> lock(mutex_);
  itemCv_.wait(lock, [this] { return !queue_.empty(); });
  item = static_cast<AheadItem&&>(queue_.front());
  queue_.pop_front();
  // A full queue lets the walk go on once half of it has gone, not at every item: each wake-up
  // of another thread costs more than many items.
  const bool wake = queue_.size() == queueCapacity / 2;
  lock.unlock();
  if (wake) roomCv_.notify_all();
}

void WalkAhead::run() {
  os::Find lastDirectory;
  int32_t lastLevel = -1;
  int32_t lastPrefix = -1;
  for (;;) {
    AheadItem item;
    item.problems.swap(kept_);
    item.closes.swap(closed_);
    if (!walker_.hasEntry()) {
      pool_.wakeWorkers();
      item.end = true;
      push(static_cast<AheadItem&&>(item));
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
      item.job = pool_.submit(item.directory, walker_.path(), data.size);
    }
    const bool await = item.awaitDecision;
    if (await) {
      std::lock_guard<std::mutex> lock(mutex_);
      decided_ = false;
    }
    if (!push(static_cast<AheadItem&&>(item))) return;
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
      itemCv_.wait(lock, [this] { return !queue_.empty(); });
      const AheadItem& front = queue_.front();
      if (front.end || front.level <= level) return;
    }
    AheadItem item;
    pop(item);
    closeAll(item.closes);
    if (item.job) pool_.finishJob(item.job);
  }
}

bool WalkAhead::next(TreeWalker& walker) {
  if (haveCurrent_) {
    // A job the run did not take (the file was taken over after all) is ended unread.
    if (current_.job) pool_.finishJob(current_.job);
    current_.job = nullptr;
    const bool skipped = walker.skipDescent() && (current_.data.attributes & os::attrDirectory);
    if (current_.awaitDecision) {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        decisionSkip_ = skipped;
        decided_ = true;
      }
      roomCv_.notify_all();
    } else if (skipped) {
      dropBelow(current_.level);
    }
  }
  pop(current_);
  haveCurrent_ = true;
  closeAll(current_.closes);
  for (const KeptProblem& problem : current_.problems) problems_->replay(problem);
  if (current_.end) {
    walker.standAtEnd();
    return false;
  }
  walker.standOn(current_.data, current_.level, current_.prefixLength,
                 current_.newPrefix ? current_.prefix.data() : nullptr, current_.directory,
                 current_.level == 0 ? current_.prefixLength : walker.rootPrefixLength());
  if (os::posixMetadata && !(current_.data.attributes & os::attrDirectory) &&
      current_.data.posix.nlink > 1) {
    // Examined again now, after every earlier file has been read, as a walk on this thread
    // would have examined it.
    walker.completePath();
    os::FindData fresh;
    if (os::examineIn(current_.directory, walker.path(), fresh) == os::Outcome::ok) {
      walker.entryData() = fresh;
    }
  }
  return true;
}

ContentJob* WalkAhead::takeJob() {
  ContentJob* job = current_.job;
  current_.job = nullptr;
  return job;
}

}  // namespace creator
