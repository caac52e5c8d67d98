// creator/chunker.cpp - the content chunker on top of the chunk cutter.
#include "creator/chunker.h"

#include <cstring>

namespace creator {

void Chunker::init(ChunkIndex* index, ExtentWriter* extents) {
  index_ = index;
  extents_ = extents;
  ok_ = true;
  cutter_.reset();
  pendingCount_ = 0;
}

uint32_t Chunker::feed(const uint8_t* bytes, uint32_t count, uint8_t* output) {
  if (count == 0) return 0;
  uint32_t produced = 0;
  // New chunks that lie wholly in this buffer and follow each other are copied in one go: the
  // bytes [copyFrom, copyTo) of the buffer are due at output[produced ..].
  uint32_t copyFrom = 0, copyTo = 0;
  uint32_t segStart = 0;  // buffer offset where the current chunk's bytes in this buffer begin
  uint32_t at = 0;
  while (at < count) {
    size_t made = 0;
    const uint32_t used =
        static_cast<uint32_t>(cutter_.cut(bytes + at, count - at, cuts_, cutCapacity, &made));
    for (size_t i = 0; i < made; ++i) {
      // While chunks are new, each lookup walks a chain at a random place of the index: load
      // the bucket of the chunk sixteen ahead and the head entry of the one eight ahead. While the
      // prediction holds (known content met in stored order) no chain is walked.
      if (index_->lastMatch() == 0) {
        if (i + 16 < made) index_->prefetchBucket(cuts_[i + 16].crc.crc1);
        if (i + 8 < made) index_->prefetchHead(cuts_[i + 8].crc.crc1);
      }
      const fmt::ChunkCut& c = cuts_[i];
      const uint32_t end = at + c.end;
      if (endChunk(ChunkKey{c.crc.crc1, c.crc.crc0, c.length})) {
        if (pendingCount_ != 0) {
          // Only the first chunk of a call can have begun in an earlier one; nothing is due yet.
          std::memcpy(output, pendingBytes_, pendingCount_);
          produced = pendingCount_;
          copyFrom = copyTo = segStart;
        } else if (copyTo != segStart) {
          std::memcpy(output + produced, bytes + copyFrom, copyTo - copyFrom);
          produced += copyTo - copyFrom;
          copyFrom = segStart;
        }
        copyTo = end;
      }
      pendingCount_ = 0;
      segStart = end;
    }
    at += used;
  }
  std::memcpy(output + produced, bytes + copyFrom, copyTo - copyFrom);
  produced += copyTo - copyFrom;
  // The bytes after the last cut begin (or continue) the next chunk.
  std::memcpy(pendingBytes_ + pendingCount_, bytes + segStart, count - segStart);
  pendingCount_ += count - segStart;
  return produced;
}

bool Chunker::endChunk(const ChunkKey& key) {
  if (const ChunkEntry* found = index_->findChunk(key)) {
    if (!extents_->addExtent(found->offset(), found->length)) ok_ = false;
    return false;
  }
  if (!extents_->addExtent(index_->contentTotal(), key.length)) ok_ = false;
  if (!index_->addChunk(key)) ok_ = false;
  return true;
}

void Chunker::finishFile() {
  if (cutter_.chunkLength() > 0) {
    const fmt::CrcPair crc = cutter_.chunkCrc();
    if (!endChunk(ChunkKey{crc.crc1, crc.crc0, cutter_.chunkLength()})) pendingCount_ = 0;
  }
  cutter_.reset();
  if (!extents_->flushRun()) ok_ = false;
}

}  // namespace creator
