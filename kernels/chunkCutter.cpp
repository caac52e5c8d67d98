// kernels/chunkCutter.cpp - the chunk cutter over the boundary scan and the CRC pair kernels.
#include "kernels/chunkCutter.h"

#include <algorithm>
#include <cstring>

#include "kernels/crcKernels.h"
#include "kernels/crcTables.h"

namespace fmt {

using namespace crcTables;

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
