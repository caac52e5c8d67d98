// creator/persistentIndex.cpp - mapping, lookups and the update of the chain's index file.
#include "creator/persistentIndex.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>

#include "format/records.h"

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__,
              "the index file is read in place, which needs a little-endian machine");

namespace creator {

namespace {

uint32_t load32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
uint64_t load64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}
void store32(uint8_t* p, uint32_t v) { std::memcpy(p, &v, 4); }
void store64(uint8_t* p, uint64_t v) { std::memcpy(p, &v, 8); }

uint32_t recordLength(const uint8_t* r) { return uint32_t(r[8]) | uint32_t(r[9]) << 8; }

// Stores to the mapped file must reach it in program order: the "being written" mark before
// any change, the "complete" header after all of them. The stores go straight into the shared
// page cache, so an abrupt end of the process keeps them in the order the processor made them;
// only the compiler could reorder them, and this barrier stops it (it also builds with
// ThreadSanitizer, which refuses a thread fence).
void orderStores() { std::atomic_signal_fence(std::memory_order_seq_cst); }

#if defined(SNAPSHOT_FAULTS)
// Test builds: SNAPSHOT_TEST_ABORT_AT=index-half ends the process abruptly half-way through an
// update of the index file, as a kill would; index-merge half-way through a merge of the log.
void testAbort(const char* point) {
  const char* at = std::getenv("SNAPSHOT_TEST_ABORT_AT");
  if (at && std::strcmp(at, point) == 0) std::abort();
}
#else
void testAbort(const char*) {}
#endif

/// Writes `count` bytes at `offset`.
bool writeAt(os::File file, uint64_t offset, const void* bytes, uint32_t count) {
  uint32_t put = 0;
  return os::seek(file, offset) == os::Outcome::ok &&
         os::write(file, bytes, count, put) == os::Outcome::ok && put == count;
}

bool readAt(os::File file, uint64_t offset, void* bytes, uint32_t count) {
  uint32_t got = 0;
  return os::readAt(file, offset, bytes, count, got) == os::Outcome::ok && got == count;
}

/// Sorts `n` keys by their bits lowBit..lowBit+bits-1, stably, 11 bits a pass (least significant
/// digit first) with `spare` as room for the passes; returns where the sorted keys are.
uint64_t* radixSort(uint64_t* keys, uint64_t* spare, size_t n, uint32_t lowBit, uint32_t bits) {
  for (uint32_t shift = lowBit; shift < lowBit + bits; shift += 11) {
    uint32_t counts[2048] = {};
    for (size_t i = 0; i < n; ++i) ++counts[keys[i] >> shift & 2047];
    uint32_t sum = 0;
    for (uint32_t& c : counts) {
      const uint32_t here = c;
      c = sum;
      sum += here;
    }
    for (size_t i = 0; i < n; ++i) spare[counts[keys[i] >> shift & 2047]++] = keys[i];
    uint64_t* swap = keys;
    keys = spare;
    spare = swap;
  }
  return keys;
}

uint32_t bitsFor(uint64_t count, uint32_t minimum) {
  uint32_t bits = minimum;
  while (bits < fmt::indexMaxBucketBits && (uint64_t(1) << bits) < count) ++bits;
  return bits;
}

}  // namespace

void PersistentIndex::release() {
  os::unmapFile(const_cast<uint8_t*>(index_), indexBytes_);
  os::unmapFile(const_cast<uint8_t*>(hash_), hashBytes_);
  if (filter_) os::freeLarge(filter_, size_t(filterMask_ + 1) * 8);
  filter_ = nullptr;
  if (log_) os::freeLarge(log_, size_t(header_.logUsed()) * 8);
  log_ = nullptr;
  logLoaded_ = false;
  if (segmentFilters_) os::freeLarge(segmentFilters_, size_t(header_.filterWordsUsed()) * 8);
  segmentFilters_ = nullptr;
  segmentFiltersLoaded_ = false;
  for (bool& ok : segmentFilterOk_) ok = false;
  os::freeLarge(memoryHeads_, size_t(mask_ + uint64_t(1)) * 4);
  os::freeLarge(memoryNext_, size_t(header_.count) * 4);
  os::freeLarge(memoryOffsets_, size_t(header_.count / fmt::indexGroupChunks + 1) * 8);
  memoryHeads_ = memoryNext_ = nullptr;
  memoryOffsets_ = nullptr;
  fellBack_ = false;
  mask_ = 0;
  filterMask_ = 0;
  for (bool& loaded : filterLoaded_) loaded = false;
  os::close(indexFile_);
  os::close(hashFile_);
  indexFile_ = os::File{};
  hashFile_ = os::File{};
  index_ = nullptr;
  hash_ = nullptr;
  heads_ = nullptr;
  groups_ = nullptr;
  indexBytes_ = hashBytes_ = 0;
}

