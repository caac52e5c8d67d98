// creator/readAhead.cpp - reading and cutting files on worker threads.
#include "creator/readAhead.h"

#include <cstdlib>

#include "format/records.h"

namespace creator {

ReadAhead::~ReadAhead() {
  stop();
  for (ContentJob* job : spare_) delete job;
  std::free(slab_);
}

bool ReadAhead::start(uint32_t workers, uint64_t budget) {
  uint64_t blocks = budget / pieceBytes;
  if (blocks < headPieces + 1) blocks = headPieces + 1;
  blockCount_ = uint32_t(blocks);
  slabBytes_ = size_t(blocks) * blockStride;
  // Small pages on purpose: a small file touches a page or two of its 64 KiB block (its bytes
  // and its cuts), so a tree of small files costs the system a few megabytes of fresh pages,
  // not the whole budget in huge ones.
  slab_ = static_cast<uint8_t*>(std::malloc(slabBytes_));
  if (!slab_) return false;
  blocks_.reset(new BlockState[blockCount_]);
  refillMark_ = blockCount_ / 8 > 2 * headPieces ? blockCount_ / 8 : 2 * headPieces;
  if (refillMark_ > blockCount_) refillMark_ = blockCount_;
  free_.reserve(blockCount_);
  for (uint32_t b = blockCount_; b > 0; --b) free_.push_back(b - 1);
  stopping_ = false;
  if (workers == 0) workers = 1;
  workerCount_ = workers;
  threads_.reserve(workers);
  for (uint32_t i = 0; i < workers; ++i) threads_.emplace_back([this] { work(); });
  return true;
}

void ReadAhead::stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  workCv_.notify_all();
  budgetCv_.notify_all();
  resultCv_.notify_all();
  for (std::thread& t : threads_) t.join();
  threads_.clear();
  // Jobs no worker took; the run's side owns the others.
  std::lock_guard<std::mutex> lock(mutex_);
  for (ContentJob* job : queue_) job->done = true;
  queue_.clear();
}

ContentJob* ReadAhead::submit(os::Find directory, const char16_t* path, uint64_t findSize,
                              bool attributes) {
  bool wake = false;
  ContentJob* job = nullptr;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!spare_.empty()) {
      job = spare_.back();
      spare_.pop_back();
    }
  }
  if (job) {
    // A finished job again: its path keeps the memory it had.
    job->opened = job->openOk = job->done = job->readFailed = job->grewBeyond = false;
    job->openCode = job->readCode = 0;
    job->firstPiece = job->lastPiece = 0;
    job->fileCrc = fmt::CrcPair{};
    job->lastLength = 0;
    job->lastCrc = fmt::CrcPair{};
    job->lastMatch = PreloadedMatch{};
    job->attributes.clear();
  } else {
    job = new ContentJob;
  }
  job->directory = directory;
  job->path.assign(path);
  job->findSize = findSize;
  job->wantAttributes = attributes;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    job->seq = nextSeq_++;
    if (stopping_) {
      job->done = true;
      return job;
    }
    queue_.push_back(job);
    // A wake-up per file would cost more than reading many small files: a sleeping worker is
    // woken when a batch has gathered, or when the walk is about to wait (wakeWorkers); it
    // wakes the next one if work is left.
    wake = idle_ > 0 && queue_.size() == wakeBatch;
  }
  if (wake) workCv_.notify_one();
  return job;
}

void ReadAhead::wakeWorkers() {
  bool wake = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    wake = idle_ > 0 && !queue_.empty();
  }
  if (wake) workCv_.notify_one();
}

