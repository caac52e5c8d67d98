// creator/prevSnapshot.h - the in-memory index of the previous snapshot set.
//
// loadPrevious maps $fsnames_0, $fsnodes_0 and $fstruct_0 (or reads them whole where they cannot
// be mapped), rebuilds every previous node's relative path ("\" + names joined by "\" + a zero
// byte), and keeps the nodes linked into the previous tree (parent, children in file order, which
// is the walker's pre-order) and findable by the CRC pair of that path; among nodes with equal
// pairs the one loaded last is found.
//
// A node keeps only what the lookups and the links need (36 bytes); its record is decoded from the
// mapped $fsnodes_0 when asked for. The streams' pages are the page cache's, shared with the file
// system, so the memory of a run that takes over a million nodes is about 36 bytes a node plus the
// lookup table, not a copy of the three streams.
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
  fmt::CrcPair nameCrc;     ///< CRC pair of the node's relative path, zero byte included
  uint32_t nameOffset = 0;  ///< the name's first byte in the names text; a line feed follows it
  uint32_t nameLength = 0;  ///< bytes of the name, line feed excluded
  uint32_t recordIndex = 0; ///< 0-based number of the node's record in $fsnodes_0
  // Links are slot numbers in the node array; slot 0 is the synthetic root, which is nobody's
  // child or sibling, so 0 also stands for "none".
  uint32_t parent = 0;
  uint32_t nextSibling = 0;
  uint32_t firstChild = 0;
  uint16_t attr = 0;        ///< the record's attribute word (directory or not, without a decode)
  bool damaged = false;     ///< not to be inherited (see the header comment)
  bool newest = false;      ///< no node loaded after it has its pair: a lookup of the pair finds it

  bool isDirectory() const { return (attr & 0x10) != 0; }
};
// A million previous nodes take 36 MB: keep it so.
static_assert(sizeof(PrevNode) == 36, "a previous node grew");

/// Where a caller's last lookup ended. A walk of an unchanged tree asks for the previous nodes in
/// the order they were loaded, so the node after the last one found is tried first: one look at
/// the next slot instead of two random reads (the table, then the node).
struct LookupCursor {
  uint32_t last = 0;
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
  /// The same answer, found faster when the caller asks in load order. A cursor belongs to one
  /// thread; the index itself is only read, so threads with cursors of their own may share it.
  const PrevNode* lookupPrevious(fmt::CrcPair crc, LookupCursor& cursor) const;

  /// The node's record as read from $fsnodes_0.
  fmt::NodeRecord record(const PrevNode& node) const {
    return fmt::loadNode(nodeRecords_ + size_t(node.recordIndex) * fmt::nodeRecordSize);
  }
  /// Tree links. A level-0 node's parent is the synthetic root (a directory without a name);
  /// firstChild and nextSibling give null for none.
  const PrevNode* parent(const PrevNode& node) const { return nodes_ + node.parent; }
  const PrevNode* firstChild(const PrevNode& node) const { return link(node.firstChild); }
  const PrevNode* nextSibling(const PrevNode& node) const { return link(node.nextSibling); }

  /// The ExtentRecords of file node `node` (whole records inside the loaded extents, checked at
  /// load time; null for a damaged node).
  const uint8_t* extentsOf(const PrevNode& node) const { return extentsOf(node, record(node)); }
  /// The same, with the node's record already decoded.
  const uint8_t* extentsOf(const PrevNode& node, const fmt::NodeRecord& record) const {
    return node.damaged ? nullptr : extentBytes_ + record.sofs;
  }

  /// Bytes of the name line of `node`, its line feed included.
  const char* nameLine(const PrevNode& node) const { return namesText_ + node.nameOffset; }

  uint32_t recordCount() const { return hfLen_; }
  uint32_t nodeCount() const { return hfPtr_; }
  /// The i-th node loaded (0-based), in load order.
  const PrevNode& node(uint32_t i) const { return nodes_[i + 1]; }

 private:
  /// A stream's bytes: mapped, or where that fails read whole into memory of its own.
  struct View {
    const uint8_t* bytes = nullptr;
    uint64_t length = 0;  ///< bytes available (a read that stopped early gives fewer)
    uint64_t mapped = 0;  ///< bytes of the mapping, 0 when read
    uint8_t* owned = nullptr;
    size_t ownedBytes = 0;
  };
  static bool openView(os::File file, uint64_t size, View& view);
  static void closeView(View& view);
  const PrevNode* link(uint32_t slot) const { return slot == 0 ? nullptr : nodes_ + slot; }
  void release();
  void markAncestorsDamaged(int32_t validTop);
  bool buildLookup();

  View names_, records_, extents_;
  const char* namesText_ = nullptr;
  uint32_t namesLength_ = 0;
  const uint8_t* nodeRecords_ = nullptr;
  /// Slot 0 is the synthetic root, the parent of every level-0 node; nodes follow from slot 1.
  PrevNode* nodes_ = nullptr;
  uint32_t hfLen_ = 0;
  uint32_t hfPtr_ = 0;
  const uint8_t* extentBytes_ = nullptr;
  uint32_t extentCount_ = 0;  ///< whole ExtentRecords actually read
  /// levelNode_[L]: slot of the parent of the next node at level L; valid for L <= validTop.
  uint32_t levelNode_[257] = {};
  /// levelLast_[L]: slot of the last child of levelNode_[L] so far (0: none yet).
  uint32_t levelLast_[257] = {};
  /// CRC pair of the relative-path bytes in front of a name at level L ("\a\b\").
  fmt::CrcPair levelCrc_[257] = {};
  /// Open-addressing table of node slots, by nameCrc; the newest node wins.
  uint32_t* lookup_ = nullptr;
  uint32_t lookupMask_ = 0;
  /// Sizes the big arrays were allocated with (os::allocateLarge), for freeing them.
  size_t nodesBytes_ = 0;
  size_t lookupBytes_ = 0;
};

}  // namespace creator
