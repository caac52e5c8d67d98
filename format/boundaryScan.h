// format/boundaryScan.h - where content is cut into chunks: the boundary scan kernels and the
// chunk cutter built on them.
//
// The chunker places a chunk end after a byte when the chunk is at least 100 bytes long and
// either its rolling value is below boundaryThreshold or the chunk has reached 65,535 bytes.
// The rolling value is the CRC-32 of the last 12 bytes of the chunk (places before the chunk's
// first byte counting as zeros). From the 12th byte of a chunk on, that is simply the CRC-32 of
// the 12 bytes of the file ending there, whatever came before; and a chunk end needs at least
// 100 bytes. So whether a position can end a chunk depends on the file's bytes alone, and the
// chunk start only decides which of those candidates is taken: the first at or after the 100th
// byte of the chunk, or the 65,535th byte if none comes first. The scan finds the candidates
// many positions at a time; ChunkCutter turns them into exactly the cuts, lengths and chunk
// CRC pairs of the byte-at-a-time chunker.
#pragma once

#include <cstddef>
#include <cstdint>

#include "format/cpuFeatures.h"
#include "format/crc.h"

namespace fmt {

inline constexpr uint32_t boundaryThreshold = 0x01A16D3Fu;  // 27,356,479
inline constexpr uint32_t minChunkLength = 100;              // shortest chunk cut by content
inline constexpr uint32_t maxChunkLength = 65535;            // longest chunk
inline constexpr size_t boundaryWindow = 12;                 // bytes under the rolling value

/// Boundary candidates of `count` positions.
///
/// Reads data[-11] to data[count - 1]: the 11 bytes before `data` must be readable and be the
/// bytes that precede it in the file (zeros in front of the file's first byte). Writes to
/// positions[0], positions[1], ... in ascending order every i in [0, count) at which the
/// standard CRC-32 of the 12 bytes data[i - 11] .. data[i] is below boundaryThreshold, and
/// returns how many it wrote. `positions` must have room for `count` entries (any number of
/// them may be candidates); count must be below 2^32. count 0 writes nothing and returns 0.
size_t scanBoundaries(const uint8_t* data, size_t count, uint32_t* positions);

using ScanBoundariesFn = size_t (*)(const uint8_t* data, size_t count, uint32_t* positions);

/// Variants of scanBoundaries, same contract. Portable: four interleaved rolling CRCs.
size_t scanBoundariesPortable(const uint8_t* data, size_t count, uint32_t* positions);
/// AVX2: the top byte of each window CRC from nibble-table shuffles, exact check on the few
/// windows whose top bits could be below the threshold. Needs KernelLevel::avx2.
size_t scanBoundariesAvx2(const uint8_t* data, size_t count, uint32_t* positions);
/// AVX-512: the same prefilter as GFNI bit-matrix products on 64 windows at once. Needs
/// KernelLevel::avx512.
size_t scanBoundariesAvx512(const uint8_t* data, size_t count, uint32_t* positions);

/// The variant for `level` (whether or not this CPU can run it).
ScanBoundariesFn scanBoundariesKernel(KernelLevel level);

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