void PersistentIndex::open(const char* indexPath, const char* hashPath) {
  release();
  requested_ = false;
  reason_ = "";
  header_ = fmt::IndexHeader{};
  hashFileBytes_ = 0;
  os::File indexFile, hashFile;
  if (os::openStream(indexPath, os::StreamMode::openExisting, indexFile) != os::Outcome::ok)
    return;
  requested_ = true;
  // The chunk list is mapped whether or not the index is usable: an index written anew at the
  // end of the run is made from it.
  if (os::openStream(hashPath, os::StreamMode::openExisting, hashFile) == os::Outcome::ok) {
    uint64_t size = 0;
    void* view = nullptr;
    if (os::seekEnd(hashFile, size) == os::Outcome::ok &&
        os::mapFile(hashFile, size - size % 10, false, view) == os::Outcome::ok) {
      hash_ = static_cast<const uint8_t*>(view);
      hashBytes_ = size - size % 10;
      hashFileBytes_ = size;
    }
  }
  uint64_t size = 0;
  void* view = nullptr;
  if (os::seekEnd(indexFile, size) != os::Outcome::ok || size < fmt::indexHeaderBytes ||
      os::mapFile(indexFile, size, false, view) != os::Outcome::ok) {
    os::close(indexFile);
    os::close(hashFile);
    reason_ = size == 0 ? "empty" : "cannot be mapped, or shorter than its header";
    return;
  }
  const uint8_t* bytes = static_cast<const uint8_t*>(view);
  fmt::IndexHeader h;
  const char* problem = nullptr;
  // The header and the first group's offset are read, not taken from the view (a read of a few
  // bytes costs less than the first touch of a page of it).
  uint8_t head[fmt::indexHeaderUsed];
  uint8_t firstOffset[8] = {};
  if (!readAt(indexFile, 0, head, sizeof head)) {
    problem = "cannot be read";
  } else if (!fmt::loadIndexHeader(head, size, h)) {
    problem = "not a complete index (header, state or size)";
  } else if (h.hashLength != hashFileBytes_ || (h.count > 0 && !hash_)) {
    problem = "stale: it covers another length of $fshash_0";
  } else {
    uint64_t tail = h.count < fmt::indexTailRecords ? h.count : fmt::indexTailRecords;
    uint64_t at = (h.count - tail) * 10;
    const uint64_t found = tail == 0 ? fmt::indexHash(nullptr, 0)
                                     : fmt::indexHash(hash_ + at, size_t(tail * 10));
    if (found != h.tailHash) {
      problem = "foreign: the last records of $fshash_0 differ";
    } else if (h.count > 0 && !readAt(indexFile, fmt::indexGroupsAt(h.bucketBits), firstOffset, 8)) {
      problem = "cannot be read";
    } else if (load64(firstOffset) != 0) {
      problem = "damaged: the first chunk is not at offset 0";
    }
  }
  if (problem) {
    os::close(indexFile);
    os::close(hashFile);
    os::unmapFile(view, size);
    reason_ = problem;
    return;
  }
  header_ = h;
  indexFile_ = indexFile;
  hashFile_ = hashFile;
  index_ = bytes;
  indexBytes_ = size;
  heads_ = reinterpret_cast<const uint32_t*>(bytes + fmt::indexHeaderBytes);
  groups_ = bytes + fmt::indexGroupsAt(h.bucketBits);
  mask_ = uint32_t((uint64_t(1) << h.bucketBits) - 1);
  // Memory for the filter is reserved here and filled as lookups need its pieces.
  const uint64_t filterBytes = fmt::indexFilterBytes(h.bucketBits);
  filter_ = static_cast<uint64_t*>(os::allocateLarge(size_t(filterBytes)));
  filterMask_ = filter_ ? filterBytes / 8 - 1 : 0;
}

void PersistentIndex::loadFilterPiece(uint64_t piece) const {
  const uint64_t first = piece * filterPieceWords;
  const uint64_t words = std::min<uint64_t>(filterPieceWords, filterMask_ + 1 - first);
  // Read, not copied from the view: a page of the view costs a fault the first time it is
  // touched, a read of a megabyte costs one call.
  if (!readAt(indexFile_, fmt::indexFilterAt(header_.bucketBits) + first * 8, filter_ + first,
              uint32_t(words * 8)))
    std::memset(filter_ + first, 0xFF, size_t(words * 8));  // unread: rules nothing out
  filterLoaded_[piece] = true;
}

void PersistentIndex::loadSegmentFilters() const {
  segmentFiltersLoaded_ = true;
  const uint64_t words = header_.filterWordsUsed();
  uint64_t* filters = static_cast<uint64_t*>(os::allocateLarge(size_t(words) * 8));
  if (!filters) return;  // every segment then rules nothing out
  const uint64_t at = fmt::indexSegmentFiltersAt(header_.bucketBits);
  constexpr uint64_t piece = uint64_t(1) << 20;  // words a read
  bool ok = true;
  for (uint64_t first = 0; ok && first < words; first += piece)
    ok = readAt(indexFile_, at + first * 8, filters + first,
                uint32_t(std::min(piece, words - first) * 8));
  uint64_t start = 0;
  for (uint32_t s = 0; ok && s < header_.segments; ++s) {
    const uint64_t end = header_.filterEnd[s];
    segmentFilterOk_[s] = fmt::indexWordsHash(reinterpret_cast<const uint8_t*>(filters + start),
                                              end - start) == header_.filterHash[s];
    start = end;
  }
  segmentFilters_ = filters;
}

bool PersistentIndex::segmentsMayHold(uint64_t h) const {
  if (!segmentFiltersLoaded_) loadSegmentFilters();
  const uint64_t bits = fmt::indexFilterBits(h);
  uint64_t start = 0;
  for (uint32_t s = 0; s < header_.segments; ++s) {
    const uint64_t words = header_.filterEnd[s] - start;
    if (!segmentFilterOk_[s]) return true;
    if ((segmentFilters_[start + fmt::indexSegmentFilterWord(h, words)] & bits) == bits)
      return true;
    start = header_.filterEnd[s];
  }
  return false;
}

bool PersistentIndex::matchesAt(uint32_t k, const ChunkKey& key) const {
  const uint8_t* r = hashRecord(k);
  return load32(r) == key.crc1 && load32(r + 4) == key.crc0 && recordLength(r) == key.length;
}

uint32_t PersistentIndex::lengthAt(uint32_t k) const { return recordLength(hashRecord(k)); }

