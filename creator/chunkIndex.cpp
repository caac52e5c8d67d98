// creator/chunkIndex.cpp - the chunk index, its preload and its hash stream.
#include "creator/chunkIndex.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "creator/persistentIndex.h"
#include "format/records.h"

namespace creator {

ChunkIndex::~ChunkIndex() {
  freeBlocks();
  freeBuckets();
}

void ChunkIndex::freeBlocks() {
  // Every allocation starts at a block number that is a multiple of slabBlocks.
  for (uint32_t b = 0; b < blockCount_; b += slabBlocks) os::freeLarge(blocks_[b], slabBytes);
  for (uint32_t b = 0; b < blockCount_; ++b) blocks_[b] = nullptr;
  blockCount_ = 0;
  capacity_ = 0;
}

void ChunkIndex::freeBuckets() {
  if (buckets_) os::freeLarge(buckets_, size_t(bucketMask_ + 1) * sizeof(Bucket));
  buckets_ = nullptr;
  bucketMask_ = 0;
  if (preBuckets_) os::freeLarge(preBuckets_, size_t(preMask_ + 1) * sizeof(Bucket));
  preBuckets_ = nullptr;
  preMask_ = 0;
}

bool ChunkIndex::reset(OutputSink* sink) {
  freeBlocks();
  sink_ = sink;
  entryCount_ = 0;
  preloadedCount_ = 0;
  contentTotal_ = 0;
  lastMatch_ = 0;
  chain_ = nullptr;
  chainFilter_ = nullptr;
  chainFilterMask_ = 0;
  base_ = 0;
  predictedOffset_ = 0;
  freeBuckets();
  buckets_ = static_cast<Bucket*>(os::allocateLarge(size_t(initialBuckets) * sizeof(Bucket)));
  if (!buckets_) {
    sink_->fail("cannot set up the chunk index: out of memory");
    return false;
  }
  bucketMask_ = initialBuckets - 1;
  return true;
}

bool ChunkIndex::initIndex(OutputSink* sink, const PersistentIndex* chain) {
  if (!reset(sink)) return false;
  chain_ = chain;
  base_ = chain->count();
  chainFilter_ = chain->filter();
  chainFilterMask_ = chain->filterMask();
  entryCount_ = base_;
  preloadedCount_ = base_;
  contentTotal_ = chain->contentTotal();
  return true;
}

bool ChunkIndex::initIndex(OutputSink* sink, os::File previousHash) {
  if (!reset(sink)) return false;
  bool ok = true;
  if (previousHash.valid()) ok = preload(previousHash);
  preloadedCount_ = entryCount_;
  return ok;
}

bool ChunkIndex::preload(os::File previousHash) {
  // The preloaded entries get a table of their own, which nothing changes after the preload:
  // workers may then look chunks up in it while the run adds its own. It gets the heads for
  // every record of the file before the first one goes in: a doubling halfway would push the
  // entries loaded so far onto the chains a second time.
  uint64_t size = 0, records = uint64_t(initialBuckets);
  if (os::seekEnd(previousHash, size) == os::Outcome::ok) {
    if (os::seek(previousHash, 0) != os::Outcome::ok) {
      readFailed();
      return false;
    }
    records = size / fmt::hashRecordSize;
  }
  if (!makePreloadTable(records)) {
    sink_->fail("cannot preload $fshash_0: out of memory");
    return false;
  }
  if (records <= maxEntries) reserveForPreload(uint32_t(records));
  // Read in large pieces; a trailing partial record is ignored, as is everything after a short
  // read. A read that fails with an error ends the run: numbering this run's content from a
  // total that misses chunks of the chain would make its offsets overlap earlier content.
  constexpr uint32_t piece = 65536 * uint32_t(fmt::hashRecordSize);
  uint8_t* buffer = static_cast<uint8_t*>(std::malloc(piece));
  if (!buffer) {
    sink_->fail("cannot preload $fshash_0: out of memory");
    return false;
  }
  bool ok = true;
  for (;;) {
    uint32_t got = 0;
    os::Outcome outcome = os::read(previousHash, buffer, piece, got);
    ok = addRecords(buffer, got / uint32_t(fmt::hashRecordSize));
    if (!ok) break;
    if (outcome != os::Outcome::ok && outcome != os::Outcome::endOfData) {
      readFailed();
      ok = false;
      break;
    }
    if (got != piece) break;
  }
  std::free(buffer);
  return ok;
}

void ChunkIndex::readFailed() {
  char text[256], line[400];
  errorLine(os::lastError(), text, sizeof text);
  std::snprintf(line, sizeof line, "cannot read $fshash_0: %s", text);
  sink_->fail(line);
}

bool ChunkIndex::makePreloadTable(uint64_t records) {
  // At least as many heads as records (but no fewer than a minimum), as for the run's table.
  uint64_t count = minPreloadBuckets;
  while (count < records && count < maxBuckets) count *= 2;
  preBuckets_ = static_cast<Bucket*>(os::allocateLarge(size_t(count) * sizeof(Bucket)));
  if (!preBuckets_ && count > minPreloadBuckets) {
    // Without memory for all of them, the table starts small and doubles as it fills.
    count = minPreloadBuckets;
    preBuckets_ = static_cast<Bucket*>(os::allocateLarge(size_t(count) * sizeof(Bucket)));
  }
  preMask_ = uint32_t(count - 1);
  if (!preBuckets_) preMask_ = 0;
  return preBuckets_ != nullptr;
}

bool ChunkIndex::addSlab() {
  // The next eight blocks in one allocation (zero-filled memory, pages committed as touched).
  if (blockCount_ == maxBlocks) return false;
  void* slab = os::allocateLarge(slabBytes);
  if (!slab) return false;
  for (uint32_t i = 0; i < slabBlocks; ++i)
    blocks_[blockCount_++] = static_cast<ChunkEntry*>(slab) + size_t(i) * blockEntries;
  capacity_ = blockCount_ == maxBlocks ? maxEntries : capacity_ + slabBlocks * blockEntries;
  return true;
}

void ChunkIndex::reserveForPreload(uint32_t records) {
  // With worker threads, the blocks the records will fill are allocated now and their pages,
  // and the preload table's, committed by several threads at once: the system clears each
  // fresh page, which on one thread takes most of the preload. (Without memory for all the
  // blocks, the rest is allocated as records arrive, and fails there as it always did.)
  const uint32_t threads = os::workerThreads();
  if (threads <= 1) return;
  while (capacity_ < records && addSlab()) {
  }
  struct Range {
    uint8_t* start;
    size_t bytes;
  };
  std::vector<Range> ranges;
  ranges.push_back({reinterpret_cast<uint8_t*>(preBuckets_), size_t(preMask_ + 1) * sizeof(Bucket)});
  for (uint32_t b = 0; b < blockCount_; b += slabBlocks)
    ranges.push_back({reinterpret_cast<uint8_t*>(blocks_[b]), slabBytes});
  // Pieces of up to 2 MiB (a huge page where the system gives one), dealt out round robin.
  constexpr size_t piece = size_t(2) << 20;
  std::vector<Range> pieces;
  for (const Range& r : ranges) {
    for (size_t at = 0; at < r.bytes; at += piece)
      pieces.push_back({r.start + at, r.bytes - at < piece ? r.bytes - at : piece});
  }
  const uint32_t helpers = threads < 4 ? threads : 4;
  auto touch = [&](uint32_t first) {
    for (size_t i = first; i < pieces.size(); i += helpers) {
      // A zero written over zero-filled memory: the page is committed, nothing changes.
      volatile uint8_t* p = pieces[i].start;
      for (size_t at = 0; at < pieces[i].bytes; at += 4096) p[at] = 0;
    }
  };
  std::vector<std::thread> started;
  for (uint32_t t = 1; t < helpers; ++t) started.emplace_back(touch, t);
  touch(0);
  for (std::thread& t : started) t.join();
}

bool ChunkIndex::addRecords(const uint8_t* records, uint32_t count) {
  // Each record lands at a random head: the head of the record sixteen ahead is fetched while
  // this one goes in (the table does not grow within a piece unless it could not be sized).
  constexpr uint32_t ahead = 16;
  for (uint32_t i = 0; i < count; ++i) {
    if (i + ahead < count) {
      const uint8_t* r = records + size_t(i + ahead) * fmt::hashRecordSize;
      const uint32_t crc1 = uint32_t(r[0]) | uint32_t(r[1]) << 8 | uint32_t(r[2]) << 16 |
                            uint32_t(r[3]) << 24;
      __builtin_prefetch(&preBuckets_[crc1 & preMask_], 1);
    }
    fmt::HashRecord record = fmt::loadHash(records + size_t(i) * fmt::hashRecordSize);
    if (!append(ChunkKey{record.crc1, record.crc0, record.length}, true)) return false;
  }
  return true;
}

const ChunkEntry* ChunkIndex::findPredicted(const ChunkKey& key) {
  if (lastMatch_ < base_) return predictInChain(key);
  const ChunkEntry& predicted = slot(lastMatch_);
  if (!matches(predicted, key)) return nullptr;
  ++lastMatch_;
  predictedOffset_ = predicted.offset() + predicted.length;
  return &predicted;
}

const ChunkEntry* ChunkIndex::findChunk(const ChunkKey& key) {
  if (lastMatch_ != 0 && lastMatch_ < entryCount_) {
    if (const ChunkEntry* e = findPredicted(key)) return e;
  }
  if (const ChunkEntry* e = findInRun(key)) return e;
  if (base_ != 0) return findInChain(key);
  return foundPreloaded(key, findPreloaded(key));
}

const ChunkEntry* ChunkIndex::findChunkWith(const ChunkKey& key, const PreloadedMatch& preloaded) {
  if (lastMatch_ != 0 && lastMatch_ < entryCount_) {
    // The newest preloaded entry with this key is the predicted one: the prediction holds,
    // and the entry need not be read.
    if (preloaded.number == lastMatch_ + 1) return foundPreloaded(key, preloaded);
    if (const ChunkEntry* e = findPredicted(key)) return e;
  }
  if (const ChunkEntry* e = findInRun(key)) return e;
  // With an index file nothing is preloaded in memory (`preloaded` is none): it is asked.
  if (base_ != 0) return findInChain(key);
  return foundPreloaded(key, preloaded);
}

const ChunkEntry* ChunkIndex::findInRun(const ChunkKey& key) {
  // The run's own chunks are newer than every preloaded one (or one of the index file), so
  // their chains are walked first; every chain is ordered newest first.
  if (entryCount_ == preloadedCount_) return nullptr;
  const Bucket& bucket = buckets_[key.crc1 & bucketMask_];
  const uint32_t bits = signatureBits(key.crc0);
  for (uint32_t n = (bucket.signature & bits) == bits ? bucket.head : 0; n != 0;) {
    const ChunkEntry& e = slot(n - 1);
    if (matches(e, key)) {
      lastMatch_ = n;
      predictedOffset_ = e.offset() + e.length;
      return &e;
    }
    n = e.next;
  }
  return nullptr;
}

PreloadedMatch ChunkIndex::findPreloaded(const ChunkKey& key) const {
  PreloadedMatch match;
  if (!preBuckets_) return match;
  const Bucket& bucket = preBuckets_[key.crc1 & preMask_];
  const uint32_t bits = signatureBits(key.crc0);
  for (uint32_t n = (bucket.signature & bits) == bits ? bucket.head : 0; n != 0;) {
    const ChunkEntry& e = entry(n - 1);
    if (matches(e, key)) {
      match.number = n;
      match.offset = e.offset();
      return match;
    }
    n = e.next;
  }
  return match;
}

const ChunkEntry* ChunkIndex::foundPreloaded(const ChunkKey& key, const PreloadedMatch& match) {
  if (match.number == 0) {
    lastMatch_ = 0;
    return nullptr;
  }
  found_.crc1 = key.crc1;
  found_.crc0 = key.crc0;
  found_.offsetLow = uint32_t(match.offset);
  found_.offsetHigh = uint16_t(match.offset >> 32);
  found_.length = uint16_t(key.length);
  found_.next = 0;
  lastMatch_ = match.number;
  predictedOffset_ = match.offset + key.length;
  return &found_;
}

const ChunkEntry* ChunkIndex::predictInChain(const ChunkKey& key) {
  if (!chain_->matchesAt(lastMatch_, key)) return nullptr;
  found_.crc1 = key.crc1;
  found_.crc0 = key.crc0;
  found_.offsetLow = uint32_t(predictedOffset_);
  found_.offsetHigh = uint16_t(predictedOffset_ >> 32);
  found_.length = uint16_t(key.length);
  found_.next = 0;
  ++lastMatch_;
  predictedOffset_ += key.length;
  return &found_;
}

const ChunkEntry* ChunkIndex::findInChain(const ChunkKey& key) {
  const uint32_t n = chain_->find(key);
  uint64_t offset = 0;
  // A chunk whose offset cannot be trusted (a damaged index) is taken as unknown: it is then
  // stored again, which costs room but never points a file at the wrong bytes.
  if (n == 0 || !chain_->offsetOf(n - 1, offset)) {
    lastMatch_ = 0;
    return nullptr;
  }
  found_.crc1 = key.crc1;
  found_.crc0 = key.crc0;
  found_.offsetLow = uint32_t(offset);
  found_.offsetHigh = uint16_t(offset >> 32);
  found_.length = uint16_t(key.length);
  found_.next = 0;
  lastMatch_ = n;
  predictedOffset_ = offset + key.length;
  return &found_;
}

bool ChunkIndex::addChunk(const ChunkKey& key) { return append(key, false); }

bool ChunkIndex::append(const ChunkKey& key, bool preloading) {
  uint32_t k = entryCount_;
  if (k == maxEntries) {
    sink_->fail("the chunk index is full (4,294,967,295 chunks)");
    return false;
  }
  if (contentTotal_ + key.length > contentLimit) {
    sink_->fail("global content would pass 2^48 bytes, the limit of the format");
    return false;
  }
  if (k - base_ == capacity_ && !addSlab()) {
    sink_->fail("cannot grow the chunk index: out of memory");
    return false;
  }
  // Keep at least as many heads as entries; without memory for more, chains just grow.
  Bucket* table = buckets_;
  uint32_t mask = bucketMask_;
  if (preloading) {
    if (k > preMask_ && preMask_ + 1 < maxBuckets) growTable(preBuckets_, preMask_, 0);
    table = preBuckets_;
    mask = preMask_;
  } else if (k - preloadedCount_ > bucketMask_ && bucketMask_ + 1 < maxBuckets) {
    growTable(buckets_, bucketMask_, preloadedCount_);
    table = buckets_;
    mask = bucketMask_;
  }
  ChunkEntry& e = slot(k);
  Bucket& bucket = table[key.crc1 & mask];
  e.crc1 = key.crc1;
  e.crc0 = key.crc0;
  e.offsetLow = uint32_t(contentTotal_);
  e.offsetHigh = uint16_t(contentTotal_ >> 32);
  e.length = uint16_t(key.length);
  e.next = bucket.head;
  bucket.head = k + 1;
  bucket.signature |= signatureBits(key.crc0);
  contentTotal_ += key.length;
  entryCount_ = k + 1;
  return true;
}

bool ChunkIndex::growTable(Bucket*& buckets, uint32_t& bucketMask, uint32_t first) {
  const uint32_t count = (bucketMask + 1) * 2;
  Bucket* table = static_cast<Bucket*>(os::allocateLarge(size_t(count) * sizeof(Bucket)));
  if (!table) return false;
  const uint32_t mask = count - 1;
  // Pushing the entries at their heads in the order they were added leaves every chain newest
  // first, exactly as if the table had always been this size.
  constexpr uint32_t ahead = 16;
  for (uint32_t k = first; k < entryCount_; ++k) {
    if (k + ahead < entryCount_) __builtin_prefetch(&table[slot(k + ahead).crc1 & mask], 1);
    ChunkEntry& e = slot(k);
    Bucket& bucket = table[e.crc1 & mask];
    e.next = bucket.head;
    bucket.head = k + 1;
    bucket.signature |= signatureBits(e.crc0);
  }
  os::freeLarge(buckets, size_t(bucketMask + 1) * sizeof(Bucket));
  buckets = table;
  bucketMask = mask;
  return true;
}

bool ChunkIndex::writeHashStream() {
  // Block numbers count from the first entry held in memory.
  const uint64_t held = entryCount_ - base_, preloaded = preloadedCount_ - base_;
  for (uint32_t b = 0; b < blockCount_; ++b) {
    uint64_t first = uint64_t(b) * blockEntries;
    uint64_t end = first + blockEntries;
    if (end > held) end = held;
    if (end <= preloaded || end <= first) continue;
    uint64_t from = first < preloaded ? preloaded : first;
    // Records are packed into the block in place: record j lands on bytes [10j, 10j + 10),
    // which never reach an entry that has not been read yet.
    uint8_t* out = reinterpret_cast<uint8_t*>(blocks_[b]);
    uint32_t count = 0;
    for (uint64_t k = from; k < end; ++k) {
      const ChunkEntry e = blocks_[b][k - first];
      fmt::HashRecord record;
      record.crc1 = e.crc1;
      record.crc0 = e.crc0;
      record.length = e.length;
      fmt::storeHash(record, out + count * fmt::hashRecordSize);
      ++count;
    }
    if (!sink_->write(Stream::hash, out, count * uint32_t(fmt::hashRecordSize))) return false;
  }
  return true;
}

}  // namespace creator
