// fuzz/nameCodecFuzz.cpp - the name decoder and encoder on arbitrary bytes and units.
//
// Every buffer is a heap block of exactly the capacity handed over, so that a write one element
// too far is caught by the address sanitizer. Checked:
//   - bytes: decoding gives at most one unit per byte and a terminated text; the encoder's form
//     of that text decodes back to the same units (decode . encode is the identity on units);
//   - units (the input read as UTF-16, up to the first zero unit): the encoder writes at most
//     three bytes per unit, never a zero byte, never a byte 0xF0..0xFF, and its output decodes
//     back to exactly the units encoded, surrogates included;
//   - a capacity one short of what a text needs makes either coder return false with a
//     terminated text that fits, and one that suffices makes it return true.
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "format/names.h"
#include "fuzz/fuzzSupport.h"

namespace {

/// Decodes `bytes` (no zero inside) with exactly `capacity` units of room.
bool decode(const std::string& bytes, size_t capacity, std::u16string& out) {
  std::unique_ptr<char16_t[]> buffer(new char16_t[capacity]);
  size_t length = 12345;
  bool ok = fmt::decodeName(bytes.c_str(), buffer.get(), capacity, length);
  FUZZ_CHECK(length < capacity, "decoded length does not fit its buffer");
  FUZZ_CHECK(buffer[length] == 0, "decoded text is not terminated at its length");
  out.assign(buffer.get(), length);
  return ok;
}

/// Encodes `units` (no zero inside) with exactly `capacity` bytes of room.
bool encode(const std::u16string& units, size_t capacity, std::string& out) {
  std::unique_ptr<char[]> buffer(new char[capacity]);
  size_t length = 12345;
  bool ok = fmt::encodeName(units.c_str(), buffer.get(), capacity, length);
  FUZZ_CHECK(length < capacity, "encoded length does not fit its buffer");
  FUZZ_CHECK(buffer[length] == 0, "encoded text is not terminated at its length");
  out.assign(buffer.get(), length);
  return ok;
}

void checkBytes(const std::string& bytes) {
  std::u16string units;
  FUZZ_CHECK(decode(bytes, bytes.size() + 1, units), "decoding with one unit per byte failed");
  FUZZ_CHECK(units.size() <= bytes.size(), "more units than bytes");
  FUZZ_CHECK(units.find(u'\0') == std::u16string::npos, "a zero unit inside the decoded text");
  if (!units.empty()) {
    std::u16string cut;
    FUZZ_CHECK(!decode(bytes, units.size(), cut), "decoding into too small a buffer succeeded");
  }
  std::string encoded;
  FUZZ_CHECK(encode(units, 3 * units.size() + 1, encoded), "encoding with 3 bytes per unit failed");
  std::u16string again;
  FUZZ_CHECK(decode(encoded, encoded.size() + 1, again), "decoding the encoder's output failed");
  FUZZ_CHECK(again == units, "decode(encode(decode(bytes))) differs from decode(bytes)");
}

void checkUnits(const std::u16string& units) {
  std::string encoded;
  FUZZ_CHECK(encode(units, 3 * units.size() + 1, encoded), "encoding with 3 bytes per unit failed");
  FUZZ_CHECK(encoded.size() <= 3 * units.size(), "more than three bytes per unit");
  for (unsigned char b : encoded) {
    FUZZ_CHECK(b != 0 && b < 0xF0, "the encoder wrote a zero byte or a four-byte lead");
  }
  if (!encoded.empty()) {
    std::string cut;
    FUZZ_CHECK(!encode(units, encoded.size(), cut), "encoding into too small a buffer succeeded");
  }
  std::u16string back;
  FUZZ_CHECK(decode(encoded, encoded.size() + 1, back), "decoding the encoder's output failed");
  FUZZ_CHECK(back == units, "decode(encode(units)) differs from the units");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string bytes(reinterpret_cast<const char*>(data), size);
  checkBytes(bytes.substr(0, bytes.find('\0')));

  std::u16string units;
  for (size_t i = 0; i + 1 < size; i += 2) {
    char16_t u = char16_t(data[i] | data[i + 1] << 8);
    if (u == 0) break;
    units.push_back(u);
  }
  checkUnits(units);
  return 0;
}