bool PersistentIndex::loadLog() const {
  if (logLoaded_) return log_ != nullptr;
  logLoaded_ = true;
  const uint64_t used = header_.logUsed();
  uint64_t* log = static_cast<uint64_t*>(os::allocateLarge(size_t(used) * 8));
  constexpr uint32_t piece = 65536;  // entries a read
  uint8_t* buffer = static_cast<uint8_t*>(os::allocateLarge(piece * fmt::indexLogEntryBytes));
  bool ok = log && buffer;
  const uint64_t at = fmt::indexLogAt(header_.bucketBits);
  for (uint64_t first = 0; ok && first < used; first += piece) {
    const uint32_t n = uint32_t(std::min<uint64_t>(piece, used - first));
    ok = readAt(indexFile_, at + first * fmt::indexLogEntryBytes, buffer,
                uint32_t(n * fmt::indexLogEntryBytes));
    for (uint32_t i = 0; ok && i < n; ++i) {
      const uint8_t* e = buffer + i * fmt::indexLogEntryBytes;
      log[first + i] = uint64_t(load32(e)) << 32 | load32(e + 4);
    }
  }
  if (buffer) os::freeLarge(buffer, piece * fmt::indexLogEntryBytes);
  if (!ok && log) os::freeLarge(log, size_t(used) * 8);
  log_ = ok ? log : nullptr;
  return ok;
}

uint32_t PersistentIndex::segmentHead(uint32_t s, uint32_t bucket) const {
  // The segment is sorted by bucket; a damaged one may be out of order, and is then merely
  // searched wrongly: every chain walked from it is still checked chunk by chunk.
  uint64_t lo = s == 0 ? 0 : header_.segmentEnd[s - 1], hi = header_.segmentEnd[s];
  while (lo < hi) {
    const uint64_t mid = lo + (hi - lo) / 2;
    const uint32_t b = uint32_t(log_[mid] >> 32);
    if (b == bucket) return uint32_t(log_[mid]);
    if (b < bucket) lo = mid + 1;
    else hi = mid;
  }
  return 0;
}

bool PersistentIndex::walk(const ChunkKey& key, uint32_t n, uint32_t floor, uint32_t limit,
                           uint32_t& found) const {
  // Chains run from newer to older chunks: every step goes to a smaller number, so a damaged
  // index can neither loop nor point outside the file.
  const uint64_t groupsAt = fmt::indexGroupsAt(header_.bucketBits);
  while (n > floor && n < limit) {
    const uint32_t k = n - 1;
    uint8_t e[8];
    if (!readAt(indexFile_, groupsAt + uint64_t(k / fmt::indexGroupChunks) * fmt::indexGroupBytes +
                                fmt::indexGroupEntries + (k % fmt::indexGroupChunks) * 8,
                e, 8))
      return false;
    if (load32(e) == key.crc1) {
      uint8_t r[10];
      if (!readAt(hashFile_, uint64_t(k) * 10, r, 10)) return false;
      if (load32(r + 4) == key.crc0 && recordLength(r) == key.length && load32(r) == key.crc1) {
        found = n;
        return true;
      }
    }
    limit = n;
    n = load32(e + 4);
  }
  return true;
}

bool PersistentIndex::fallBack() const {
  if (fellBack_) return memoryHeads_ != nullptr;
  fellBack_ = true;
  const uint32_t count = uint32_t(header_.count);
  memoryHeads_ = static_cast<uint32_t*>(os::allocateLarge(size_t(mask_ + uint64_t(1)) * 4));
  memoryNext_ = static_cast<uint32_t*>(os::allocateLarge(size_t(count) * 4));
  memoryOffsets_ =
      static_cast<uint64_t*>(os::allocateLarge(size_t(count / fmt::indexGroupChunks + 1) * 8));
  if (!memoryHeads_ || !memoryNext_ || !memoryOffsets_) {
    os::freeLarge(memoryHeads_, size_t(mask_ + uint64_t(1)) * 4);
    os::freeLarge(memoryNext_, size_t(count) * 4);
    os::freeLarge(memoryOffsets_, size_t(count / fmt::indexGroupChunks + 1) * 8);
    memoryHeads_ = memoryNext_ = nullptr;
    memoryOffsets_ = nullptr;
    return false;
  }
  // The memory comes zeroed. Chunks in order: each becomes its bucket's head.
  uint64_t offset = 0;
  for (uint32_t k = 0; k < count; ++k) {
    const uint8_t* r = hashRecord(k);
    uint32_t& head = memoryHeads_[load32(r) & mask_];
    memoryNext_[k] = head;
    head = k + 1;
    if (k % fmt::indexGroupChunks == 0) memoryOffsets_[k / fmt::indexGroupChunks] = offset;
    offset += recordLength(r);
  }
  return true;
}

uint32_t PersistentIndex::findInMemory(const ChunkKey& key) const {
  for (uint32_t n = memoryHeads_[key.crc1 & mask_]; n != 0; n = memoryNext_[n - 1])
    if (matchesAt(n - 1, key)) return n;
  return 0;
}

uint32_t PersistentIndex::find(const ChunkKey& key) const {
  if (fellBack_) return memoryHeads_ ? findInMemory(key) : 0;
  uint32_t found = 0;
  if (findInFile(key, found)) return found;
  return fallBack() ? findInMemory(key) : 0;
}

bool PersistentIndex::findInFile(const ChunkKey& key, uint32_t& found) const {
  if (!mayHold(key.crc1, key.crc0)) return true;
  // The heads and entries are read with calls, not through the view: a lookup lands on a random
  // page of a large file, and touching a page of the view for the first time costs more than a
  // read of the few bytes wanted.
  const uint32_t bucket = key.crc1 & mask_;
  uint32_t limit = uint32_t(header_.count) + 1;
  // The segments of the log, newest first: each holds the chains of its run's chunks.
  for (uint32_t s = header_.segments; s-- > 0;) {
    if (!loadLog()) return false;
    const uint32_t floor = header_.segmentFirst[s];
    if (!walk(key, segmentHead(s, bucket), floor, limit, found)) return false;
    if (found) return true;
    limit = floor + 1;
  }
  uint32_t n = 0;
  return readAt(indexFile_, fmt::indexHeaderBytes + uint64_t(bucket) * 4, &n, 4) &&
         walk(key, n, 0, limit, found);
}

