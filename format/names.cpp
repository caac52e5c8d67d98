// format/names.cpp - the name encoder and name decoder of the names stream.
//
// The encoder writes each UTF-16 unit on its own (surrogates unpaired, so lead byte 0xED for
// each half of a supplementary character). The decoder is a small state machine over a 16-bit
// value and a count of continuation bytes still expected; its behaviour on malformed input is
// part of the format (existing sets were decoded that way) and must not be "repaired":
//   - a continuation byte that nobody expects emits the last value again (a zero unit when it
//     comes first, which ends the text);
//   - a lead byte, a byte below 0x80 or the end of the text while continuation bytes are still
//     expected drops the unfinished unit.
// Standard four-byte forms (lead 0xF0..0xF4) come from system conversions of start and target
// paths; they are gathered in a separate 32-bit accumulator and become a surrogate pair when
// they name a supplementary character (U+10000..U+10FFFF), otherwise they are dropped like an
// unfinished unit. A byte 0xF5..0xFF starts a unit that can never be finished: it and the
// continuation bytes after it are dropped. Neither kind changes the value that a later stray
// continuation byte repeats unless a pair was emitted (then that value is the low surrogate).
#include "format/names.h"

namespace fmt {

bool encodeName(const char16_t* in, char* out, size_t capacity, size_t& length) {
  length = 0;
  if (capacity == 0) return false;
  size_t n = 0;
  for (; *in != 0; ++in) {
    const uint32_t u = *in;
    uint8_t bytes[3];
    size_t count;
    if (u < 0x80) {
      bytes[0] = uint8_t(u);
      count = 1;
    } else if (u < 0x800) {
      bytes[0] = uint8_t(0xC0 + (u >> 6));
      bytes[1] = uint8_t(0x80 + (u & 0x3F));
      count = 2;
    } else {
      bytes[0] = uint8_t(0xE0 + (u >> 12));
      bytes[1] = uint8_t(0x80 + ((u >> 6) & 0x3F));
      bytes[2] = uint8_t(0x80 + (u & 0x3F));
      count = 3;
    }
    if (n + count + 1 > capacity) {  // keep room for the zero byte; never split a unit
      out[n] = 0;
      length = n;
      return false;
    }
    for (size_t i = 0; i < count; ++i) out[n++] = char(bytes[i]);
  }
  out[n] = 0;
  length = n;
  return true;
}

namespace {

/// Output of the decoder: stores units while there is room and remembers an overflow.
struct UnitSink {
  char16_t* out;
  size_t capacity;  // units, terminator included
  size_t n = 0;
  bool overflow = false;

  bool put(char16_t u) {
    if (n + 1 >= capacity) {
      overflow = true;
      return false;
    }
    out[n++] = u;
    return true;
  }

  /// Both halves of a surrogate pair, or neither.
  bool putPair(char16_t high, char16_t low) {
    if (n + 2 >= capacity) {
      overflow = true;
      return false;
    }
    out[n++] = high;
    out[n++] = low;
    return true;
  }
};

}  // namespace

bool decodeName(const char* in, char16_t* out, size_t capacity, size_t& length) {
  length = 0;
  if (capacity == 0) return false;
  UnitSink sink{out, capacity};

  uint16_t value = 0;     // unit being gathered, and the unit a stray continuation repeats
  uint32_t expected = 0;  // continuation bytes still expected by a one- to three-byte form
  uint32_t wide = 0;      // code point being gathered by a four-byte form
  uint32_t wideExpected = 0;
  bool skipping = false;  // inside a unit started by 0xF5..0xFF

  bool ended = false;  // a zero unit was emitted: the text ends there
  for (const uint8_t* p = reinterpret_cast<const uint8_t*>(in); *p != 0 && !ended; ++p) {
    const uint8_t b = *p;
    if (b >= 0x80 && b <= 0xBF) {
      if (skipping) continue;
      if (wideExpected > 0) {
        wide = (wide << 6) | (b & 0x3F);
        if (--wideExpected == 0 && wide >= 0x10000 && wide <= 0x10FFFF) {
          const uint32_t v = wide - 0x10000;
          const char16_t high = char16_t(0xD800 + (v >> 10));
          const char16_t low = char16_t(0xDC00 + (v & 0x3FF));
          if (!sink.putPair(high, low)) break;
          value = low;
        }
        continue;
      }
      if (expected > 0) {
        value = uint16_t((value << 6) | (b & 0x3F));
        if (--expected > 0) continue;
      }
      // A finished unit, or a stray continuation byte repeating the last one.
      if (value == 0) {
        ended = true;
        break;
      }
      if (!sink.put(char16_t(value))) break;
      continue;
    }
    // Any other byte drops a unit still unfinished.
    expected = 0;
    wideExpected = 0;
    skipping = false;
    if (b < 0x80) {
      value = b;
      if (!sink.put(char16_t(b))) break;
    } else if (b <= 0xDF) {
      value = b & 0x1F;
      expected = 1;
    } else if (b <= 0xEF) {
      value = b & 0x0F;
      expected = 2;
    } else if (b <= 0xF4) {
      wide = b & 0x07;
      wideExpected = 3;
    } else {
      skipping = true;
    }
  }
  out[sink.n] = 0;
  length = sink.n;
  return !sink.overflow;
}

}  // namespace fmt
