// restore/posixApply.cpp - applying $fsposix and $fsxattr to the entries restore makes.
#include "restore/posixApply.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace restore {

namespace {

// Joins `base` and `name` in `scratch` and opens the result. `name` is widened byte by byte, so it
// must be ASCII. On false `file` may hold anything, which is why the callers reset it to an empty
// os::File.
bool openWide(const char16_t* base, uint32_t baseUnits, const char* name, char16_t* scratch,
              uint32_t scratchUnits, os::File& file) {
  uint32_t length = uint32_t(std::strlen(name));
  // The extra unit is for the terminator: a base of 10 units and a name of 8 need a scratch of at
  // least 19.
  if (baseUnits + length + 1 > scratchUnits) return false;
  for (uint32_t i = 0; i < baseUnits; ++i) scratch[i] = base[i];
  for (uint32_t i = 0; i <= length; ++i) scratch[baseUnits + i] = char16_t(name[i]);
  return os::openStreamWide(scratch, file) == os::Outcome::ok && file.valid();
}

// UINT64_MAX stands for "unknown". Measuring moves the read position, so whoever reads the file
// afterwards has to seek first, as readAt() does.
uint64_t sizeOf(os::File file) {
  uint64_t size = 0;
  if (os::seekEnd(file, size) != os::Outcome::ok) return UINT64_MAX;
  return size;
}

// All or nothing: short reads are continued until `count` bytes are there. The outcome of os::read
// is not looked at; a read that delivers no bytes, whether from an error or the end of the file,
// makes the whole call fail.
bool readAt(os::File file, uint64_t offset, uint8_t* out, uint32_t count) {
  if (os::seek(file, offset) != os::Outcome::ok) return false;
  uint32_t done = 0;
  while (done < count) {
    uint32_t got = 0;
    os::read(file, out + done, count - done, got);
    if (got == 0) return false;
    done += got;
  }
  return true;
}

// The length is compared first, so memcmp does not read past a name shorter than the prefix.
bool startsWith(const char* name, uint32_t length, const char* prefix) {
  uint32_t n = uint32_t(std::strlen(prefix));
  return length >= n && std::memcmp(name, prefix, n) == 0;
}

// The table uses just the low bits of the hash. The multiplication spreads neighbouring inode
// numbers, and the shift folds higher bits down into the part that the mask keeps.
uint64_t mix(uint64_t dev, uint64_t ino) {
  uint64_t h = ino * 0x9E3779B97F4A7C15ull ^ (dev + 0x632BE59BD9B4E019ull);
  return h ^ (h >> 29);
}

}  // namespace

PosixApply::~PosixApply() { close(); }

// Returns the object to its inactive state; load() and useShared() call it first, so an object can
// be used again. records_ and the batch keep old values, which load() replaces before it sets
// active_.
void PosixApply::close() {
  os::close(posix_);
  os::close(xattr_);
  posix_ = xattr_ = os::File{};
  active_ = false;
  std::free(attributes_);
  std::free(table_);
  std::free(names_);
  attributes_ = nullptr;
  table_ = nullptr;
  names_ = nullptr;
  attributesCapacity_ = tableSlots_ = tableUsed_ = 0;
  namesUsed_ = namesCapacity_ = 0;
}