bool PersistentIndex::offsetOf(uint32_t k, uint64_t& offset) const {
  if (!fellBack_) {
    const Offset found = offsetInFile(k, offset);
    if (found != Offset::readFailed) return found == Offset::ok;
  }
  if (!fallBack()) return false;
  offset = memoryOffsets_[k / fmt::indexGroupChunks];
  for (uint32_t i = k / fmt::indexGroupChunks * fmt::indexGroupChunks; i < k; ++i)
    offset += lengthAt(i);
  return true;
}

PersistentIndex::Offset PersistentIndex::offsetInFile(uint32_t k, uint64_t& offset) const {
  const uint64_t g = k / fmt::indexGroupChunks;
  const uint64_t first = g * fmt::indexGroupChunks;
  uint64_t end = first + fmt::indexGroupChunks;
  if (end > header_.count) end = header_.count;
  // The group's offset and check, and the next group's offset; the lengths of the group's
  // records. Two reads.
  uint8_t group[16 + fmt::indexGroupBytes];
  const bool last = end == header_.count;
  if (!readAt(indexFile_, fmt::indexGroupsAt(header_.bucketBits) + g * fmt::indexGroupBytes, group,
              uint32_t(last ? 16 : fmt::indexGroupBytes + 8)))
    return Offset::readFailed;
  uint8_t records[fmt::indexGroupChunks * 10];
  if (!readAt(hashFile_, first * 10, records, uint32_t((end - first) * 10))) return Offset::readFailed;
  const uint64_t start = load64(group);
  if (load64(group + 8) != fmt::indexGroupCheck(g, start)) return Offset::damaged;
  uint64_t at = start;
  for (uint64_t i = first; i < end; ++i) {
    if (i == k) offset = at;
    at += recordLength(records + (i - first) * 10);
  }
  // The group's lengths must lead exactly to the next group's offset (or the total).
  const uint64_t next = last ? header_.contentTotal : load64(group + fmt::indexGroupBytes);
  return at == next && start <= at ? Offset::ok : Offset::damaged;
}

const char* PersistentIndex::verify() const {
  if (!usable()) return reason_;
  const uint32_t count = uint32_t(header_.count);
  const uint8_t* filter = index_ + fmt::indexFilterAt(header_.bucketBits);
  const uint64_t filterMask = fmt::indexFilterBytes(header_.bucketBits) / 8 - 1;
  const uint8_t* segmentFilters = index_ + fmt::indexSegmentFiltersAt(header_.bucketBits);
  uint64_t start = 0;
  for (uint32_t s = 0; s < header_.segments; ++s) {
    if (fmt::indexWordsHash(segmentFilters + start * 8, header_.filterEnd[s] - start) !=
        header_.filterHash[s])
      return "a segment's filter does not have the hash the header names";
    start = header_.filterEnd[s];
  }
  const uint64_t tableCount = header_.tableCount();
  uint64_t offset = 0;
  uint32_t segment = 0;
  for (uint32_t k = 0; k < count; ++k) {
    const uint64_t h = fmt::indexFilterHash(load32(hashRecord(k)), load32(hashRecord(k) + 4));
    const uint64_t bits = fmt::indexFilterBits(h);
    if (k < tableCount) {
      if ((load64(filter + (h & filterMask) * 8) & bits) != bits)
        return "the filter misses a chunk's CRC pair";
    } else {
      while (segment + 1 < header_.segments && k >= header_.segmentFirst[segment + 1]) ++segment;
      const uint64_t first = segment ? header_.filterEnd[segment - 1] : 0;
      const uint64_t words = header_.filterEnd[segment] - first;
      if ((load64(segmentFilters + (first + fmt::indexSegmentFilterWord(h, words)) * 8) & bits) !=
          bits)
        return "a segment's filter misses a chunk's CRC pair";
    }
    const uint8_t* group = groups_ + uint64_t(k / fmt::indexGroupChunks) * fmt::indexGroupBytes;
    if (k % fmt::indexGroupChunks == 0 &&
        (load64(group) != offset || load64(group + 8) != fmt::indexGroupCheck(k / fmt::indexGroupChunks, offset)))
      return "a group's offset is not where its chunks lie";
    if (load32(group + fmt::indexGroupEntries + (k % fmt::indexGroupChunks) * 8) != load32(hashRecord(k)))
      return "a chunk's crc1 differs from its hash record";
    offset += lengthAt(k);
  }
  if (offset != header_.contentTotal) return "the content total is not the sum of the lengths";
  auto entryOf = [&](uint32_t n) {
    return groups_ + uint64_t((n - 1) / fmt::indexGroupChunks) * fmt::indexGroupBytes +
           fmt::indexGroupEntries + ((n - 1) % fmt::indexGroupChunks) * 8;
  };
  // The table's chains: the chunks before the first segment.
  uint64_t reached = 0;
  for (uint64_t b = 0; b <= mask_; ++b) {
    uint64_t limit = tableCount + 1;
    for (uint32_t n = heads_[b]; n != 0; ++reached) {
      if (n >= limit) return "a chain does not run from newer to older chunks";
      const uint8_t* e = entryOf(n);
      if ((load32(e) & mask_) != b) return "a chunk is on the chain of another bucket";
      limit = n;
      n = load32(e + 4);
    }
  }
  // Each segment's chains: sorted by bucket, over its run's chunks, ending at the oldest.
  const uint8_t* log = index_ + fmt::indexLogAt(header_.bucketBits);
  uint64_t entry = 0;
  for (uint32_t s = 0; s < header_.segments; ++s) {
    const uint64_t floor = header_.segmentFirst[s];
    const uint64_t top = s + 1 < header_.segments ? header_.segmentFirst[s + 1] : header_.count;
    int64_t previous = -1;
    for (; entry < header_.segmentEnd[s]; ++entry) {
      const uint8_t* e = log + entry * fmt::indexLogEntryBytes;
      const uint32_t bucket = load32(e), newest = load32(e + 4), oldest = load32(e + 8);
      if (bucket > mask_ || int64_t(bucket) <= previous)
        return "a segment of the log is not sorted by bucket";
      previous = bucket;
      uint64_t limit = top + 1;
      uint32_t last = 0;
      for (uint32_t n = newest; n != 0; ++reached) {
        if (n >= limit || n <= floor) return "a chain of the log leaves its run's chunks";
        const uint8_t* x = entryOf(n);
        if ((load32(x) & mask_) != bucket) return "a chunk is on the chain of another bucket";
        limit = last = n;
        n = load32(x + 4);
      }
      if (last != oldest) return "a segment names another oldest chunk than its chain ends at";
    }
  }
  return reached == header_.count ? "" : "not every chunk is on a chain";
}

