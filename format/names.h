// format/names.h - the name encoder (UTF-16 to UTF-8) and name decoder of the names stream.
//
// The encoder writes every UTF-16 unit on its own in one, two or three bytes; surrogates are
// not paired, so a supplementary character becomes two three-byte forms (lead byte 0xED) and
// four-byte forms are never written. The decoder is its inverse for every text the encoder
// writes, and has fixed behaviour on everything else (stray continuation bytes repeat the last
// unit, an unfinished unit is dropped). It also accepts the four-byte forms of standard UTF-8
// (lead bytes 0xF0..0xF4), which a system conversion of a path produces, and turns them into a
// surrogate pair; other bytes 0xF5..0xFF are skipped like an unfinished unit.
#pragma once

#include <cstddef>
#include <cstdint>

namespace fmt {

/// Encodes the units of `in` up to its first zero unit into `out`, followed by a zero byte.
/// `capacity` is the room in `out` in bytes, zero byte included; at most 3 bytes per unit.
/// Returns false (out then holds a truncated but terminated text) when the room is too small.
/// `length` receives the bytes written, zero byte excluded.
bool encodeName(const char16_t* in, char* out, size_t capacity, size_t& length);

/// Decodes the bytes of `in` up to its first zero byte into `out`, followed by a zero unit.
/// `capacity` is the room in units, zero unit included; at most one unit per byte. Returns false
/// (out then holds a truncated but terminated text) when the room is too small. `length`
/// receives the units written, zero unit excluded.
bool decodeName(const char* in, char16_t* out, size_t capacity, size_t& length);

}  // namespace fmt
