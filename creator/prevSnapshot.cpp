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

constexpr uint32_t nodesPerRead = 21845;  // 48-byte records per read of $fsnodes_0 (~1 MiB)

}  // namespace

PrevSnapshot::~PrevSnapshot() { release(); }

void PrevSnapshot::release() {
  os::freeLarge(namesText_, namesBytes_);
  os::freeLarge(nodes_, nodesBytes_);
  os::freeLarge(extents_, extentsBytes_);
  os::freeLarge(lookup_, lookupBytes_);
  namesBytes_ = nodesBytes_ = extentsBytes_ = lookupBytes_ = 0;
  namesText_ = nullptr;
  nodes_ = nullptr;
  extents_ = nullptr;
  lookup_ = nullptr;
  namesLength_ = hfLen_ = hfPtr_ = extentCount_ = lookupMask_ = 0;
}

int PrevSnapshot::loadPrevious(os::File names, os::File nodes, os::File structure,
                               std::FILE* console) {
  release();

  // 1. Names, read whole.
  uint64_t size = 0;
  if (!streamSize(names, size) || size == 0 || size > 0xFFFFFFFEu) return 1;
  // The big arrays come straight from the system, zero-filled and on large pages where it has
  // them: a previous set of a million nodes would otherwise spend most of its load in faults.
  namesBytes_ = size_t(size) + 1;
  namesText_ = static_cast<char*>(os::allocateLarge(namesBytes_));
  if (!namesText_) {
    namesBytes_ = 0;
    return 1;
  }
  if (readFully(names, reinterpret_cast<uint8_t*>(namesText_), size) != size) {
    release();
    return 1;
  }
  namesLength_ = uint32_t(size);
  namesText_[namesLength_] = '\0';

  // 2. Nodes: whole records only.
  if (!streamSize(nodes, size) || size / fmt::nodeRecordSize == 0 ||
      size / fmt::nodeRecordSize > 0xFFFFFFFFu) {
    release();
    return 1;
  }
  uint32_t hfLen = uint32_t(size / fmt::nodeRecordSize);

  // 3. Extents: whole records, no more than 32-bit offsets can address.
  if (!streamSize(structure, size) || size / fmt::extentRecordSize == 0) {
    release();
    return 1;
  }
  uint64_t extentCount = size / fmt::extentRecordSize;
  if (extentCount > 0xFFFFFFFFu / fmt::extentRecordSize)
    extentCount = 0xFFFFFFFFu / fmt::extentRecordSize;

  // 4. Node array and extents block. Only the extents actually read are handed out later.
  nodesBytes_ = size_t(hfLen) * sizeof(PrevNode);
  nodes_ = static_cast<PrevNode*>(os::allocateLarge(nodesBytes_));
  if (!nodes_) nodesBytes_ = 0;
  extentsBytes_ = size_t(extentCount * fmt::extentRecordSize);
  extents_ = static_cast<uint8_t*>(os::allocateLarge(extentsBytes_));
  if (!extents_) extentsBytes_ = 0;
  uint8_t* recordBuffer = static_cast<uint8_t*>(std::malloc(nodesPerRead * fmt::nodeRecordSize));
  if (!nodes_ || !extents_ || !recordBuffer) {
    std::free(recordBuffer);
    release();
    return 1;
  }
  hfLen_ = hfLen;
  extentCount_ = uint32_t(readFully(structure, extents_, extentCount * fmt::extentRecordSize) /
                          fmt::extentRecordSize);

  // 5. The synthetic root stands for the source root: parent of every level-0 node.
  syntheticRoot_ = PrevNode{};
  syntheticRoot_.record.attr = os::attrDirectory;
  levelNode_[0] = &syntheticRoot_;
  const uint8_t backslash = '\\', zero = 0;
  levelCrc_[0] = fmt::crcPairUpdate(fmt::CrcPair{}, &backslash, 1);
  int32_t validTop = 0;  // levels 0..validTop have a current parent

  // 6. The records, read in large blocks; each takes the next name line.
  uint32_t namePos = 0;
  uint32_t recordsRead = 0;
  bool more = true;
  while (more && recordsRead < hfLen_) {
    uint32_t want = hfLen_ - recordsRead < nodesPerRead ? hfLen_ - recordsRead : nodesPerRead;
    uint32_t got = 0;
    os::read(nodes, recordBuffer, want * uint32_t(fmt::nodeRecordSize), got);
    uint32_t whole = got / uint32_t(fmt::nodeRecordSize);
    if (whole < want) more = false;
    recordsRead += whole;
    for (uint32_t i = 0; i < whole; ++i) {
      const char* lineStart = namesText_ + namePos;
      const void* lf = std::memchr(lineStart, '\n', namesLength_ - namePos);
      if (!lf) {
        more = false;
        break;
      }
      uint32_t nameLength = uint32_t(static_cast<const char*>(lf) - lineStart);
      uint32_t nameOffset = namePos;
      namePos += nameLength + 1;

      fmt::NodeRecord record = fmt::loadNode(recordBuffer + i * fmt::nodeRecordSize);
      int32_t level = record.level;
      if (level > validTop) {
        // A level jump: no parent is known for this record, nor for what seems to lie below
        // it. Leave it out, and keep its ancestors from being taken over whole.
        markAncestorsDamaged(validTop);
        continue;
      }
      PrevNode& node = *new (&nodes_[hfPtr_]) PrevNode{};
      node.record = record;
      node.nameOffset = nameOffset;
      node.nameLength = nameLength;
      node.recordIndex = recordsRead - whole + i;
      node.parent = levelNode_[level];
      fmt::CrcPair nameCrc = fmt::crcPairUpdate(
          levelCrc_[level], reinterpret_cast<const uint8_t*>(lineStart), nameLength);
      node.nameCrc = fmt::crcPairUpdate(nameCrc, &zero, 1);
      levelCrc_[level + 1] = fmt::crcPairUpdate(nameCrc, &backslash, 1);
      if (node.parent->lastChild) node.parent->lastChild->nextSibling = &node;
      else node.parent->firstChild = &node;
      node.parent->lastChild = &node;
      levelNode_[level + 1] = &node;
      // Only a directory can hold the next record; a deeper record after a file is a jump.
      validTop = record.isDirectory() ? level + 1 : level;
      if (!record.isDirectory()) {
        uint64_t first = record.sofs, bytes = record.slen;
        if (first % fmt::extentRecordSize != 0 || bytes % fmt::extentRecordSize != 0 ||
            first + bytes > uint64_t(extentCount_) * fmt::extentRecordSize) {
          node.damaged = true;
          markAncestorsDamaged(level);
        }
      }
      ++hfPtr_;
    }
  }
  std::free(recordBuffer);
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
    if (levelNode_[l]->damaged) break;  // its own ancestors are marked already
    levelNode_[l]->damaged = true;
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
  for (uint32_t n = 0; n < hfPtr_; ++n) {
    uint32_t h = hashOf(nodes_[n].nameCrc) & lookupMask_;
    for (;;) {
      uint32_t& slot = lookup_[h];
      if (slot == 0 || nodes_[slot - 1].nameCrc == nodes_[n].nameCrc) {
        slot = n + 1;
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
    if (nodes_[n - 1].nameCrc == crc) return &nodes_[n - 1];
  }
}

const uint8_t* PrevSnapshot::extentsOf(const PrevNode& node) const {
  if (node.damaged) return nullptr;
  return extents_ + node.record.sofs;
}

}  // namespace creator
