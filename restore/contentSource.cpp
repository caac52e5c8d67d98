// restore/contentSource.cpp - plain reads, and frames decoded through a small cache.
#include "restore/contentSource.h"

#include "format/records.h"

#define ZSTD_STATIC_LINKING_ONLY  // ZSTD_getFrameHeader: the frame's checksum flag
#include <zstd.h>

#include <algorithm>
#include <chrono>
#include <cstring>

namespace restore {

namespace {
constexpr size_t noFrame = SIZE_MAX;
}

FrameCache::FrameCache(uint32_t slots, uint32_t frameBytes)
    : slots_(slots), frameBytes_(frameBytes) {
  // One block for every slot, left as it comes: a decode writes every byte of its slot before
  // anything reads it, so zeroing it first would only touch the memory twice. (Large pages
  // were tried: on a busy machine the kernel compacted memory for them at a cost above that of
  // the small pages' faults.)
  if (slots > 0) memory_.reset(new uint8_t[size_t(slots) * frameBytes]);
  for (auto& position : positions_) position.store(idle, std::memory_order_relaxed);
  for (auto& last : lasts_) last.store(idle, std::memory_order_relaxed);
}

FrameCache::~FrameCache() { stopAhead(); }

bool FrameCache::plan(os::File extents, const fmt::FrameTable& table) {
  // Built aside and put in place under the lock: the readers may already be at work.
  std::vector<uint32_t> stepExtent, stepFrame, frameFirst, frameSteps;
  // Frame numbers and extent numbers are kept in 32 bits; a table beyond that gets no plan.
  if (table.frames() >= noStep) return false;
  if (os::seek(extents, 0) != os::Outcome::ok) return false;
  // A set's plan costs 12 bytes a step; past this many steps (192 MiB) the rest goes unplanned
  // and the cache falls back on least recently used there.
  constexpr size_t maxSteps = size_t(1) << 24;
  constexpr uint32_t batchRecords = 65536;
  std::vector<uint8_t> batch(batchRecords * fmt::extentRecordSize);
  uint32_t carry = 0;  // bytes of a record cut at the end of the previous read
  uint64_t extent = 0;
  const uint64_t plainEnd = table.plainLength();
  for (;;) {
    uint32_t got = 0;
    os::Outcome outcome =
        os::read(extents, batch.data() + carry, uint32_t(batch.size()) - carry, got);
    if (outcome != os::Outcome::ok && outcome != os::Outcome::endOfData) {
      return false;
    }
    uint32_t have = carry + got;
    uint32_t whole = have - have % uint32_t(fmt::extentRecordSize);
    for (uint32_t at = 0; at < whole; at += uint32_t(fmt::extentRecordSize), ++extent) {
      if (extent >= noStep || stepFrame.size() >= maxSteps) break;
      fmt::ExtentRecord record = fmt::loadExtent(batch.data() + at);
      if (record.length == 0 || record.offset >= plainEnd) continue;
      uint64_t last = record.offset + record.length - 1;
      if (last >= plainEnd) last = plainEnd - 1;
      size_t to = table.find(last);
      for (size_t frame = table.find(record.offset); frame <= to; ++frame) {
        // Frames stored plain are read from the file and never cached.
        if (table.storedPlain(frame)) continue;
        if (!stepFrame.empty() && stepFrame.back() == frame) continue;
        stepExtent.push_back(uint32_t(extent));
        stepFrame.push_back(uint32_t(frame));
      }
    }
    carry = have - whole;
    if (carry > 0) std::memmove(batch.data(), batch.data() + whole, carry);
    if (got == 0 || extent >= noStep || stepFrame.size() >= maxSteps) break;
  }
  // The steps of each frame, in order.
  frameFirst.assign(table.frames() + 1, 0);
  for (uint32_t frame : stepFrame) ++frameFirst[frame + 1];
  for (size_t f = 1; f < frameFirst.size(); ++f) frameFirst[f] += frameFirst[f - 1];
  frameSteps.resize(stepFrame.size());
  std::vector<uint32_t> fill(frameFirst.begin(), frameFirst.end() - 1);
  for (size_t step = 0; step < stepFrame.size(); ++step) {
    frameSteps[fill[stepFrame[step]]++] = uint32_t(step);
  }
  {
    std::lock_guard<std::mutex> hold(mutex_);
    stepExtent_.swap(stepExtent);
    stepFrame_.swap(stepFrame);
    frameFirst_.swap(frameFirst);
    frameSteps_.swap(frameSteps);
  }
  // Decode-ahead threads that found no plan yet wait for it.
  changed_.notify_all();
  return true;
}

size_t FrameCache::planSteps() const {
  std::lock_guard<std::mutex> hold(mutex_);
  return stepFrame_.size();
}

uint32_t FrameCache::join() {
  uint32_t reader = readers_.fetch_add(1);
  // Readers beyond the array are not followed: the plan then only guesses less well for them.
  return reader < maxReaders ? reader : UINT32_MAX;
}

void FrameCache::at(uint32_t reader, uint64_t extent, uint64_t last) {
  if (reader >= maxReaders) return;
  // The end first: a reader that sees the new position also sees a file end that fits it.
  lasts_[reader].store(last, std::memory_order_relaxed);
  positions_[reader].store(extent, std::memory_order_release);
}

uint32_t FrameCache::stepOf(uint64_t extent) const {
  auto step = std::lower_bound(stepExtent_.begin(), stepExtent_.end(), extent);
  return uint32_t(step - stepExtent_.begin());
}

uint32_t FrameCache::look() {
  windows_.clear();
  if (stepFrame_.empty()) {
    front_ = noStep;
    return noStep;
  }
  uint32_t readers = readers_.load();
  if (readers > maxReaders) readers = maxReaders;
  uint64_t front = idle;
  for (uint32_t i = 0; i < readers; ++i) {
    uint64_t position = positions_[i].load(std::memory_order_acquire);
    if (position == idle) continue;
    uint64_t last = lasts_[i].load(std::memory_order_relaxed);
    if (front == idle || position > front) front = position;
    if (last < position) last = position;
    windows_.push_back({stepOf(position), stepOf(last + 1)});
  }
  // Between files every reader is idle: the set is still where the furthest one last was.
  if (front == idle) front = lastFront_;
  lastFront_ = front;
  front_ = stepOf(front);
  return front_;
}

uint32_t FrameCache::nextUse(const Slot& slot) const {
  if (slot.frame == UINT64_MAX || front_ == noStep || slot.frame + 1 >= frameFirst_.size())
    return noStep;
  const uint32_t* first = frameSteps_.data() + frameFirst_[slot.frame];
  const uint32_t* end = frameSteps_.data() + frameFirst_[slot.frame + 1];
  uint32_t low = front_;
  for (const Window& window : windows_) low = window.from < low ? window.from : low;
  const uint32_t* step = std::lower_bound(first, end, low);
  // Behind the furthest reader, a step is still to come only inside the file a reader is in
  // (the files before it are done, or are being done by the others). A frame with very many
  // uses there counts as needed soon.
  for (uint32_t looked = 0; step != end && *step < front_; ++step, ++looked) {
    if (looked == 64) return *step;
    for (const Window& window : windows_) {
      if (*step >= window.from && *step < window.to) return *step;
    }
  }
  return step == end ? noStep : *step;
}

uint32_t FrameCache::victim(uint32_t& next) const {
  uint32_t chosen = UINT32_MAX;
  next = 0;
  for (uint32_t i = 0; i < slots_.size(); ++i) {
    const Slot& slot = slots_[i];
    if (slot.pins != 0) continue;
    uint32_t use = nextUse(slot);
    // Needed latest (or never) goes first; among equals the least recently used.
    if (chosen == UINT32_MAX || use > next || (use == next && slot.used < slots_[chosen].used)) {
      chosen = i;
      next = use;
    }
  }
  return chosen;
}

void FrameCache::reserve(uint32_t i, uint64_t frame) {
  Slot& slot = slots_[i];
  slot.frame = frame;
  slot.filling = true;
  slot.pins = 1;
  slot.used = ++clock_;
}

uint32_t FrameCache::acquire(uint64_t frame, bool& mustFill, ContentSource* helper) {
  std::unique_lock<std::mutex> hold(mutex_);
  for (;;) {
    uint32_t found = UINT32_MAX;
    for (uint32_t i = 0; i < slots_.size(); ++i) {
      if (slots_[i].frame == frame) {
        found = i;
        break;
      }
    }
    if (found != UINT32_MAX) {
      Slot& slot = slots_[found];
      if (slot.filling) {
        // Another thread decodes it. Rather than wait idle, a reader that can decodes a frame
        // the plan needs soon; then it looks again (the decode it waited for may have failed).
        if (helper) {
          uint32_t step = 0;
          bool done = false;
          uint32_t chosen = pickAhead(step, done);
          if (chosen != UINT32_MAX) {
            decodeAhead(hold, chosen, step, *helper);
            continue;
          }
        }
        ++waiting_;
        changed_.wait(hold);
        --waiting_;
        continue;
      }
      ++slot.pins;
      slot.used = ++clock_;
      mustFill = false;
      return found;
    }
    look();
    uint32_t next = 0;
    uint32_t chosen = victim(next);
    if (chosen == UINT32_MAX) {
      // Every slot is being read; one is soon free.
      ++waiting_;
      changed_.wait(hold);
      --waiting_;
      continue;
    }
    reserve(chosen, frame);
    mustFill = true;
    return chosen;
  }
}

void FrameCache::filled(uint32_t slot, bool ok) {
  bool wake;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    wake = waiting_ > 0;
    Slot& s = slots_[slot];
    s.filling = false;
    if (ok) {
      ++decodes_;
    } else {
      s.frame = UINT64_MAX;
      s.used = 0;
    }
  }
  if (wake) changed_.notify_all();
}

