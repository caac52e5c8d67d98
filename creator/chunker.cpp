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
  Copying copying;
  uint32_t at = 0;
  while (at < count) {
    size_t made = 0;
    const uint32_t used =
        static_cast<uint32_t>(cutter_.cut(bytes + at, count - at, cuts_, cutCapacity, &made));
    takeCuts(bytes, cuts_, made, at, output, copying, nullptr);
    at += used;
  }
  return finishFeed(bytes, count, output, copying);
}

uint32_t Chunker::feedCuts(const uint8_t* bytes, uint32_t count, const fmt::ChunkCut* cuts,
                           size_t cutCount, uint8_t* output, const PreloadedMatch* matches) {
  if (count == 0) return 0;
  Copying copying;
  takeCuts(bytes, cuts, cutCount, 0, output, copying, matches);
  return finishFeed(bytes, count, output, copying);
}

void Chunker::takeCuts(const uint8_t* bytes, const fmt::ChunkCut* cuts, size_t made, uint32_t at,
                       uint8_t* output, Copying& c, const PreloadedMatch* matches) {
  // The first lookups of a buffer have nobody ahead of them to fetch their heads: a small file
  // has all its chunks among them.
  if (index_->lastMatch() == 0) {
    for (size_t i = 0; i < made && i < 16; ++i) index_->prefetchBucket(cuts[i].crc.crc1, cuts[i].crc.crc0, !matches);
  }
  for (size_t i = 0; i < made; ++i) {
    // While chunks are new, each lookup walks a chain at a random place of the index: load
    // the bucket of the chunk sixteen ahead and the head entry of the one eight ahead. While the
    // prediction holds (known content met in stored order) no chain is walked.
    if (index_->lastMatch() == 0) {
      if (i + 16 < made) index_->prefetchBucket(cuts[i + 16].crc.crc1, cuts[i + 16].crc.crc0, !matches);
      if (i + 8 < made) index_->prefetchHead(cuts[i + 8].crc.crc1, !matches);
    }
    const fmt::ChunkCut& cut = cuts[i];
    const uint32_t end = at + cut.end;
    if (endChunk(ChunkKey{cut.crc.crc1, cut.crc.crc0, cut.length},
                 matches ? matches + i : nullptr)) {
      if (pendingCount_ != 0) {
        // Only the first chunk of a call can have begun in an earlier one; nothing is due yet.
        std::memcpy(output, pendingBytes_, pendingCount_);
        c.produced = pendingCount_;
        c.copyFrom = c.copyTo = c.segStart;
      } else if (c.copyTo != c.segStart) {
        std::memcpy(output + c.produced, bytes + c.copyFrom, c.copyTo - c.copyFrom);
        c.produced += c.copyTo - c.copyFrom;
        c.copyFrom = c.segStart;
      }
      c.copyTo = end;
    }
    pendingCount_ = 0;
    c.segStart = end;
  }
}

uint32_t Chunker::finishFeed(const uint8_t* bytes, uint32_t count, uint8_t* output,
                             Copying& c) {
  std::memcpy(output + c.produced, bytes + c.copyFrom, c.copyTo - c.copyFrom);
  c.produced += c.copyTo - c.copyFrom;
  // The bytes after the last cut begin (or continue) the next chunk.
  std::memcpy(pendingBytes_ + pendingCount_, bytes + c.segStart, count - c.segStart);
  pendingCount_ += count - c.segStart;
  return c.produced;
}

bool Chunker::endChunk(const ChunkKey& key, const PreloadedMatch* match) {
  const ChunkEntry* found = match ? index_->findChunkWith(key, *match) : index_->findChunk(key);
  if (found) {
    if (!extents_->addExtent(found->offset(), found->length)) ok_ = false;
    return false;
  }
  if (!extents_->addExtent(index_->contentTotal(), key.length)) ok_ = false;
  if (!index_->addChunk(key)) ok_ = false;
  return true;
}

void Chunker::finishFile() {
  finishFileCut(cutter_.chunkLength(), cutter_.chunkCrc(), nullptr);
  cutter_.reset();
}

void Chunker::finishFileCut(uint32_t lastLength, fmt::CrcPair lastCrc,
                            const PreloadedMatch* lastMatch) {
  if (lastLength > 0) {
    if (!endChunk(ChunkKey{lastCrc.crc1, lastCrc.crc0, lastLength}, lastMatch)) pendingCount_ = 0;
  }
  if (!extents_->flushRun()) ok_ = false;
}

}  // namespace creator
