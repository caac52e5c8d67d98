// creator/persistentIndex.h - the chain's chunk index kept in a file ($fsindex_0, layout in
// format/indexFile.h), used in place instead of preloading $fshash_0.
//
// A run whose output directory holds $fsindex_0 opens it together with $fshash_0. When the index
// is complete and names exactly this $fshash_0 (its length and the hash of its last records),
// the chunk index takes it as its preloaded part: nothing is read up front. The table's filter
// is read into memory a megabyte at a time, as lookups first need each piece, and the segments'
// small filters whole when the table's first rules a key out; a key that no filter lets through
// is not in the chain, and its lookup reads nothing else of the file. A key the
// filter lets through is looked up with small reads of the file (a bucket head, the entries of
// its chain, the record in $fshash_0), not through a mapping: each page of a mapping costs a
// fault the first time a lookup lands on it, far more than a read of the few bytes wanted. The
// predicted next chunk is compared in the mapped $fshash_0, which a run reads in order. Otherwise
// (missing, truncated, stale, foreign, damaged, half-written, an earlier layout) the file is
// ignored and the run preloads $fshash_0 as it always did; the streams are the same either way.
// A read of the file that fails during the run (an I/O error) makes the index build the chains
// of $fshash_0 in memory from the mapped chunk list, as a preload would, and answer from them
// for the rest of the run: the streams stay the same, and the run writes the index anew.
//
// At the end of the run the file is brought up to date for the next run of the chain, whose
// $fshash_0 is this one's followed by this run's $fshash: a usable index is extended in place
// while its chunks are at most twice as many as its buckets (new chunks appended, one segment
// of heads and the segment's own filter added to its log; nothing at all when the run added no
// chunk; the log merged into the table of heads and its filter when it is full);
// otherwise it is written anew from $fshash_0 and the run's chunks. The log is read into
// memory when a lookup first needs it (8 bytes an entry, at most 32 MiB). The file is marked "being
// written" while it changes, so an index left behind by a killed run is never trusted. An update
// that fails leaves that mark too; the run itself is not affected. Without $fsindex_0 nothing of
// this happens.
#pragma once

#include <cstdint>

#include "creator/chunkIndex.h"
#include "format/indexFile.h"

namespace creator {

class PersistentIndex {
 public:
  PersistentIndex() = default;
  ~PersistentIndex() { release(); }
  PersistentIndex(const PersistentIndex&) = delete;
  PersistentIndex& operator=(const PersistentIndex&) = delete;

  /// Looks for the index at `indexPath` and maps it with the chunk list at `hashPath`.
  void open(const char* indexPath, const char* hashPath);

  /// True when the index file was there (the run then keeps it up to date).
  bool requested() const { return requested_; }
  /// True when the index can stand for the preload of $fshash_0.
  bool usable() const { return index_ != nullptr; }
  /// Why an index that is there was not used ("" when it was); for tests and tools.
  const char* reason() const { return reason_; }

  uint32_t count() const { return uint32_t(header_.count); }
  uint64_t contentTotal() const { return header_.contentTotal; }

  /// True when chunk k (0-based, below count()) has this key.
  bool matchesAt(uint32_t k, const ChunkKey& key) const;
  /// 1-based number of the newest chunk with this key, 0 when there is none.
  uint32_t find(const ChunkKey& key) const;
  /// False when no chunk of the index has this CRC pair (the filters' answer; true may be
  /// wrong): the table's filter, then each segment's.
  bool mayHold(uint32_t crc1, uint32_t crc0) const {
    if (!filter_) return true;
    const uint64_t h = fmt::indexFilterHash(crc1, crc0);
    const uint64_t w = h & filterMask_;
    if (!filterLoaded_[w / filterPieceWords]) loadFilterPiece(w / filterPieceWords);
    const uint64_t bits = fmt::indexFilterBits(h);
    return (filter_[w] & bits) == bits || (header_.segments != 0 && segmentsMayHold(h));
  }
  /// The filter's words in memory (pieces not needed yet read as zero) and their mask; null
  /// when there is no memory for it (lookups then walk the file's chains).
  const uint64_t* filter() const { return filter_; }
  uint64_t filterMask() const { return filterMask_; }
  /// Content offset of chunk k. False when the offsets of its group do not add up (a damaged
  /// index): the chunk must then be treated as unknown.
  bool offsetOf(uint32_t k, uint64_t& offset) const;
  /// Length of chunk k.
  uint32_t lengthAt(uint32_t k) const;
  /// The mapped heads, groups and bucket mask (for prefetches; valid while usable()).
  const uint32_t* heads() const { return heads_; }
  const uint8_t* groups() const { return groups_; }
  uint32_t bucketMask() const { return mask_; }

  /// Checks the whole usable index against $fshash_0: every chunk's crc1 and group offset, and
  /// every chain (newest first, in its own bucket, every chunk on exactly one). Returns "" when
  /// all holds, else what does not. Reads every part of the file once: for checks, not runs.
  const char* verify() const;

