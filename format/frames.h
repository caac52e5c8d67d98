// format/frames.h - compressed content: independent frames and the table that locates them.
//
// A compressed content file holds the same bytes as a plain $content, cut into frames that are
// compressed one by one, so that any byte range can be had by decoding only the frames it
// touches:
//   packed content  a 16-byte header (packedContentMagic, then eight bytes of zero) and the
//                   frames back to back. A frame is one zstd frame, or the plain bytes
//                   themselves when compression would not make them smaller.
//   frame table     a 16-byte header (frameTableMagic, the nominal frame size as a 32-bit
//                   number, four bytes of zero) and then one 16-byte entry per frame boundary:
//                   the plain offset (64 bits) and the packed offset (64 bits) where a frame
//                   starts, and a last entry with the plain and packed lengths. Entry 0 is
//                   (0, 16).
// Frame i holds plain bytes plain[i]..plain[i+1] in packed bytes packed[i]..packed[i+1]. A frame
// whose packed size equals its plain size is stored as it is; a smaller one is a zstd frame. A
// frame never holds more than frameSizeLimit plain bytes, so a reader needs no more memory than
// that per frame whatever a damaged table says.
//
// A set directory holds the table as $fsframes beside $content; a reader takes $content as
// compressed when it starts with the magic and $fsframes is there, and as plain bytes
// otherwise. All integers are little-endian.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace fmt {

inline constexpr char packedContentMagic[8] = {'s', 'n', 'p', 'F', 'r', 'm', 'C', '1'};
inline constexpr char frameTableMagic[8] = {'s', 'n', 'p', 'F', 'r', 'm', 'T', '1'};
inline constexpr uint32_t packedHeaderSize = 16;
inline constexpr uint32_t frameTableHeaderSize = 16;
inline constexpr uint32_t frameEntrySize = 16;
/// Plain bytes per frame that writers use (a set's last frame may hold fewer).
inline constexpr uint32_t frameSize = 262144;
/// No frame may hold more plain bytes than this.
inline constexpr uint32_t frameSizeLimit = 4194304;
inline constexpr const char* framesStream = "$fsframes";

/// True when `bytes` (at least packedHeaderSize of them) are a packed content header.
bool isPackedHeader(const uint8_t* bytes, size_t size);
/// The header of a packed content file.
void storePackedHeader(uint8_t* out);

class FrameTable {
 public:
  FrameTable() { clear(); }

  /// An empty table: no frames, plain length 0, packed length packedHeaderSize.
  void clear();
  /// Reads a table file's bytes. False (with `problem` naming the fault) when the header is
  /// wrong, the size is not whole entries, or the entries are not a valid sequence of frames.
  bool parse(const uint8_t* data, size_t size, const char*& problem);
  /// The table file's bytes.
  std::vector<uint8_t> serialize() const;

  /// Adds a frame of `plainBytes` (1..frameSizeLimit) stored in `packedBytes` (1..plainBytes).
  void append(uint32_t plainBytes, uint32_t packedBytes);
  /// Drops the frames from the one that starts at plain offset `plainEnd` on; false when no
  /// frame boundary lies there.
  bool truncate(uint64_t plainEnd);

  size_t frames() const { return plain_.size() - 1; }
  uint64_t plainLength() const { return plain_.back(); }
  uint64_t packedLength() const { return packed_.back(); }
  uint64_t plainStart(size_t frame) const { return plain_[frame]; }
  uint64_t packedStart(size_t frame) const { return packed_[frame]; }
  uint32_t plainSize(size_t frame) const { return uint32_t(plain_[frame + 1] - plain_[frame]); }
  uint32_t packedSize(size_t frame) const { return uint32_t(packed_[frame + 1] - packed_[frame]); }
  bool storedPlain(size_t frame) const { return plainSize(frame) == packedSize(frame); }
  /// The largest plain size of any frame.
  uint32_t largestFrame() const { return largest_; }
  /// The packed offset of the frame boundary at plain offset `plainOffset`; false when there is
  /// none.
  bool packedAt(uint64_t plainOffset, uint64_t& packedOffset) const;
  /// The frame that holds plain byte `offset`; frames() when the offset lies beyond.
  size_t find(uint64_t offset) const;

 private:
  std::vector<uint64_t> plain_;
  std::vector<uint64_t> packed_;
  uint32_t largest_ = 0;
};

}  // namespace fmt
