// creator/chunker.h - cuts file content into chunks at rolling-checksum boundaries.
//
// A chunk ends after a byte when it is at least 100 bytes long and the CRC-32 of its last 12
// bytes (positions before the chunk counting as zero bytes) is below 0x01A16D3F, or when it has
// reached 65,535 bytes. A boundary therefore depends only on the bytes since the previous one,
// so equal content is cut alike wherever it occurs. At every chunk end the chunk index is asked;
// a known chunk is placed at its stored offset, a new one at the end of the global content, and
// the extent writer receives the placement. The bytes of new chunks are handed back to the
// caller, who appends them to $content. The whole-file CRC pair is computed on the way.
//
// The boundaries, chunk pairs and file pair come from fmt::ChunkCutter, which finds them many
// bytes at a time with the best kernels this CPU has and gives exactly the cuts of the
// byte-at-a-time definition. A chunk's bytes are the part held over from earlier calls
// (pendingBytes) and its part in the current buffer; only new chunks are copied, and those that
// lie wholly in the buffer go straight from it to the output, consecutive ones in one copy.
//
// The caller's order for one file: feed each piece in file order; read fileCrc(); if at least one
// byte was fed, finishFile() and append pendingBytes()[0 .. pendingCount()); clearPending().
#pragma once

#include <cstdint>

#include "creator/chunkIndex.h"
#include "creator/extentWriter.h"
#include "kernels/chunkCutter.h"
#include "kernels/crc.h"

namespace creator {

class Chunker {
 public:
  static constexpr uint32_t windowSpan = 12;
  static constexpr uint32_t minChunk = 100;
  static constexpr uint32_t maxChunk = 65535;
  static constexpr uint32_t threshold = 0x01A16D3F;

  /// Resets the state; chunks go to `index` and `extents`.
  void init(ChunkIndex* index, ExtentWriter* extents);

  /// Chunks `count` bytes. Writes the complete bytes of every new chunk that ended during this
  /// call to `output` (room for count + 65,534 bytes) and returns how many. Check ok() after.
  uint32_t feed(const uint8_t* bytes, uint32_t count, uint8_t* output);

  /// Ends the file: its last chunk (any length from 1) and its last extent run. A new last chunk
  /// is left in pendingBytes() for the caller. Resets fileCrc().
  void finishFile();

  /// feed for a piece whose cuts were found elsewhere (by a cutter that has seen the file's
  /// bytes in order up to here): `cuts` are the chunks that end in the piece, with ends relative
  /// to it. The cutter of this object is not used.
  /// `matches`, when not null, holds the index's findPreloaded answer for each cut.
  uint32_t feedCuts(const uint8_t* bytes, uint32_t count, const fmt::ChunkCut* cuts,
                    size_t cutCount, uint8_t* output, const PreloadedMatch* matches = nullptr);
  /// finishFile for a file chunked by feedCuts: the bytes after its last cut form a chunk of
  /// `lastLength` bytes (0: none) with pair `lastCrc` (and findPreloaded answer `lastMatch`).
  void finishFileCut(uint32_t lastLength, fmt::CrcPair lastCrc,
                     const PreloadedMatch* lastMatch = nullptr);

  fmt::CrcPair fileCrc() const { return cutter_.fileCrc(); }
  const uint8_t* pendingBytes() const { return pendingBytes_; }
  uint32_t pendingCount() const { return pendingCount_; }
  void clearPending() { pendingCount_ = 0; }

  /// False once a chunk could not be recorded (index full, no memory, $fstruct write failed).
  bool ok() const { return ok_; }

  /// Rolling value at the start of every chunk: the CRC-32 of 12 zero bytes.
  uint32_t rollingReset() const { return 0x7BD5C66Fu; }

 private:
  /// Where the copying of new chunks out of the current buffer stands (see feed).
  struct Copying {
    uint32_t produced = 0;
    uint32_t copyFrom = 0;  ///< bytes [copyFrom, copyTo) of the buffer are due at output[produced]
    uint32_t copyTo = 0;
    uint32_t segStart = 0;  ///< where the current chunk's bytes in this buffer begin
  };
  /// Records the chunks of `cuts` (ends relative to buffer offset `at`) and copies new ones out.
  void takeCuts(const uint8_t* bytes, const fmt::ChunkCut* cuts, size_t made, uint32_t at,
                uint8_t* output, Copying& copying, const PreloadedMatch* matches);
  /// The last copy of a buffer and its tail into pendingBytes; returns the bytes produced.
  uint32_t finishFeed(const uint8_t* bytes, uint32_t count, uint8_t* output, Copying& copying);

  /// Cuts asked of the cutter per call; a buffer holds at most one per 100 bytes (+1).
  static constexpr size_t cutCapacity = 2048;

  /// Looks the chunk up, records its placement and, when it is new, adds it to the index.
  /// True when it was new.
  bool endChunk(const ChunkKey& key, const PreloadedMatch* match);

  ChunkIndex* index_ = nullptr;
  ExtentWriter* extents_ = nullptr;
  bool ok_ = true;
  uint32_t pendingCount_ = 0;
  fmt::ChunkCutter cutter_;
  fmt::ChunkCut cuts_[cutCapacity] = {};
  uint8_t pendingBytes_[65536] = {};
};

}  // namespace creator
