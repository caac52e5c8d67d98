// creator/inheritance.h - taking unchanged entries over from the previous snapshot set.
//
// For the walker's current entry the step forms its relative path ("\" + the UTF-8 path below
// the source root with every separator written as "\" + a zero byte), looks the path's CRC pair
// up in the previous set and compares:
//   file:      previous node is a file with equal last-write time and equal 40-bit size, and,
//              where the previous set's POSIX metadata is there, equal inode number and
//              status change time (content rewritten with its old time put back is read again)
//              -> its checksums and extents are taken over; the file is not read;
//   directory: previous node is a directory with equal last-access time
//              -> its record and its whole previous subtree (records, name lines, extents) are
//                 written now and the walker does not enter it (with the POSIX metadata
//                 records of the directory and of its previous subtree).
// Anything else is read as usual. Nodes the loader marked damaged are never taken over.
#pragma once

#include <cstdint>
#include <cstdio>

#include "creator/extentWriter.h"
#include "creator/posixSidecar.h"
#include "creator/prevSnapshot.h"
#include "creator/sink.h"
#include "creator/treeWalker.h"
#include "format/records.h"

namespace creator {

enum class InheritOutcome : uint8_t { notInherited, file, directory };

/// What inheritEntry is expected to do with an entry, told ahead of the run.
enum class Foresight : uint8_t {
  read,       ///< a file it will not take over: its content is read
  takeOver,   ///< a file it will most likely take over
  enter,      ///< a directory it will not take over whole: the walk enters it
  mayTakeDir  ///< a directory it may take over whole: only the run can tell
};

class Inheritance {
 public:
  /// `console` receives a line per entry taken over; null prints none.
  void init(PrevSnapshot* previous, OutputSink* sink, ExtentWriter* extents, std::FILE* console);
  /// The POSIX metadata of the run (null where none is kept).
  void setSidecar(PosixSidecar* sidecar) { sidecar_ = sidecar; }
  /// The previous node of the last file taken over.
  const PrevNode* takenOver() const { return takenOver_; }

  /// The inheritance step for the walker's current entry, whose record `record` has been built
  /// and whose full path is in the walker's path buffer. On `file` the record's crc0, crc1, sofs
  /// and slen are set; on `directory` the record and the subtree have been written and the
  /// walker's skipDescent is set. Check the sink for a failed write afterwards.
  InheritOutcome inheritEntry(TreeWalker& walker, fmt::NodeRecord& record);

  /// What inheritEntry will do with the entry of `data` whose full path is `path` (the source
  /// root's entries begin at `rootPrefix`), as far as the previous set tells: enter and read are
  /// certain, takeOver only likely. Reads nothing but the loaded previous set, so it may run on
  /// another thread while the run goes on (one thread: it keeps a lookup cursor of its own);
  /// `scratch` holds the relative path.
  Foresight foresee(const char16_t* path, int32_t rootPrefix, const os::FindData& data,
                    char* scratch, uint32_t capacity) const;

  /// With false, directories are always walked (files are still taken over one by one): a run
  /// with exclude patterns must not copy an earlier subtree that holds entries it now excludes.
  void takeDirectoriesWhole(bool whole) { wholeDirectories_ = whole; }

  /// Forms the relative path of the walker's current entry in `out` (zero byte included) and
  /// returns its length without the zero byte; false when it does not fit `capacity`.
  static bool relativePath(const char16_t* path, int32_t rootPrefix, char* out, uint32_t capacity,
                           uint32_t& length);

 private:
  /// `record` is the node's (PrevSnapshot::record), decoded once by the caller.
  bool copyExtents(const PrevNode& node, const fmt::NodeRecord& record);
  /// The node's extents add up to its recorded size (a file of an undamaged previous set).
  bool extentsFitSize(const PrevNode& node, const fmt::NodeRecord& record) const;
  /// Every file below `directory` passes extentsFitSize.
  bool subtreeFitsSizes(const PrevNode& directory);
  void replay(const PrevNode& directory);
  /// The node after `n`'s subtree in a pre-order walk held on replayStack_ (`depth` entries,
  /// popped as the walk climbs); nullptr once the walk is back at its top level and done.
  const PrevNode* nextInPreOrder(const PrevNode* n, uint32_t& depth);

  PrevSnapshot* previous_ = nullptr;
  OutputSink* sink_ = nullptr;
  ExtentWriter* extents_ = nullptr;
  std::FILE* console_ = stdout;
  PosixSidecar* sidecar_ = nullptr;
  const PrevNode* takenOver_ = nullptr;
  bool wholeDirectories_ = true;
  LookupCursor cursor_;  ///< the run's lookups (inheritEntry)
  /// The lookups of foresee: only the thread that walks ahead calls it, and it has no other
  /// state to change.
  mutable LookupCursor foreseeCursor_;
  const PrevNode* replayStack_[256] = {};
};

}  // namespace creator
