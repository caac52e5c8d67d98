// restore/contentCopier.h - copies a file's content from the set into the restored file.
//
// A file's content is the bytes of its extents in record order: the slen / 10 records that
// start at byte sofs of $fstruct, each naming `length` bytes at a 48-bit global offset of
// $content. Extents are read in batches of 4,096 records, content is copied in pieces of 1 MiB
// through one buffer of the object; nothing is allocated per file. Every extent's length is
// added to `outbytes`, whether or not there is a file to write to.
//
// Unlike a blind copy, the copier tells the caller what went wrong, so that an incomplete file
// is reported instead of silently left short: an extent list that ends early, content that ends
// inside an extent (an extent beyond $content), and a failed write.
#pragma once

#include <cstdint>

#include "format/records.h"
#include "platform/os.h"

namespace restore {

struct ContentResult {
  uint64_t extentBytes = 0;   ///< sum of the lengths of the extents read
  uint64_t delivered = 0;     ///< bytes written to the file (or gathered)
  bool extentsShort = false;  ///< $fstruct ended before slen / 10 records were read
  bool contentShort = false;  ///< $content ended (or failed) inside an extent
  bool sinkFailed = false;    ///< a write failed, or the gathered bytes overflowed the buffer
  os::Outcome writeOutcome = os::Outcome::ok;
  uint32_t writeError = 0;    ///< native code of the failed write

  /// True when every byte of every extent arrived and the extents cover the node's size.
  bool complete(uint64_t size) const {
    return !extentsShort && !contentShort && !sinkFailed && extentBytes == size &&
           delivered == extentBytes;
  }
};

class ContentCopier {
 public:
  static constexpr uint32_t batchRecords = 4096;
  static constexpr uint32_t pieceSize = 1048576;

  /// The open $content and $fstruct, and the counter that the extent lengths are added to.
  void attach(os::File content, os::File extents, uint64_t* outbytes);

  /// Copies the node's content into `target`; without a valid target only counts the extents.
  ContentResult toFile(const fmt::NodeRecord& node, os::File target);

  /// Gathers the node's content into `out` (at most `capacity` bytes): a link's target text.
  ContentResult toMemory(const fmt::NodeRecord& node, char* out, uint32_t capacity);

 private:
  ContentResult extract(const fmt::NodeRecord& node, os::File target, char* memory,
                        uint32_t capacity, bool gather);
  void copyRange(uint32_t length, os::File target, char* memory, uint32_t capacity, bool gather,
                 ContentResult& result);

  os::File content_;
  os::File extents_;
  uint64_t* outbytes_ = nullptr;
  uint64_t contentPosition_ = UINT64_MAX;  ///< where $content stands; UINT64_MAX when unknown
  uint8_t batch_[batchRecords * fmt::extentRecordSize] = {};
  uint8_t piece_[pieceSize] = {};
};

}  // namespace restore
