// creator/excludes.h - exclude patterns: entries of the source tree that a run leaves out.
//
// A pattern file (option --exclude-from) holds one pattern a line; empty lines, lines of blanks
// and lines starting with '#' are ignored, a trailing carriage return is dropped. A pattern is
// compared with an entry's name, or with its path below the source directory (names joined with
// '/'):
//   - without '/' it matches an entry's own name, at any depth ("*.tmp", "cache");
//   - with a '/' inside or in front it matches the whole path below the source directory
//     ("build/out", "/notes.txt"; a leading '/' only anchors), whether the source was named
//     with a trailing separator or not;
//   - with a trailing '/' it matches directories only ("tmp/").
// Wildcards, within one path component: '*' any run of characters, '?' one character, "[abc]",
// "[a-z]", "[!a-z]" (or '^') one character of (not of) a class; '\' takes the next character
// literally. A component "**" matches any number of components, none included. Characters are
// UTF-8; names are compared in the bytes the file system stores (on Windows, UTF-8 of the name).
//
// An excluded entry gets no record at all, and an excluded directory is not entered; the walker
// asks excludes() before it stands on an entry.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/os.h"

namespace creator {

/// Shell-style match of one path component (no '/' in either text): '*', '?', classes, '\'.
bool matchComponent(const char* pattern, size_t patternLength, const char* text, size_t textLength);

/// Match of a '/'-separated pattern against a '/'-separated path, component by component; a
/// pattern component "**" stands for any number of path components.
bool matchPath(const char* pattern, size_t patternLength, const char* path, size_t pathLength);

class ExcludeList {
 public:
  static constexpr uint32_t maxTextBytes = 256 * 1024;
  static constexpr uint32_t maxPatterns = 8192;

  /// Reads the patterns of a file (its narrow path as given on the command line). False with
  /// errorText() set when the file cannot be read or holds too much.
  bool load(const char* path);
  /// Adds the patterns of `text` (the contents of a pattern file). False when the limits are
  /// passed.
  bool addText(const char* text, size_t length);

  bool empty() const { return count_ == 0; }
  uint32_t count() const { return count_; }
  const char* errorText() const { return error_; }

  /// Whether an entry is excluded. `relativeDir` holds the UTF-16 path of the entry's directory
  /// below the source directory, each component followed by the native separator (`dirUnits`
  /// units; 0 for an entry directly inside it); `name` is the entry's name. Anchored patterns
  /// are tried only when `anchored` is set (not for the source itself).
  bool excludes(const char16_t* relativeDir, uint32_t dirUnits, const char16_t* name,
                bool isDirectory, bool anchored) const;

 private:
  // The tables below are not zero-filled when the list is made (only the first count_
  // patterns and textUsed_ bytes are ever read): a run without excludes then touches none of
  // their pages.
  struct Pattern {
    uint32_t offset;  ///< in text_
    uint32_t length;
    bool anchored;
    bool directoriesOnly;
  };

  Pattern patterns_[maxPatterns];
  uint32_t count_ = 0;
  bool anyAnchored_ = false;
  char text_[maxTextBytes + 1];
  uint32_t textUsed_ = 0;
  char error_[512] = {};
  // Scratch for the entry's path in native bytes; excludes() is called from the one walk.
  mutable char path_[3 * 32768 + 4];
};

}  // namespace creator