// Ends either active, with both streams open and checked, or inactive with both closed. A missing
// $fsposix is silent, a mismatch writes one line through `log`, which must not be null then.
void PosixApply::load(const char16_t* base, uint32_t baseUnits, char16_t* scratch,
                      uint32_t scratchUnits, os::File nodes, ErrorLog* log) {
  close();
  log_ = log;
  if (!os::posixMetadata) return;
  if (!openWide(base, baseUnits, fmt::posixStream, scratch, scratchUnits, posix_)) {
    posix_ = os::File{};
    return;  // a set without POSIX metadata: restored as it always was
  }
  uint64_t nodesSize = sizeOf(nodes);
  // sizeOf() moved the position of $fsnodes, which belongs to the caller and is read from its
  // start later. A failed rewind is handled below like an unreadable size.
  bool nodesBack = os::seek(nodes, 0) == os::Outcome::ok;
  uint64_t posixSize = sizeOf(posix_);
  uint8_t header[fmt::posixHeaderSize] = {};
  const char* problem = nullptr;
  // The order of the tests matters: unknown sizes are ruled out before any arithmetic, and the
  // minimum size is checked before the header size is subtracted, which would otherwise wrap
  // around.
  if (!openWide(base, baseUnits, fmt::xattrStream, scratch, scratchUnits, xattr_)) {
    xattr_ = os::File{};
    problem = "$fsxattr is missing";
  } else if (!nodesBack || nodesSize == UINT64_MAX || posixSize == UINT64_MAX) {
    problem = "its size cannot be read";
  } else if (posixSize < fmt::posixHeaderSize ||
             !readAt(posix_, 0, header, uint32_t(fmt::posixHeaderSize)) ||
             !fmt::checkPosixHeader(header)) {
    problem = "its header is not one this version writes";
  } else if ((posixSize - fmt::posixHeaderSize) % fmt::posixRecordSize != 0 ||
             (posixSize - fmt::posixHeaderSize) / fmt::posixRecordSize !=
                 nodesSize / fmt::nodeRecordSize) {
    // Records are matched to nodes by index alone. A remainder means an incomplete record, and a
    // different count means that index i need not be the same entry in both streams.
    problem = "its record count differs from $fsnodes";
  } else if ((xattrSize_ = sizeOf(xattr_)) == UINT64_MAX) {
    problem = "the size of $fsxattr cannot be read";
  }
  if (problem) {
    log_->text("stream error: $fsposix does not match the set (%s); owners, modes, extended "
               "attributes and hard links are not restored",
               problem);
    os::close(posix_);
    os::close(xattr_);
    posix_ = xattr_ = os::File{};
    return;
  }
  // The division leaves no remainder here; the checks above have made sure of it.
  records_ = uint32_t((posixSize - fmt::posixHeaderSize) / fmt::posixRecordSize);
  // A count of 0 makes the first fetch() miss whatever the index, so nothing from an earlier set
  // is used.
  batchStart_ = batchCount_ = 0;
  // Asked once and handed on by share(), so that the workers decide about owners and modes from
  // the same values as this object.
  mayChangeOwner_ = os::mayChangeOwner();
  creationMask_ = os::creationMask();
  active_ = true;
}

// The worker needs its own $fsxattr handle because readAt() seeks and then reads; two threads on
// one handle would move each other's position. An inactive object is no failure: the result is
// true and `out` stays inactive.
bool PosixApply::share(const char16_t* base, uint32_t baseUnits, char16_t* scratch,
                       uint32_t scratchUnits, Shared& out) const {
  out = Shared{};
  if (!active_) return true;
  if (!openWide(base, baseUnits, fmt::xattrStream, scratch, scratchUnits, out.xattr)) {
    out.xattr = os::File{};
    return false;
  }
  out.active = true;
  out.mayChangeOwner = mayChangeOwner_;
  out.creationMask = creationMask_;
  out.xattrSize = xattrSize_;
  return true;
}

// Takes over the handle in `shared`, so each Shared may go to one object only; two would close the
// same handle. $fsposix is not opened here, hence no records can be fetched.
void PosixApply::useShared(const Shared& shared, ErrorLog* log) {
  close();
  log_ = log;
  xattr_ = shared.xattr;
  xattrSize_ = shared.xattrSize;
  mayChangeOwner_ = shared.mayChangeOwner;
  creationMask_ = shared.creationMask;
  active_ = shared.active;
}

// Makes batch_ hold record `index`, reading ahead from it. With 10000 records, index 5000 loads
// 5000 to 9095, and index 9500 then loads the last 500. Rising indexes are cheap; a step back
// before batchStart_ reads a new batch.
bool PosixApply::fetch(uint32_t index) {
  if (index >= batchStart_ && index - batchStart_ < batchCount_) return true;
  if (index >= records_) return false;
  uint32_t count = records_ - index < batchRecords ? records_ - index : batchRecords;
  if (!readAt(posix_, fmt::posixHeaderSize + uint64_t(index) * fmt::posixRecordSize, batch_,
              count * uint32_t(fmt::posixRecordSize))) {
    // The failed read may have overwritten part of batch_, so the old batch is given up too.
    batchCount_ = 0;
    return false;
  }
  batchStart_ = index;
  batchCount_ = count;
  return true;
}

bool PosixApply::record(uint32_t index, uint32_t type, const char16_t* path, uint32_t units,
                        uint16_t attr, uint64_t size, fmt::PosixRecord& out) {
  if (!active_) return false;
  if (!fetch(index)) {
    // fetch() also fails for an index past the last record; that just means there is no record and
    // needs no line.
    if (index < records_) {
      // A read error: the metadata of this and every later entry is unknown; said once.
      log_->text("stream error: reading $fsposix failed at record %u; the POSIX metadata of this "
                 "and the following entries is not restored",
                 index);
      // Later record() calls now return at once. apply() does not look at active_, so entries
      // whose record was already taken can still be finished.
      active_ = false;
    }
    return false;
  }
  out = fmt::loadPosix(batch_ + size_t(index - batchStart_) * fmt::posixRecordSize);
  if (out.mode == 0) return false;
  if ((out.mode & fmt::modeTypeMask) != type) {
    char message[200];
    std::snprintf(message, sizeof message,
                  "$fsposix describes another type of entry (mode %06o); owner, mode and "
                  "attributes not restored",
                  out.mode);
    log_->entry("posix", path, units, attr, size, message);
    return false;
  }
  return true;
}

