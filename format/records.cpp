// format/records.cpp - conversion of the on-disk records to and from their exact bytes.
//
// Every field is written byte by byte in little-endian order, so the bytes are the same on any
// host whatever its byte order or struct layout; the in-memory structs are never copied whole.
#include "format/records.h"

namespace fmt {
namespace {

void put16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
}

void put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}

void put64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = uint8_t(v >> (8 * i));
}

uint16_t get16(const uint8_t* p) { return uint16_t(p[0] | (p[1] << 8)); }

uint32_t get32(const uint8_t* p) {
  return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}

uint64_t get64(const uint8_t* p) { return uint64_t(get32(p)) | (uint64_t(get32(p + 4)) << 32); }

}  // namespace

void storeNode(const NodeRecord& record, uint8_t out[nodeRecordSize]) {
  put32(out + 0, record.sizeLow);
  out[4] = record.sizeHigh;
  out[5] = record.level;
  put16(out + 6, record.attr);
  put64(out + 8, record.t_cr);
  put64(out + 16, record.t_wr);
  put64(out + 24, record.t_ac);
  put32(out + 32, record.crc0);
  put32(out + 36, record.crc1);
  put32(out + 40, record.sofs);
  put32(out + 44, record.slen);
}

NodeRecord loadNode(const uint8_t in[nodeRecordSize]) {
  NodeRecord r;
  r.sizeLow = get32(in + 0);
  r.sizeHigh = in[4];
  r.level = in[5];
  r.attr = get16(in + 6);
  r.t_cr = get64(in + 8);
  r.t_wr = get64(in + 16);
  r.t_ac = get64(in + 24);
  r.crc0 = get32(in + 32);
  r.crc1 = get32(in + 36);
  r.sofs = get32(in + 40);
  r.slen = get32(in + 44);
  return r;
}

void storeExtent(const ExtentRecord& record, uint8_t out[extentRecordSize]) {
  put32(out + 0, record.length);
  put32(out + 4, uint32_t(record.offset));
  put16(out + 8, uint16_t(record.offset >> 32));
}

ExtentRecord loadExtent(const uint8_t in[extentRecordSize]) {
  ExtentRecord r;
  r.length = get32(in + 0);
  r.offset = uint64_t(get32(in + 4)) | (uint64_t(get16(in + 8)) << 32);
  return r;
}

void storeHash(const HashRecord& record, uint8_t out[hashRecordSize]) {
  put32(out + 0, record.crc1);
  put32(out + 4, record.crc0);
  put16(out + 8, record.length);
}

HashRecord loadHash(const uint8_t in[hashRecordSize]) {
  HashRecord r;
  r.crc1 = get32(in + 0);
  r.crc0 = get32(in + 4);
  r.length = get16(in + 8);
  return r;
}

}  // namespace fmt