uint64_t PersistentIndex::tailHash(const ChunkIndex& index, uint32_t oldCount) const {
  const uint64_t added = index.entryCount() - index.preloadedCount();
  const uint64_t total = oldCount + added;
  const uint64_t tail = total < fmt::indexTailRecords ? total : fmt::indexTailRecords;
  uint64_t h = fmt::indexHash(nullptr, 0);
  for (uint64_t k = total - tail; k < total; ++k) {
    if (k < oldCount) {
      h = fmt::indexHash(hashRecord(uint32_t(k)), 10, h);
    } else {
      const ChunkEntry& e = index.entry(index.preloadedCount() + uint32_t(k - oldCount));
      fmt::HashRecord record;
      record.crc1 = e.crc1;
      record.crc0 = e.crc0;
      record.length = e.length;
      uint8_t bytes[fmt::hashRecordSize];
      fmt::storeHash(record, bytes);
      h = fmt::indexHash(bytes, sizeof bytes, h);
    }
  }
  return h;
}

bool PersistentIndex::update(const ChunkIndex& index, const char* indexPath) {
  if (!requested_) return true;
  // The index is of the whole chunk list; a list that does not end on a whole record (or whose
  // preload stopped early) cannot be continued by this run's records.
  const uint64_t oldCount = index.preloadedCount();
  if (hashFileBytes_ % 10 != 0 || hashBytes_ != oldCount * 10) return false;
  const uint64_t total = uint64_t(index.entryCount());
  // After a failed read the file is written anew, which reads nothing of it.
  if (usable() && !fellBack_ && total <= (uint64_t(2) << header_.bucketBits))
    return extend(index, indexPath);
  return rewrite(index, indexPath, uint32_t(oldCount));
}

