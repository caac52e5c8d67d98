// kernels/crcTables.h - the constant tables of the CRC-32 kernels, computed by the compiler.
//
// Internal to kernels/: the kernels in crcPair*.cpp and boundaryScan*.cpp share them. Every table
// is derived here from the polynomial alone (constexpr), so there is no generated file to keep
// in step. The kernels work on the standard CRC register s (initial value all ones, complemented
// at the end); the stored form used elsewhere, r, is its complement, so r = ~s on entry and exit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace fmt::crcTables {

inline constexpr uint32_t reflectedPoly = 0xEDB88320u;  // bit-reversed 0x04C11DB7
inline constexpr uint64_t normalPoly = 0x104C11DB7ull;  // x^32 + ... + 1, highest bit first

/// Slice-by-8 tables of the standard (reflected) CRC-32: slice[0] is the byte table, and
/// slice[k][i] is the register contribution of byte i followed by k zero bytes.
struct SliceTables {
  uint32_t slice[8][256];
};

constexpr SliceTables makeSliceTables() {
  SliceTables t{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t e = i;
    for (int bit = 0; bit < 8; ++bit) e = (e & 1) ? (e >> 1) ^ reflectedPoly : e >> 1;
    t.slice[0][i] = e;
  }
  for (int k = 1; k < 8; ++k)
    for (uint32_t i = 0; i < 256; ++i)
      t.slice[k][i] = (t.slice[k - 1][i] >> 8) ^ t.slice[0][t.slice[k - 1][i] & 0xFF];
  return t;
}

inline constexpr SliceTables slices = makeSliceTables();

/// The complemented byte table (register kept as the standard CRC itself): entry j is the
/// standard entry j ^ 0xFF, XOR 0xFF000000.
struct ByteTable {
  uint32_t entry[256];
};

constexpr ByteTable makeComplementedTable() {
  ByteTable t{};
  for (uint32_t j = 0; j < 256; ++j) t.entry[j] = slices.slice[0][j ^ 0xFF] ^ 0xFF000000u;
  return t;
}

inline constexpr ByteTable complemented = makeComplementedTable();

/// One byte into the stored-form register.
constexpr uint32_t storedStep(uint32_t r, uint8_t b) {
  return (r >> 8) ^ complemented.entry[(r ^ b) & 0xFF];
}

/// Number of bytes in the rolling window.
inline constexpr size_t windowSpan = 12;

/// The standard CRC-32 of 12 zero bytes: the rolling value at the start of every chunk.
constexpr uint32_t makeRollingReset() {
  uint32_t r = 0;
  for (size_t i = 0; i < windowSpan; ++i) r = storedStep(r, 0);
  return r;
}

inline constexpr uint32_t rollingReset = makeRollingReset();
static_assert(rollingReset == 0x7BD5C66Fu);

/// Per byte value, the share of a byte in the register twelve bytes after it went in; XOR-ing
/// it out of the rolling value removes the byte from the window.
constexpr ByteTable makeRemovalTable() {
  ByteTable t{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t r = storedStep(0, static_cast<uint8_t>(i));
    for (size_t k = 0; k < windowSpan; ++k) r = storedStep(r, 0);
    t.entry[i] = r ^ rollingReset;
  }
  return t;
}

inline constexpr ByteTable removal = makeRemovalTable();

/// Per window place k (0 = oldest byte) and byte value b, the top byte of the linear share of
/// b in the CRC-32 of the 12-byte window: crc(window) >> 24 equals rollingReset >> 24 XOR the
/// shares of the 12 bytes. Used by the vector prefilters, which need only the top bits.
struct WindowTopShares {
  uint8_t share[windowSpan][256];
};

constexpr WindowTopShares makeWindowTopShares() {
  WindowTopShares t{};
  for (size_t k = 0; k < windowSpan; ++k)
    for (uint32_t b = 0; b < 256; ++b) {
      uint32_t r = 0;
      for (size_t place = 0; place < windowSpan; ++place)
        r = storedStep(r, place == k ? static_cast<uint8_t>(b) : 0);
      t.share[k][b] = static_cast<uint8_t>((r ^ rollingReset) >> 24);
    }
  return t;
}

inline constexpr WindowTopShares windowTop = makeWindowTopShares();

/// x^n mod P as a normal (highest degree first) 32-bit polynomial.
constexpr uint32_t xPowModP(unsigned n) {
  uint64_t v = 1;
  for (unsigned i = 0; i < n; ++i) {
    v <<= 1;
    if (v & 0x100000000ull) v ^= normalPoly;
  }
  return static_cast<uint32_t>(v);
}

constexpr uint32_t bitReverse32(uint32_t v) {
  uint32_t r = 0;
  for (int i = 0; i < 32; ++i) r |= ((v >> i) & 1u) << (31 - i);
  return r;
}

