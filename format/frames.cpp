// format/frames.cpp - the frame table: parsing, writing, lookup.
#include "format/frames.h"

#include <algorithm>
#include <cstring>

namespace fmt {

namespace {

uint64_t load64(const uint8_t* p) {
  uint64_t v = 0;
  // Starts at the highest byte, so the result is little-endian whatever the byte order or
  // alignment of the host.
  for (int i = 8; i-- > 0;) v = v << 8 | p[i];
  return v;
}

void store64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i, v >>= 8) p[i] = uint8_t(v);
}

}  // namespace

bool isPackedHeader(const uint8_t* bytes, size_t size) {
  // Must come first: the comparisons below read all packedHeaderSize bytes.
  if (size < packedHeaderSize) return false;
  if (std::memcmp(bytes, packedContentMagic, sizeof packedContentMagic) != 0) return false;
  for (size_t i = sizeof packedContentMagic; i < packedHeaderSize; ++i) {
    if (bytes[i] != 0) return false;
  }
  return true;
}

void storePackedHeader(uint8_t* out) {
  std::memset(out, 0, packedHeaderSize);
  std::memcpy(out, packedContentMagic, sizeof packedContentMagic);
}

void FrameTable::clear() {
  // Both vectors hold frame boundaries, one more than there are frames, and so are never empty:
  // back() and frames() rely on that first entry.
  plain_.assign(1, 0);
  packed_.assign(1, packedHeaderSize);
  largest_ = 0;
}

bool FrameTable::parse(const uint8_t* data, size_t size, const char*& problem) {
  // Starting from the empty table means that a refusal at any check leaves no old frames behind.
  clear();
  if (size < frameTableHeaderSize ||
      std::memcmp(data, frameTableMagic, sizeof frameTableMagic) != 0) {
    problem = "it does not start with the frame table header";
    return false;
  }
  size_t body = size - frameTableHeaderSize;
  // Even a table without frames has one entry, so 32 bytes is the smallest valid size and 48 bytes
  // hold one frame.
  if (body % frameEntrySize != 0 || body == 0) {
    problem = "it does not hold whole entries";
    return false;
  }
  size_t count = body / frameEntrySize;
  const uint8_t* e = data + frameTableHeaderSize;
  // Entry 0 is only compared, not pushed, because clear() has already put the same pair in place;
  // the loop therefore starts at 1.
  if (load64(e) != 0 || load64(e + 8) != packedHeaderSize) {
    problem = "its first entry is not the start of the content";
    return false;
  }
  plain_.reserve(count);
  packed_.reserve(count);
  for (size_t i = 1; i < count; ++i) {
    const uint8_t* entry = e + i * frameEntrySize;
    uint64_t plain = load64(entry), packed = load64(entry + 8);
    uint64_t plainBytes = plain - plain_.back(), packedBytes = packed - packed_.back();
    // Both offsets grow, no frame is larger than the limit, and none grows when packed
    // (that wraps around too: a smaller offset gives a huge difference).
    if (plain <= plain_.back() || packed <= packed_.back() || plainBytes > frameSizeLimit ||
        packedBytes > plainBytes) {
      problem = "its entries are not a sequence of frames";
      clear();
      return false;
    }
    plain_.push_back(plain);
    packed_.push_back(packed);
    // The cast loses nothing, as plainBytes was just checked against frameSizeLimit.
    largest_ = std::max(largest_, uint32_t(plainBytes));
  }
  return true;
}

std::vector<uint8_t> FrameTable::serialize() const {
  std::vector<uint8_t> out(frameTableHeaderSize + plain_.size() * frameEntrySize, 0);
  std::memcpy(out.data(), frameTableMagic, sizeof frameTableMagic);
  // Always the constant, whatever sizes the frames have; parse() does not read it back.
  uint32_t nominal = frameSize;
  for (int i = 0; i < 4; ++i) out[8 + size_t(i)] = uint8_t(nominal >> (8 * i));
  for (size_t i = 0; i < plain_.size(); ++i) {
    uint8_t* entry = out.data() + frameTableHeaderSize + i * frameEntrySize;
    store64(entry, plain_[i]);
    store64(entry + 8, packed_[i]);
  }
  return out;
}

// The sizes are not checked here. A zero size would repeat a boundary, which parse() refuses and
// the binary searches do not expect.
void FrameTable::append(uint32_t plainBytes, uint32_t packedBytes) {
  plain_.push_back(plain_.back() + plainBytes);
  packed_.push_back(packed_.back() + packedBytes);
  largest_ = std::max(largest_, plainBytes);
}

bool FrameTable::truncate(uint64_t plainEnd) {
  auto at = std::lower_bound(plain_.begin(), plain_.end(), plainEnd);
  if (at == plain_.end() || *at != plainEnd) return false;
  // The matching boundary stays as the new end: with plain offsets 0, 100, 250, truncate(100)
  // keeps two entries, which is one frame, and truncate(0) leaves none.
  size_t keep = size_t(at - plain_.begin()) + 1;
  plain_.resize(keep);
  packed_.resize(keep);
  largest_ = 0;
  // The largest frame may be among those dropped, so the maximum is taken anew.
  for (size_t i = 0; i + 1 < keep; ++i) largest_ = std::max(largest_, plainSize(i));
  return true;
}

bool FrameTable::packedAt(uint64_t plainOffset, uint64_t& packedOffset) const {
  auto at = std::lower_bound(plain_.begin(), plain_.end(), plainOffset);
  // The final boundary matches too and yields packedLength().
  if (at == plain_.end() || *at != plainOffset) return false;
  packedOffset = packed_[size_t(at - plain_.begin())];
  return true;
}

size_t FrameTable::find(uint64_t offset) const {
  if (offset >= plain_.back()) return frames();
  // The last boundary at or before the offset.
  auto at = std::upper_bound(plain_.begin(), plain_.end(), offset);
  // With boundaries 0, 100, 250, offset 100 gives index 2 and so frame 1, while 99 gives frame 0.
  // The leading 0 keeps the subtraction from wrapping.
  return size_t(at - plain_.begin()) - 1;
}

}  // namespace fmt
