// tests/restore/blockShareTest.cpp - the block cache the restore workers share: a block is
// read once while others wait for it, an incomplete block is never handed to anyone but its
// reader, and a block in use is never evicted.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "restore/blockShare.h"

namespace {

using restore::BlockShare;

constexpr uint32_t blockSize = 4096;

/// Reads `block` through the cache as a copier does, filling it with the block number's low
/// byte when it is this caller's to read; returns the byte found.
uint8_t readThrough(BlockShare& share, uint64_t block, uint32_t fillBytes = blockSize,
                    bool keep = true) {
  BlockShare::Pin pin = share.acquire(block);
  EXPECT_NE(pin.bytes, nullptr);
  if (pin.fill) {
    std::memset(pin.bytes, int(block & 0xFF), fillBytes);
    share.filled(pin, fillBytes, keep);
  }
  uint8_t seen = pin.bytes[0];
  share.release(pin);
  return seen;
}

TEST(BlockShare, WholeBlocksAreReadOnceIncompleteOnesByEveryCaller) {
  const struct {
    const char* what;
    uint32_t fillBytes;
    bool keep;
    uint64_t readsForTwoUses;
  } cases[] = {
      {"whole block", blockSize, true, 1},
      {"failed read", blockSize, false, 2},
      {"short block at the end of $content", blockSize - 1, true, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    BlockShare share(64, blockSize);
    EXPECT_EQ(readThrough(share, 7, c.fillBytes, c.keep), 7);
    BlockShare::Pin again = share.acquire(7);
    ASSERT_NE(again.bytes, nullptr);
    EXPECT_EQ(again.fill, c.readsForTwoUses == 2);
    if (again.fill) {
      share.filled(again, c.fillBytes, c.keep);
    } else {
      EXPECT_EQ(again.valid, blockSize);
    }
    share.release(again);
    EXPECT_EQ(share.reads(), c.readsForTwoUses);
  }
}

TEST(BlockShare, PinnedBlocksStayAndAFullShardSendsTheCallerToItsOwnCache) {
  // 16 shards of one block each: blocks 3 and 19 fall into the same shard.
  BlockShare share(16, blockSize);
  BlockShare::Pin held = share.acquire(3);
  ASSERT_TRUE(held.fill);
  std::memset(held.bytes, 3, blockSize);
  share.filled(held, blockSize, true);
  BlockShare::Pin other = share.acquire(19);
  EXPECT_EQ(other.bytes, nullptr);  // the shard's one block is in use
  EXPECT_EQ(held.bytes[0], 3);
  share.release(held);
  // Unpinned, the least recently used block gives way.
  EXPECT_EQ(readThrough(share, 19), 19);
  EXPECT_EQ(readThrough(share, 3), 3);
  EXPECT_EQ(share.reads(), 3u);
}

TEST(BlockShare, ThreadsAskingForOneBlockWaitForItsOneRead) {
  BlockShare share(64, blockSize);
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&share, &wrong, t] {
      for (uint64_t round = 0; round < 200; ++round) {
        const uint64_t block = (round + uint64_t(t)) % 40;
        BlockShare::Pin pin = share.acquire(block);
        if (!pin.bytes) continue;
        if (pin.fill) {
          std::this_thread::yield();  // others find the block being read and wait
          std::memset(pin.bytes, int(block), blockSize);
          share.filled(pin, blockSize, true);
        } else if (pin.valid != blockSize) {
          ++wrong;
        }
        for (uint32_t i = 0; i < blockSize; i += 512) {
          if (pin.bytes[i] != uint8_t(block)) ++wrong;
        }
        share.release(pin);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(share.reads(), 40u);  // 64 blocks hold all 40: each was read once
}

}  // namespace