// Mirrors the decisions of record(), so a change to when that one writes a line must be made here
// as well.
bool PosixApply::recordIsQuiet(uint32_t index, uint32_t type) {
  if (!active_) return true;
  // Past the end record() is silent, but after a read error it would write a line. active_ is left
  // alone, so that record() meets the error itself and reports it.
  if (!fetch(index)) return index >= records_;
  fmt::PosixRecord meta = fmt::loadPosix(batch_ + size_t(index - batchStart_) * fmt::posixRecordSize);
  return meta.mode == 0 || (meta.mode & fmt::modeTypeMask) == type;
}

// ---------------------------------------------------------------------------------------------
// Hard links
// ---------------------------------------------------------------------------------------------

bool PosixApply::growTable() {
  // Slot counts stay powers of two, because the hash is reduced with `slots - 1` as a mask.
  uint32_t slots = tableSlots_ ? tableSlots_ * 2 : 1024;
  // Doubling 0x80000000 slots wraps to 0; the table is then left as it is.
  if (slots < tableSlots_) return false;
  FirstName* table = static_cast<FirstName*>(std::calloc(slots, sizeof(FirstName)));
  if (!table) return false;
  for (uint32_t i = 0; i < tableSlots_; ++i) {
    if (!table_[i].used) continue;
    // Each entry has to be placed anew, since the wider mask keeps one more hash bit: hash 1500
    // sits at 476 among 1024 slots and at 1500 among 2048.
    uint32_t h = uint32_t(mix(table_[i].dev, table_[i].ino)) & (slots - 1);
    while (table[h].used) h = (h + 1) & (slots - 1);
    table[h] = table_[i];
  }
  // The old table is released after the move, so a failed calloc loses nothing. Pointers from
  // findFirst() are invalid from here on.
  std::free(table_);
  table_ = table;
  tableSlots_ = slots;
  return true;
}

// Linear probing. Entries are not removed one by one, so an unused slot proves that the key is
// absent. A newly inserted slot carries just its key; the caller fills in the rest.
PosixApply::FirstName* PosixApply::findFirst(uint64_t dev, uint64_t ino, bool insert) {
  // Keeps the table at most half full, which also guarantees the unused slot that ends the loop
  // below. With 1024 slots, the insert after 512 entries gives 1026 > 1024 and doubles the table
  // first.
  if (insert && (tableUsed_ + 1) * 2 > tableSlots_ && !growTable()) return nullptr;
  if (tableSlots_ == 0) return nullptr;
  for (uint32_t h = uint32_t(mix(dev, ino)) & (tableSlots_ - 1);; h = (h + 1) & (tableSlots_ - 1)) {
    FirstName& slot = table_[h];
    if (!slot.used) {
      if (!insert) return nullptr;
      slot.used = true;
      slot.dev = dev;
      slot.ino = ino;
      ++tableUsed_;
      return &slot;
    }
    if (slot.dev == dev && slot.ino == ino) return &slot;
  }
}

bool PosixApply::linkToFirst(const fmt::PosixRecord& meta, const fmt::NodeRecord& node,
                             const char16_t* path, uint32_t units, uint32_t rootLength) {
  if (meta.nlink < 2 || (meta.mode & fmt::modeTypeMask) != fmt::modeRegular) return false;
  FirstName* first = findFirst(meta.dev, meta.ino, false);
  if (!first || first->pathUnits == 0) return false;
  if (first->size != node.size() || first->crc0 != node.crc0 || first->crc1 != node.crc1) {
    return false;
  }
  const uint16_t attr = node.attr;
  const uint64_t size = node.size();
  // Paths lie in names_ without a terminator, so a terminated copy is made for the system call.
  // linkPath_ must have room for the longest path noted plus its zero.
  std::memcpy(linkPath_, names_ + first->pathOffset, first->pathUnits * sizeof(char16_t));
  linkPath_[first->pathUnits] = 0;
  // meta.dev and meta.ino come from the saved system and serve as the table key; madeDev and
  // madeIno identify the file on the target.
  if (os::createHardLink(linkPath_, path, rootLength, first->madeDev, first->madeIno) ==
      os::Outcome::ok) {
    return true;
  }
  // Fetched before the calls below, which could replace the last error.
  uint32_t code = os::lastError();
  char message[600];
  std::snprintf(message, sizeof message,
                "cannot be made a hard link to its first name (restored as a file of its own): "
                "%s",
                log_->systemErrorText(code));
  log_->entry("hardlink", path, units, attr, size, message);
  return false;
}

