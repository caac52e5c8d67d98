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

/// Continues `pair` over `count` bytes with the fastest kernel this CPU has. The result is what
/// one step per byte and flavour with the complemented table gives (kernels/crcTables.h).
CrcPair crcPairUpdate(CrcPair pair, const uint8_t* data, size_t count);

}  // namespace fmt