void ReadAhead::work() {
  fmt::ChunkCutter cutter;
  AttributeReader reader;
  ContentJob* batch[takeBatch];
  for (;;) {
    size_t taken = 0;
    bool more = false;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      while (!stopping_ && queue_.empty()) {
        ++idle_;
        workCv_.wait(lock);
        --idle_;
      }
      if (stopping_) return;
      // A long queue is shared out a few jobs at a time, so that each worker goes to the lock
      // once for several small files; a short one a job at a time, so that no job waits behind
      // another on a worker while others are idle.
      size_t share = queue_.size() / workerCount_;
      if (share < 1) share = 1;
      if (share > takeBatch) share = takeBatch;
      for (; taken < share; ++taken) {
        batch[taken] = queue_.front();
        queue_.pop_front();
      }
      more = !queue_.empty() && idle_ > 0;
    }
    if (more) workCv_.notify_one();
    // Jobs taken are read even when the pool stops meanwhile: each ends at its first block.
    for (size_t i = 0; i < taken; ++i) readJob(batch[i], cutter, reader);
  }
}

bool ReadAhead::mayTake(const ContentJob* job) const {
  return free_.size() > headPieces || (job->seq == headSeq_ && !free_.empty());
}

bool ReadAhead::acquire(ContentJob* job, ContentPiece& piece) {
  std::unique_lock<std::mutex> lock(mutex_);
  auto fits = [&] { return stopping_ || mayTake(job); };
  if (!fits()) {
    waiting_.push_back(job);
    budgetCv_.wait(lock, fits);
    for (size_t i = 0; i < waiting_.size(); ++i) {
      if (waiting_[i] == job) {
        waiting_[i] = waiting_.back();
        waiting_.pop_back();
        break;
      }
    }
  }
  if (stopping_) return false;
  fillPiece(free_.back(), piece);
  free_.pop_back();
  piece.cutCount = 0;
  held_ += 1;
  if (held_ > peak_) peak_ = held_;
  return true;
}

void ReadAhead::fillPiece(uint32_t block, ContentPiece& piece) const {
  piece.block = block;
  piece.bytes = slab_ + size_t(block) * blockStride;
  piece.cuts = reinterpret_cast<fmt::ChunkCut*>(piece.bytes + pieceBytes);
  piece.matches =
      index_ ? reinterpret_cast<PreloadedMatch*>(piece.bytes + pieceBytes + cutsBytes) : nullptr;
  piece.count = blocks_[block].count;
  piece.cutCount = blocks_[block].cutCount;
}

bool ReadAhead::wakeNeeded() const {
  // Waking the waiting workers for each few blocks the run lets go of would cost a wake-up of
  // every worker per few files, while the pool is full because the workers are far ahead: they
  // are woken when an eighth of the pool is free again (each then reads many files before it
  // waits again), or at once when the head job's worker is among them.
  if (waiting_.empty()) return false;
  if (free_.size() >= refillMark_) return true;
  for (const ContentJob* job : waiting_) {
    if (job->seq == headSeq_ && !free_.empty()) return true;
  }
  return false;
}

bool ReadAhead::returnReleased() {
  for (uint32_t i = 0; i < releasedCount_; ++i) free_.push_back(released_[i]);
  held_ -= releasedCount_;
  releasedCount_ = 0;
  return wakeNeeded();
}

