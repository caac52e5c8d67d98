// kernels/crc.cpp - the complemented CRC-32 table and the byte-at-a-time CRC pair.
//
// Keeping the table complemented (entry j = standard entry j XOR 0xD202EF8D, stored at j ^ 0xFF)
// folds the initial all-ones register and the final complement of the standard CRC-32 into the
// table: the register starts at 0 and holds the standard CRC-32 of the bytes seen after every
// byte. A pair can therefore stop after any buffer and continue from its stored value.
#include "kernels/crc.h"

namespace fmt {

uint32_t sharedCrcTable[256];
bool tableBuilt = false;

void buildCrcTable(uint32_t table[256]) {
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t e = i;
    for (int k = 0; k < 8; ++k) e = (e & 1) ? (e >> 1) ^ 0xEDB88320u : e >> 1;
    table[i ^ 0xFF] = e ^ 0xFF000000u;
  }
}

void ensureSharedCrcTable() {
  if (tableBuilt) return;
  buildCrcTable(sharedCrcTable);
  tableBuilt = true;
}

CrcPair crcPairUpdateBytewise(CrcPair pair, const uint8_t* data, size_t count,
                              const uint32_t* table) {
  uint32_t c0 = pair.crc0;
  uint32_t c1 = pair.crc1;
  for (size_t i = 0; i < count; ++i) {
    const uint8_t b = data[i];
    c0 = crcStep(c0, b, table);
    c1 = crcStep(c1, uint8_t(b + 1), table);
  }
  return CrcPair{c0, c1};
}

}  // namespace fmt
