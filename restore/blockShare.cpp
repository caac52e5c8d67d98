// restore/blockShare.cpp - the shared block cache: shards, pins and the thread that reads.
#include "restore/blockShare.h"

namespace restore {

BlockShare::BlockShare(uint32_t blocks, uint32_t blockSize)
    : blockSize_(blockSize), shards_(new Shard[shardCount]) {
  const uint32_t perShard = (blocks + shardCount - 1) / shardCount;
  for (uint32_t i = 0; i < shardCount; ++i) shards_[i].slots.resize(perShard ? perShard : 1);
}

BlockShare::Pin BlockShare::acquire(uint64_t block) {
  Pin pin;
  pin.shard = uint32_t(block % shardCount);
  Shard& shard = shards_[pin.shard];
  std::unique_lock<std::mutex> guard(shard.mutex);
  for (;;) {
    Slot* victim = nullptr;
    bool waited = false;
    for (uint32_t i = 0; i < shard.slots.size(); ++i) {
      Slot& slot = shard.slots[i];
      if (slot.block == block) {
        if (slot.filling) {
          // Another thread reads it: wait, then look again (its read may have failed).
          shard.changed.wait(guard);
          waited = true;
          break;
        }
        ++slot.pins;
        slot.used = ++shard.clock;
        pin.slot = i;
        pin.bytes = slot.bytes.get();
        pin.valid = slot.valid;
        return pin;
      }
      if (slot.pins == 0 && (!victim || slot.used < victim->used)) victim = &slot;
    }
    if (waited) continue;
    if (!victim) return pin;  // every block of the shard is in use: read privately
    if (!victim->bytes) victim->bytes.reset(new uint8_t[blockSize_]);
    victim->block = block;
    victim->filling = true;
    victim->pins = 1;
    victim->valid = 0;
    victim->used = ++shard.clock;
    ++shard.reads;
    pin.slot = uint32_t(victim - shard.slots.data());
    pin.bytes = victim->bytes.get();
    pin.fill = true;
    return pin;
  }
}

void BlockShare::filled(const Pin& pin, uint32_t bytes, bool keep) {
  Shard& shard = shards_[pin.shard];
  {
    std::lock_guard<std::mutex> guard(shard.mutex);
    Slot& slot = shard.slots[pin.slot];
    slot.valid = bytes;
    slot.filling = false;
    // A block that is not whole is used by its reader only (a failed read, or the end of a
    // $content that may still grow); nobody else finds it.
    if (!keep || bytes < blockSize_) slot.block = UINT64_MAX;
  }
  shard.changed.notify_all();
}

void BlockShare::release(const Pin& pin) {
  Shard& shard = shards_[pin.shard];
  std::lock_guard<std::mutex> guard(shard.mutex);
  --shard.slots[pin.slot].pins;
}

uint64_t BlockShare::reads() const {
  uint64_t total = 0;
  for (uint32_t i = 0; i < shardCount; ++i) {
    std::lock_guard<std::mutex> guard(shards_[i].mutex);
    total += shards_[i].reads;
  }
  return total;
}

}  // namespace restore
