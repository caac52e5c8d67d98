// format/records.h - the on-disk records of a snapshot set.
//
// A snapshot set is five flat streams in one directory, without headers or version fields:
//   $content  raw bytes of the chunks that were new in the run
//   $fsnames  one name line per node: the leaf name (name encoder, names.h) and a line feed
//   $fsnodes  one 48-byte NodeRecord per node, depth-first pre-order
//   $fshash   one 10-byte HashRecord per new chunk, in $content order
//   $fstruct  10-byte ExtentRecords; each file's records are consecutive
// All integers are little-endian and unsigned; records are packed. The in-memory structs below
// are plain values; loadX/storeX convert them from and to the exact on-disk bytes on any host.
// Changing a field here changes the file format: every existing set would be misread.
#pragma once

#include <cstddef>
#include <cstdint>

namespace fmt {

// NodeRecord, 48 bytes:
//   off size field      meaning
//    0   4   sizeLow    bits 0..31 of the entry's 40-bit size
//    4   1   sizeHigh   bits 32..39 of the size
//    5   1   level      depth: 0 for entries of the start pattern, +1 per directory below
//    6   2   attr       low 16 bits of the Win32 attribute word (0x10 = directory)
//    8   8   t_cr       creation time, FILETIME (100 ns since 1601-01-01 UTC)
//   16   8   t_wr       last-write time
//   24   8   t_ac       last-access time
//   32   4   crc0       CRC-32 of the file's content
//   36   4   crc1       CRC-32 of the content with every byte + 1
//   40   4   sofs       byte offset in $fstruct of the file's first ExtentRecord
//   44   4   slen       byte length of the file's ExtentRecords (10 per record)
struct NodeRecord {
  uint32_t sizeLow = 0;
  uint8_t sizeHigh = 0;
  uint8_t level = 0;
  uint16_t attr = 0;
  uint64_t t_cr = 0;
  uint64_t t_wr = 0;
  uint64_t t_ac = 0;
  uint32_t crc0 = 0;
  uint32_t crc1 = 0;
  uint32_t sofs = 0;
  uint32_t slen = 0;

  uint64_t size() const { return (uint64_t(sizeHigh) << 32) | sizeLow; }
  /// Stores the low 40 bits of `bytes`.
  void setSize(uint64_t bytes) {
    sizeLow = uint32_t(bytes);
    sizeHigh = uint8_t(bytes >> 32);
  }
  bool isDirectory() const { return (attr & 0x10) != 0; }
};
inline constexpr size_t nodeRecordSize = 48;

// ExtentRecord, 10 bytes:
//   off size field       meaning
//    0   4   length      bytes in this extent, at least 1
//    4   4   offsetLow   bits 0..31 of the global content offset
//    8   2   offsetHigh  bits 32..47 of the global content offset
struct ExtentRecord {
  uint32_t length = 0;
  uint64_t offset = 0;  ///< 48-bit global content offset
};
inline constexpr size_t extentRecordSize = 10;

// HashRecord, 10 bytes (note: crc1 before crc0):
//   off size field   meaning
//    0   4   crc1    CRC-32 of the chunk's bytes each + 1
//    4   4   crc0    CRC-32 of the chunk's bytes
//    8   2   length  chunk length, 1..65535
struct HashRecord {
  uint32_t crc1 = 0;
  uint32_t crc0 = 0;
  uint16_t length = 0;
};
inline constexpr size_t hashRecordSize = 10;

/// Format limits.
inline constexpr uint64_t maxNodeSize = (uint64_t(1) << 40) - 1;
inline constexpr uint64_t maxContentOffset = (uint64_t(1) << 48) - 1;
inline constexpr uint32_t maxLevel = 255;

void storeNode(const NodeRecord& record, uint8_t out[nodeRecordSize]);
NodeRecord loadNode(const uint8_t in[nodeRecordSize]);
void storeExtent(const ExtentRecord& record, uint8_t out[extentRecordSize]);
ExtentRecord loadExtent(const uint8_t in[extentRecordSize]);
void storeHash(const HashRecord& record, uint8_t out[hashRecordSize]);
HashRecord loadHash(const uint8_t in[hashRecordSize]);

// Stream names.
inline constexpr const char* contentStream = "$content";
inline constexpr const char* namesStream = "$fsnames";
inline constexpr const char* nodesStream = "$fsnodes";
inline constexpr const char* hashStream = "$fshash";
inline constexpr const char* structStream = "$fstruct";

}  // namespace fmt