  /// Smallest bucket table of an index written anew, as a power of two (tests use small ones
  /// to reach the rewrite after a few extensions).
  void setMinimumBucketBits(uint32_t bits) { minBucketBits_ = bits; }

  /// Brings the index file up to date for the next run (see above). `index` is the run's chunk
  /// index before writeHashStream. Returns false when the file could not be written (it is then
  /// marked as not usable); the run's streams do not depend on it.
  bool update(const ChunkIndex& index, const char* indexPath);

  /// Unmaps everything.
  void release();

  /// Segments in the log of heads (tests).
  uint32_t segments() const { return header_.segments; }
  /// True when a read of the file failed and lookups are answered from memory (tests).
  bool fellBack() const { return fellBack_; }

 private:
  const uint8_t* hashRecord(uint32_t k) const { return hash_ + uint64_t(k) * 10; }
  bool extend(const ChunkIndex& index, const char* indexPath);
  /// Merges the log and the run's segment (`entries`, `count` of them) into the table of heads
  /// of `file`: links the oldest chunk of every segment's chain to the head before it (for the
  /// run's own chunks in `nexts`, for earlier ones in the file's groups).
  bool mergeLog(os::File file, const uint32_t* entries, uint32_t count, uint32_t* nexts);
  /// A lookup in the file: sets `found` to the 1-based chunk (left 0 when there is none);
  /// false when a read failed.
  bool findInFile(const ChunkKey& key, uint32_t& found) const;
  enum class Offset { ok, damaged, readFailed };
  Offset offsetInFile(uint32_t k, uint64_t& offset) const;
  /// After a failed read: the chains of $fshash_0 in memory (once); false without memory.
  bool fallBack() const;
  uint32_t findInMemory(const ChunkKey& key) const;
  /// Reads the log into memory (once); false when it cannot be read.
  bool loadLog() const;
  /// 1-based newest chunk of bucket `bucket` in segment `s`, 0 when the segment has none.
  uint32_t segmentHead(uint32_t s, uint32_t bucket) const;
  /// Walks a chain from `n` over chunk numbers below `limit` and above `floor`; sets `found` to
  /// the chunk with this key. False when a read failed.
  bool walk(const ChunkKey& key, uint32_t n, uint32_t floor, uint32_t limit,
            uint32_t& found) const;
  bool rewrite(const ChunkIndex& index, const char* indexPath, uint32_t oldCount);
  /// Hash of the last records of the chunk list old records 0..oldCount-1 + the run's new ones.
  uint64_t tailHash(const ChunkIndex& index, uint32_t oldCount) const;
  void loadFilterPiece(uint64_t piece) const;
  /// The segments' filters' answer for filter hash `h`; the first call reads them in. A filter
  /// that cannot be read, or whose hash is not the header's, rules nothing out.
  bool segmentsMayHold(uint64_t h) const;
  void loadSegmentFilters() const;
  /// Merges the run's chunks and those of the log's segments into the table's filter, and
  /// writes it whole into `file`.
  bool mergeFilter(os::File file, const ChunkIndex& index);

  static constexpr uint64_t filterPieceWords = 1 << 17;  ///< 1 MiB
  static constexpr uint64_t filterPieces = fmt::indexFilterMaxBytes / 8 / filterPieceWords;

  bool requested_ = false;
  const char* reason_ = "";
  fmt::IndexHeader header_;
  os::File indexFile_;              ///< the index file and $fshash_0, open while usable
  os::File hashFile_;
  const uint8_t* index_ = nullptr;  ///< the whole index file, when usable
  uint64_t indexBytes_ = 0;
  const uint32_t* heads_ = nullptr;
  const uint8_t* groups_ = nullptr;
  uint32_t mask_ = 0;
  const uint8_t* hash_ = nullptr;  ///< $fshash_0, whole records only
  uint64_t hashBytes_ = 0;         ///< bytes mapped
  uint64_t hashFileBytes_ = 0;     ///< size of $fshash_0
  uint32_t minBucketBits_ = 10;
  uint64_t* filter_ = nullptr;           ///< the filter in memory (allocateLarge), when usable
  uint64_t filterMask_ = 0;              ///< its words - 1
  mutable bool filterLoaded_[filterPieces] = {};
  mutable uint64_t* segmentFilters_ = nullptr;  ///< the segments' filters in memory, once read
  mutable bool segmentFiltersLoaded_ = false;
  mutable bool segmentFilterOk_[fmt::indexMaxSegments] = {};  ///< read, and its hash fits
  mutable uint64_t* log_ = nullptr;  ///< the log in memory: bucket << 32 | newest, per entry
  mutable bool logLoaded_ = false;
  mutable bool fellBack_ = false;
  mutable uint32_t* memoryHeads_ = nullptr;    ///< after a failed read: heads of all chunks,
  mutable uint32_t* memoryNext_ = nullptr;     ///< each chunk's next older one in its bucket,
  mutable uint64_t* memoryOffsets_ = nullptr;  ///< and each group's first offset
};

}  // namespace creator
