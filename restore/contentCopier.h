// restore/contentCopier.h - copies a file's content from the set into the restored file.
//
// A file's content is the bytes of its extents in record order: the slen / 10 records that
// start at byte sofs of $fstruct, each naming `length` bytes at a 48-bit global offset of
// $content. Every extent's length is added to `outbytes`, whether or not there is a file to
// write to.
//
// Sets hold many small extents (runs of chunks of a few kilobytes), partly in $content order,
// partly pointing back at chunks stored a little earlier (a chunk that recurs is stored once).
// So the copier does not read once per extent: $fstruct is read in batches of 4,096 records
// that serve the following files too, and $content through a cache of 64 blocks of 64 KiB
// (least recently used goes first), which serves the back references as well as the run of
// new content. On a tree of system headers and documentation this turns some 70,000 reads and
// 64,000 seeks into 5,500 reads and 2,000 seeks. The copiers of restore's worker threads read the
// blocks of a plain $content through one cache they share (BlockShare) instead, so that a block
// that neighbouring files on different threads need is read once. The bytes of a file are gathered in a 1 MiB
// output buffer and written when it is full or the file ends, so a small file costs one write.
// An extent of 1 MiB or more bypasses the cache and is copied in pieces of 1 MiB.
// A link's target text (toMemory) is read straight into the text, past the cache. All buffers
// belong to the object; nothing is allocated per file.
//
// Unlike a blind copy, the copier tells the caller what went wrong, so that an incomplete file
// is reported instead of silently left short: an extent list that ends early, content that ends
// inside an extent (an extent beyond $content), and a failed write. It also computes the CRC
// pair of the bytes it hands out, over each piece just before it is written (the fast kernel,
// on bytes still in the cache), so that the caller can compare it with the record's without
// reading anything twice. No byte past the node's size is ever written: extents that add up to
// more are counted, but their surplus is neither read nor written.
#pragma once

#include <cstdint>

#include "kernels/crc.h"
#include "format/records.h"
#include "platform/os.h"
#include "restore/blockShare.h"
#include "restore/contentSource.h"

namespace restore {

struct ContentResult {
  uint64_t extentBytes = 0;   ///< sum of the lengths of the extents read
  uint64_t delivered = 0;     ///< bytes written to the file (or gathered)
  bool extentsShort = false;  ///< $fstruct ended before slen / 10 records were read
  bool contentShort = false;  ///< $content ended (or failed) inside an extent
  bool sinkFailed = false;    ///< a write failed, or the gathered bytes overflowed the buffer
  uint32_t writeError = 0;    ///< native code of the failed write
  uint32_t readError = 0;     ///< native code of a failed read of $fstruct or $content
  bool contentDamaged = false;  ///< a compressed frame of $content could not be decoded
  fmt::CrcPair crc;           ///< pair over the bytes delivered

  /// True when every byte of every extent arrived and the extents cover the node's size.
  bool complete(uint64_t size) const {
    return !extentsShort && !contentShort && !sinkFailed && extentBytes == size &&
           delivered == extentBytes;
  }
  /// True when the bytes delivered give the checksums of the node's record.
  bool verified(const fmt::NodeRecord& node) const {
    return crc.crc0 == node.crc0 && crc.crc1 == node.crc1;
  }
};

class ContentCopier {
 public:
  static constexpr uint32_t batchRecords = 4096;
  static constexpr uint32_t pieceSize = 1048576;   ///< output buffer and direct-copy piece
  static constexpr uint32_t blockSize = 65536;     ///< unit of the $content cache
  static constexpr uint32_t blockSlots = 64;       ///< blocks the cache holds

  /// The open $content and $fstruct, and the counter that the extent lengths are added to.
  /// With `frames`, $content is compressed and the table says where its frames lie; with
  /// `shared`, its frames are decoded into that cache, shared with the other copiers.
  void attach(os::File content, os::File extents, uint64_t* outbytes,
              const fmt::FrameTable* frames = nullptr, FrameCache* shared = nullptr);
  /// Reads the blocks of a plain $content through `blocks`, shared with other copiers, instead
  /// of a cache of its own (null: its own again).
  void shareBlocks(BlockShare* blocks) { share_ = blocks; }

  /// Copies the node's content into `target`; without a valid target only counts the extents.
  ContentResult toFile(const fmt::NodeRecord& node, os::File target);

  /// Gathers the node's content into `out` (at most `capacity` bytes): a link's target text.
  ContentResult toMemory(const fmt::NodeRecord& node, char* out, uint32_t capacity);

 private:
  struct Sink {
    os::File file;
    char* memory = nullptr;
    uint32_t capacity = 0;
    bool gather = false;
  };

  ContentResult extract(const fmt::NodeRecord& node, const Sink& sink);
  /// The extent record at byte `position` of $fstruct, through the batch window.
  bool extentAt(uint64_t position, fmt::ExtentRecord& extent, ContentResult& result);
  /// Reads from $content; a failed read is noted in the result with the bytes that arrived.
  uint32_t readContent(void* into, uint32_t count, ContentResult& result);
  /// Notes in the result a failed read or a damaged frame of $content (nothing for ok or end).
  void noteFailure(ContentSource::Status status, ContentResult& result);
  void copyExtent(uint64_t offset, uint32_t length, const Sink& sink, ContentResult& result);
  void deliver(const uint8_t* bytes, uint32_t count, const Sink& sink, ContentResult& result);
  void flush(const Sink& sink, ContentResult& result);
  void seekContent(uint64_t offset) { contentPosition_ = offset; }
  /// The cache slot holding $content block `block`, read when missing; -1 when the read failed
  /// before any byte arrived (the result says why).
  int blockSlot(uint64_t block, ContentResult& result);

  /// Copies up to `length` bytes at `offset` (below one block's end) out of the cache; the
  /// bytes delivered, 0 when the block could not be had (the result says why).
  uint32_t copyFromBlock(uint64_t offset, uint32_t length, const Sink& sink,
                         ContentResult& result);

  /// Bytes of the current node that may still be delivered (its size minus those delivered).
  uint64_t room_ = 0;
  BlockShare* share_ = nullptr;
  bool packed_ = false;  ///< $content is compressed: its frames are shared instead
  ContentSource content_;
  os::File extents_;
  uint64_t* outbytes_ = nullptr;
  uint64_t contentPosition_ = 0;          ///< plain offset of the next $content read
  uint64_t batchStart_ = 0;                ///< $fstruct offset of batch_[0]
  uint32_t batchBytes_ = 0;
  uint64_t slotBlock_[blockSlots] = {};    ///< block number held by each slot
  uint32_t slotBytes_[blockSlots] = {};    ///< valid bytes (fewer at the end of $content)
  uint64_t slotUsed_[blockSlots] = {};     ///< last use, for least-recently-used eviction
  uint64_t useClock_ = 0;
  uint32_t outFill_ = 0;
  // The buffers are filled before they are read, so they are left as they come: zeroing them
  // would touch 5 MiB for each copier (one per worker thread) before the first file.
  uint8_t batch_[batchRecords * fmt::extentRecordSize];
  uint8_t blocks_[blockSlots][blockSize];
  uint8_t out_[pieceSize];
};

}  // namespace restore
