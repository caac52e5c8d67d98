// format/posixRecords.h - the POSIX metadata written beside a set: $fsposix and $fsxattr.
//
// The five streams hold what Windows knows of an entry. On POSIX the creators also write
//   $fsposix  a 16-byte header, then one 80-byte PosixRecord per node, in $fsnodes order
//   $fsxattr  the extended attributes of all nodes, one node's after the other; a node's
//             attributes are `xattrLength` bytes at `xattrOffset`, a sequence of entries
//               u32 name length, u32 value length, name bytes (no zero), value bytes
// Restore applies them only when the header is right and $fsposix holds exactly one record per
// $fsnodes record; otherwise the set restores as one without them. All integers are
// little-endian; loadX/storeX convert from and to the exact bytes on any host.
#pragma once

#include <cstddef>
#include <cstdint>

namespace fmt {

// PosixHeader, 16 bytes:
//   off size field       meaning
//    0   8   magic       "SNPOSIX" and a zero byte
//    8   4   version     1
//   12   4   recordSize  80: the size of each following record
inline constexpr size_t posixHeaderSize = 16;
inline constexpr uint8_t posixMagic[8] = {'S', 'N', 'P', 'O', 'S', 'I', 'X', 0};
inline constexpr uint32_t posixVersion = 1;

// PosixRecord, 80 bytes:
//   off size field        meaning
//    0   4   mode         st_mode: file type and the twelve permission bits
//    4   4   uid          owner
//    8   4   gid          group
//   12   4   reserved     0
//   16   8   nlink        number of names of the inode
//   24   8   dev          device number
//   32   8   ino          inode number
//   40   8   ctimeNs      status change time, ns since 1970 (signed)
//   48   8   mtimeNs      modification time, ns since 1970 (signed)
//   56   8   atimeNs      access time, ns since 1970 (signed)
//   64   8   xattrOffset  first byte of the node's attributes in $fsxattr
//   72   4   xattrLength  bytes of the node's attributes
//   76   4   reserved     0
struct PosixRecord {
  uint32_t mode = 0;
  uint32_t uid = 0;
  uint32_t gid = 0;
  uint64_t nlink = 0;
  uint64_t dev = 0;
  uint64_t ino = 0;
  int64_t ctimeNs = 0;
  int64_t mtimeNs = 0;
  int64_t atimeNs = 0;
  uint64_t xattrOffset = 0;
  uint32_t xattrLength = 0;
};
inline constexpr size_t posixRecordSize = 80;

/// Entry header in $fsxattr: name length and value length.
inline constexpr size_t xattrEntryHeaderSize = 8;
/// Longest name and value the format accepts (Linux: 255 and 65,536 bytes).
inline constexpr uint32_t maxXattrName = 255;
inline constexpr uint32_t maxXattrValue = 65536;

// st_mode bits the programs look at (the same values on every POSIX system in use).
inline constexpr uint32_t modeTypeMask = 0170000;
inline constexpr uint32_t modeRegular = 0100000;
inline constexpr uint32_t modeDirectory = 0040000;
inline constexpr uint32_t modeLink = 0120000;
inline constexpr uint32_t modePermissions = 07777;
inline constexpr uint32_t modeSpecialBits = 07000;  ///< set-user-id, set-group-id, sticky

void storePosixHeader(uint8_t out[posixHeaderSize]);
/// True for a header this version writes (magic, version and record size).
bool checkPosixHeader(const uint8_t in[posixHeaderSize]);
void storePosix(const PosixRecord& record, uint8_t out[posixRecordSize]);
PosixRecord loadPosix(const uint8_t in[posixRecordSize]);

/// The fields a creator looks at in a previous record, without decoding the rest: the mode, the
/// inode number and the change time (taking over), and the attribute range (copying it on).
void loadPosixIdentity(const uint8_t in[posixRecordSize], uint32_t& mode, uint64_t& ino,
                       int64_t& ctimeNs);
void loadPosixXattrRange(const uint8_t in[posixRecordSize], uint64_t& offset, uint32_t& length);
/// Rewrites the attribute range of an encoded record in place.
void storePosixXattrRange(uint8_t out[posixRecordSize], uint64_t offset, uint32_t length);

/// Writes one $fsxattr entry header.
void storeXattrEntry(uint32_t nameLength, uint32_t valueLength, uint8_t out[xattrEntryHeaderSize]);

/// Walks the entries of one node's attribute bytes. next() gives each entry in turn; it returns
/// false at the end and, with malformed() set, at an entry that does not fit the bytes or the
/// limits above, or whose name is empty or holds a zero byte.
class XattrCursor {
 public:
  XattrCursor(const uint8_t* bytes, uint32_t length) : bytes_(bytes), length_(length) {}
  bool next(const char*& name, uint32_t& nameLength, const uint8_t*& value,
            uint32_t& valueLength);
  bool malformed() const { return malformed_; }

 private:
  const uint8_t* bytes_;
  uint32_t length_;
  uint32_t at_ = 0;
  bool malformed_ = false;
};

inline constexpr const char* posixStream = "$fsposix";
inline constexpr const char* xattrStream = "$fsxattr";

}  // namespace fmt
