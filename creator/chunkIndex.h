// creator/chunkIndex.h - every chunk a run can refer to, keyed by CRC pair and length, with its
// global content offset; and the hash stream of the chunks added in the run.
//
// Entries are numbered in the order they were added (the chunks of $fshash_0 first), kept in
// blocks of 65,536 that never move, and chained per bucket (low bits of crc1) newest first.
// Blocks are allocated eight at a time (10 MiB) and the bucket table as one piece, both through
// os::allocateLarge, so that the system can back them with huge pages: an index that grows by
// millions of entries then takes a page fault per 2 MiB instead of per 4 KiB.
// A lookup first tries the entry added right after the one matched last (content that repeats
// a stored sequence of chunks costs one comparison per chunk), then walks the bucket's chain.
// The index grows while memory allows; entry numbers are 32-bit and 1-based (0 = none).
//
// The entries preloaded from $fshash_0 and the run's own are chained in two tables. Every
// preloaded entry is older than every entry of the run, so the newest entry with a key is the
// run's newest with it if there is one, else the preload's newest: the run's chain is walked
// first, then the preload's. The preload's table and entries never change after the preload,
// so worker threads look the chunks of a file up there (findPreloaded) while the run goes on,
// and the run, handed their answers in its own order (findChunkWith), walks only its own
// chains; when the answer is the predicted entry, it reads no entry at all.
//
// Each head carries a signature of its chain: two bits chosen by the crc0 of each entry on it,
// ORed together. A key whose bits are not all set is on no chain entry, so a lookup of a new
// chunk (most chunks of a first run) costs one load of its head, not a walk of the chain at a
// random place of the entries.
//
// The run's table starts at 2^20 heads, the preload's at the size the file needs, and each doubles whenever the entries would outnumber the
// heads, so chains stay about one entry long however large the index grows. A doubling rebuilds
// every chain by pushing the entries 0, 1, 2, ... at their chain heads in that order, which
// gives each chain exactly the newest-first order it would have had in the larger table from
// the start. If the larger table cannot be allocated the index keeps the one it has: lookups
// stay correct, only the chains grow longer.
#pragma once

#include <cstdint>

#include "creator/sink.h"
#include "format/indexFilter.h"

namespace creator {

class PersistentIndex;

/// A chunk's identity: its CRC pair and length (1..65,535).
struct ChunkKey {
  uint32_t crc1 = 0;
  uint32_t crc0 = 0;
  uint32_t length = 0;
};

/// The newest preloaded entry with a key: its 1-based number (0: none) and its offset.
struct PreloadedMatch {
  uint32_t number = 0;
  uint64_t offset = 0;
};

/// One chunk in memory (20 bytes).
struct ChunkEntry {
  uint32_t crc1;
  uint32_t crc0;
  uint32_t offsetLow;
  uint16_t offsetHigh;
  uint16_t length;
  uint32_t next;  ///< 1-based number of the next entry in the same bucket; 0 ends the chain

  uint64_t offset() const { return (uint64_t(offsetHigh) << 32) | offsetLow; }
};
static_assert(sizeof(ChunkEntry) == 20, "ChunkEntry is 20 bytes");

class ChunkIndex {
 public:
  static constexpr uint32_t blockEntries = 65536;
  static constexpr uint32_t initialBuckets = 1u << 20;
  static constexpr uint32_t maxBuckets = 1u << 31;
  static constexpr uint32_t maxBlocks = 65536;            // 1-based numbers are 32-bit
  static constexpr uint32_t slabBlocks = 8;               // blocks per allocation (10 MiB)
  static constexpr uint32_t maxEntries = 0xFFFFFFFFu;
  static constexpr uint64_t contentLimit = uint64_t(1) << 48;

  ChunkIndex() = default;
  ~ChunkIndex();
  ChunkIndex(const ChunkIndex&) = delete;
  ChunkIndex& operator=(const ChunkIndex&) = delete;

  /// Empty index writing its hash stream to the sink's $fshash; then preloads the HashRecords of
  /// `previousHash` (when valid) at offsets 0, len0, len0+len1, ... Returns false when the run
  /// must end (the previous hash stream could not be read, or no memory); the sink says why.
  bool initIndex(OutputSink* sink, os::File previousHash);

