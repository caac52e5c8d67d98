// restore/blockShare.h - blocks of a plain $content read once for all the worker threads.
//
// Neighbouring files of a set lie in the same blocks of $content, and many extents point back
// at chunks stored a little earlier; the workers take neighbouring files in small groups, so
// with a cache each, every worker reads many blocks that another has read just before (on a
// tree of system files eight workers read 1,670 MiB for 686 MiB of extents; through one shared
// cache of 16 MiB they read 776 MiB). Here a block is read by the first thread that needs it while
// the others that ask for it wait, and it stays until it is the least recently used one that
// no thread holds.
//
// The cache is split into shards by block number, each with its own lock, so that threads
// rarely wait for one another's lookups. A thread pins the block it copies from; a pinned block
// is never evicted. A block whose read failed or came back short of a whole block is handed to
// its reader alone, then forgotten: whoever asks for it again reads it again (and meets the same
// failure), as a copier of its own would.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace restore {

class BlockShare {
 public:
  /// `blocks` blocks of `blockSize` bytes in all (their memory is taken as they are first used).
  BlockShare(uint32_t blocks, uint32_t blockSize);
  BlockShare(const BlockShare&) = delete;
  BlockShare& operator=(const BlockShare&) = delete;

  /// Where a pinned block lies; `fill` set: the caller reads the block into `bytes` and calls
  /// filled() (others that ask for it wait until then). Null `bytes` when every block of its
  /// shard is pinned by other threads: the caller reads the block on its own.
  struct Pin {
    uint32_t shard = 0;
    uint32_t slot = 0;
    uint8_t* bytes = nullptr;
    uint32_t valid = 0;  ///< bytes of the block held (when not `fill`)
    bool fill = false;
  };
  Pin acquire(uint64_t block);
  /// The block `pin` was read: `bytes` of it arrived (a whole block, or fewer at the end of
  /// $content), and `keep` says whether others may use it (false after a failed read).
  void filled(const Pin& pin, uint32_t bytes, bool keep);
  void release(const Pin& pin);

  /// Blocks read into the cache so far (for tests and benchmarks).
  uint64_t reads() const;

 private:
  struct Slot {
    std::unique_ptr<uint8_t[]> bytes;
    uint64_t block = UINT64_MAX;  ///< UINT64_MAX: empty, or read by its pinner alone
    uint64_t used = 0;
    uint32_t valid = 0;
    uint32_t pins = 0;
    bool filling = false;
  };
  struct Shard {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<Slot> slots;
    uint64_t clock = 0;
    uint64_t reads = 0;
  };
  static constexpr uint32_t shardCount = 16;
  uint32_t blockSize_;
  std::unique_ptr<Shard[]> shards_;
};

}  // namespace restore
