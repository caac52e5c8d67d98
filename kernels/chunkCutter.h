// kernels/chunkCutter.h - the chunk cutter: boundary candidates turned into the chunk ends,
// lengths and CRC pairs of the byte-at-a-time chunker (see kernels/boundaryScan.h).
#pragma once

#include <cstddef>
#include <cstdint>

#include "kernels/boundaryScan.h"
#include "kernels/crc.h"

namespace fmt {

/// One chunk end found by ChunkCutter::cut.
struct ChunkCut {
  uint32_t end = 0;     ///< offset in the buffer just past the chunk's last byte (1 .. count)
  uint32_t length = 0;  ///< length of the whole chunk, earlier buffers included (100 .. 65,535)
  CrcPair crc;          ///< CrcPair of the whole chunk
};

/// The state of the chunking of one file between buffers, and the work of cutting a buffer.
/// Gives the same chunk ends, lengths and chunk CRC pairs as the byte-at-a-time chunker, for
/// any division of the file into buffers, and the whole-file pair on the way (with the
/// portable kernels one pass serves both: each stretch between cuts is hashed once and its
/// pair combined into the chunk's and the file's; the folding kernels are fast enough to run
/// the buffer twice). Uses the kernels of activeKernelLevel().
///
/// Use for one file: reset() (or a fresh object), then cut() over the file's bytes in order;
/// at the end of the file, if chunkLength() > 0, the bytes since the last cut form the file's
/// last chunk, of length chunkLength() and pair chunkCrc() (the 100-byte minimum does not
/// apply to it); then reset() before the next file.
class ChunkCutter {
 public:
  /// Back to the start of a file: no pending chunk, zero history.
  void reset();

  /// Cuts data[0 .. count). Writes the chunks that end in the buffer to cuts[0 .. *cutCount),
  /// in order, and returns the number of bytes consumed. That is `count` unless `capacity`
  /// cuts were made first: then it is cuts[capacity - 1].end, the bytes after it are untouched,
  /// and the caller calls again with the rest. capacity must be at least 1; a buffer of n bytes
  /// never holds more than n / 100 + 1 cuts. count must be below 2^32.
  size_t cut(const uint8_t* data, size_t count, ChunkCut* cuts, size_t capacity, size_t* cutCount);

  /// Bytes of the current (unfinished) chunk consumed so far: 0 .. 65,534.
  uint32_t chunkLength() const { return chunkLength_; }
  /// CrcPair of those bytes.
  CrcPair chunkCrc() const { return chunkCrc_; }
  /// CrcPair of every byte consumed since reset(): the file's pair once it is all consumed.
  CrcPair fileCrc() const { return fileCrc_; }

  /// Positions scanned per kernel call (tuning constant, public for benchmarks).
  static constexpr size_t blockPositions = 1024;

 private:
  static constexpr size_t historyBytes = boundaryWindow - 1;
  static constexpr size_t stageBytes = 64;
  static constexpr size_t noCandidate = ~size_t(0);

  /// The first candidate in [from, limit] of the buffer being cut, or noCandidate.
  size_t findCandidate(const uint8_t* data, size_t count, size_t from, size_t limit);
  /// Scans the block of positions that starts at `begin`.
  void scanBlock(const uint8_t* data, size_t count, size_t begin);
  /// Hashes `count` (1 .. 65,535) bytes that continue the current chunk: adds them to the
  /// file's pair and returns the chunk's pair including them.
  CrcPair absorb(CrcPair (*crcPair)(CrcPair, const uint8_t*, size_t), const uint8_t* bytes,
                 size_t count);

  uint32_t chunkLength_ = 0;
  CrcPair chunkCrc_;
  CrcPair fileCrc_;
  uint8_t history_[historyBytes] = {};  ///< the 11 bytes before the next buffer (zeros at start)

  // Valid during one cut() call: candidates of positions [blockBegin_, blockEnd_), relative to
  // blockBegin_, and the first of them not yet passed.
  ScanBoundariesFn scan_ = nullptr;
  bool combineFile_ = false;  ///< file pair by combining chunk stretches (else its own pass)
  size_t blockBegin_ = 0;
  size_t blockEnd_ = 0;
  size_t candidateCount_ = 0;
  size_t cursor_ = 0;
  uint8_t stage_[historyBytes + stageBytes] = {};  ///< history + buffer start, for the first block
  uint32_t candidates_[blockPositions] = {};
};

}  // namespace fmt