bool PersistentIndex::extend(const ChunkIndex& index, const char* indexPath) {
  const uint32_t oldCount = uint32_t(header_.count);
  const uint32_t total = index.entryCount();
  const uint32_t added = total - oldCount;
  const uint32_t bits = header_.bucketBits;
  const uint32_t mask = uint32_t((uint64_t(1) << bits) - 1);
  fmt::IndexHeader next = header_;
  next.count = total;
  next.hashLength = uint64_t(total) * 10;
  next.contentTotal = index.contentTotal();
  next.tailHash = tailHash(index, oldCount);
  // A run without new chunks leaves the index as it is: it names this run's chunk list already.
  if (added == 0) return true;

  // The new chunks sorted by bucket (then by number, the sort being stable): each bucket's run
  // of them becomes one chain, newest first, whose oldest chunk ends it (next 0), and one entry
  // of the run's segment (bucket, newest, oldest), in bucket order.
  const size_t workBytes = size_t(added) * 32 + 16;
  uint8_t* work = static_cast<uint8_t*>(os::allocateLarge(workBytes));
  if (!work) return false;
  uint64_t* keys = reinterpret_cast<uint64_t*>(work);  // bucket << 32 | new chunk
  uint64_t* spare = keys + added;
  uint32_t* nexts = reinterpret_cast<uint32_t*>(spare + added);
  uint32_t* entries = nexts + added;  // 3 x u32 each
  for (uint32_t i = 0; i < added; ++i)
    keys[i] = uint64_t(index.entry(oldCount + i).crc1 & mask) << 32 | i;
  const uint64_t* order = radixSort(keys, spare, added, 32, bits);
  uint32_t segment = 0;  // entries of the run's segment
  for (uint32_t i = 0; i < added; ++i) {
    const uint32_t c = uint32_t(order[i]), n = oldCount + c + 1;
    if (i == 0 || order[i] >> 32 != order[i - 1] >> 32) {
      nexts[c] = 0;
      uint32_t* e = entries + uint64_t(segment++) * 3;
      e[0] = uint32_t(order[i] >> 32);
      e[2] = n;
    } else {
      nexts[c] = oldCount + uint32_t(order[i - 1]) + 1;
    }
    entries[uint64_t(segment - 1) * 3 + 1] = n;
  }
  const uint64_t logUsed = header_.logUsed();
  const uint64_t filterUsed = header_.filterWordsUsed();
  const uint64_t filterWords = fmt::indexSegmentFilterWords(added);
  const bool merge = header_.segments == fmt::indexMaxSegments ||
                     logUsed + segment > fmt::indexLogEntries(bits) ||
                     filterUsed + filterWords > fmt::indexSegmentFilterRoom(bits);
  // A merge takes the run's chunks into the table's filter (in memory, read whole); otherwise
  // they get a filter of their own, the segment's, and the table's filter is not touched.
  uint64_t* segmentFilter = nullptr;
  if (merge) {
    if (!filter_) {
      os::freeLarge(work, workBytes);
      return false;
    }
  } else {
    segmentFilter = static_cast<uint64_t*>(os::allocateLarge(size_t(filterWords) * 8));
    if (!segmentFilter) {
      os::freeLarge(work, workBytes);
      return false;
    }
    // The memory comes zeroed.
    for (uint32_t k = oldCount; k < total; ++k) {
      const uint64_t h = fmt::indexFilterHash(index.entry(k).crc1, index.entry(k).crc0);
      segmentFilter[fmt::indexSegmentFilterWord(h, filterWords)] |= fmt::indexFilterBits(h);
    }
  }
  // The lookups are over: the read-only view goes before the file changes.
  os::unmapFile(const_cast<uint8_t*>(index_), indexBytes_);
  index_ = nullptr;
  heads_ = nullptr;
  groups_ = nullptr;

  os::File file;
  bool ok = os::openStream(indexPath, os::StreamMode::openReadWrite, file) == os::Outcome::ok;
  // The mark first: from here until the last write the file is not an index.
  uint8_t head[fmt::indexHeaderUsed];
  fmt::IndexHeader marked = header_;
  marked.state = fmt::indexBeingWritten;
  fmt::storeIndexHeader(marked, head);
  ok = ok && writeAt(file, 0, head, sizeof head) &&
       os::setFileSize(file, fmt::indexFileBytes(bits, total)) == os::Outcome::ok;
  if (merge) {
    ok = ok && mergeLog(file, entries, segment, nexts) && mergeFilter(file, index);
    next.segments = 0;
    for (uint32_t s = 0; s < fmt::indexMaxSegments; ++s) {
      next.segmentFirst[s] = next.segmentEnd[s] = next.filterEnd[s] = 0;
      next.filterHash[s] = 0;
    }
  } else {
    // The run's segment, appended to the log, and its filter (the machine is little endian, as
    // the file).
    ok = ok && writeAt(file, fmt::indexLogAt(bits) + logUsed * fmt::indexLogEntryBytes, entries,
                       uint32_t(uint64_t(segment) * fmt::indexLogEntryBytes));
    ok = ok && writeAt(file, fmt::indexSegmentFiltersAt(bits) + filterUsed * 8, segmentFilter,
                       uint32_t(filterWords * 8));
    next.segmentFirst[next.segments] = oldCount;
    next.segmentEnd[next.segments] = uint32_t(logUsed + segment);
    next.filterEnd[next.segments] = uint32_t(filterUsed + filterWords);
    next.filterHash[next.segments] =
        fmt::indexWordsHash(reinterpret_cast<const uint8_t*>(segmentFilter), filterWords);
    ++next.segments;
    os::freeLarge(segmentFilter, size_t(filterWords) * 8);
  }
  // Half-way: the heads lead to chunks whose entries are not in the file yet.
  if (ok) testAbort("index-half");
  // The first group may hold chunks already: its bytes so far (after the merge, which may have
  // changed them).
  uint8_t group[fmt::indexGroupBytes];
  const uint64_t firstGroup = oldCount / fmt::indexGroupChunks;
  const uint64_t groupsAt = fmt::indexGroupsAt(bits);
  ok = ok && (oldCount % fmt::indexGroupChunks == 0 ||
              readAt(file, groupsAt + firstGroup * fmt::indexGroupBytes, group, sizeof group));
  // The groups of the new chunks, in pieces of up to 128 groups.
  constexpr uint32_t piece = 128;
  static uint8_t out[piece * fmt::indexGroupBytes];
  uint64_t g = firstGroup;
  uint32_t filled = 0;  // groups in `out`
  for (uint32_t k = oldCount; ok && k < total; ++k) {
    uint8_t* at = out + uint64_t(filled) * fmt::indexGroupBytes;
    if (k % fmt::indexGroupChunks == 0) {
      std::memset(at, 0, fmt::indexGroupBytes);
      const uint64_t offset = index.entry(k).offset();
      store64(at, offset);
      store64(at + 8, fmt::indexGroupCheck(k / fmt::indexGroupChunks, offset));
    } else if (k == oldCount) {
      std::memcpy(at, group, fmt::indexGroupBytes);
    }
    uint8_t* slot = at + fmt::indexGroupEntries + (k % fmt::indexGroupChunks) * 8;
    store32(slot, index.entry(k).crc1);
    store32(slot + 4, nexts[k - oldCount]);
    if (k + 1 == total || (k + 1) % fmt::indexGroupChunks == 0) {
      if (++filled == piece || k + 1 == total) {
        ok = writeAt(file, groupsAt + g * fmt::indexGroupBytes, out,
                     uint32_t(filled * fmt::indexGroupBytes));
        g += filled;
        filled = 0;
      }
    }
  }
  os::freeLarge(work, workBytes);
  if (ok) {
    fmt::storeIndexHeader(next, head);
    ok = writeAt(file, 0, head, sizeof head);
  }
  os::close(file);
  return ok;
}

