// creator/inheritance.cpp - taking unchanged entries over from the previous snapshot set.
#include "creator/inheritance.h"

#include "kernels/crc.h"
#include "format/names.h"

namespace creator {

void Inheritance::init(PrevSnapshot* previous, OutputSink* sink, ExtentWriter* extents,
                       std::FILE* console) {
  previous_ = previous;
  sink_ = sink;
  extents_ = extents;
  console_ = console;
}

bool Inheritance::relativePath(const char16_t* path, int32_t rootPrefix, char* out,
                               uint32_t capacity, uint32_t& length) {
  if (capacity < 2) return false;
  out[0] = '\\';
  size_t encoded = 0;
  if (!fmt::encodeName(path + rootPrefix, out + 1, capacity - 1, encoded)) return false;
  length = uint32_t(encoded + 1);
  // Inside the format paths are joined with '\' on every system. A native '/' can only be a
  // separator here: names never hold one, and no multi-byte form contains the byte 0x2F.
  if (os::pathSeparator != u'\\') {
    for (uint32_t i = 1; i < length; ++i)
      if (out[i] == char(os::pathSeparator)) out[i] = '\\';
  }
  return true;
}

bool Inheritance::copyExtents(const PrevNode& node, const fmt::NodeRecord& record) {
  uint32_t bytes = record.slen;
  if (bytes == 0) {
    extents_->setFileStartOffset(extents_->structOffset());
    return true;
  }
  return extents_->appendRecords(previous_->extentsOf(node, record), bytes);
}

bool Inheritance::extentsFitSize(const PrevNode& node, const fmt::NodeRecord& record) const {
  const uint8_t* extents = previous_->extentsOf(node, record);
  if (!extents) return false;
  uint64_t total = 0;
  for (uint32_t at = 0; at < record.slen; at += uint32_t(fmt::extentRecordSize)) {
    total += fmt::loadExtent(extents + at).length;
  }
  return total == record.size();
}

const PrevNode* Inheritance::nextInPreOrder(const PrevNode* n, uint32_t& depth) {
  for (;;) {
    if (const PrevNode* next = previous_->nextSibling(*n)) return next;
    if (depth == 0) return nullptr;
    n = replayStack_[--depth];
  }
}

bool Inheritance::subtreeFitsSizes(const PrevNode& directory) {
  // The same pre-order as the replay, without writing anything.
  uint32_t depth = 0;
  const PrevNode* n = previous_->firstChild(directory);
  while (n) {
    if (!n->isDirectory() && !extentsFitSize(*n, previous_->record(*n))) return false;
    if (n->isDirectory() && n->firstChild && depth < 256) {
      replayStack_[depth++] = n;
      n = previous_->firstChild(*n);
      continue;
    }
    n = nextInPreOrder(n, depth);
  }
  return true;
}

Foresight Inheritance::foresee(const char16_t* path, int32_t rootPrefix, const os::FindData& data,
                               char* scratch, uint32_t capacity) const {
  const bool directory = (data.attributes & os::attrDirectory) != 0;
  const Foresight walked = directory ? Foresight::enter : Foresight::read;
  if (previous_->nodeCount() == 0) return walked;
  uint32_t length = 0;
  if (!relativePath(path, rootPrefix, scratch, capacity, length)) return walked;
  fmt::CrcPair crc = fmt::crcPairUpdate(fmt::CrcPair{}, reinterpret_cast<const uint8_t*>(scratch),
                                        length + 1);
  const PrevNode* p = previous_->lookupPrevious(crc, foreseeCursor_);
  if (!p || p->damaged) return walked;
  const fmt::NodeRecord before = previous_->record(*p);
  if (directory) {
    return wholeDirectories_ && before.isDirectory() && before.t_ac == data.lastAccessTime
               ? Foresight::mayTakeDir
               : Foresight::enter;
  }
  fmt::NodeRecord now;
  now.setSize(data.size);
  return !before.isDirectory() && before.t_wr == data.lastWriteTime &&
                 before.size() == now.size() && data.size <= fmt::maxNodeSize
             ? Foresight::takeOver
             : Foresight::read;
}

InheritOutcome Inheritance::inheritEntry(TreeWalker& walker, fmt::NodeRecord& record) {
  if (previous_->nodeCount() == 0) return InheritOutcome::notInherited;
  char* text = walker.utf8();
  uint32_t length = 0;
  if (!relativePath(walker.path(), walker.rootPrefixLength(), text, TreeWalker::utf8Bytes,
                    length)) {
    return InheritOutcome::notInherited;  // too long to hash as the previous set did
  }
  fmt::CrcPair crc = fmt::crcPairUpdate(fmt::CrcPair{}, reinterpret_cast<const uint8_t*>(text),
                                        length + 1);
  const PrevNode* p = previous_->lookupPrevious(crc, cursor_);
  if (!p || p->damaged) return InheritOutcome::notInherited;
  const fmt::NodeRecord before = previous_->record(*p);

  if (record.isDirectory()) {
    if (!wholeDirectories_ || !before.isDirectory() || before.t_ac != record.t_ac) {
      return InheritOutcome::notInherited;
    }
    // A damaged previous set may hold files whose extents do not add up to their sizes; such a
    // subtree is walked again instead of being copied with records that misstate content.
    if (!subtreeFitsSizes(*p)) return InheritOutcome::notInherited;
    if (console_) std::fprintf(console_, "inherited dir: \"%s\"\n", text);
    uint8_t bytes[fmt::nodeRecordSize];
    fmt::storeNode(record, bytes);
    if (!sink_->write(Stream::nodes, bytes, uint32_t(fmt::nodeRecordSize))) {
      return InheritOutcome::directory;
    }
    if (sidecar_ && !sidecar_->writeWalked(walker.findData().posix, walker.directory(), walker.path())) {
      return InheritOutcome::directory;
    }
    replay(*p);
    walker.setSkipDescent();
    return InheritOutcome::directory;
  }

  if (before.isDirectory() || before.t_wr != record.t_wr || before.size() != record.size() ||
      walker.findData().size > fmt::maxNodeSize || !extentsFitSize(*p, before) ||
      (sidecar_ && !sidecar_->unchangedSince(*p, walker.findData().posix))) {
    return InheritOutcome::notInherited;
  }
  takenOver_ = p;
  if (console_) std::fprintf(console_, "inherited file: \"%s\"\n", text);
  record.crc0 = before.crc0;
  record.crc1 = before.crc1;
  record.slen = before.slen;
  record.sofs = extents_->structOffset();
  copyExtents(*p, before);
  return InheritOutcome::file;
}

void Inheritance::replay(const PrevNode& directory) {
  // Pre-order over the previous subtree, the order in which the walker would have produced it.
  // Children are exactly one level deeper than their parent and levels are bytes, so the stack
  // never holds more than 255 nodes.
  uint32_t depth = 0;
  const PrevNode* n = previous_->firstChild(directory);
  while (n) {
    const fmt::NodeRecord before = previous_->record(*n);
    fmt::NodeRecord record = before;
    if (!record.isDirectory()) {
      record.sofs = extents_->structOffset();
      if (!copyExtents(*n, before)) return;
    }
    uint8_t bytes[fmt::nodeRecordSize];
    fmt::storeNode(record, bytes);
    if (!sink_->write(Stream::nodes, bytes, uint32_t(fmt::nodeRecordSize))) return;
    if (!sink_->write(Stream::names, previous_->nameLine(*n), n->nameLength + 1)) return;
    if (sidecar_ && !sidecar_->writeReplayed(*n)) return;

    if (record.isDirectory() && n->firstChild && depth < 256) {
      replayStack_[depth++] = n;
      n = previous_->firstChild(*n);
      continue;
    }
    n = nextInPreOrder(n, depth);
  }
}

}  // namespace creator