void ReadAhead::readJob(ContentJob* job, fmt::ChunkCutter& cutter, AttributeReader& reader) {
  os::File file;
  os::Outcome opened = os::openReadIn(job->directory, job->path.c_str(), file);
  if (opened != os::Outcome::ok) {
    const uint32_t openCode = os::lastError();
    bool wake = false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      job->opened = true;
      job->openOk = false;
      job->openCode = openCode;
      job->done = true;
      wake = runWaitsFor(job);
    }
    if (wake) resultCv_.notify_all();
    return;
  }

  // The attributes go with the outcome of the open; a file the worker cannot open has them
  // listed by the run, by its name, as a run on one thread does.
  if (job->wantAttributes) reader.capture(file, job->attributes);
  // The outcome of the open goes to the run with the first piece (or the end): one hand-over
  // per small file.
  cutter.reset();
  bool readFailed = false, grewBeyond = false, closed = false;
  uint32_t readCode = 0;
  uint64_t total = 0;
  auto settle = [&] {
    job->readFailed = readFailed;
    job->readCode = readCode;
    job->grewBeyond = grewBeyond;
    job->fileCrc = cutter.fileCrc();
    job->lastLength = cutter.chunkLength();
    job->lastCrc = cutter.chunkCrc();
    job->done = true;
  };
  // The lookup of the last chunk, outside the lock.
  auto lookUpLast = [&] {
    const uint32_t length = cutter.chunkLength();
    if (!index_ || length == 0) return;
    const fmt::CrcPair crc = cutter.chunkCrc();
    job->lastMatch = index_->findPreloaded(ChunkKey{crc.crc1, crc.crc0, length});
  };
  for (;;) {
    uint64_t room = fmt::maxNodeSize - total;
    if (room == 0) {
      // The largest size the format holds has been read; one more byte means the file is larger.
      uint8_t probe[1];
      uint32_t got = 0;
      os::read(file, probe, 1, got);
      grewBeyond = got != 0;
      break;
    }
    // A whole block, or one byte more than the rest the listing gave: a read that fills it
    // shows that the file grew.
    uint32_t ask = room < pieceBytes ? uint32_t(room) : pieceBytes;
    uint64_t expected = job->findSize > total ? job->findSize - total : 0;
    if (expected < ask) ask = uint32_t(expected + 1);
    ContentPiece piece;
    if (!acquire(job, piece)) break;
    uint32_t got = 0;
    os::Outcome outcome = os::read(file, piece.bytes, ask, got);
    if (outcome != os::Outcome::ok && outcome != os::Outcome::endOfData) {
      readFailed = true;
      readCode = os::lastError();
    }
    total += got;
    size_t at = 0;
    while (at < got) {
      size_t made = 0;
      fmt::ChunkCut* cuts = piece.cuts + piece.cutCount;
      size_t used = cutter.cut(piece.bytes + at, got - at, cuts, pieceCuts - piece.cutCount,
                               &made);
      for (size_t i = 0; i < made; ++i) cuts[i].end += uint32_t(at);
      piece.cutCount += uint32_t(made);
      at += used;
    }
    if (index_) lookUp(piece.cuts, piece.cutCount, piece.matches);
    const bool last = readFailed || got != ask;
    if (last) {
      os::close(file);
      closed = true;
      lookUpLast();
    }
    bool wakeRun = false, wakeWorkers = false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      job->opened = true;
      job->openOk = true;
      if (got > 0) {
        BlockState& state = blocks_[piece.block];
        state.count = got;
        state.cutCount = piece.cutCount;
        state.next = 0;
        if (job->lastPiece != 0) {
          blocks_[job->lastPiece - 1].next = piece.block + 1;
        } else {
          job->firstPiece = piece.block + 1;
        }
        job->lastPiece = piece.block + 1;
      } else {
        free_.push_back(piece.block);
        held_ -= 1;
        wakeWorkers = wakeNeeded();
      }
      if (last) settle();
      wakeRun = runWaitsFor(job);
    }
    if (wakeRun) resultCv_.notify_all();
    if (wakeWorkers) budgetCv_.notify_all();
    if (last) return;
  }
  if (!closed) os::close(file);
  lookUpLast();
  bool wake = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    job->opened = true;
    job->openOk = true;
    settle();
    wake = runWaitsFor(job);
  }
  if (wake) resultCv_.notify_all();
}

