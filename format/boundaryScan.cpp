// format/boundaryScan.cpp - the portable boundary scan, the dispatch, and the chunk cutter.
//
// The portable scan rolls the window CRC as the chunker does (one table step for the new byte,
// one removal term for the byte that leaves), but in four independent lanes over four quarters
// of the range, so the processor overlaps their table lookups; each lane starts from the CRC of
// its first window, computed directly. A window is a candidate once in about 157 per lane, so a
// step records candidates behind one branch that is rarely taken (and then well predicted not
// to be): cheaper than storing a position in every lane at every step.
#include "format/boundaryScan.h"

#include <algorithm>
#include <cstring>

#include "format/crcKernels.h"
#include "format/crcTables.h"

namespace fmt {

using namespace crcTables;

namespace {

inline uint32_t roll(uint32_t r, uint8_t in, uint8_t out) {
  return (r >> 8) ^ complemented.entry[(r ^ in) & 0xFF] ^ removal.entry[out];
}

}  // namespace

size_t scanBoundariesPortable(const uint8_t* data, size_t count, uint32_t* positions) {
  constexpr size_t lanes = 4;
  if (count < 64) {
    size_t found = 0;
    for (size_t i = 0; i < count; ++i) {
      positions[found] = static_cast<uint32_t>(i);
      found += windowCrc(data + i - (boundaryWindow - 1)) < boundaryThreshold;
    }
    return found;
  }
  const size_t quarter = count / lanes;
  // Lane l covers [l * quarter, (l + 1) * quarter); the last lane also takes the remainder.
  // Each writes its candidates into its own stretch of `positions`, compacted at the end.
  uint32_t* out0 = positions;
  uint32_t* out1 = positions + quarter;
  uint32_t* out2 = positions + 2 * quarter;
  uint32_t* out3 = positions + 3 * quarter;
  const uint8_t* p0 = data;
  const uint8_t* p1 = data + quarter;
  const uint8_t* p2 = data + 2 * quarter;
  const uint8_t* p3 = data + 3 * quarter;
  constexpr size_t back = boundaryWindow - 1;
  uint32_t r0 = windowCrc(p0 - back), r1 = windowCrc(p1 - back);
  uint32_t r2 = windowCrc(p2 - back), r3 = windowCrc(p3 - back);
  size_t n0 = 0, n1 = 0, n2 = 0, n3 = 0;
  const uint32_t q = static_cast<uint32_t>(quarter);
  out0[0] = 0;
  out1[0] = q;
  out2[0] = 2 * q;
  out3[0] = 3 * q;
  n0 += r0 < boundaryThreshold;
  n1 += r1 < boundaryThreshold;
  n2 += r2 < boundaryThreshold;
  n3 += r3 < boundaryThreshold;
  for (uint32_t j = 1; j < q; ++j) {
    r0 = roll(r0, p0[j], p0[j - boundaryWindow]);
    r1 = roll(r1, p1[j], p1[j - boundaryWindow]);
    r2 = roll(r2, p2[j], p2[j - boundaryWindow]);
    r3 = roll(r3, p3[j], p3[j - boundaryWindow]);
    if (__builtin_expect((r0 < boundaryThreshold) | (r1 < boundaryThreshold) |
                             (r2 < boundaryThreshold) | (r3 < boundaryThreshold), 0)) {
      out0[n0] = j;
      out1[n1] = q + j;
      out2[n2] = 2 * q + j;
      out3[n3] = 3 * q + j;
      n0 += r0 < boundaryThreshold;
      n1 += r1 < boundaryThreshold;
      n2 += r2 < boundaryThreshold;
      n3 += r3 < boundaryThreshold;
    }
  }
  for (size_t i = 4 * quarter; i < count; ++i) {
    r3 = roll(r3, data[i], data[i - boundaryWindow]);
    out3[n3] = static_cast<uint32_t>(i);
    n3 += r3 < boundaryThreshold;
  }
  size_t found = n0;
  std::memmove(positions + found, out1, n1 * sizeof(uint32_t));
  found += n1;
  std::memmove(positions + found, out2, n2 * sizeof(uint32_t));
  found += n2;
  std::memmove(positions + found, out3, n3 * sizeof(uint32_t));
  return found + n3;
}

ScanBoundariesFn scanBoundariesKernel(KernelLevel level) {
  switch (level) {
    case KernelLevel::avx512: return scanBoundariesAvx512;
    case KernelLevel::avx2: return scanBoundariesAvx2;
    case KernelLevel::portable: break;
  }
  return scanBoundariesPortable;
}

size_t scanBoundaries(const uint8_t* data, size_t count, uint32_t* positions) {
  return scanBoundariesKernel(activeKernelLevel())(data, count, positions);
}

void ChunkCutter::reset() {
  chunkLength_ = 0;
  chunkCrc_ = CrcPair{};
  fileCrc_ = CrcPair{};
  std::memset(history_, 0, sizeof history_);
}

void ChunkCutter::scanBlock(const uint8_t* data, size_t count, size_t begin) {
  cursor_ = 0;
  blockBegin_ = begin;
  if (begin < historyBytes) {
    // The first windows reach back into the previous buffer: scan them in a copy that puts
    // the remembered bytes in front of the buffer's first ones.
    const size_t staged = std::min(count, stageBytes);
    std::memcpy(stage_, history_, historyBytes);
    std::memcpy(stage_ + historyBytes, data, staged);
    blockEnd_ = staged;
    candidateCount_ = scan_(stage_ + historyBytes + begin, staged - begin, candidates_);
    return;
  }
  blockEnd_ = begin + std::min(blockPositions, count - begin);
  candidateCount_ = scan_(data + begin, blockEnd_ - begin, candidates_);
}

size_t ChunkCutter::findCandidate(const uint8_t* data, size_t count, size_t from, size_t limit) {
  size_t next = from;
  while (next <= limit) {
    if (next < blockBegin_ || next >= blockEnd_) scanBlock(data, count, next);
    while (cursor_ < candidateCount_ && blockBegin_ + candidates_[cursor_] < next) ++cursor_;
    if (cursor_ < candidateCount_) {
      const size_t at = blockBegin_ + candidates_[cursor_];
      return at <= limit ? at : noCandidate;
    }
    next = blockEnd_;
  }
  return noCandidate;
}

CrcPair ChunkCutter::absorb(CrcPairFn crcPair, const uint8_t* bytes, size_t count) {
  // The folding kernels run the whole buffer again for the file's pair faster than the
  // combination below costs per chunk; cut() does that pass.
  if (!combineFile_) return crcPair(chunkCrc_, bytes, count);
  // One pass over the bytes, from a zero pair; the chunk and file pairs are continued by
  // combination: the CRC of A followed by B is crc(A) * x^(8 |B|) XOR crc(B) (mod P).
  const CrcPair part = crcPair(CrcPair{}, bytes, count);
  const uint32_t factor = shiftFactor(static_cast<uint32_t>(count));
  if ((fileCrc_.crc0 | fileCrc_.crc1) != 0) {
    fileCrc_ = CrcPair{multiplyModP(fileCrc_.crc0, factor) ^ part.crc0,
                       multiplyModP(fileCrc_.crc1, factor) ^ part.crc1};
  } else {
    fileCrc_ = part;
  }
  if ((chunkCrc_.crc0 | chunkCrc_.crc1) == 0) return part;
  return CrcPair{multiplyModP(chunkCrc_.crc0, factor) ^ part.crc0,
                 multiplyModP(chunkCrc_.crc1, factor) ^ part.crc1};
}

size_t ChunkCutter::cut(const uint8_t* data, size_t count, ChunkCut* cuts, size_t capacity,
                        size_t* cutCount) {
  scan_ = scanBoundariesKernel(activeKernelLevel());
  const CrcPairFn crcPair = crcPairKernel(activeKernelLevel());
  combineFile_ = activeKernelLevel() == KernelLevel::portable;
  blockBegin_ = blockEnd_ = 0;
  candidateCount_ = cursor_ = 0;

  size_t made = 0;
  size_t consumed = 0;  // bytes already in chunkCrc_ or in a finished chunk
  // Buffer offset of the current chunk's first byte; negative while it began earlier.
  int64_t chunkStart = -static_cast<int64_t>(chunkLength_);
  while (made < capacity) {
    // The chunk's 100th byte is the first that may end it, its 65,535th the last.
    const int64_t earliest = std::max<int64_t>(chunkStart + (minChunkLength - 1), 0);
    const int64_t forced = chunkStart + (maxChunkLength - 1);
    if (static_cast<size_t>(earliest) >= count) break;
    const size_t limit = static_cast<size_t>(std::min<int64_t>(forced, static_cast<int64_t>(count) - 1));
    size_t at = findCandidate(data, count, static_cast<size_t>(earliest), limit);
    if (at == noCandidate) {
      if (forced >= static_cast<int64_t>(count)) break;
      at = static_cast<size_t>(forced);
    }
    ChunkCut& c = cuts[made++];
    c.end = static_cast<uint32_t>(at + 1);
    c.length = static_cast<uint32_t>(static_cast<int64_t>(at + 1) - chunkStart);
    c.crc = absorb(crcPair, data + consumed, at + 1 - consumed);
    chunkCrc_ = CrcPair{};
    chunkStart = static_cast<int64_t>(at + 1);
    consumed = at + 1;
  }
  if (made < capacity) {
    if (consumed < count) chunkCrc_ = absorb(crcPair, data + consumed, count - consumed);
    consumed = count;
  }
  if (!combineFile_) fileCrc_ = crcPair(fileCrc_, data, consumed);
  chunkLength_ = static_cast<uint32_t>(static_cast<int64_t>(consumed) - chunkStart);
  // Keep the 11 bytes before the next buffer for its first windows.
  if (consumed >= historyBytes) {
    std::memcpy(history_, data + consumed - historyBytes, historyBytes);
  } else {
    std::memmove(history_, history_ + consumed, historyBytes - consumed);
    std::memcpy(history_ + historyBytes - consumed, data, consumed);
  }
  *cutCount = made;
  return consumed;
}

}  // namespace fmt
