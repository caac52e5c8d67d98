// creator/readAhead.cpp - reading and cutting files on worker threads.
#include "creator/readAhead.h"

#include "format/records.h"

namespace creator {

void ReadAhead::start(uint32_t workers, uint64_t budget) {
  budget_ = budget;
  stopping_ = false;
  if (workers == 0) workers = 1;
  threads_.reserve(workers);
  for (uint32_t i = 0; i < workers; ++i) threads_.emplace_back([this] { work(); });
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
  }
  workCv_.notify_one();
  return job;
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

bool ReadAhead::acquire(ContentJob* job, uint32_t bytes) {
  std::unique_lock<std::mutex> lock(mutex_);
  budgetCv_.wait(lock, [&] {
    return stopping_ || held_ + bytes <= budget_ ||
           (job->seq == headSeq_ && job->pieces.size() < headPieces);
  });
  if (stopping_) return false;
  held_ += bytes;
  if (held_ > peak_) peak_ = held_;
  return true;
}

void ReadAhead::giveBack(uint32_t bytes) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    held_ -= bytes;
  }
  budgetCv_.notify_all();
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
    // A piece as large as the run reads, or one byte more than the rest the listing gave: the
    // piece then holds no unused memory, and a read that fills it shows that the file grew.
    uint32_t ask = room < pieceBytes ? uint32_t(room) : pieceBytes;
    uint64_t expected = job->findSize > total ? job->findSize - total : 0;
    if (expected < ask) ask = uint32_t(expected + 1);
    if (!acquire(job, ask)) break;
    ContentPiece piece;
    piece.bytes = new uint8_t[ask];
    piece.charged = ask;
    uint32_t got = 0;
    os::Outcome outcome = os::read(file, piece.bytes, ask, got);
    if (outcome != os::Outcome::ok && outcome != os::Outcome::endOfData) {
      readFailed = true;
      readCode = os::lastError();
    }
    total += got;
    if (got > 0) {
      piece.count = got;
      piece.cuts.reserve(got / 4096 + 4);
      fmt::ChunkCut cuts[256];
      size_t at = 0;
      while (at < got) {
        size_t made = 0;
        size_t used = cutter.cut(piece.bytes + at, got - at, cuts, 256, &made);
        for (size_t i = 0; i < made; ++i) {
          fmt::ChunkCut c = cuts[i];
          c.end += uint32_t(at);
          piece.cuts.push_back(c);
        }
        at += used;
      }
      {
        std::lock_guard<std::mutex> lock(mutex_);
        job->pieces.push_back(static_cast<ContentPiece&&>(piece));
      }
      resultCv_.notify_all();
    } else {
      delete[] piece.bytes;
      giveBack(piece.charged);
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
  delete[] piece.bytes;
  piece.bytes = nullptr;
  uint32_t charged = piece.charged;
  piece.charged = 0;
  giveBack(charged);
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
  {
    std::lock_guard<std::mutex> lock(mutex_);
    headSeq_ = job->seq + 1;
  }
  budgetCv_.notify_all();
  delete job;
}

uint64_t ReadAhead::heldBytes() {
  std::lock_guard<std::mutex> lock(mutex_);
  return held_;
}

uint64_t ReadAhead::peakHeldBytes() {
  std::lock_guard<std::mutex> lock(mutex_);
  return peak_;
}

}  // namespace creator