bool PosixApply::wantsFirst(const fmt::PosixRecord& meta) {
  if (meta.nlink < 2 || (meta.mode & fmt::modeTypeMask) != fmt::modeRegular) return false;
  return findFirst(meta.dev, meta.ino, false) == nullptr;  // the first one stays first
}

// Asks wantsFirst() before the identity, which spares files with a single link the system call.
// When the identity cannot be had, nothing is noted and the later names become separate files.
void PosixApply::noteFirst(const fmt::PosixRecord& meta, const fmt::NodeRecord& node,
                           const char16_t* path, uint32_t units, os::File handle) {
  if (!wantsFirst(meta)) return;
  uint64_t dev = 0, ino = 0;
  if (os::fileIdentity(handle, dev, ino) != os::Outcome::ok) return;
  noteMade(meta, node, path, units, dev, ino);
}

void PosixApply::noteMade(const fmt::PosixRecord& meta, const fmt::NodeRecord& node,
                          const char16_t* path, uint32_t units, uint64_t dev, uint64_t ino) {
  if (!wantsFirst(meta)) return;
  if (namesUsed_ + units > namesCapacity_) {
    // Counted in char16_t units, not bytes. With 65000 of 65536 used, a path of 1000 units needs
    // 66000, so the capacity becomes 131072.
    uint64_t capacity = namesCapacity_ ? namesCapacity_ * 2 : 65536;
    while (capacity < namesUsed_ + units) capacity *= 2;
    char16_t* grown =
        static_cast<char16_t*>(std::realloc(names_, size_t(capacity) * sizeof(char16_t)));
    if (!grown) return;  // without memory the later names become files of their own
    names_ = grown;
    namesCapacity_ = capacity;
  }
  // Inserted after the room for the path is secured. A slot claimed earlier would stay without a
  // path if memory ran out, and wantsFirst() would then turn down the later names as well.
  FirstName* slot = findFirst(meta.dev, meta.ino, true);
  if (!slot) return;
  std::memcpy(names_ + namesUsed_, path, units * sizeof(char16_t));
  // An offset, not a pointer, because a later realloc may move names_.
  slot->pathOffset = namesUsed_;
  slot->pathUnits = units;
  slot->madeDev = dev;
  slot->madeIno = ino;
  slot->size = node.size();
  slot->crc0 = node.crc0;
  slot->crc1 = node.crc1;
  namesUsed_ += units;
}

// ---------------------------------------------------------------------------------------------
// Owner, attributes, mode
// ---------------------------------------------------------------------------------------------

void PosixApply::applyAttributes(const fmt::PosixRecord& meta, os::File handle,
                               const char16_t* path, uint32_t units, uint16_t attr,
                               uint64_t size) {
  if (meta.xattrLength == 0) return;
  char message[800];
  // Compared by subtraction, as offset plus length could overflow. With a stream of 1000 bytes,
  // offset 900 and length 200, 200 > 100 refuses the block; the first test keeps the subtraction
  // from wrapping.
  if (meta.xattrOffset > xattrSize_ || meta.xattrLength > xattrSize_ - meta.xattrOffset ||
      meta.xattrLength > maxNodeAttributes) {
    std::snprintf(message, sizeof message,
                  "extended attributes not restored: %" PRIu32 " bytes at %" PRIu64
                  " lie beyond $fsxattr (%" PRIu64 " bytes) or are too many",
                  meta.xattrLength, meta.xattrOffset, xattrSize_);
    log_->entry("xattr", path, units, attr, size, message);
    return;
  }
  // The buffer is kept for the following nodes and grows to the largest block met; close() frees
  // it.
  if (meta.xattrLength > attributesCapacity_) {
    uint8_t* grown = static_cast<uint8_t*>(std::realloc(attributes_, meta.xattrLength));
    if (!grown) {
      log_->entry("xattr", path, units, attr, size, "extended attributes not restored: no memory");
      return;
    }
    attributes_ = grown;
    attributesCapacity_ = meta.xattrLength;
  }
  if (!readAt(xattr_, meta.xattrOffset, attributes_, meta.xattrLength)) {
    log_->entry("xattr", path, units, attr, size,
                "extended attributes not restored: reading $fsxattr failed");
    return;
  }
  fmt::XattrCursor cursor(attributes_, meta.xattrLength);
  const char* name;
  uint32_t nameLength, valueLength;
  const uint8_t* value;
  char nameText[fmt::maxXattrName + 1];
  while (cursor.next(name, nameLength, value, valueLength)) {
    // setExtendedAttribute gets no name length, so the name is copied out of the block and
    // terminated.
    std::memcpy(nameText, name, nameLength);
    nameText[nameLength] = 0;
    if (os::setExtendedAttribute(handle, nameText, value, valueLength) == os::Outcome::ok) {
      // Each attribute stands alone: one that cannot be set does not keep the others from being
      // tried.
      continue;
    }
    uint32_t code = os::lastError();
    // A user other than root may not set the privileged namespaces; like the owner, those are
    // left out without an error.
    if (!mayChangeOwner_ && (startsWith(nameText, nameLength, "security.") ||
                             startsWith(nameText, nameLength, "trusted."))) {
      continue;
    }
    std::snprintf(message, sizeof message, "extended attribute %s not set: %s", nameText,
                  log_->systemErrorText(code));
    log_->entry("xattr", path, units, attr, size, message);
  }
  // The attributes in front of the damage have already been set and stay.
  if (cursor.malformed()) {
    log_->entry("xattr", path, units, attr, size,
                "extended attributes damaged in $fsxattr; the rest are not restored");
  }
}

