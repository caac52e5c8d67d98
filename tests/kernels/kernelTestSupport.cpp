// tests/kernels/kernelTestSupport.cpp - content generators and window forging.
#include "kernelTestSupport.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "reference/crcReference.h"

namespace kernel_test {

// Builds repeatable test buffers from a seed and rewrites four bytes of a 12-byte window so that
// its CRC-32 becomes a chosen value. A buffer draws its bytes, words or symbols from one local
// Rng, and the mixed kind calls makeContent again for its stretches. Forging uses no randomness:
// it probes the bitwise reference CRC for a linear system and solves that. No state is kept
// between calls.
std::vector<uint8_t> makeContent(Content kind, size_t count, uint64_t seed) {
  Rng rng(seed);
  std::vector<uint8_t> v(count);
  switch (kind) {
    case Content::random: return rng.bytes(count);
    case Content::zeros: break;
    case Content::period7:
    case Content::period64: {
      const size_t period = kind == Content::period7 ? 7 : 64;
      const std::vector<uint8_t> unit = rng.bytes(period);
      for (size_t i = 0; i < count; ++i) v[i] = unit[i % period];
      break;
    }
    case Content::twoSymbols:
      for (auto& b : v) b = (rng.next() & 1) ? 'a' : 'b';
      break;
    case Content::text: {
      static const char* const words[] = {"the ", "chunk ", "of ", "content ", "is ", "cut ",
                                          "where ", "a ", "rolling ", "value\n", "falls ", "low "};
      size_t i = 0;
      while (i < count) {
        // The bound must equal the number of words in the table.
        const char* w = words[rng.below(12)];
        // The last word is cut when the buffer fills: a count of 6 over "the " and "chunk " gives
        // "the ch".
        for (size_t k = 0; w[k] && i < count; ++k) v[i++] = static_cast<uint8_t>(w[k]);
      }
      break;
    }
    case Content::mixed: {
      // Stretches of each other kind, so long zero runs meet random data mid-buffer.
      size_t i = 0;
      while (i < count) {
        const size_t run = std::min<size_t>(count - i, 1 + rng.below(150000));
        // below(6) yields 0 to 5, the kinds declared before mixed, so the recursion is one level
        // deep. Reordering the enum would break this.
        const auto part = makeContent(static_cast<Content>(rng.below(6)), run, rng.next());
        std::memcpy(v.data() + i, part.data(), run);
        i += run;
      }
      break;
    }
  }
  return v;
}

const char* contentName(Content kind) {
  switch (kind) {
    case Content::random: return "random";
    case Content::zeros: return "zeros";
    case Content::period7: return "period7";
    case Content::period64: return "period64";
    case Content::twoSymbols: return "twoSymbols";
    case Content::text: return "text";
    case Content::mixed: return "mixed";
  }
  return "?";
}

// place may be at most 8, since four bytes are written there. If the assertion fails it returns
// early and leaves the window unchanged.
void forgeWindow(uint8_t window[12], size_t place, uint32_t target) {
  // The CRC is affine in the 32 bits at `place`: crc(x) = crc(0) ^ M x. Solve M x = target ^
  // crc(0) by elimination over GF(2).
  auto crcWith = [&](uint32_t x) {
    uint8_t w[12];
    std::memcpy(w, window, 12);
    std::memcpy(w + place, &x, 4);
    return reference::crc32Bitwise(0, w, 12);
  };
  const uint32_t base = crcWith(0);
  uint32_t column[32];
  // XOR with base cancels the fixed bytes, leaving what bit j alone contributes.
  for (int j = 0; j < 32; ++j) column[j] = crcWith(1u << j) ^ base;
  // Rows of the augmented system: row r says sum_j M[r][j] x_j = rhs bit r.
  uint64_t row[32];
  const uint32_t rhs = target ^ base;
  for (int r = 0; r < 32; ++r) {
    uint64_t bits = 0;
    for (int j = 0; j < 32; ++j) bits |= uint64_t((column[j] >> r) & 1) << j;
    row[r] = bits | (uint64_t((rhs >> r) & 1) << 32);
  }
  // Clearing the column in every other row, not just those below, leaves row j with x_j alone, so
  // bit 32 is the answer without back substitution.
  for (int col = 0; col < 32; ++col) {
    int pivot = col;
    while (pivot < 32 && !((row[pivot] >> col) & 1)) ++pivot;
    ASSERT_LT(pivot, 32) << "window bytes do not span the CRC";
    std::swap(row[col], row[pivot]);
    for (int r = 0; r < 32; ++r)
      if (r != col && ((row[r] >> col) & 1)) row[r] ^= row[col];
  }
  uint32_t x = 0;
  for (int j = 0; j < 32; ++j) x |= uint32_t((row[j] >> 32) & 1) << j;
  std::memcpy(window + place, &x, 4);
}

}  // namespace kernel_test
