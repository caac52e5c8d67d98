// restore/contentSource.cpp - plain reads, and frames decoded through a small cache.
#include "restore/contentSource.h"

#define ZSTD_STATIC_LINKING_ONLY  // ZSTD_getFrameHeader: the frame's checksum flag
#include <zstd.h>

#include <cstring>

namespace restore {

namespace {
constexpr size_t noFrame = SIZE_MAX;
}

FrameCache::FrameCache(uint32_t slots, uint32_t frameBytes)
    : slots_(slots), frameBytes_(frameBytes) {}

uint32_t FrameCache::acquire(uint64_t frame, bool& mustFill) {
  std::unique_lock<std::mutex> hold(mutex_);
  for (;;) {
    uint32_t victim = UINT32_MAX, found = UINT32_MAX;
    for (uint32_t i = 0; i < slots_.size(); ++i) {
      Slot& slot = slots_[i];
      if (slot.frame == frame) {
        found = i;
        break;
      }
      if (slot.pins == 0 && (victim == UINT32_MAX || slot.used < slots_[victim].used)) victim = i;
    }
    if (found != UINT32_MAX) {
      Slot& slot = slots_[found];
      if (slot.filling) {
        // Another thread decodes it: wait, then look again (it may have failed).
        changed_.wait(hold);
        continue;
      }
      ++slot.pins;
      slot.used = ++clock_;
      mustFill = false;
      return found;
    }
    if (victim == UINT32_MAX) {
      // Every slot is being read; one is soon free.
      changed_.wait(hold);
      continue;
    }
    Slot& slot = slots_[victim];
    slot.frame = frame;
    slot.filling = true;
    slot.pins = 1;
    slot.used = ++clock_;
    mustFill = true;
    // The memory is taken by the thread that fills the slot, outside the lock.
    hold.unlock();
    if (slot.bytes.size() < frameBytes_) slot.bytes.resize(frameBytes_);
    return victim;
  }
}

void FrameCache::filled(uint32_t slot, bool ok) {
  {
    std::lock_guard<std::mutex> hold(mutex_);
    Slot& s = slots_[slot];
    s.filling = false;
    if (ok) {
      ++decodes_;
    } else {
      s.frame = UINT64_MAX;
      s.used = 0;
    }
  }
  changed_.notify_all();
}

void FrameCache::release(uint32_t slot) {
  bool freed;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    freed = --slots_[slot].pins == 0;
  }
  if (freed) changed_.notify_all();
}

uint64_t FrameCache::decodes() const {
  std::lock_guard<std::mutex> hold(mutex_);
  return decodes_;
}

ContentSource::~ContentSource() {
  if (decoder_) ZSTD_freeDCtx(static_cast<ZSTD_DCtx*>(decoder_));
}

void ContentSource::attach(os::File content, const fmt::FrameTable* frames, FrameCache* shared) {
  content_ = content;
  frames_ = frames;
  shared_ = frames ? shared : nullptr;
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

ContentSource::Status ContentSource::read(uint64_t offset, void* into, uint32_t count,
                                          uint32_t& got) {
  got = 0;
  if (!frames_) return readFile(offset, into, count, got);
  auto* out = static_cast<uint8_t*>(into);
  if (!headerChecked_ && count > 0) {
    // The table's offsets only mean something in a file that starts with the header.
    uint8_t header[fmt::packedHeaderSize];
    uint32_t part = 0;
    Status status = readFile(0, header, sizeof header, part);
    if (status == Status::readFailed) return status;
    if (!fmt::isPackedHeader(header, part)) return Status::damaged;
    headerChecked_ = true;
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
      bool mustFill = false;
      uint32_t slot = shared_->acquire(frame, mustFill);
      if (mustFill) {
        Status status = decode(frame, shared_->bytes(slot));
        shared_->filled(slot, status == Status::ok);
        if (status != Status::ok) {
          shared_->release(slot);
          return status;
        }
      }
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
