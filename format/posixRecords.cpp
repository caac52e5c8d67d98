// format/posixRecords.cpp - $fsposix records and $fsxattr entries to and from their bytes.
#include "format/posixRecords.h"

#include <cstring>

namespace fmt {
namespace {

// Shifting the value instead of copying memory puts the low byte first on any host: 0x01020304
// becomes 04 03 02 01.
void put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}

void put64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = uint8_t(v >> (8 * i));
}

uint32_t get32(const uint8_t* p) {
  // Each byte is widened before its shift; left as a promoted int, a top byte of 0x80 or more
  // would be shifted into the sign bit.
  return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}

uint64_t get64(const uint8_t* p) { return uint64_t(get32(p)) | (uint64_t(get32(p + 4)) << 32); }

// The layout in the header comment, checked field by field: the last field ends where the
// record does, and the entries cannot overlap.
constexpr size_t offMode = 0, offUid = 4, offGid = 8, offNlink = 16, offDev = 24, offIno = 32,
                 offCtime = 40, offMtime = 48, offAtime = 56, offXattrOffset = 64,
                 offXattrLength = 72, offEnd = 80;
// The steps of 8 after gid and xattrLength each span a 4-byte field and the 4 reserved bytes
// behind it, at 12 and 76.
static_assert(offUid == offMode + 4 && offGid == offUid + 4 && offNlink == offGid + 8 &&
                  offDev == offNlink + 8 && offIno == offDev + 8 && offCtime == offIno + 8 &&
                  offMtime == offCtime + 8 && offAtime == offMtime + 8 &&
                  offXattrOffset == offAtime + 8 && offXattrLength == offXattrOffset + 8 &&
                  offEnd == offXattrLength + 8,
              "PosixRecord fields are packed as documented");
static_assert(offEnd == posixRecordSize, "PosixRecord is 80 bytes");
static_assert(sizeof posixMagic + 4 + 4 == posixHeaderSize, "PosixHeader is 16 bytes");
static_assert(xattrEntryHeaderSize == 4 + 4, "an xattr entry header is two u32");

}  // namespace

void storePosixHeader(uint8_t out[posixHeaderSize]) {
  std::memcpy(out, posixMagic, sizeof posixMagic);
  put32(out + 8, posixVersion);
  put32(out + 12, uint32_t(posixRecordSize));
}

bool checkPosixHeader(const uint8_t in[posixHeaderSize]) {
  return std::memcmp(in, posixMagic, sizeof posixMagic) == 0 && get32(in + 8) == posixVersion &&
         get32(in + 12) == posixRecordSize;
}

void storePosix(const PosixRecord& r, uint8_t out[posixRecordSize]) {
  // No put call below reaches the reserved bytes 12..15 and 76..79, so without this they would
  // keep whatever the caller's buffer held.
  std::memset(out, 0, posixRecordSize);
  put32(out + offMode, r.mode);
  put32(out + offUid, r.uid);
  put32(out + offGid, r.gid);
  put64(out + offNlink, r.nlink);
  put64(out + offDev, r.dev);
  put64(out + offIno, r.ino);
  // Times before 1970 survive the unsigned cast: -1 ns is stored as eight 0xFF bytes, and
  // loadPosix casts it back to -1.
  put64(out + offCtime, uint64_t(r.ctimeNs));
  put64(out + offMtime, uint64_t(r.mtimeNs));
  put64(out + offAtime, uint64_t(r.atimeNs));
  put64(out + offXattrOffset, r.xattrOffset);
  put32(out + offXattrLength, r.xattrLength);
}

// Reserved bytes are skipped without a check and no field value is validated here.
PosixRecord loadPosix(const uint8_t in[posixRecordSize]) {
  PosixRecord r;
  r.mode = get32(in + offMode);
  r.uid = get32(in + offUid);
  r.gid = get32(in + offGid);
  r.nlink = get64(in + offNlink);
  r.dev = get64(in + offDev);
  r.ino = get64(in + offIno);
  r.ctimeNs = int64_t(get64(in + offCtime));
  r.mtimeNs = int64_t(get64(in + offMtime));
  r.atimeNs = int64_t(get64(in + offAtime));
  r.xattrOffset = get64(in + offXattrOffset);
  r.xattrLength = get32(in + offXattrLength);
  return r;
}

void loadPosixIdentity(const uint8_t in[posixRecordSize], uint32_t& mode, uint64_t& ino,
                       int64_t& ctimeNs) {
  mode = get32(in + offMode);
  ino = get64(in + offIno);
  ctimeNs = int64_t(get64(in + offCtime));
}

void loadPosixXattrRange(const uint8_t in[posixRecordSize], uint64_t& offset, uint32_t& length) {
  offset = get64(in + offXattrOffset);
  length = get32(in + offXattrLength);
}

// Changes only bytes 64..75; the other fields and the reserved tail keep their encoded values.
void storePosixXattrRange(uint8_t out[posixRecordSize], uint64_t offset, uint32_t length) {
  put64(out + offXattrOffset, offset);
  put32(out + offXattrLength, length);
}

// The caller appends the name and then the value directly behind these 8 bytes, where
// XattrCursor::next looks for them. Lengths are not checked against the limits here.
void storeXattrEntry(uint32_t nameLength, uint32_t valueLength,
                     uint8_t out[xattrEntryHeaderSize]) {
  put32(out, nameLength);
  put32(out + 4, valueLength);
}

// On success the pointers lead into the cursor's own bytes, so that buffer must outlive their use,
// and the name has no terminating zero. Use the outputs only after true: name is already set when
// the zero-byte check fails.
bool XattrCursor::next(const char*& name, uint32_t& nameLength, const uint8_t*& value,
                       uint32_t& valueLength) {
  // A malformed entry stops the walk for good. Landing exactly on length_ is the only regular end,
  // and it also covers a node without attributes.
  if (malformed_ || at_ == length_) return false;
  if (length_ - at_ < xattrEntryHeaderSize) {
    malformed_ = true;
    return false;
  }
  uint32_t n = get32(bytes_ + at_), v = get32(bytes_ + at_ + 4);
  uint32_t rest = length_ - at_ - uint32_t(xattrEntryHeaderSize);
  // With 20 bytes at position 0, rest is 12: n = 5 and v = 7 fit exactly, v = 8 is malformed. An
  // empty value is accepted, an empty name is not.
  if (n == 0 || n > maxXattrName || v > maxXattrValue || uint64_t(n) + v > rest) {
    malformed_ = true;
    return false;
  }
  name = reinterpret_cast<const char*>(bytes_ + at_ + xattrEntryHeaderSize);
  if (std::memchr(name, 0, n) != nullptr) {
    malformed_ = true;
    return false;
  }
  nameLength = n;
  value = bytes_ + at_ + xattrEntryHeaderSize + n;
  valueLength = v;
  // The check against rest keeps at_ from passing length_, which the unsigned subtractions above
  // rely on.
  at_ += uint32_t(xattrEntryHeaderSize) + n + v;
  return true;
}

}  // namespace fmt
