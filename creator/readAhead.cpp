// creator/readAhead.cpp - reading and cutting files on worker threads.
#include "creator/readAhead.h"

#include "format/records.h"

namespace creator {

ReadAhead::~ReadAhead() {
  stop();
  os::freeLarge(slab_, slabBytes_);
}

bool ReadAhead::start(uint32_t workers, uint64_t budget) {
  uint64_t blocks = budget / pieceBytes;
  if (blocks < headPieces + 1) blocks = headPieces + 1;
  blockCount_ = uint32_t(blocks);
  slabBytes_ = size_t(blocks) * blockStride;
  slab_ = static_cast<uint8_t*>(os::allocateLarge(slabBytes_));
  if (!slab_) return false;
  free_.reserve(blockCount_);
  for (uint32_t b = blockCount_; b > 0; --b) free_.push_back(b - 1);
  stopping_ = false;
  if (workers == 0) workers = 1;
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

ContentJob* ReadAhead::submit(os::Find directory, const char16_t* path, uint64_t findSize) {
  ContentJob* job = new ContentJob;
  job->directory = directory;
  job->path = path;
  job->findSize = findSize;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    job->seq = nextSeq_++;
    if (stopping_) {
      job->done = true;
      return job;
    }
    queue_.push_back(job);
    // A wake-up per file would cost more than reading many small files: the workers are woken
    // for a batch, or when the walk is about to wait (wakeWorkers).
    if (queue_.size() % wakeBatch != 0) return job;
  }
  workCv_.notify_all();
  return job;
}

void ReadAhead::wakeWorkers() {
  workCv_.notify_all();
}

void ReadAhead::work() {
  fmt::ChunkCutter cutter;
  for (;;) {
    ContentJob* job = nullptr;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      workCv_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      if (stopping_) return;
      job = queue_.front();
      queue_.pop_front();
    }
    readJob(job, cutter);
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
  piece.block = free_.back();
  free_.pop_back();
  piece.bytes = slab_ + size_t(piece.block) * blockStride;
  piece.cuts = reinterpret_cast<fmt::ChunkCut*>(piece.bytes + pieceBytes);
  piece.cutCount = 0;
  held_ += 1;
  if (held_ > peak_) peak_ = held_;
  return true;
}

bool ReadAhead::wakeNeeded() const {
  // Waking every waiting worker for each block the run lets go of would have them all check
  // and sleep again thousands of times a second: they are woken when several blocks are free
  // again, or when the head job's worker is among them.
  if (waiting_.empty()) return false;
  if (free_.size() >= 2 * headPieces) return true;
  for (const ContentJob* job : waiting_) {
    if (job->seq == headSeq_ && !free_.empty()) return true;
  }
  return false;
}

void ReadAhead::giveBack(uint32_t block) {
  bool wake = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    free_.push_back(block);
    held_ -= 1;
    wake = wakeNeeded();
  }
  if (wake) budgetCv_.notify_all();
}

void ReadAhead::readJob(ContentJob* job, fmt::ChunkCutter& cutter) {
  os::File file;
  os::Outcome opened = os::openReadIn(job->directory, job->path.c_str(), file);
  uint32_t openCode = opened == os::Outcome::ok ? 0 : os::lastError();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    job->opened = true;
    job->openOk = opened == os::Outcome::ok;
    job->openCode = openCode;
    if (!job->openOk) job->done = true;
  }
  resultCv_.notify_all();
  if (opened != os::Outcome::ok) return;

  cutter.reset();
  bool readFailed = false, grewBeyond = false;
  uint32_t readCode = 0;
  uint64_t total = 0;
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
    if (got > 0) {
      piece.count = got;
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
      {
        std::lock_guard<std::mutex> lock(mutex_);
        job->pieces.push_back(piece);
      }
      resultCv_.notify_all();
    } else {
      giveBack(piece.block);
    }
    if (readFailed || got != ask) break;
  }
  os::close(file);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    job->readFailed = readFailed;
    job->readCode = readCode;
    job->grewBeyond = grewBeyond;
    job->fileCrc = cutter.fileCrc();
    job->lastLength = cutter.chunkLength();
    job->lastCrc = cutter.chunkCrc();
    job->done = true;
  }
  resultCv_.notify_all();
}

bool ReadAhead::waitOpened(ContentJob* job) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (!job->opened && !job->done) {
    // Workers are woken in batches: the job the run waits for must not sit in the queue
    // unseen. The run never reads a job itself: it could not give back the blocks of a file
    // that grew past its listed size while it was still reading it, and would wait for
    // itself once the budget ran out.
    lock.unlock();
    workCv_.notify_all();
    lock.lock();
  }
  resultCv_.wait(lock, [&] { return job->opened || job->done || stopping_; });
  return job->opened && job->openOk;
}

bool ReadAhead::nextPiece(ContentJob* job, ContentPiece& piece) {
  std::unique_lock<std::mutex> lock(mutex_);
  resultCv_.wait(lock, [&] { return !job->pieces.empty() || job->done || stopping_; });
  if (job->pieces.empty()) return false;
  piece = static_cast<ContentPiece&&>(job->pieces.front());
  job->pieces.pop_front();
  return true;
}

void ReadAhead::release(ContentPiece& piece) {
  if (!piece.bytes) return;
  piece.bytes = nullptr;
  giveBack(piece.block);
}

void ReadAhead::finishJob(ContentJob* job) {
  if (!job) return;
  for (;;) {
    ContentPiece piece;
    bool more = false;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      // Even when stopping, the worker that holds the job ends it (gives it up at its next
      // step); only then may the job go.
      resultCv_.wait(lock, [&] { return !job->pieces.empty() || job->done; });
      if (!job->pieces.empty()) {
        piece = static_cast<ContentPiece&&>(job->pieces.front());
        job->pieces.pop_front();
        more = true;
      }
    }
    if (!more) break;
    release(piece);
  }
  bool wake = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    headSeq_ = job->seq + 1;
    wake = wakeNeeded();
  }
  if (wake) budgetCv_.notify_all();
  delete job;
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