bool PersistentIndex::mergeFilter(os::File file, const ChunkIndex& index) {
  const uint64_t filterAt = fmt::indexFilterAt(header_.bucketBits);
  const uint64_t words = filterMask_ + 1;
  for (uint64_t p = 0; p * filterPieceWords < words; ++p) {
    const uint64_t first = p * filterPieceWords;
    const uint64_t n = std::min<uint64_t>(filterPieceWords, words - first);
    if (!filterLoaded_[p] && !readAt(file, filterAt + first * 8, filter_ + first, uint32_t(n * 8)))
      return false;
    filterLoaded_[p] = true;
  }
  // The chunks of the log's segments (in $fshash_0) and the run's.
  const uint32_t total = index.entryCount();
  for (uint64_t k = header_.tableCount(); k < total; ++k) {
    uint32_t crc1, crc0;
    if (k < header_.count) {
      crc1 = load32(hashRecord(uint32_t(k)));
      crc0 = load32(hashRecord(uint32_t(k)) + 4);
    } else {
      crc1 = index.entry(uint32_t(k)).crc1;
      crc0 = index.entry(uint32_t(k)).crc0;
    }
    const uint64_t h = fmt::indexFilterHash(crc1, crc0);
    filter_[h & filterMask_] |= fmt::indexFilterBits(h);
  }
  bool ok = true;
  for (uint64_t first = 0; ok && first < words; first += filterPieceWords)
    ok = writeAt(file, filterAt + first * 8, filter_ + first,
                 uint32_t(std::min<uint64_t>(filterPieceWords, words - first) * 8));
  return ok;
}

bool PersistentIndex::mergeLog(os::File file, const uint32_t* entries, uint32_t count,
                               uint32_t* nexts) {
  const uint32_t bits = header_.bucketBits;
  const uint32_t oldCount = uint32_t(header_.count);
  const uint64_t logged = header_.logUsed();
  const uint32_t segments = header_.segments;
  // The sources in age order: the log's segments (segments are appended oldest first), read from
  // the file a piece at a time, then the run's entries. Each is sorted by bucket, so a pass over
  // the table in bucket order takes every source along with it, and each bucket's entries come
  // oldest first when the sources are taken in age order: no sort, and memory for a piece of
  // each segment, not for the whole log.
  constexpr uint32_t logPiece = 4096;  // entries a read
  const size_t bufferBytes = size_t(segments) * logPiece * fmt::indexLogEntryBytes;
  const size_t bytes = bufferBytes + size_t(logged) * 16 + 64;
  uint8_t* work = static_cast<uint8_t*>(os::allocateLarge(bytes));
  if (!work) return false;
  uint32_t* buffers = reinterpret_cast<uint32_t*>(work);
  uint64_t* patches = reinterpret_cast<uint64_t*>(work + ((bufferBytes + 7) & ~size_t(7)));
  uint64_t* patchSpare = patches + logged;  // oldest chunk (0-based) << 32 | next
  struct Cursor {
    uint64_t at = 0, end = 0;     // entries of the log still to read
    const uint32_t* e = nullptr;  // the current entry (bucket, newest, oldest)
    uint64_t left = 0;            // entries from e on in memory
    int64_t previous = -1;        // bucket of the entry before
  };
  Cursor cursors[fmt::indexMaxSegments + 1];
  for (uint32_t s = 0; s < segments; ++s) {
    cursors[s].at = s == 0 ? 0 : header_.segmentEnd[s - 1];
    cursors[s].end = header_.segmentEnd[s];
  }
  cursors[segments].e = entries;
  cursors[segments].left = count;
  const uint64_t logAt = fmt::indexLogAt(bits);
  auto fill = [&](uint32_t s) {
    Cursor& c = cursors[s];
    if (c.left != 0 || c.at == c.end) return true;
    const uint32_t n = uint32_t(std::min<uint64_t>(logPiece, c.end - c.at));
    uint32_t* buffer = buffers + size_t(s) * logPiece * 3;
    // The machine is little endian, as the file.
    if (!readAt(file, logAt + c.at * fmt::indexLogEntryBytes, buffer,
                uint32_t(n * fmt::indexLogEntryBytes)))
      return false;
    c.at += n;
    c.e = buffer;
    c.left = n;
    return true;
  };
  const uint64_t heads = uint64_t(1) << bits;
  const uint64_t tableCount = header_.tableCount();
  // The table, a window of 16,384 heads at a time (those that entries fall in): read; each
  // entry's oldest chunk gets the head so far as its next, its newest chunk becomes the head;
  // written back.
  constexpr uint32_t window = 16384;
  static uint32_t heads16k[window];
  uint64_t patched = 0;
  bool ok = true;
  while (ok) {
    uint64_t lowest = heads;
    for (uint32_t s = 0; ok && s <= segments; ++s) {
      ok = fill(s) && (cursors[s].left == 0 || cursors[s].e[0] < heads);
      if (ok && cursors[s].left != 0) lowest = std::min<uint64_t>(lowest, cursors[s].e[0]);
    }
    if (!ok || lowest == heads) break;
    const uint64_t first = lowest / window * window;
    const uint64_t n = std::min<uint64_t>(window, heads - first);
    const uint64_t at = fmt::indexHeaderBytes + first * 4;
    ok = readAt(file, at, heads16k, uint32_t(n * 4));
    for (uint32_t s = 0; ok && s <= segments; ++s) {
      Cursor& c = cursors[s];
      while ((ok = fill(s)) && c.left != 0 && c.e[0] < first + n) {
        // A log that does not hold what it should (damaged since the index was opened) is
        // not merged: the file then stays marked as being written.
        const uint32_t* e = c.e;
        ok = int64_t(e[0]) > c.previous && e[2] > tableCount && e[2] <= e[1] &&
             (s == segments || e[1] <= oldCount);
        if (!ok) break;
        uint32_t& slot = heads16k[e[0] - first];
        if (e[2] > oldCount) nexts[e[2] - oldCount - 1] = slot;
        else patches[patched++] = uint64_t(e[2] - 1) << 32 | slot;
        slot = e[1];
        c.previous = e[0];
        c.e += 3;
        --c.left;
      }
    }
    ok = ok && writeAt(file, at, heads16k, uint32_t(n * 4));
  }
  // Half-way: the table leads to chunks whose links to older ones are not in the file yet.
  if (ok) testAbort("index-merge");
  // The links of the earlier segments' oldest chunks, stored into their groups in file order,
  // 128 groups a read and a write.
  const uint64_t* sorted = ok ? radixSort(patches, patchSpare, size_t(patched), 32, 32) : patches;
  const uint64_t groupsAt = fmt::indexGroupsAt(bits);
  const uint64_t groupCount = (uint64_t(oldCount) + fmt::indexGroupChunks - 1) / fmt::indexGroupChunks;
  constexpr uint32_t piece = 128;
  static uint8_t buffer[piece * fmt::indexGroupBytes];
  for (uint64_t i = 0; ok && i < patched;) {
    const uint64_t first = (sorted[i] >> 32) / fmt::indexGroupChunks;
    const uint64_t n = std::min<uint64_t>(piece, groupCount - first);
    const uint64_t at = groupsAt + first * fmt::indexGroupBytes;
    ok = readAt(file, at, buffer, uint32_t(n * fmt::indexGroupBytes));
    for (; ok && i < patched && (sorted[i] >> 32) / fmt::indexGroupChunks < first + n; ++i) {
      const uint64_t k = sorted[i] >> 32;
      store32(buffer + (k / fmt::indexGroupChunks - first) * fmt::indexGroupBytes +
                  fmt::indexGroupEntries + (k % fmt::indexGroupChunks) * 8 + 4,
              uint32_t(sorted[i]));
    }
    ok = ok && writeAt(file, at, buffer, uint32_t(n * fmt::indexGroupBytes));
  }
  os::freeLarge(work, bytes);
  return ok;
}

