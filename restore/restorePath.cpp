// restore/restorePath.cpp - selection by path prefix, name checks, and the two path buffers.
#include "restore/restorePath.h"

#include <cstring>

#include "platform/os.h"

namespace restore {

namespace {

// The separator of the relative path: the native one, narrowed (it is ASCII on every system).
constexpr char relativeSeparator = char(os::pathSeparator);
// Windows also refuses ':' in a name, which would address an alternate data stream.
constexpr bool colonIsSpecial = os::pathSeparator == u'\\';

}  // namespace

int comparePrefix(const char* path, size_t pathLength, const char* prefix, size_t prefixLength) {
  for (size_t i = 0; i < prefixLength; ++i) {
    // Past its end the path takes part with its terminating zero, which stops the comparison.
    unsigned a = i < pathLength ? static_cast<unsigned char>(path[i]) : 0u;
    unsigned b = static_cast<unsigned char>(prefix[i]);
    if (a != b) return a < b ? -1 : 1;
    if (a == 0) break;
  }
  return 0;
}

bool selectedByPrefix(const char* path, size_t pathLength, const char* prefix,
                      size_t prefixLength) {
  size_t m = pathLength < prefixLength ? pathLength : prefixLength;
  return std::memcmp(path, prefix, m) == 0;
}

const char* nameProblemText(NameProblem problem) {
  switch (problem) {
    case NameProblem::ok: return "ok";
    case NameProblem::empty: return "name refused: empty";
    case NameProblem::dotName: return "name refused: \".\" or \"..\"";
    case NameProblem::separator: return "name refused: holds a path separator";
    case NameProblem::zero: return "name refused: holds a zero byte";
    case NameProblem::tooLong: return "name refused: name line longer than 65535 bytes";
    case NameProblem::unconvertible: return "name refused: no native form";
  }
  return "name refused";
}

NameProblem checkWideName(const char16_t* units, size_t count) {
  if (count == 0) return NameProblem::empty;
  if (units[0] == u'.' && (count == 1 || (count == 2 && units[1] == u'.')))
    return NameProblem::dotName;
  for (size_t i = 0; i < count; ++i) {
    char16_t u = units[i];
    if (u == 0) return NameProblem::zero;
    if (u == u'/' || u == u'\\' || (colonIsSpecial && u == u':')) return NameProblem::separator;
  }
  return NameProblem::ok;
}

NameProblem checkNativeName(const char* bytes, size_t count) {
  if (count == 0) return NameProblem::empty;
  if (bytes[0] == '.' && (count == 1 || (count == 2 && bytes[1] == '.')))
    return NameProblem::dotName;
  for (size_t i = 0; i < count; ++i) {
    if (bytes[i] == 0) return NameProblem::zero;
    if (bytes[i] == '/') return NameProblem::separator;
  }
  return NameProblem::ok;
}

bool RestorePath::setTarget(const char16_t* target, uint32_t length) {
  // The target, a separator (unless the target already ends in one, as a root does), one unit
  // of name and the terminator must fit.
  bool endsInSeparator = length > 0 && target[length - 1] == os::pathSeparator;
  uint32_t nameStart = endsInSeparator ? length : length + 1;
  if (nameStart + 2 > wideCapacity) return false;
  std::memcpy(wide_, target, length * sizeof(char16_t));
  if (!endsInSeparator) wide_[length] = os::pathSeparator;
  wide_[nameStart] = 0;
  wideStart_[0] = nameStart;
  wideLength_ = nameStart;
  rootLength_ = length;
  relativeStart_[0] = 0;
  relative_[0] = 0;
  relativeLength_ = 0;
  return true;
}

char* RestorePath::relativeSlot(uint32_t level) { return relative_ + relativeStart_[level]; }

uint32_t RestorePath::relativeRoom(uint32_t level) const {
  // Leave room for the terminator behind the name.
  uint32_t start = relativeStart_[level];
  return start < relativeCapacity ? relativeCapacity - 1 - start : 0;
}

bool RestorePath::commitRelative(uint32_t level, uint32_t count) {
  uint32_t start = relativeStart_[level];
  if (uint64_t(start) + count + 1 > relativeCapacity) return false;
  // The terminator that ended the parent's path becomes the separator in front of this name.
  if (level > 0) relative_[start - 1] = relativeSeparator;
  relative_[start + count] = 0;
  relativeLength_ = start + count;
  relativeStart_[level + 1] = start + count + 1;
  return true;
}

bool RestorePath::placeRelative(uint32_t level, const char* bytes, uint32_t count) {
  if (count > relativeRoom(level)) return false;
  std::memmove(relativeSlot(level), bytes, count);
  return commitRelative(level, count);
}

bool RestorePath::placeWide(uint32_t level, const char16_t* units, uint32_t count) {
  uint32_t start = wideStart_[level];
  if (start + uint64_t(count) + 1 > wideCapacity) return false;
  if (level > 0) wide_[start - 1] = os::pathSeparator;
  std::memcpy(wide_ + start, units, count * sizeof(char16_t));
  wide_[start + count] = 0;
  wideLength_ = start + count;
  wideStart_[level + 1] = start + count + 1;
  return true;
}

}  // namespace restore
