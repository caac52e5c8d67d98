// format/crcPair.cpp - crcPairUpdate, the CRC pair over a buffer with the fastest kernel.
#include "format/crc.h"

namespace fmt {

CrcPair crcPairUpdate(CrcPair pair, const uint8_t* data, size_t count) {
  ensureSharedCrcTable();
  return crcPairUpdateBytewise(pair, data, count, sharedCrcTable);
}

}  // namespace fmt
