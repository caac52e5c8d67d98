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
// update of the index file, as a kill would.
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
  if (!fmt::loadIndexHeader(bytes, size, h)) {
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
    } else if (h.count > 0 && load64(bytes + fmt::indexGroupsAt(h.bucketBits)) != 0) {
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

bool PersistentIndex::matchesAt(uint32_t k, const ChunkKey& key) const {
  const uint8_t* r = hashRecord(k);
  return load32(r) == key.crc1 && load32(r + 4) == key.crc0 && recordLength(r) == key.length;
}

uint32_t PersistentIndex::lengthAt(uint32_t k) const { return recordLength(hashRecord(k)); }

uint32_t PersistentIndex::find(const ChunkKey& key) const {
  if (!mayHold(key.crc1, key.crc0)) return 0;
  // The heads and entries are read with calls, not through the view: a lookup lands on a random
  // page of a large file, and touching a page of the view for the first time costs more than a
  // read of the few bytes wanted. A read that fails leaves the key unknown.
  const uint32_t count = uint32_t(header_.count);
  uint32_t n = 0;
  if (!readAt(indexFile_, fmt::indexHeaderBytes + uint64_t(key.crc1 & mask_) * 4, &n, 4)) return 0;
  // Chains run from newer to older chunks: every step goes to a smaller number, so a damaged
  // index can neither loop nor point outside the file.
  const uint64_t groupsAt = fmt::indexGroupsAt(header_.bucketBits);
  uint32_t limit = count + 1;
  while (n != 0 && n < limit) {
    const uint32_t k = n - 1;
    uint8_t e[8];
    if (!readAt(indexFile_, groupsAt + uint64_t(k / fmt::indexGroupChunks) * fmt::indexGroupBytes +
                                fmt::indexGroupEntries + (k % fmt::indexGroupChunks) * 8,
                e, 8))
      return 0;
    if (load32(e) == key.crc1) {
      uint8_t r[10];
      if (!readAt(hashFile_, uint64_t(k) * 10, r, 10)) return 0;
      if (load32(r + 4) == key.crc0 && recordLength(r) == key.length && load32(r) == key.crc1)
        return n;
    }
    limit = n;
    n = load32(e + 4);
  }
  return 0;
}

bool PersistentIndex::offsetOf(uint32_t k, uint64_t& offset) const {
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
    return false;
  uint8_t records[fmt::indexGroupChunks * 10];
  if (!readAt(hashFile_, first * 10, records, uint32_t((end - first) * 10))) return false;
  const uint64_t start = load64(group);
  if (load64(group + 8) != fmt::indexGroupCheck(g, start)) return false;
  uint64_t at = start;
  for (uint64_t i = first; i < end; ++i) {
    if (i == k) offset = at;
    at += recordLength(records + (i - first) * 10);
  }
  // The group's lengths must lead exactly to the next group's offset (or the total).
  const uint64_t next = last ? header_.contentTotal : load64(group + fmt::indexGroupBytes);
  return at == next && start <= at;
}

const char* PersistentIndex::verify() const {
  if (!usable()) return reason_;
  const uint32_t count = uint32_t(header_.count);
  const uint8_t* filter = index_ + fmt::indexFilterAt(header_.bucketBits);
  const uint64_t filterMask = fmt::indexFilterBytes(header_.bucketBits) / 8 - 1;
  uint64_t offset = 0;
  for (uint32_t k = 0; k < count; ++k) {
    const uint64_t h = fmt::indexFilterHash(load32(hashRecord(k)), load32(hashRecord(k) + 4));
    const uint64_t bits = fmt::indexFilterBits(h);
    if ((load64(filter + (h & filterMask) * 8) & bits) != bits)
      return "the filter misses a chunk's CRC pair";
    const uint8_t* group = groups_ + uint64_t(k / fmt::indexGroupChunks) * fmt::indexGroupBytes;
    if (k % fmt::indexGroupChunks == 0 &&
        (load64(group) != offset || load64(group + 8) != fmt::indexGroupCheck(k / fmt::indexGroupChunks, offset)))
      return "a group's offset is not where its chunks lie";
    if (load32(group + fmt::indexGroupEntries + (k % fmt::indexGroupChunks) * 8) != load32(hashRecord(k)))
      return "a chunk's crc1 differs from its hash record";
    offset += lengthAt(k);
  }
  if (offset != header_.contentTotal) return "the content total is not the sum of the lengths";
  uint64_t reached = 0;
  for (uint64_t b = 0; b <= mask_; ++b) {
    uint32_t limit = count + 1;
    for (uint32_t n = heads_[b]; n != 0; ++reached) {
      if (n >= limit) return "a chain does not run from newer to older chunks";
      const uint8_t* e = groups_ + uint64_t((n - 1) / fmt::indexGroupChunks) * fmt::indexGroupBytes +
                         fmt::indexGroupEntries + ((n - 1) % fmt::indexGroupChunks) * 8;
      if ((load32(e) & mask_) != b) return "a chunk is on the chain of another bucket";
      limit = n;
      n = load32(e + 4);
    }
  }
  return reached == count ? "" : "not every chunk is on a chain";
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
  if (usable() && total <= (uint64_t(2) << header_.bucketBits)) return extend(index, indexPath);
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
  if (!filter_) return false;

  // The new chunks sorted by bucket (then by number, the sort being stable), so that the heads
  // are visited window by window in file order. The file then only receives plain writes: the
  // changed windows of the heads, the new groups at its end, the changed pieces of the filter.
  // (Stores through a writable mapping would fault on every page they touch, which costs far
  // more than the writes.)
  const size_t workBytes = size_t(added) * 20 + 16;
  uint8_t* work = static_cast<uint8_t*>(os::allocateLarge(workBytes));
  if (!work) return false;
  uint64_t* order = reinterpret_cast<uint64_t*>(work);  // bucket << 32 | new chunk
  uint64_t* spare = order + added;
  uint32_t* nexts = reinterpret_cast<uint32_t*>(spare + added);
  for (uint32_t i = 0; i < added; ++i)
    order[i] = uint64_t(index.entry(oldCount + i).crc1 & mask) << 32 | i;
  // Least significant digit first, 11 bits a pass, as many passes as the bucket bits need.
  for (uint32_t shift = 32; shift < 32 + bits; shift += 11) {
    uint32_t counts[2048] = {};
    for (uint32_t i = 0; i < added; ++i) ++counts[order[i] >> shift & 2047];
    uint32_t sum = 0;
    for (uint32_t& c : counts) {
      const uint32_t here = c;
      c = sum;
      sum += here;
    }
    for (uint32_t i = 0; i < added; ++i) spare[counts[order[i] >> shift & 2047]++] = order[i];
    uint64_t* swap = order;
    order = spare;
    spare = swap;
  }
  // The bits of the new chunks set in the filter in memory (its pieces read as needed); the
  // pieces that change are written back.
  bool dirty[filterPieces] = {};
  for (uint32_t k = oldCount; k < total; ++k) {
    const uint64_t h = fmt::indexFilterHash(index.entry(k).crc1, index.entry(k).crc0);
    const uint64_t w = h & filterMask_, set = fmt::indexFilterBits(h);
    if (!filterLoaded_[w / filterPieceWords]) loadFilterPiece(w / filterPieceWords);
    if ((filter_[w] & set) == set) continue;
    filter_[w] |= set;
    dirty[w / filterPieceWords] = true;
  }
  // The first group may hold chunks already: its bytes so far.
  uint8_t group[fmt::indexGroupBytes];
  const uint64_t firstGroup = oldCount / fmt::indexGroupChunks;
  const uint64_t groupsAt = fmt::indexGroupsAt(bits);
  bool ok = oldCount % fmt::indexGroupChunks == 0 ||
            readAt(indexFile_, groupsAt + firstGroup * fmt::indexGroupBytes, group, sizeof group);
  // The lookups are over: the read-only view goes before the file changes.
  os::unmapFile(const_cast<uint8_t*>(index_), indexBytes_);
  index_ = nullptr;
  heads_ = nullptr;
  groups_ = nullptr;

  os::File file;
  ok = ok && os::openStream(indexPath, os::StreamMode::openReadWrite, file) == os::Outcome::ok;
  // The mark first: from here until the last write the file is not an index.
  uint8_t head[64];
  fmt::IndexHeader marked = header_;
  marked.state = fmt::indexBeingWritten;
  fmt::storeIndexHeader(marked, head);
  ok = ok && writeAt(file, 0, head, sizeof head) &&
       os::setFileSize(file, fmt::indexFileBytes(bits, total)) == os::Outcome::ok;
  // The heads, a window of 16,384 at a time: read; each new chunk's next older chunk is its
  // bucket's head so far, and it becomes the head; written back.
  constexpr uint32_t window = 16384;
  static uint32_t heads16k[window];
  for (uint32_t i = 0; ok && i < added;) {
    const uint64_t first = (order[i] >> 32) / window * window;
    const uint64_t count = std::min<uint64_t>(window, (uint64_t(1) << bits) - first);
    const uint64_t at = fmt::indexHeaderBytes + first * 4;
    ok = readAt(file, at, heads16k, uint32_t(count * 4));
    for (; ok && i < added && (order[i] >> 32) < first + count; ++i) {
      uint32_t& slot = heads16k[(order[i] >> 32) - first];
      const uint32_t c = uint32_t(order[i]);
      nexts[c] = slot;
      slot = oldCount + c + 1;
    }
    ok = ok && writeAt(file, at, heads16k, uint32_t(count * 4));
  }
  // Half-way: the heads lead to chunks whose entries are not in the file yet.
  if (ok) testAbort("index-half");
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
  const uint64_t filterAt = fmt::indexFilterAt(bits);
  for (uint64_t p = 0; ok && p * filterPieceWords <= filterMask_; ++p) {
    if (!dirty[p]) continue;
    const uint64_t first = p * filterPieceWords;
    const uint64_t words = std::min<uint64_t>(filterPieceWords, filterMask_ + 1 - first);
    ok = writeAt(file, filterAt + first * 8, filter_ + first, uint32_t(words * 8));
  }
  os::freeLarge(work, workBytes);
  if (ok) {
    fmt::storeIndexHeader(next, head);
    ok = writeAt(file, 0, head, sizeof head);
  }
  os::close(file);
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
