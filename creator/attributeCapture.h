// creator/attributeCapture.h - the extended attributes of an entry, read on one thread and
// written to $fsxattr on another.
//
// A worker that holds a file open lists its attributes and reads their values through the open
// file, exactly as the run's own listing would (the same buffers, the same limits, the same
// names passed over), and keeps what it met: the outcome of the listing with its error code, and
// for each name in the listing's order either the value or the error code of its read. The run
// writes the values and reports the failures when it reaches the file (PosixSidecar::
// writeCaptured), at the point where it would have listed them itself, so $fsxattr and the
// reports come out in the same order whichever thread read them.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/os.h"

namespace creator {

/// Bytes a listing of names may fill, and the most bytes of one value read.
inline constexpr uint32_t attributeListCapacity = 65536 + 7;
inline constexpr uint32_t attributeValueCapacity = 65536;
/// Most bytes a worker keeps for one file: the attributes of a file with more (rare: most file
/// systems hold an inode's attributes in one block) are listed by the run itself, so that the
/// files queued ahead cannot hold an unbounded amount of memory beside the read-ahead budget.
inline constexpr size_t capturedBytesLimit = 256 * 1024;

struct CapturedAttributes {
  bool taken = false;                    ///< read ahead; otherwise the run lists them itself
  os::Outcome listed = os::Outcome::ok;  ///< what the listing gave
  uint32_t listCode = 0;                 ///< its native error code when it failed
  /// Per name, in the listing's order: a flag byte (1: the read failed), the name's length and
  /// the value's length (or the read's error code) as 32-bit numbers, the name, the value.
  std::string items;

  void clear() {
    taken = false;
    listed = os::Outcome::ok;
    listCode = 0;
    // The memory is kept for the next file, unless a file with many attributes made it large.
    if (items.capacity() > 64 * 1024) {
      std::string().swap(items);
    } else {
      items.clear();
    }
  }
};

/// One name of a CapturedAttributes.
struct CapturedItem {
  bool failed = false;
  uint32_t code = 0;  ///< the read's native error code (failed only)
  const char* name = nullptr;
  uint32_t nameLength = 0;
  const uint8_t* value = nullptr;
  uint32_t valueLength = 0;
};

/// Walks the names of a CapturedAttributes in order.
class CapturedCursor {
 public:
  explicit CapturedCursor(const CapturedAttributes& captured) : items_(captured.items) {}
  bool next(CapturedItem& item);

 private:
  const std::string& items_;
  size_t at_ = 0;
};

/// Reads attributes through open files, with buffers of its own (one reader per thread).
class AttributeReader {
 public:
  /// Lists and reads the attributes of the regular file open as `file` into `out` (cleared
  /// first); out.taken is set, unless they come to more than capturedBytesLimit bytes.
  void capture(os::File file, CapturedAttributes& out);

 private:
  std::unique_ptr<char[]> list_;      ///< attributeListCapacity + 1 bytes, made at first use
  std::unique_ptr<uint8_t[]> value_;  ///< attributeValueCapacity bytes
};

}  // namespace creator