void ReadAhead::lookUp(const fmt::ChunkCut* cuts, uint32_t count, PreloadedMatch* matches) const {
  // Each lookup loads a head and an entry at random places of the preload: the heads of the
  // chunks sixteen ahead and the entries of those eight ahead are fetched meanwhile.
  for (uint32_t i = 0; i < count && i < 16; ++i) index_->prefetchPreloaded(cuts[i].crc.crc1);
  for (uint32_t i = 0; i < count; ++i) {
    if (i + 16 < count) index_->prefetchPreloaded(cuts[i + 16].crc.crc1);
    if (i + 8 < count) index_->prefetchPreloadedHead(cuts[i + 8].crc.crc1);
    matches[i] = index_->findPreloaded(ChunkKey{cuts[i].crc.crc1, cuts[i].crc.crc0,
                                                cuts[i].length});
  }
}

template <class Ready>
void ReadAhead::waitFor(std::unique_lock<std::mutex>& lock, ContentJob* job, Ready ready) {
  if (ready()) return;
  // Blocks the run still holds back could be the ones the job's worker waits for.
  if (releasedCount_ != 0 && returnReleased()) budgetCv_.notify_all();
  runWaiting_ = job;
  resultCv_.wait(lock, ready);
  runWaiting_ = nullptr;
}

bool ReadAhead::waitOpened(ContentJob* job) {
  std::unique_lock<std::mutex> lock(mutex_);
  // Workers are woken in batches: the job the run waits for must not sit in the queue unseen.
  // The run never reads a job itself: it could not give back the blocks of a file that grew
  // past its listed size while it was still reading it, and would wait for itself once the
  // budget ran out.
  if (!job->opened && !job->done && idle_ > 0 && !queue_.empty()) workCv_.notify_one();
  waitFor(lock, job, [&] { return job->opened || job->done || stopping_; });
  return job->opened && job->openOk;
}

bool ReadAhead::popPiece(ContentJob* job, ContentPiece& piece) {
  if (job->firstPiece == 0) return false;
  const uint32_t block = job->firstPiece - 1;
  job->firstPiece = blocks_[block].next;
  if (job->firstPiece == 0) job->lastPiece = 0;
  fillPiece(block, piece);
  return true;
}

bool ReadAhead::nextPiece(ContentJob* job, ContentPiece& piece) {
  std::unique_lock<std::mutex> lock(mutex_);
  waitFor(lock, job, [&] { return job->firstPiece != 0 || job->done || stopping_; });
  return popPiece(job, piece);
}

void ReadAhead::release(ContentPiece& piece) {
  if (!piece.bytes) return;
  piece.bytes = nullptr;
  // Given back a few at a time, and always before the run waits (waitFor) or ends a job.
  released_[releasedCount_++] = piece.block;
  if (releasedCount_ < releaseBatch) return;
  bool wake = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    wake = returnReleased();
  }
  if (wake) budgetCv_.notify_all();
}

void ReadAhead::finishJob(ContentJob* job) {
  if (!job) return;
  std::unique_lock<std::mutex> lock(mutex_);
  bool wake = releasedCount_ != 0 && returnReleased();
  for (;;) {
    // Even when stopping, the worker that holds the job ends it (gives it up at its next
    // step); only then may the job go. Its pieces are freed as they come: a worker reading a
    // large file may be waiting for the blocks they hold.
    ContentPiece piece;
    while (popPiece(job, piece)) {
      free_.push_back(piece.block);
      held_ -= 1;
      wake = true;
    }
    if (job->done) break;
    if (wake && wakeNeeded()) budgetCv_.notify_all();
    wake = false;
    runWaiting_ = job;
    resultCv_.wait(lock, [&] { return job->firstPiece != 0 || job->done; });
    runWaiting_ = nullptr;
  }
  headSeq_ = job->seq + 1;
  wake = wakeNeeded();
  spare_.push_back(job);
  lock.unlock();
  if (wake) budgetCv_.notify_all();
}

uint32_t ReadAhead::heldBlocks() {
  std::lock_guard<std::mutex> lock(mutex_);
  return held_;
}

uint32_t ReadAhead::peakHeldBlocks() {
  std::lock_guard<std::mutex> lock(mutex_);
  return peak_;
}

}  // namespace creator