  /// Empty index whose preloaded part is the chain's index file instead of a preload of
  /// $fshash_0 (`chain` usable): entries 0..chain.count()-1 are looked up there, the run's new
  /// ones are kept here as always. The lookups give the same entries in the same order.
  bool initIndex(OutputSink* sink, const PersistentIndex* chain);

  /// The entry with this key, or null. Updates the prediction (lastMatch).
  const ChunkEntry* findChunk(const ChunkKey& key);

  /// The newest preloaded entry with this key (entries of $fshash_0 held in memory; none with
  /// an index file or without a preload). Reads only what the preload built, which nothing
  /// changes afterwards: other threads may call it while the run adds its chunks.
  PreloadedMatch findPreloaded(const ChunkKey& key) const;
  /// findChunk for a key whose findPreloaded answer is known: the same result, without the
  /// walk of the preloaded chain, and without reading the predicted entry when it is that one.
  const ChunkEntry* findChunkWith(const ChunkKey& key, const PreloadedMatch& preloaded);
  /// Whether findPreloaded has anything to find.
  bool hasPreloadTable() const { return preBuckets_ != nullptr && preloadedCount_ != 0; }

  /// Appends an entry for a new chunk at contentTotal and advances contentTotal. Returns false
  /// (index unchanged) when the index cannot grow or content would pass 2^48 bytes.
  bool addChunk(const ChunkKey& key);

  /// Writes the HashRecords of the entries added after the preload to $fshash, one write per
  /// block. The entries are overwritten; only the counters may be read afterwards.
  bool writeHashStream();

  uint64_t contentTotal() const { return contentTotal_; }
  uint32_t entryCount() const { return entryCount_; }
  uint32_t preloadedCount() const { return preloadedCount_; }
  uint32_t lastMatch() const { return lastMatch_; }

  /// Number of chain heads of the run's own entries now (a power of two, at least as many as
  /// those entries when memory allowed the table to grow).
  uint32_t bucketCount() const { return bucketMask_ + 1; }
  /// The same for the chains of the preloaded entries (0 without a preload in memory).
  uint32_t preloadBucketCount() const { return preBuckets_ ? preMask_ + 1 : 0; }

  /// Hints for a lookup of a key with this crc1 that comes soon: the first loads the bucket's
  /// head into the cache, the second (a little later) the head entry. They change nothing.
  /// With an index file, the first fetches the key's word of its filter as well (the file
  /// itself is read by calls, which a hint cannot start).
  /// `preloaded` false leaves the preload's chains out (their answer is handed to the lookup).
  void prefetchBucket(uint32_t crc1, uint32_t crc0, bool preloaded = true) const {
    __builtin_prefetch(&buckets_[crc1 & bucketMask_]);
    if (preloaded && preBuckets_) __builtin_prefetch(&preBuckets_[crc1 & preMask_]);
    if (chainFilter_)
      __builtin_prefetch(&chainFilter_[fmt::indexFilterHash(crc1, crc0) & chainFilterMask_]);
  }
  void prefetchHead(uint32_t crc1, bool preloaded = true) const {
    const uint32_t n = buckets_[crc1 & bucketMask_].head;
    if (n != 0) __builtin_prefetch(&entry(n - 1));
    if (preloaded && preBuckets_) {
      const uint32_t p = preBuckets_[crc1 & preMask_].head;
      if (p != 0) __builtin_prefetch(&entry(p - 1));
    }
  }

  /// The same hints for findPreloaded (which other threads may give).
  void prefetchPreloaded(uint32_t crc1) const {
    if (preBuckets_) __builtin_prefetch(&preBuckets_[crc1 & preMask_]);
  }
  void prefetchPreloadedHead(uint32_t crc1) const {
    if (!preBuckets_) return;
    const uint32_t n = preBuckets_[crc1 & preMask_].head;
    if (n != 0) __builtin_prefetch(&entry(n - 1));
  }

  /// Entry by 0-based number (tests and tools); with an index file, only the entries from
  /// memoryBase() on (the run's new ones).
  const ChunkEntry& entry(uint32_t k) const {
    const uint32_t m = k - base_;
    return blocks_[m / blockEntries][m % blockEntries];
  }
  /// Number of the first entry held in memory: 0, or the chunks of the index file.
  uint32_t memoryBase() const { return base_; }