bool PersistentIndex::rewrite(const ChunkIndex& index, const char* indexPath, uint32_t oldCount) {
  const uint32_t total = index.entryCount();
  const uint32_t bits = bitsFor(total, minBucketBits_);
  fmt::IndexHeader next;
  next.bucketBits = bits;
  next.count = total;
  next.hashLength = uint64_t(total) * 10;
  next.contentTotal = index.contentTotal();
  next.tailHash = tailHash(index, oldCount);
  os::unmapFile(const_cast<uint8_t*>(index_), indexBytes_);
  index_ = nullptr;
  heads_ = nullptr;
  groups_ = nullptr;
  os::File file;
  if (os::openStream(indexPath, os::StreamMode::openReadWrite, file) != os::Outcome::ok)
    return false;
  const uint64_t bytes = fmt::indexFileBytes(bits, total);
  void* view = nullptr;
  // Emptied first: every head and group starts from zero bytes, and a file cut short here is
  // simply not an index.
  bool ok = os::setFileSize(file, 0) == os::Outcome::ok &&
            os::setFileSize(file, bytes) == os::Outcome::ok &&
            os::mapFile(file, bytes, true, view) == os::Outcome::ok;
  os::close(file);
  if (!ok) return false;
  uint8_t* out = static_cast<uint8_t*>(view);
  fmt::IndexHeader marked = next;
  marked.state = fmt::indexBeingWritten;
  fmt::storeIndexHeader(marked, out);
  orderStores();
  // The heads are built in memory and copied into the file once: stored one by one through the
  // mapping, at random, each page would be cleaned by the system's writeback and faulted again
  // many times over. The groups are written in order. Without memory for the heads, they are
  // built in the file after all.
  uint8_t* fileHeads = out + fmt::indexHeaderBytes;
  const size_t headBytes = size_t(4) << bits;
  uint8_t* heads = static_cast<uint8_t*>(os::allocateLarge(headBytes));
  if (!heads) heads = fileHeads;
  uint8_t* fileFilter = out + fmt::indexFilterAt(bits);
  const size_t filterBytes = size_t(fmt::indexFilterBytes(bits));
  uint8_t* filter = static_cast<uint8_t*>(os::allocateLarge(filterBytes));
  if (!filter) filter = fileFilter;
  const uint64_t filterMask = filterBytes / 8 - 1;
  uint8_t* groups = out + fmt::indexGroupsAt(bits);
  const uint32_t mask = uint32_t((uint64_t(1) << bits) - 1);
  uint64_t offset = 0;
  for (uint32_t k = 0; k < total; ++k) {
    if (k == total / 2) testAbort("index-half");
    uint32_t crc1, crc0, length;
    if (k < oldCount) {
      const uint8_t* r = hashRecord(k);
      crc1 = load32(r);
      crc0 = load32(r + 4);
      length = recordLength(r);
    } else {
      const ChunkEntry& e = index.entry(k);
      crc1 = e.crc1;
      crc0 = e.crc0;
      length = e.length;
    }
    uint8_t* group = groups + uint64_t(k / fmt::indexGroupChunks) * fmt::indexGroupBytes;
    if (k % fmt::indexGroupChunks == 0) {
      store64(group, offset);
      store64(group + 8, fmt::indexGroupCheck(k / fmt::indexGroupChunks, offset));
    }
    uint8_t* slot = group + fmt::indexGroupEntries + (k % fmt::indexGroupChunks) * 8;
    uint8_t* headAt = heads + uint64_t(crc1 & mask) * 4;
    store32(slot, crc1);
    store32(slot + 4, load32(headAt));
    store32(headAt, k + 1);
    const uint64_t h = fmt::indexFilterHash(crc1, crc0);
    uint8_t* word = filter + (h & filterMask) * 8;
    store64(word, load64(word) | fmt::indexFilterBits(h));
    offset += length;
  }
  if (filter != fileFilter) {
    std::memcpy(fileFilter, filter, filterBytes);
    os::freeLarge(filter, filterBytes);
  }
  if (heads != fileHeads) {
    std::memcpy(fileHeads, heads, headBytes);
    os::freeLarge(heads, headBytes);
  }
  orderStores();
  fmt::storeIndexHeader(next, out);
  orderStores();
  os::unmapFile(view, bytes);
  return true;
}

}  // namespace creator
