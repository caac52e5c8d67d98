// restore/filePipeline.cpp - worker threads and the ring of slots taken back in order.
#include "restore/filePipeline.h"

#include "restore/restorePath.h"

namespace restore {

namespace {

// Slots for each worker: enough that the record loop runs well ahead of the workers, so that
// neither waits for the other through a run of directories and links (made on the loop's
// thread) or a few large files (each holding one worker for a while); a slot costs a few hundred
// bytes, so even the largest ring stays small.
constexpr uint32_t slotsPerWorker = 64;
constexpr uint32_t leastSlots = 16;
constexpr uint32_t mostSlots = 4096;
// Files handed over together; files waiting for each worker woken; files a worker takes at
// once (neighbours in the set, whose content mostly lies in the same blocks of $content, so
// that one worker's block cache serves them all instead of each worker reading the blocks).
constexpr uint32_t batchFiles = 8;
constexpr uint32_t filesPerWake = 4;
constexpr uint32_t filesPerTake = 4;
// A file of this size or more counts as a whole group on its own: it goes over at once, wakes
// a worker of its own and is taken alone, so that a few large files are written side by side.
constexpr uint64_t largeFile = 1048576;
// Looks at the oldest slot (about one per record) after which a batch that is not full goes
// over all the same: a run of directories or links must not keep files from the workers.
constexpr uint32_t batchLooks = 32;
// Blocks of the cache the workers share (of ContentCopier::blockSize bytes each).
constexpr uint32_t sharedBlocks = 256;

}  // namespace

FilePipeline::~FilePipeline() { stop(); }

bool FilePipeline::start(uint32_t workers, OpenStream openStream, void* context,
                         const PosixApply& posix, const char16_t* base, uint32_t baseUnits,
                         const fmt::FrameTable* frames, FrameCache* shared) {
  stop();
  frames_ = frames;
  shared_ = shared;
  blocks_.reset(frames ? nullptr : new BlockShare(sharedBlocks, ContentCopier::blockSize));
  maxWorkers_ = workers;
  openStream_ = openStream;
  context_ = context;
  posix_ = &posix;
  base_ = base;
  baseUnits_ = baseUnits;
  cannotAdd_ = false;
  uint32_t capacity = workers * slotsPerWorker;
  if (capacity < leastSlots) capacity = leastSlots;
  if (capacity > mostSlots) capacity = mostSlots;
  slots_.clear();
  for (uint32_t i = 0; i < capacity; ++i) slots_.emplace_back(new Slot());
  queue_.assign(capacity, nullptr);
  batch_.clear();
  batch_.reserve(batchFiles);
  head_ = count_ = queueHead_ = queueCount_ = queueWeight_ = 0;
  stopping_ = false;
  idle_ = wakes_ = running_ = starting_ = 0;
  unstarted_.clear();
  return addWorker();
}

bool FilePipeline::addWorker() {
  std::unique_ptr<Worker> worker(new Worker());
  std::vector<char16_t> scratch(RestorePath::wideCapacity);
  bool opened = openStream_(context_, fmt::contentStream, worker->content) &&
                openStream_(context_, fmt::structStream, worker->extents) &&
                posix_->share(base_, baseUnits_, scratch.data(), uint32_t(scratch.size()),
                              worker->posix);
  if (!opened) {
    closeWorker(*worker);
    os::close(worker->posix.xattr);
    cannotAdd_ = true;
    return false;
  }
  Worker* w = worker.get();
  workers_.push_back(std::move(worker));
  {
    // A sleeping worker starts the thread: making a thread costs its creator the set-up of the
    // new thread's memory, which the record loop would pay on the critical path. When every
    // worker is busy (one may be writing a large file for a long time), the loop starts it.
    std::lock_guard<std::mutex> guard(lock_);
    if (idle_ > wakes_) {
      unstarted_.push_back(w);
      ++wakes_;
      workReady_.notify_one();
      return true;
    }
    ++running_;
  }
  w->thread = std::thread([this, w] { work(*w); });
  return true;
}

void FilePipeline::stop() {
  if (workers_.empty()) return;
  publish(true);
  {
    std::unique_lock<std::mutex> guard(lock_);
    stopping_ = true;
    workReady_.notify_all();
    // Every worker handed to another for starting has its thread before any is joined.
    slotDone_.wait(guard, [this] { return unstarted_.empty() && starting_ == 0; });
  }
  for (auto& worker : workers_) {
    if (worker->thread.joinable()) worker->thread.join();
    closeWorker(*worker);
  }
  workers_.clear();
}

void FilePipeline::closeWorker(Worker& worker) {
  // The $fsxattr handle belongs to the worker's applier once its thread has started.
  os::close(worker.content);
  os::close(worker.extents);
  worker.content = worker.extents = os::File{};
}

FilePipeline::Slot& FilePipeline::next() {
  Slot& slot = *slots_[(head_ + count_) % slots_.size()];
  slot.own.text.clear();
  slot.own.count = 0;
  slot.after.text.clear();
  slot.after.count = 0;
  slot.made = FileMade{};
  slot.done.store(false, std::memory_order_relaxed);
  return slot;
}

void FilePipeline::submit(Slot& slot) {
  slot.sequence = sequence_++;
  ++count_;
  if (slot.kind != Slot::Kind::file) {
    slot.done.store(true, std::memory_order_relaxed);  // nothing to do off the loop's thread
    return;
  }
  slot.weight = slot.order.node.size() >= largeFile ? filesPerWake : 1;
  batch_.push_back(&slot);
  if (batch_.size() >= batchFiles || slot.weight == filesPerWake) publish(false);
}

void FilePipeline::publish(bool all) {
  uint32_t wake = 0;
  bool moreWorkers = false;
  {
    std::lock_guard<std::mutex> guard(lock_);
    for (Slot* slot : batch_) {
      queue_[(queueHead_ + queueCount_) % queue_.size()] = slot;
      ++queueCount_;
      queueWeight_ += slot->weight;
    }
    batch_.clear();
    looks_ = 0;
    // Sleeping workers not yet woken, and the workers awake (busy, or about to take a file).
    const uint32_t asleep = idle_ - wakes_;
    const uint32_t awake = running_ - asleep;
    if (queueCount_ > 0) {
      const uint32_t needed = (queueWeight_ + filesPerWake - 1) / filesPerWake;
      const uint32_t wanted = all ? running_ : needed;
      if (wanted > awake) {
        wake = wanted - awake < asleep ? wanted - awake : asleep;
        wakes_ += wake;
      }
      // Another worker when the files waiting need more than there are.
      moreWorkers = needed > workers_.size() && !cannotAdd_ && workers_.size() < maxWorkers_;
    }
  }
  for (uint32_t i = 0; i < wake; ++i) workReady_.notify_one();
  if (moreWorkers) addWorker();
}

FilePipeline::Slot* FilePipeline::oldest(bool wait) {
  if (count_ == 0) return nullptr;
  Slot* slot = slots_[head_].get();
  if (slot->done.load(std::memory_order_acquire)) return slot;
  if (!wait) {
    if (!batch_.empty() && ++looks_ >= batchLooks) publish(false);
    return nullptr;
  }
  // Every file handed out goes to the workers now, and every worker helps: the loop waits.
  publish(true);
  std::unique_lock<std::mutex> guard(lock_);
  waiting_.store(true);
  slotDone_.wait(guard, [slot] { return slot->done.load(); });
  waiting_.store(false);
  return slot;
}

void FilePipeline::release() {
  head_ = uint32_t((head_ + 1) % slots_.size());
  --count_;
}

void FilePipeline::work(Worker& worker) {
  std::unique_ptr<Tools> own(new Tools);  // buffers are filled before use: not zeroed
  own->posix.useShared(worker.posix, &own->log);
  // The extent lengths reach outbytes when the slot is taken back, on the loop's thread.
  own->copier.attach(worker.content, worker.extents, nullptr, frames_, shared_);
  own->copier.shareBlocks(blocks_.get());
  FileTools tools;
  tools.copier = &own->copier;
  tools.posix = &own->posix;
  tools.log = &own->log;
  Slot* taken[filesPerTake];
  std::unique_lock<std::mutex> guard(lock_);
  for (;;) {
    if (!unstarted_.empty()) {
      Worker* next = unstarted_.back();
      unstarted_.pop_back();
      ++starting_;
      guard.unlock();
      next->thread = std::thread([this, next] { work(*next); });
      guard.lock();
      --starting_;
      ++running_;
      if (stopping_) slotDone_.notify_all();
      continue;
    }
    if (queueCount_ == 0) {
      if (stopping_) return;
      ++idle_;
      workReady_.wait(guard, [this] { return stopping_ || wakes_ > 0; });
      --idle_;
      if (wakes_ > 0) --wakes_;
      continue;
    }
    // Neighbouring files, but no more than this worker's share of those waiting (a large file
    // is a share of its own).
    const uint32_t awake = running_ - (idle_ - wakes_);
    uint32_t share = awake > 0 ? (queueWeight_ + awake - 1) / awake : queueWeight_;
    if (share > filesPerWake) share = filesPerWake;
    uint32_t take = 0;
    for (uint32_t weight = 0; take < filesPerTake && queueCount_ > 0 && weight < share;) {
      Slot* slot = queue_[queueHead_];
      if (take > 0 && weight + slot->weight > share) break;
      taken[take++] = slot;
      weight += slot->weight;
      queueWeight_ -= slot->weight;
      queueHead_ = uint32_t((queueHead_ + 1) % queue_.size());
      --queueCount_;
    }
    guard.unlock();
    for (uint32_t i = 0; i < take; ++i) {
      Slot* slot = taken[i];
      own->log.holdIn(&slot->own);
      slot->made = slot->order.link
                       ? writeLink(tools, slot->order, own->linkText, LinkRecordLookup{})
                       : writeFile(tools, slot->order);
      own->log.holdIn(nullptr);
      // The slot's results are final: the loop may take them back from here on. The loop
      // sets `waiting_` before it looks at `done` (both sequentially consistent), so either it
      // sees the slot done or this worker sees it waiting and wakes it through the lock.
      slot->done.store(true);
      if (waiting_.load()) {
        std::lock_guard<std::mutex> wakeGuard(lock_);
        slotDone_.notify_all();
      }
    }
    guard.lock();
  }
}

uint64_t FilePipeline::pathKey(const char16_t* path, uint32_t units) {
  uint64_t key = 0xcbf29ce484222325ull;
  for (uint32_t i = 0; i < units; ++i) {
    uint32_t unit = path[i];
    if (unit >= 'A' && unit <= 'Z') unit += 'a' - 'A';
    if (!os::nativeByteNames && unit > 0x7F) unit = 0x80;
    key = (key ^ unit) * 0x100000001b3ull;
  }
  return key;
}

}  // namespace restore