 private:
  /// A chain: its newest entry (1-based; 0: empty) and the signature of its entries.
  struct Bucket {
    uint32_t head;
    uint32_t signature;
  };

  ChunkEntry& slot(uint32_t k) {
    const uint32_t m = k - base_;
    return blocks_[m / blockEntries][m % blockEntries];
  }
  /// The predicted entry (the one after the last match) if it has the key, the prediction
  /// moved on; else null. Only while a prediction stands (lastMatch_ within the entries).
  const ChunkEntry* findPredicted(const ChunkKey& key);
  /// The newest of the run's own entries with the key (updating the prediction), or null.
  const ChunkEntry* findInRun(const ChunkKey& key);
  /// The result of a lookup that found `match` (number 0: nothing).
  const ChunkEntry* foundPreloaded(const ChunkKey& key, const PreloadedMatch& match);
  /// Appends an entry, on the chains of the preload's table or of the run's.
  bool append(const ChunkKey& key, bool preloading);
  /// The lookups in the index file: the predicted chunk, and the newest chunk with the key.
  const ChunkEntry* predictInChain(const ChunkKey& key);
  const ChunkEntry* findInChain(const ChunkKey& key);
  bool reset(OutputSink* sink);
  static bool matches(const ChunkEntry& e, const ChunkKey& key) {
    return e.crc1 == key.crc1 && e.crc0 == key.crc0 && e.length == key.length;
  }
  bool preload(os::File previousHash);
  /// The failure of a read of $fshash_0, with the system's reason.
  void readFailed();
  /// Allocates the preload's table with the heads that `records` entries will need.
  bool makePreloadTable(uint64_t records);
  /// Allocates the blocks for `records` preloaded entries and commits their pages, and the
  /// preload table's, on several threads (with worker threads only).
  void reserveForPreload(uint32_t records);
  /// Allocates the next eight blocks; false without memory or block numbers.
  bool addSlab();
  static constexpr uint32_t minPreloadBuckets = 1u << 12;
  /// Adds `count` HashRecords as addChunk does; false when one could not be added.
  bool addRecords(const uint8_t* records, uint32_t count);
  void freeBlocks();
  void freeBuckets();
  static constexpr size_t slabBytes = size_t(slabBlocks) * blockEntries * sizeof(ChunkEntry);
  static_assert(maxBlocks % slabBlocks == 0, "the last allocation ends at the last block");
  /// Doubles a bucket table, whose chains hold the entries from `first` on, and rebuilds the
  /// chains; false (table unchanged) without memory.
  bool growTable(Bucket*& buckets, uint32_t& bucketMask, uint32_t first);
  /// The two bits of a chain's signature that an entry with this crc0 sets.
  static uint32_t signatureBits(uint32_t crc0) {
    return (1u << (crc0 & 31)) | (1u << ((crc0 >> 5) & 31));
  }


  OutputSink* sink_ = nullptr;
  uint32_t entryCount_ = 0;
  uint32_t preloadedCount_ = 0;
  uint64_t contentTotal_ = 0;
  uint32_t capacity_ = 0;  ///< entry slots allocated (blocks * 65,536), saturating
  uint32_t blockCount_ = 0;
  uint32_t lastMatch_ = 0;
  uint32_t bucketMask_ = 0;
  Bucket* buckets_ = nullptr;  ///< bucketMask_ + 1 chains of the run's own entries
  Bucket* preBuckets_ = nullptr;  ///< preMask_ + 1 chains of the preloaded entries
  uint32_t preMask_ = 0;
  const PersistentIndex* chain_ = nullptr;  ///< index file holding entries 0..base_-1
  const uint64_t* chainFilter_ = nullptr;    ///< its filter in memory, for prefetches
  uint64_t chainFilterMask_ = 0;
  uint32_t base_ = 0;
  uint64_t predictedOffset_ = 0;  ///< offset of the entry after the one matched last
  ChunkEntry found_{};            ///< a chunk of the index file, as a lookup returns it
  ChunkEntry* blocks_[maxBlocks] = {};
};

}  // namespace creator
