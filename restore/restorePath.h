// restore/restorePath.h - the paths of the entries that restore rebuilds.
//
// An entry's path is rebuilt from the levels of the node records alone: the entry of level L
// lies inside the last entry of level L - 1 placed before it. RestorePath keeps two forms of the
// current path, each with a table of where the name of every level begins, so that placing a
// name overwrites the deeper names of earlier entries in place:
//   - the relative path, as it is printed and compared with the path prefix: on POSIX the names
//     as the file system gets them (the native bytes), joined with '/'; on Windows the stored
//     UTF-8 bytes joined with '\';
//   - the wide path handed to the platform layer: the target directory as the system made it
//     absolute (with the long-path prefix where the system has one), then the decoded names
//     joined with the native separator.
// The first `rootLength` units of the wide path name the target; the platform layer resolves
// everything behind them beneath the target, so no entry can be created outside it.
//
// The free functions are the pure rules of selection and of which names are accepted.
#pragma once

#include <cstddef>
#include <cstdint>

namespace restore {

/// Compares the relative path with the prefix over at most `prefixLength` bytes, as unsigned
/// bytes; the path's terminating zero takes part when the path is shorter than the prefix.
/// Returns -1 when the path is lower, 0 when the first prefixLength bytes agree, 1 when higher.
/// An empty prefix gives 0.
///   ("a", "a/b") => -1    ("a/bc", "a/b") => 0    ("b", "a/b") => 1
int comparePrefix(const char* path, size_t pathLength, const char* prefix, size_t prefixLength);

/// True when one of path and prefix is a byte prefix of the other: the entry lies on the way to
/// the prefix or at or under it. An empty prefix selects everything.
bool selectedByPrefix(const char* path, size_t pathLength, const char* prefix,
                      size_t prefixLength);

/// Why a stored name is refused; ok when it names exactly one entry below its parent.
enum class NameProblem : uint8_t {
  ok,
  empty,         ///< an empty name line
  dotName,       ///< "." or ".."
  separator,     ///< holds '/' or '\' (or ':' on Windows, which would name a stream)
  zero,          ///< holds a zero byte or decodes to a zero unit
  tooLong,       ///< longer than the line buffer
  unconvertible  ///< cannot be turned into a native name
};

/// Text for a problem, for the error log.
const char* nameProblemText(NameProblem problem);

/// Checks a decoded name (UTF-16 units, `count` of them).
NameProblem checkWideName(const char16_t* units, size_t count);

/// Checks a native name (bytes, POSIX): not empty, not "." or "..", no '/' and no zero byte.
NameProblem checkNativeName(const char* bytes, size_t count);

class RestorePath {
 public:
  static constexpr uint32_t relativeCapacity = 65536;  ///< bytes, terminator included
  static constexpr uint32_t wideCapacity = 32768;      ///< units, terminator included
  static constexpr uint32_t levelSlots = 257;          ///< name starts of levels 0..256

  /// Sets the target directory (`length` units, no terminator needed). A separator is placed
  /// behind it unless it already ends in one. False when it leaves no room for any name.
  bool setTarget(const char16_t* target, uint32_t length);

  /// Room for the native form of a level-`level` name in the relative path, and where it goes.
  /// Place the bytes there, then call commitRelative with their count.
  char* relativeSlot(uint32_t level);
  uint32_t relativeRoom(uint32_t level) const;
  /// Ends the relative path behind a name of `count` bytes placed at `level`. False when it does
  /// not fit (the path is then unchanged for the levels above).
  bool commitRelative(uint32_t level, uint32_t count);
  /// Copies `count` bytes as the name of `level` into the relative path.
  bool placeRelative(uint32_t level, const char* bytes, uint32_t count);

  /// Places a decoded name of `count` units at `level` into the wide path. False when the path
  /// would exceed the wide buffer.
  bool placeWide(uint32_t level, const char16_t* units, uint32_t count);

  const char* relative() const { return relative_; }
  uint32_t relativeLength() const { return relativeLength_; }
  const char16_t* wide() const { return wide_; }
  uint32_t wideLength() const { return wideLength_; }
  /// Units of the wide path that name the target (the trusted root).
  uint32_t rootLength() const { return rootLength_; }
  /// Units of the wide path in front of the name of `level` (the parent's path and a separator).
  uint32_t wideStart(uint32_t level) const { return wideStart_[level]; }

 private:
  char relative_[relativeCapacity] = {};
  uint32_t relativeStart_[levelSlots] = {};
  uint32_t relativeLength_ = 0;
  char16_t wide_[wideCapacity] = {};
  uint32_t wideStart_[levelSlots] = {};
  uint32_t wideLength_ = 0;
  uint32_t rootLength_ = 0;
};

}  // namespace restore
