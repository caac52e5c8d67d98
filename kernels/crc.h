// kernels/crc.h - the CRC pair that identifies content, chunks and paths.
//
// crc0 is the standard CRC-32 (reflected, polynomial 0xEDB88320, CRC-32/ISO-HDLC) of a byte
// string; crc1 is the CRC-32 of the same bytes each increased by 1 modulo 256. The table is kept
// in complemented form (entry j = standard entry j XOR 0xD202EF8D, stored at j ^ 0xFF), so the
// register starts at 0, needs no final complement, and after any number of bytes equals the
// standard CRC-32 of those bytes. A pair can therefore be continued from its stored value.
#pragma once

#include <cstddef>
#include <cstdint>

namespace fmt {

struct CrcPair {
  uint32_t crc0 = 0;
  uint32_t crc1 = 0;
  bool operator==(const CrcPair&) const = default;
};

/// Fills `table` with the 256 complemented entries.
void buildCrcTable(uint32_t table[256]);

/// The process-wide table and its one-time build. Every user calls ensureSharedCrcTable() first.
extern uint32_t sharedCrcTable[256];
extern bool tableBuilt;
void ensureSharedCrcTable();

/// One byte into a register (table-driven, as every implementation must match).
inline uint32_t crcStep(uint32_t c, uint8_t b, const uint32_t* table) {
  return (c >> 8) ^ table[(c ^ b) & 0xFF];
}

/// Continues `pair` over `count` bytes, one table lookup per byte and flavour. The reference
/// form; crcPairUpdate gives the same values faster.
CrcPair crcPairUpdateBytewise(CrcPair pair, const uint8_t* data, size_t count,
                              const uint32_t* table);

/// Continues `pair` over `count` bytes with the fastest kernel this CPU has. Identical results
/// to crcPairUpdateBytewise with the standard table.
CrcPair crcPairUpdate(CrcPair pair, const uint8_t* data, size_t count);

}  // namespace fmt