// With umask 022, mode 0644 passes and is returned. 0640 gives 0600 because others may not read,
// 0664 because the group may write. With umask 077, 0644 gives 0600 as well. The default
// creationMask_ of 0777 makes every result 0600.
uint32_t PosixApply::creationMode(const fmt::PosixRecord& meta) const {
  const uint32_t mode = meta.mode & fmt::modePermissions;
  const bool plain = (mode & fmt::modeSpecialBits) == 0 && (mode & 0044) == 0044 &&
                     (mode & 0022) == 0 && meta.xattrLength == 0 && (mode & creationMask_) == 0;
  return plain ? mode : 0600;
}

void PosixApply::apply(const fmt::PosixRecord& meta, os::File handle, const char16_t* path,
                       uint32_t units, uint16_t attr, uint64_t size, uint32_t createdMode) {
  // Owner first: giving a file away clears its set-user-id bits and its capability.
  bool ownerRestored = false;
  if (mayChangeOwner_) {
    if (os::setOwner(handle, meta.uid, meta.gid) == os::Outcome::ok) {
      ownerRestored = true;
    } else {
      uint32_t code = os::lastError();
      char message[400];
      std::snprintf(message, sizeof message, "owner %" PRIu32 ":%" PRIu32 " not set: %s",
                    meta.uid, meta.gid, log_->systemErrorText(code));
      log_->entry("owner", path, units, attr, size, message);
    }
  }
  // Comes before the mode: on Linux setting a user.* attribute needs write permission on the file,
  // which a final mode such as 0444 would take from an ordinary user.
  applyAttributes(meta, handle, path, units, attr, size);
  uint32_t mode = meta.mode & fmt::modePermissions;
  // A set-user-id file left with the restoring user would run with that user's rights, so 04755
  // becomes 0755.
  if (!ownerRestored) mode &= ~fmt::modeSpecialBits;
  // Created with its final mode (creationMode), and the umask took nothing from it.
  if (mode == createdMode && (createdMode & creationMask_) == 0) return;
  // Reached, for example, by a file created with 0600 whose final mode is 0640, and by calls that
  // leave `createdMode` at noCreatedMode, which equals no permission value.
  if (os::setMode(handle, mode) != os::Outcome::ok) {
    uint32_t code = os::lastError();
    char message[400];
    std::snprintf(message, sizeof message, "mode %04o not set: %s", mode,
                  log_->systemErrorText(code));
    log_->entry("mode", path, units, attr, size, message);
  }
}

// Without the right to change owners the link silently stays with the restoring user. A refused
// change writes one line and leaves the link in place.
void PosixApply::applyToLink(const fmt::PosixRecord& meta, const char16_t* path, uint32_t units,
                             uint32_t rootLength, uint16_t attr, uint64_t size) {
  if (!mayChangeOwner_) return;
  if (os::setLinkOwner(path, rootLength, meta.uid, meta.gid) != os::Outcome::ok) {
    uint32_t code = os::lastError();
    char message[400];
    std::snprintf(message, sizeof message, "owner %" PRIu32 ":%" PRIu32 " not set: %s",
                  meta.uid, meta.gid, log_->systemErrorText(code));
    log_->entry("owner", path, units, attr, size, message);
  }
}

}  // namespace restore
