// creator/prevSnapshot.h - the in-memory index of the previous snapshot set.
//
// loadPrevious reads $fsnames_0, $fsnodes_0 and $fstruct_0 whole, rebuilds every previous node's
// relative path ("\" + names joined by "\" + a zero byte), and keeps the nodes linked into the
// previous tree (parent, children in file order, which is the walker's pre-order) and findable
// by the CRC pair of that path; among nodes with equal pairs the one loaded last is found.
//
// Damaged sets are kept out rather than trusted: a record whose level is more than one below its
// predecessor's (or a first record above level 0) is not indexed, nor is anything that appears to
// lie below it; a file whose extent range is not whole records inside the extents actually read
// is marked damaged. Every directory above a dropped or damaged node is marked damaged too, so
// that it is never taken over whole with a subtree that would lack or misstate entries. Damaged
// nodes are never inherited; their entries are read again.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "kernels/crc.h"
#include "format/records.h"
#include "platform/os.h"

namespace creator {

struct PrevNode {
  fmt::NodeRecord record;  ///< as read from $fsnodes_0
  fmt::CrcPair nameCrc;    ///< CRC pair of the node's relative path, zero byte included
  uint32_t nameOffset = 0; ///< the name's first byte in the names text; a line feed follows it
  uint32_t nameLength = 0; ///< bytes of the name, line feed excluded
  uint32_t recordIndex = 0; ///< 0-based number of the node's record in $fsnodes_0
  bool damaged = false;    ///< not to be inherited (see the header comment)
  // (The flag sits in the padding before the links: a node takes 104 bytes, and a previous set
  // of a million nodes that many megabytes.)
  PrevNode* parent = nullptr;
  PrevNode* nextSibling = nullptr;
  PrevNode* firstChild = nullptr;
  PrevNode* lastChild = nullptr;
};

class PrevSnapshot {
 public:
  PrevSnapshot() = default;
  ~PrevSnapshot();
  PrevSnapshot(const PrevSnapshot&) = delete;
  PrevSnapshot& operator=(const PrevSnapshot&) = delete;

  /// Loads the three streams (open handles, read from their start). Returns 0 when the record
  /// loop ran (the index may be partial) and prints "hf_ptr=%i; hf_len=%i\n" to `console`;
  /// returns 1 when the load stopped before it (an empty stream, a names file that could not be
  /// read whole, no memory), printing nothing and leaving the index empty.
  int loadPrevious(os::File names, os::File nodes, os::File structure, std::FILE* console);

  /// The node loaded last whose relative-path pair equals `crc`, or null.
  const PrevNode* lookupPrevious(fmt::CrcPair crc) const;

  /// The ExtentRecords of file node `node` (whole records inside the loaded extents, checked at
  /// load time; null for a damaged node).
  const uint8_t* extentsOf(const PrevNode& node) const;

  /// Bytes of the name line of `node`, its line feed included.
  const char* nameLine(const PrevNode& node) const { return namesText_ + node.nameOffset; }

  uint32_t recordCount() const { return hfLen_; }
  uint32_t nodeCount() const { return hfPtr_; }
  const PrevNode& node(uint32_t i) const { return nodes_[i]; }

 private:
  void release();
  void markAncestorsDamaged(int32_t validTop);
  bool buildLookup();

  char* namesText_ = nullptr;
  uint32_t namesLength_ = 0;
  PrevNode* nodes_ = nullptr;
  uint32_t hfLen_ = 0;
  uint32_t hfPtr_ = 0;
  uint8_t* extents_ = nullptr;
  uint32_t extentCount_ = 0;  ///< whole ExtentRecords actually read
  PrevNode syntheticRoot_;
  /// levelNode_[L]: the parent of the next node at level L; valid for L <= validTop.
  PrevNode* levelNode_[257] = {};
  /// CRC pair of the relative-path bytes in front of a name at level L ("\a\b\").
  fmt::CrcPair levelCrc_[257] = {};
  /// Open-addressing table of 1-based node numbers, by nameCrc; the newest node wins.
  uint32_t* lookup_ = nullptr;
  uint32_t lookupMask_ = 0;
  /// Sizes the big arrays were allocated with (os::allocateLarge), for freeing them.
  size_t namesBytes_ = 0;
  size_t nodesBytes_ = 0;
  size_t extentsBytes_ = 0;
  size_t lookupBytes_ = 0;
};

}  // namespace creator