void FrameCache::release(uint32_t slot) {
  bool freed;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    freed = --slots_[slot].pins == 0 && waiting_ > 0;
  }
  if (freed) changed_.notify_all();
}

uint64_t FrameCache::decodes() const {
  std::lock_guard<std::mutex> hold(mutex_);
  return decodes_;
}

uint32_t FrameCache::pinned() const {
  std::lock_guard<std::mutex> hold(mutex_);
  uint32_t pins = 0;
  for (const Slot& slot : slots_) pins += slot.pins;
  return pins;
}

uint64_t FrameCache::decodesAhead() const {
  std::lock_guard<std::mutex> hold(mutex_);
  return decodesAhead_;
}

void FrameCache::startAhead(const os::File* contents, uint32_t count,
                            const fmt::FrameTable* table, os::File extents) {
  for (uint32_t i = 0; i < count; ++i) aheadFiles_.push_back(contents[i]);
  // Closed with the others when the threads stop.
  if (extents.valid()) aheadFiles_.push_back(extents);
  if (count == 0 || (!extents.valid() && planSteps() == 0)) {
    stopAhead();
    return;
  }
  for (uint32_t i = 0; i < count; ++i) {
    aheadSources_.emplace_back(new ContentSource);
    // Attached without the cache: the source only decodes, into the slots given to it.
    aheadSources_.back()->attach(contents[i], table);
  }
  for (uint32_t i = 0; i < count; ++i) {
    ContentSource* source = aheadSources_[i].get();
    // The first thread reads the plan while the readers already start: until it is there they
    // go by least recently used.
    const bool plans = i == 0 && extents.valid();
    aheadThreads_.emplace_back([this, source, plans, extents, table] {
      if (plans) plan(extents, *table);
      runAhead(*source);
    });
  }
}

