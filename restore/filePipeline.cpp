// restore/filePipeline.cpp - worker threads and the ring of slots taken back in order.
#include "restore/filePipeline.h"

#include "restore/restorePath.h"

namespace restore {

namespace {

// Slots for each worker: enough that a worker finds the next file waiting while the record
// loop is busy with a directory or a slow entry, few enough to keep memory small.
constexpr uint32_t slotsPerWorker = 4;
constexpr uint32_t leastSlots = 16;

}  // namespace

FilePipeline::~FilePipeline() { stop(); }

bool FilePipeline::start(uint32_t workers, OpenStream openStream, void* context,
                         const PosixApply& posix, const char16_t* base, uint32_t baseUnits,
                         const fmt::FrameTable* frames, FrameCache* shared) {
  stop();
  frames_ = frames;
  shared_ = shared;
  maxWorkers_ = workers;
  openStream_ = openStream;
  context_ = context;
  posix_ = &posix;
  base_ = base;
  baseUnits_ = baseUnits;
  cannotAdd_ = false;
  uint32_t capacity = workers * slotsPerWorker;
  if (capacity < leastSlots) capacity = leastSlots;
  slots_.clear();
  for (uint32_t i = 0; i < capacity; ++i) slots_.emplace_back(new Slot());
  queue_.assign(capacity, nullptr);
  head_ = count_ = queueHead_ = queueCount_ = 0;
  stopping_ = false;
  idle_ = 0;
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
  w->thread = std::thread([this, w] { work(*w); });
  return true;
}

void FilePipeline::stop() {
  if (workers_.empty()) return;
  {
    std::lock_guard<std::mutex> guard(lock_);
    stopping_ = true;
  }
  workReady_.notify_all();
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
  slot.done = false;
  return slot;
}

void FilePipeline::submit(Slot& slot) {
  slot.sequence = sequence_++;
  ++count_;
  if (slot.kind != Slot::Kind::file) {
    slot.done = true;  // nothing to do off the loop's thread
    return;
  }
  bool moreWorkers;
  {
    std::lock_guard<std::mutex> guard(lock_);
    queue_[(queueHead_ + queueCount_) % queue_.size()] = &slot;
    ++queueCount_;
    // Another worker when the files waiting outnumber the workers free to take them.
    moreWorkers = queueCount_ > idle_ && !cannotAdd_ && workers_.size() < maxWorkers_;
  }
  workReady_.notify_one();
  if (moreWorkers) addWorker();
}

FilePipeline::Slot* FilePipeline::oldest(bool wait) {
  if (count_ == 0) return nullptr;
  Slot* slot = slots_[head_].get();
  std::unique_lock<std::mutex> guard(lock_);
  if (!slot->done && wait) {
    waiting_ = true;
    slotDone_.wait(guard, [slot] { return slot->done; });
    waiting_ = false;
  }
  return slot->done ? slot : nullptr;
}

void FilePipeline::release() {
  head_ = uint32_t((head_ + 1) % slots_.size());
  --count_;
}

void FilePipeline::work(Worker& worker) {
  std::unique_ptr<Tools> own(new Tools());
  own->posix.useShared(worker.posix, &own->log);
  // The extent lengths reach outbytes when the slot is taken back, on the loop's thread.
  own->copier.attach(worker.content, worker.extents, nullptr, frames_, shared_);
  FileTools tools;
  tools.copier = &own->copier;
  tools.posix = &own->posix;
  tools.log = &own->log;
  for (;;) {
    Slot* slot = nullptr;
    {
      std::unique_lock<std::mutex> guard(lock_);
      ++idle_;
      workReady_.wait(guard, [this] { return stopping_ || queueCount_ > 0; });
      --idle_;
      if (queueCount_ == 0) return;  // stopping, and nothing is left
      slot = queue_[queueHead_];
      queueHead_ = uint32_t((queueHead_ + 1) % queue_.size());
      --queueCount_;
    }
    own->log.holdIn(&slot->own);
    slot->made = writeFile(tools, slot->order);
    own->log.holdIn(nullptr);
    bool wake;
    {
      std::lock_guard<std::mutex> guard(lock_);
      slot->done = true;
      wake = waiting_;
    }
    if (wake) slotDone_.notify_one();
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
