// restore/contentSource.cpp - plain reads, and frames decoded through a small cache.
#include "restore/contentSource.h"

#define ZSTD_STATIC_LINKING_ONLY  // ZSTD_getFrameHeader: the frame's checksum flag
#include <zstd.h>

#include <cstring>

namespace restore {

namespace {
constexpr size_t noFrame = SIZE_MAX;
}

ContentSource::~ContentSource() {
  if (decoder_) ZSTD_freeDCtx(static_cast<ZSTD_DCtx*>(decoder_));
}

void ContentSource::attach(os::File content, const fmt::FrameTable* frames) {
  content_ = content;
  frames_ = frames;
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

int ContentSource::frameSlot(size_t frame, Status& status) {
  int victim = 0;
  for (uint32_t i = 0; i < cacheSlots; ++i) {
    if (slotFrame_[i] == frame) {
      slotUsed_[i] = ++useClock_;
      return int(i);
    }
    if (slotUsed_[i] < slotUsed_[victim]) victim = int(i);
  }
  uint32_t plainBytes = frames_->plainSize(frame), packedBytes = frames_->packedSize(frame);
  if (packed_.size() < packedBytes) packed_.resize(frames_->largestFrame());
  uint32_t got = 0;
  status = readFile(frames_->packedStart(frame), packed_.data(), packedBytes, got);
  if (status == Status::readFailed) return -1;
  if (got < packedBytes) {
    // The table names bytes the file does not have.
    status = Status::damaged;
    return -1;
  }
  if (!decoder_) decoder_ = ZSTD_createDCtx();
  std::vector<uint8_t>& slot = slots_[victim];
  if (slot.size() < plainBytes) slot.resize(frames_->largestFrame());
  slotFrame_[victim] = noFrame;
  // One frame, exactly the plain size: anything else (another frame behind it, a frame that
  // decodes to more or fewer bytes, a checksum mismatch) is damage.
  // A frame without its checksum could decode a flipped byte into a wrong one: only frames
  // that carry one are taken.
  ZSTD_frameHeader frameHeader;
  size_t headerResult = ZSTD_getFrameHeader(&frameHeader, packed_.data(), packedBytes);
  size_t frameBytes = ZSTD_findFrameCompressedSize(packed_.data(), packedBytes);
  if (!decoder_ || headerResult != 0 || frameHeader.frameType != ZSTD_frame ||
      frameHeader.frameContentSize != plainBytes || !frameHeader.checksumFlag ||
      ZSTD_isError(frameBytes) || frameBytes != packedBytes) {
    status = Status::damaged;
    return -1;
  }
  size_t made = ZSTD_decompressDCtx(static_cast<ZSTD_DCtx*>(decoder_), slot.data(), plainBytes,
                                    packed_.data(), packedBytes);
  if (ZSTD_isError(made) || made != plainBytes) {
    status = Status::damaged;
    return -1;
  }
  slotFrame_[victim] = frame;
  slotUsed_[victim] = ++useClock_;
  status = Status::ok;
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