void FrameCache::stopAhead() {
  {
    std::lock_guard<std::mutex> hold(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  for (std::thread& thread : aheadThreads_) thread.join();
  aheadThreads_.clear();
  aheadSources_.clear();
  for (os::File& file : aheadFiles_) os::close(file);
  aheadFiles_.clear();
}

uint32_t FrameCache::pickAhead(uint32_t& step, bool& done) {
  done = false;
  const uint32_t steps = uint32_t(stepFrame_.size());
  uint32_t from = look();
  if (from == noStep) {
    done = true;
    return UINT32_MAX;
  }
  if (cursor_ < from) cursor_ = from;
  // Frames decoded ahead for steps the readers have passed no longer count.
  while (!aheadSteps_.empty() && aheadSteps_.front() < from) aheadSteps_.pop_front();
  for (;;) {
    if (cursor_ >= steps) {
      // Every planned frame has been looked at: nothing more to do until the end.
      done = true;
      return UINT32_MAX;
    }
    if (aheadSteps_.size() >= aheadLimit) return UINT32_MAX;
    const uint64_t frame = stepFrame_[cursor_];
    bool present = false;
    for (const Slot& slot : slots_) present = present || slot.frame == frame;
    if (present) {
      ++cursor_;
      continue;
    }
    uint32_t next = 0;
    uint32_t chosen = victim(next);
    // Only a slot whose frame is needed after this one (or never) is worth taking.
    if (chosen == UINT32_MAX || next <= cursor_) return UINT32_MAX;
    step = cursor_++;
    reserve(chosen, frame);
    // Counted from the moment it is taken, so that the steps stay in order whoever finishes
    // first.
    aheadSteps_.push_back(step);
    return chosen;
  }
}

void FrameCache::decodeAhead(std::unique_lock<std::mutex>& hold, uint32_t chosen, uint32_t step,
                             ContentSource& source) {
  Slot& slot = slots_[chosen];
  const uint64_t frame = slot.frame;
  hold.unlock();
  bool ok = source.decodeFrame(size_t(frame), bytes(chosen)) == ContentSource::Status::ok;
  hold.lock();
  slot.filling = false;
  slot.pins = 0;
  if (ok) {
    ++decodes_;
    ++decodesAhead_;
  } else {
    // Not kept: a reader that needs the frame decodes it itself and reports the damage.
    slot.frame = UINT64_MAX;
    slot.used = 0;
    auto at = std::find(aheadSteps_.begin(), aheadSteps_.end(), step);
    if (at != aheadSteps_.end()) aheadSteps_.erase(at);
  }
  if (waiting_ > 0) changed_.notify_all();
}

void FrameCache::runAhead(ContentSource& source) {
  std::unique_lock<std::mutex> hold(mutex_);
  while (!stopping_) {
    uint32_t step = 0;
    bool done = false;
    uint32_t chosen = pickAhead(step, done);
    if (chosen != UINT32_MAX) {
      decodeAhead(hold, chosen, step, source);
      continue;
    }
    ++waiting_;
    if (done) {
      changed_.wait(hold);
    } else {
      // The readers move on (a slot is released, a reader reaches another extent): look again.
      changed_.wait_for(hold, std::chrono::milliseconds(1));
    }
    --waiting_;
  }
}

ContentSource::~ContentSource() {
  endView();
  if (decoder_) ZSTD_freeDCtx(static_cast<ZSTD_DCtx*>(decoder_));
}

void ContentSource::attach(os::File content, const fmt::FrameTable* frames, FrameCache* shared) {
  endView();
  content_ = content;
  frames_ = frames;
  shared_ = frames ? shared : nullptr;
  reader_ = shared_ ? shared_->join() : UINT32_MAX;
  headerChecked_ = false;
  position_ = UINT64_MAX;
  error_ = 0;
  useClock_ = 0;
  for (uint32_t i = 0; i < cacheSlots; ++i) {
    slotFrame_[i] = noFrame;
    slotUsed_[i] = 0;
  }
}

ContentSource::Status ContentSource::readFile(uint64_t offset, void* into, uint32_t count,
                                              uint32_t& got) {
  got = 0;
  if (position_ != offset) {
    if (os::seek(content_, offset) != os::Outcome::ok) {
      position_ = UINT64_MAX;
      error_ = os::lastError();
      return Status::readFailed;
    }
    position_ = offset;
  }
  os::Outcome outcome = os::read(content_, into, count, got);
  position_ += got;
  if (outcome != os::Outcome::ok && outcome != os::Outcome::endOfData) {
    error_ = os::lastError();
    position_ = UINT64_MAX;
    return Status::readFailed;
  }
  return got == count ? Status::ok : Status::end;
}

ContentSource::Status ContentSource::decode(size_t frame, uint8_t* into) {
  uint32_t plainBytes = frames_->plainSize(frame), packedBytes = frames_->packedSize(frame);
  if (packed_.size() < packedBytes) packed_.resize(frames_->largestFrame());
  uint32_t got = 0;
  Status status = readFile(frames_->packedStart(frame), packed_.data(), packedBytes, got);
  if (status == Status::readFailed) return status;
  // The table names bytes the file does not have.
  if (got < packedBytes) return Status::damaged;
  if (!decoder_) decoder_ = ZSTD_createDCtx();
  // One frame, exactly the plain size: anything else (another frame behind it, a frame that
  // decodes to more or fewer bytes, a checksum mismatch) is damage.
  // A frame without its checksum could decode a flipped byte into a wrong one: only frames
  // that carry one are taken.
  ZSTD_frameHeader frameHeader;
  size_t headerResult = ZSTD_getFrameHeader(&frameHeader, packed_.data(), packedBytes);
  size_t frameBytes = ZSTD_findFrameCompressedSize(packed_.data(), packedBytes);
  if (!decoder_ || headerResult != 0 || frameHeader.frameType != ZSTD_frame ||
      frameHeader.frameContentSize != plainBytes || !frameHeader.checksumFlag ||
      ZSTD_isError(frameBytes) || frameBytes != packedBytes)
    return Status::damaged;
  size_t made = ZSTD_decompressDCtx(static_cast<ZSTD_DCtx*>(decoder_), into, plainBytes,
                                    packed_.data(), packedBytes);
  if (ZSTD_isError(made) || made != plainBytes) return Status::damaged;
  return Status::ok;
}

ContentSource::Status ContentSource::checkHeader() {
  // The table's offsets only mean something in a file that starts with the header.
  uint8_t header[fmt::packedHeaderSize];
  uint32_t part = 0;
  Status status = readFile(0, header, sizeof header, part);
  if (status == Status::readFailed) return status;
  if (!fmt::isPackedHeader(header, part)) return Status::damaged;
  headerChecked_ = true;
  return Status::ok;
}

ContentSource::Status ContentSource::decodeFrame(size_t frame, uint8_t* into) {
  if (!frames_ || frame >= frames_->frames() || frames_->storedPlain(frame)) return Status::damaged;
  if (!headerChecked_) {
    Status status = checkHeader();
    if (status != Status::ok) return status;
  }
  return decode(frame, into);
}

int ContentSource::frameSlot(size_t frame, Status& status) {
  int victim = 0;
  for (uint32_t i = 0; i < cacheSlots; ++i) {
    if (slotFrame_[i] == frame) {
      slotUsed_[i] = ++useClock_;
      return int(i);
    }
    if (slotUsed_[i] < slotUsed_[victim]) victim = int(i);
  }
  std::vector<uint8_t>& slot = slots_[victim];
  if (slot.size() < frames_->plainSize(frame)) slot.resize(frames_->largestFrame());
  slotFrame_[victim] = noFrame;
  status = decode(frame, slot.data());
  if (status != Status::ok) return -1;
  slotFrame_[victim] = frame;
  slotUsed_[victim] = ++useClock_;
  return victim;
}

void ContentSource::endView() {
  if (viewFrame_ != noFrame && shared_) shared_->release(viewSlot_);
  viewFrame_ = noFrame;
  viewBytes_ = nullptr;
}

ContentSource::Status ContentSource::view(uint64_t offset, uint32_t count, const uint8_t*& bytes,
                                          uint32_t& got) {
  bytes = nullptr;
  got = 0;
  if (!frames_ || count == 0) return Status::ok;
  if (!headerChecked_) {
    Status status = checkHeader();
    if (status != Status::ok) return status;
  }
  size_t frame = frames_->find(offset);
  if (frame == frames_->frames()) return Status::end;
  if (frames_->storedPlain(frame)) return Status::ok;
  if (frame != viewFrame_) {
    // A thread pins one frame at a time: the last one goes back before the next is asked for.
    endView();
    if (shared_) {
      uint32_t slot = 0;
      Status status = sharedSlot(frame, slot);
      if (status != Status::ok) return status;
      viewSlot_ = slot;
      viewBytes_ = shared_->bytes(slot);
    } else {
      Status status = Status::ok;
      int slot = frameSlot(frame, status);
      if (slot < 0) return status;
      viewBytes_ = slots_[slot].data();
    }
    viewFrame_ = frame;
  }
  uint64_t within = offset - frames_->plainStart(frame);
  uint32_t available = uint32_t(frames_->plainSize(frame) - within);
  bytes = viewBytes_ + within;
  got = count < available ? count : available;
  return Status::ok;
}

ContentSource::Status ContentSource::sharedSlot(size_t frame, uint32_t& slot) {
  bool mustFill = false;
  slot = shared_->acquire(frame, mustFill, this);
  if (!mustFill) return Status::ok;
  Status status = decode(frame, shared_->bytes(slot));
  shared_->filled(slot, status == Status::ok);
  if (status != Status::ok) shared_->release(slot);
  return status;
}

ContentSource::Status ContentSource::read(uint64_t offset, void* into, uint32_t count,
                                          uint32_t& got) {
  got = 0;
  if (!frames_) return readFile(offset, into, count, got);
  // The frame a view kept may be evicted or unpinned by what follows.
  endView();
  auto* out = static_cast<uint8_t*>(into);
  if (!headerChecked_ && count > 0) {
    Status status = checkHeader();
    if (status != Status::ok) return status;
  }
  while (got < count) {
    size_t frame = frames_->find(offset);
    if (frame == frames_->frames()) return Status::end;
    uint64_t within = offset - frames_->plainStart(frame);
    uint32_t available = uint32_t(frames_->plainSize(frame) - within);
    uint32_t n = count - got < available ? count - got : available;
    if (frames_->storedPlain(frame)) {
      uint32_t part = 0;
      Status status = readFile(frames_->packedStart(frame) + within, out + got, n, part);
      got += part;
      if (status == Status::readFailed) return status;
      // A plain frame the file does not hold completely: the table promised more.
      if (part < n) return Status::damaged;
    } else if (shared_) {
      uint32_t slot = 0;
      Status status = sharedSlot(frame, slot);
      if (status != Status::ok) return status;
      std::memcpy(out + got, shared_->bytes(slot) + within, n);
      shared_->release(slot);
      got += n;
    } else {
      Status status = Status::ok;
      int slot = frameSlot(frame, status);
      if (slot < 0) return status;
      std::memcpy(out + got, slots_[slot].data() + within, n);
      got += n;
    }
    offset += n;
  }
  return Status::ok;
}

ContentForm loadContentForm(os::File frames, fmt::FrameTable& table, const char*& problem,
                            uint32_t& error) {
  table.clear();
  problem = nullptr;
  error = 0;
  // Without a table $content is plain whatever it holds.
  if (!frames.valid()) return ContentForm::plain;
  uint64_t size = 0;
  if (os::seekEnd(frames, size) != os::Outcome::ok || os::seek(frames, 0) != os::Outcome::ok) {
    error = os::lastError();
    return ContentForm::failed;
  }
  // An entry per 4 KiB of the largest content the format can address is far beyond any real
  // table: a bigger file is damage, not something to allocate for.
  if (size > (uint64_t(1) << 36)) {
    problem = "it is larger than any table of a content the format can address";
    return ContentForm::failed;
  }
  std::vector<uint8_t> bytes(static_cast<size_t>(size));
  uint64_t done = 0;
  while (done < size) {
    uint32_t want = size - done < 1048576 ? uint32_t(size - done) : 1048576u;
    uint32_t part = 0;
    os::Outcome outcome = os::read(frames, bytes.data() + done, want, part);
    if (outcome != os::Outcome::ok && outcome != os::Outcome::endOfData) {
      error = os::lastError();
      return ContentForm::failed;
    }
    if (part == 0) {
      problem = "it ended while it was read";
      return ContentForm::failed;
    }
    done += part;
  }
  if (!table.parse(bytes.data(), bytes.size(), problem)) return ContentForm::failed;
  return ContentForm::packed;
}

}  // namespace restore
