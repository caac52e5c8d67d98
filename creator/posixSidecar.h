// creator/posixSidecar.h - the POSIX metadata a creator writes beside the five streams.
//
// For every node, in $fsnodes order, one record goes to $fsposix (mode, owner, group, link
// count, device and inode numbers, the three times in nanoseconds) and the node's extended
// attributes go to $fsxattr (format/posixRecords.h). Both go through the run's OutputSink, so a
// failed write ends the run naming the file, as for the five streams.
//
// Where do a node's values come from?
//   walked entry:      its status from the walk, its attributes read now (llistxattr/lgetxattr
//                      without following a link). An attribute that cannot be read is reported
//                      to the ProblemLog (exit code 3); the record then holds what was read.
//                      With worker threads, a file that a worker opens has them read there,
//                      through the open file (writeCaptured), and a directory or link found
//                      without any when it was examined ahead is not asked again.
//   file taken over:   its status from the walk; its attributes are copied from $fsxattr_0,
//                      because a file is only taken over when its status change time (ctime)
//                      is unchanged, and setting an attribute changes ctime.
//   replayed node:     (inside a directory taken over whole) record and attributes of the
//                      previous set, copied.
// The previous set's metadata ($fsposix_0, $fsxattr_0) is used only when its header is right and
// it holds one record per $fsnodes_0 record. Without it a file is taken over on size and
// last-write time alone, as before, its attributes are read now, and a replayed node gets a
// record with mode 0: "nothing known", which restore leaves alone.
//
// $fsxattr_0 is read whole. $fsposix_0 (80 bytes a node) is read a window of records at a time,
// because a run asks for its records in about their own order (the walk of an unchanged tree is
// the walk that wrote them): the run then touches a few pages of memory for it instead of as many
// as the file holds, and on many systems a first touch of a page costs more than reading it.
// Should the records be asked for out of order often, the rest of the run uses the file read
// whole instead. A record that cannot be read later counts as not known: its file is read again,
// a replayed node gets mode 0.
#pragma once

#include <cstdint>

#include "creator/attributeCapture.h"
#include "creator/prevSnapshot.h"
#include "creator/sink.h"
#include "format/posixRecords.h"
#include "platform/os.h"

namespace creator {

class PosixSidecar {
 public:
  static constexpr uint32_t pathBytes = 1024 + 16;
  /// Gathered writes per file: 64 KiB pieces (smaller than those of the five streams; the
  /// records of a node are small, and a buffer's pages are touched as it fills).
  static constexpr uint32_t combinedWriteBytes = 64 * 1024;
  /// Records of $fsposix_0 read at a time (64,000 bytes).
  static constexpr uint32_t windowRecords = 800;

  PosixSidecar() = default;
  ~PosixSidecar();
  PosixSidecar(const PosixSidecar&) = delete;
  PosixSidecar& operator=(const PosixSidecar&) = delete;

  void init(OutputSink* sink, ProblemLog* problems) {
    sink_ = sink;
    problems_ = problems;
  }

  /// Creates $fsposix and $fsxattr in `outputDir` and writes the header. False when the run
  /// must end (the sink holds the failure).
  bool create(const char* outputDir);

  /// Loads $fsposix_0 and $fsxattr_0 from `outputDir` when they are there and $fsposix_0 holds
  /// exactly `previousRecords` records (the records of $fsnodes_0).
  void loadPrevious(const char* outputDir, uint32_t previousRecords);
  bool hasPrevious() const { return previousRecords_ != 0; }

  /// True when the entry with status `now` may be the file of previous node `p`: its inode and
  /// status change time are unchanged (always true without usable previous metadata).
  bool unchangedSince(const PrevNode& p, const os::PosixStatus& now);

  /// The record of a walked entry whose full path is `path`, inside the open listing
  /// `directory` (its attributes are read through it, following no link).
  bool writeWalked(const os::PosixStatus& status, os::Find directory, const char16_t* path);
  /// The record of a walked entry whose attributes a worker has read (`path` as above, for the
  /// reports): the same bytes and reports as writeWalked reading them now.
  bool writeCaptured(const os::PosixStatus& status, const CapturedAttributes& captured,
                     const char16_t* path);
  /// The record of a file taken over from previous node `p`.
  bool writeTakenOver(const os::PosixStatus& status, const PrevNode& p, os::Find directory,
                      const char16_t* path);
  /// The record of previous node `p`, replayed inside a directory taken over whole.
  bool writeReplayed(const PrevNode& p);

 private:
  bool openOne(const char* outputDir, const char* name, Stream stream);
  /// The previous node's encoded record and attribute bytes (`length` of them), when its record
  /// and range are sound.
  bool previousAttributes(const PrevNode& p, const uint8_t*& record, const uint8_t*& bytes,
                          uint32_t& length);
  bool writeRecord(fmt::PosixRecord record, uint64_t xattrStart);
  /// Writes an encoded record with its attribute range set to what followed `xattrStart`.
  bool writeEncoded(const uint8_t* encoded, uint64_t xattrStart);
  /// The encoded record of previous node `p` (which must be below previousRecords_), from the
  /// window or the whole file; null when it cannot be read.
  const uint8_t* previousEncoded(const PrevNode& p);
  /// Reads the window of records from `first` on; false when they cannot be read.
  bool fillWindow(uint32_t first);
  /// Reads the records of $fsposix_0 whole; false when they cannot be read.
  bool readAllRecords();
  void release();

  OutputSink* sink_ = nullptr;
  ProblemLog* problems_ = nullptr;
  uint64_t xattrBytes_ = 0;  ///< bytes written to $fsxattr so far

  os::File previousFile_;             ///< $fsposix_0, open while its records are in use
  uint8_t* window_ = nullptr;         ///< windowRecords records of it (std::malloc)
  uint32_t windowFirst_ = 0;          ///< number of the window's first record
  uint32_t windowCount_ = 0;          ///< records the window holds
  uint32_t filePosition_ = 0;         ///< record the file is at (UINT32_MAX: not known)
  uint32_t fills_ = 0;                ///< windows read so far
  uint32_t fillLimit_ = 0;            ///< windows read before the whole file is read instead
  uint8_t* previousPosix_ = nullptr;  ///< the records of $fsposix_0 whole (after fillLimit_)
  size_t previousPosixBytes_ = 0;
  uint32_t previousRecords_ = 0;
  uint8_t* previousXattr_ = nullptr;  ///< $fsxattr_0 whole
  size_t previousXattrBytes_ = 0;
  uint64_t previousXattrLength_ = 0;

  // Scratch, written before it is read. Not zero-filled when the object is made: that would
  // touch its pages in every run, most of which read no attribute at all.
  char path_[pathBytes];
  char list_[attributeListCapacity + 1];
  uint8_t value_[attributeValueCapacity];
};

}  // namespace creator