/// consteval: left to run time, the loop in xPowModP would cost thousands of cycles per call.
/// The carry-less multiplier that moves 64 data bits forward by n - 32 bit places in the
/// reflected domain: x^n mod P, bit-reversed over 33 bits. A product of a 64-bit lane with it
/// carries the extra factor x^32 that the reflected product layout brings.
consteval uint64_t foldConstant(unsigned n) { return uint64_t(bitReverse32(xPowModP(n))) << 1; }

// Published values for the 4 x 128-bit fold; a mismatch means the derivation above is wrong.
static_assert(foldConstant(4 * 128 + 32) == 0x154442BD4ull);
static_assert(foldConstant(4 * 128 - 32) == 0x1C6E41596ull);
static_assert(foldConstant(128 + 32) == 0x1751997D0ull);
static_assert(foldConstant(128 - 32) == 0x0CCAA009Eull);

/// x^(8 * i) mod P and x^(2048 * i) mod P for i < 256, in the reflected layout of a finished
/// CRC (bit 31 is x^0): the registers after i and after 256 * i zero bytes fed from 1.
struct ShiftTables {
  uint32_t bytes[256];
  uint32_t kibibytes[256];  // steps of 256 bytes
};

constexpr ShiftTables makeShiftTables() {
  ShiftTables t{};
  uint32_t s = 0x80000000u;
  for (uint32_t i = 0; i < 256; ++i) {
    t.bytes[i] = s;
    s = (s >> 8) ^ slices.slice[0][s & 0xFF];
  }
  s = 0x80000000u;
  for (uint32_t i = 0; i < 256; ++i) {
    t.kibibytes[i] = s;
    for (int k = 0; k < 256; ++k) s = (s >> 8) ^ slices.slice[0][s & 0xFF];
  }
  return t;
}

inline constexpr ShiftTables shifts = makeShiftTables();

inline uint64_t load64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;  // little-endian hosts only, as every target of this project is
}

inline uint32_t load32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

/// Standard register over 8 bytes at once; `word` holds the bytes in memory order.
inline uint32_t slice8Step(uint32_t s, uint64_t word) {
  const auto& t = slices.slice;
  const uint32_t lo = static_cast<uint32_t>(word) ^ s;
  const uint32_t hi = static_cast<uint32_t>(word >> 32);
  return t[7][lo & 0xFF] ^ t[6][(lo >> 8) & 0xFF] ^ t[5][(lo >> 16) & 0xFF] ^ t[4][lo >> 24] ^
         t[3][hi & 0xFF] ^ t[2][(hi >> 8) & 0xFF] ^ t[1][(hi >> 16) & 0xFF] ^ t[0][hi >> 24];
}

/// Standard register over 4 bytes at once.
inline uint32_t slice4Step(uint32_t s, uint32_t word) {
  const auto& t = slices.slice;
  const uint32_t x = word ^ s;
  return t[3][x & 0xFF] ^ t[2][(x >> 8) & 0xFF] ^ t[1][(x >> 16) & 0xFF] ^ t[0][x >> 24];
}

/// Standard register over one byte.
inline uint32_t byteStep(uint32_t s, uint8_t b) {
  return (s >> 8) ^ slices.slice[0][(s ^ b) & 0xFF];
}

/// a * b mod P, both in the reflected layout (bit 31 is x^0). A 4-bit windowed carry-less
/// product, then the high half reduced by feeding it four zero bytes.
inline uint32_t multiplyModP(uint32_t a, uint32_t b) {
  uint64_t multiples[16];
  multiples[0] = 0;
  multiples[1] = b;
  for (int i = 2; i < 16; i += 2) {
    multiples[i] = multiples[i / 2] << 1;
    multiples[i + 1] = multiples[i] ^ b;
  }
  uint64_t product = 0;  // bit k + 1 holds the coefficient of x^(62 - k)
  for (int nibble = 0; nibble < 8; ++nibble)
    product ^= multiples[(a >> (4 * nibble)) & 0xF] << (4 * nibble);
  product <<= 1;  // now bit k holds x^(63 - k): low word x^63..x^32, high word x^31..x^0
  return slice4Step(static_cast<uint32_t>(product), 0) ^ static_cast<uint32_t>(product >> 32);
}

/// x^(8 * count) mod P for count < 65,536: the factor that moves a CRC past count bytes.
inline uint32_t shiftFactor(uint32_t count) {
  return multiplyModP(shifts.bytes[count & 0xFF], shifts.kibibytes[(count >> 8) & 0xFF]);
}

/// Each of the 8 bytes of `word` increased by 1 modulo 256, without carries between them.
inline uint64_t addOnePerByte(uint64_t word) {
  constexpr uint64_t low7 = 0x7F7F7F7F7F7F7F7Full;
  constexpr uint64_t ones = 0x0101010101010101ull;
  return ((word & low7) + ones) ^ (word & ~low7);
}

/// The standard CRC-32 of the 12 bytes at p (not a register: the finished value).
inline uint32_t windowCrc(const uint8_t* p) {
  uint32_t s = slice8Step(0xFFFFFFFFu, load64(p));
  s = slice4Step(s, load32(p + 8));
  return ~s;
}

}  // namespace fmt::crcTables
