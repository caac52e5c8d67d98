// creator/prevSnapshot.cpp - loading the previous snapshot set.
#include "creator/prevSnapshot.h"

#include <cstdlib>
#include <cstring>
#include <new>

namespace creator {

namespace {

/// Size of an open stream; its position is moved back to the start.
bool streamSize(os::File file, uint64_t& size) {
  if (os::seekEnd(file, size) != os::Outcome::ok) return false;
  return os::seek(file, 0) == os::Outcome::ok;
}

/// Reads up to `count` bytes, as many calls as it takes; returns the bytes read.
uint64_t readFully(os::File file, uint8_t* out, uint64_t count) {
  uint64_t done = 0;
  while (done < count) {
    uint64_t rest = count - done;
    uint32_t ask = rest > 0x40000000u ? 0x40000000u : uint32_t(rest);
    uint32_t got = 0;
    os::read(file, out + done, ask, got);
    done += got;
    if (got != ask) break;
  }
  return done;
}

uint32_t hashOf(fmt::CrcPair crc) { return crc.crc0 ^ (crc.crc1 * 0x9E3779B1u); }

}  // namespace

PrevSnapshot::~PrevSnapshot() { release(); }

bool PrevSnapshot::openView(os::File file, uint64_t size, View& view) {
  view = View{};
  if (size == 0) return true;
  // Mapped, the stream costs the run no memory of its own and no copy; a system that will not
  // map it gets it read.
  void* mapped = nullptr;
  if (os::mapFile(file, size, false, mapped) == os::Outcome::ok && mapped) {
    view.bytes = static_cast<const uint8_t*>(mapped);
    view.length = size;
    view.mapped = size;
    return true;
  }
  if (size > uint64_t(SIZE_MAX) - 1) return false;
  view.ownedBytes = size_t(size);
  view.owned = static_cast<uint8_t*>(os::allocateLarge(view.ownedBytes));
  if (!view.owned) {
    view.ownedBytes = 0;
    return false;
  }
  view.bytes = view.owned;
  if (os::seek(file, 0) != os::Outcome::ok) return true;  // nothing read: length 0
  view.length = readFully(file, view.owned, size);
  return true;
}

void PrevSnapshot::closeView(View& view) {
  if (view.mapped) os::unmapFile(const_cast<uint8_t*>(view.bytes), view.mapped);
  os::freeLarge(view.owned, view.ownedBytes);
  view = View{};
}

void PrevSnapshot::release() {
  closeView(names_);
  closeView(records_);
  closeView(extents_);
  os::freeLarge(nodes_, nodesBytes_);
  os::freeLarge(lookup_, lookupBytes_);
  nodesBytes_ = lookupBytes_ = 0;
  namesText_ = nullptr;
  nodeRecords_ = nullptr;
  extentBytes_ = nullptr;
  nodes_ = nullptr;
  lookup_ = nullptr;
  namesLength_ = hfLen_ = hfPtr_ = extentCount_ = lookupMask_ = 0;
}

int PrevSnapshot::loadPrevious(os::File names, os::File nodes, os::File structure,
                               std::FILE* console) {
  release();

  // 1. Names, whole.
  uint64_t size = 0;
  if (!streamSize(names, size) || size == 0 || size > 0xFFFFFFFEu) return 1;
  if (!openView(names, size, names_) || names_.length != size) {
    release();
    return 1;
  }
  namesText_ = reinterpret_cast<const char*>(names_.bytes);
  namesLength_ = uint32_t(size);

  // 2. Nodes: whole records only.
  if (!streamSize(nodes, size) || size / fmt::nodeRecordSize == 0 ||
      size / fmt::nodeRecordSize > 0xFFFFFFFEu) {
    release();
    return 1;
  }
  uint32_t hfLen = uint32_t(size / fmt::nodeRecordSize);
  uint64_t recordBytes = uint64_t(hfLen) * fmt::nodeRecordSize;

  // 3. Extents: whole records, no more than 32-bit offsets can address.
  if (!streamSize(structure, size) || size / fmt::extentRecordSize == 0) {
    release();
    return 1;
  }
  uint64_t extentCount = size / fmt::extentRecordSize;
  if (extentCount > 0xFFFFFFFFu / fmt::extentRecordSize)
    extentCount = 0xFFFFFFFFu / fmt::extentRecordSize;

  // 4. The node array (the synthetic root and one slot per record), records and extents. Only
  // the records and extents actually there are used later.
  nodesBytes_ = (size_t(hfLen) + 1) * sizeof(PrevNode);
  nodes_ = static_cast<PrevNode*>(os::allocateLarge(nodesBytes_));
  if (!nodes_) nodesBytes_ = 0;
  if (!nodes_ || !openView(nodes, recordBytes, records_) ||
      !openView(structure, extentCount * fmt::extentRecordSize, extents_)) {
    release();
    return 1;
  }
  hfLen_ = hfLen;
  nodeRecords_ = records_.bytes;
  extentBytes_ = extents_.bytes;
  extentCount_ = uint32_t(extents_.length / fmt::extentRecordSize);
  const uint32_t recordsThere = uint32_t(records_.length / fmt::nodeRecordSize);

  // 5. The synthetic root (slot 0) stands for the source root: parent of every level-0 node.
  PrevNode& root = *new (&nodes_[0]) PrevNode{};
  root.attr = os::attrDirectory;
  levelNode_[0] = 0;
  levelLast_[0] = 0;
  const uint8_t backslash = '\\', zero = 0;
  levelCrc_[0] = fmt::crcPairUpdate(fmt::CrcPair{}, &backslash, 1);
  int32_t validTop = 0;  // levels 0..validTop have a current parent

  // 6. The records in order; each takes the next name line.
  uint32_t namePos = 0;
  uint32_t recordsRead = 0;
  bool more = true;
  for (; recordsRead < recordsThere; ++recordsRead) {
    const char* lineStart = namesText_ + namePos;
    const void* lf = std::memchr(lineStart, '\n', namesLength_ - namePos);
    if (!lf) {
      more = false;
      break;
    }
    uint32_t nameLength = uint32_t(static_cast<const char*>(lf) - lineStart);
    uint32_t nameOffset = namePos;
    namePos += nameLength + 1;

    const uint8_t* bytes = nodeRecords_ + size_t(recordsRead) * fmt::nodeRecordSize;
    fmt::NodeRecord record = fmt::loadNode(bytes);
    int32_t level = record.level;
    if (level > validTop) {
      // A level jump: no parent is known for this record, nor for what seems to lie below
      // it. Leave it out, and keep its ancestors from being taken over whole.
      markAncestorsDamaged(validTop);
      continue;
    }
    const uint32_t slot = hfPtr_ + 1;
    PrevNode& node = *new (&nodes_[slot]) PrevNode{};
    node.attr = record.attr;
    node.nameOffset = nameOffset;
    node.nameLength = nameLength;
    node.recordIndex = recordsRead;
    node.parent = levelNode_[level];
    fmt::CrcPair nameCrc = fmt::crcPairUpdate(
        levelCrc_[level], reinterpret_cast<const uint8_t*>(lineStart), nameLength);
    node.nameCrc = fmt::crcPairUpdate(nameCrc, &zero, 1);
    levelCrc_[level + 1] = fmt::crcPairUpdate(nameCrc, &backslash, 1);
    // Children are appended in file order: the last child of the current parent at this level
    // is known, so no node needs a link to its last child.
    if (levelLast_[level]) nodes_[levelLast_[level]].nextSibling = slot;
    else nodes_[node.parent].firstChild = slot;
    levelLast_[level] = slot;
    levelNode_[level + 1] = slot;
    levelLast_[level + 1] = 0;
    // Only a directory can hold the next record; a deeper record after a file is a jump.
    validTop = record.isDirectory() ? level + 1 : level;
    if (!record.isDirectory()) {
      uint64_t first = record.sofs, extentLength = record.slen;
      if (first % fmt::extentRecordSize != 0 || extentLength % fmt::extentRecordSize != 0 ||
          first + extentLength > uint64_t(extentCount_) * fmt::extentRecordSize) {
        node.damaged = true;
        markAncestorsDamaged(level);
      }
    }
    ++hfPtr_;
  }
  // A load that stopped before the last record (a names file with too few lines, a short read)
  // leaves the subtrees it was in incomplete: those directories are not to be taken over whole.
  if (recordsRead < hfLen_ || !more) markAncestorsDamaged(validTop);
  if (!buildLookup()) {
    release();
    return 1;
  }
  std::fprintf(console, "hf_ptr=%i; hf_len=%i\n", int32_t(hfPtr_), int32_t(hfLen_));
  return 0;
}

void PrevSnapshot::markAncestorsDamaged(int32_t validTop) {
  // levelNode_[1..validTop] are the nodes on the path to the current position.
  for (int32_t l = validTop; l >= 1; --l) {
    PrevNode& node = nodes_[levelNode_[l]];
    if (node.damaged) break;  // its own ancestors are marked already
    node.damaged = true;
  }
}

bool PrevSnapshot::buildLookup() {
  uint64_t slots = 16;
  while (slots < uint64_t(hfPtr_) * 2) slots *= 2;
  lookupBytes_ = size_t(slots) * sizeof(uint32_t);
  lookup_ = static_cast<uint32_t*>(os::allocateLarge(lookupBytes_));
  if (!lookup_) {
    lookupBytes_ = 0;
    return false;
  }
  lookupMask_ = uint32_t(slots - 1);
  // In load order, so that a later node with an equal pair replaces the earlier one: a lookup
  // finds the node loaded last, as a newest-first chain would.
  for (uint32_t n = 1; n <= hfPtr_; ++n) {
    uint32_t h = hashOf(nodes_[n].nameCrc) & lookupMask_;
    for (;;) {
      uint32_t& slot = lookup_[h];
      if (slot == 0 || nodes_[slot].nameCrc == nodes_[n].nameCrc) {
        if (slot != 0) nodes_[slot].newest = false;
        nodes_[n].newest = true;
        slot = n;
        break;
      }
      h = (h + 1) & lookupMask_;
    }
  }
  return true;
}

const PrevNode* PrevSnapshot::lookupPrevious(fmt::CrcPair crc) const {
  if (!lookup_) return nullptr;
  for (uint32_t h = hashOf(crc) & lookupMask_;; h = (h + 1) & lookupMask_) {
    uint32_t n = lookup_[h];
    if (n == 0) return nullptr;
    if (nodes_[n].nameCrc == crc) return &nodes_[n];
  }
}

const PrevNode* PrevSnapshot::lookupPrevious(fmt::CrcPair crc, LookupCursor& cursor) const {
  const uint32_t next = cursor.last + 1;
  if (next <= hfPtr_ && nodes_[next].newest && nodes_[next].nameCrc == crc) {
    cursor.last = next;
    return &nodes_[next];
  }
  const PrevNode* found = lookupPrevious(crc);
  if (found) cursor.last = uint32_t(found - nodes_);
  return found;
}

}  // namespace creator
