// snapchain/setReader.h - the entries of a committed set, read from its streams.
//
// A set's $fsnames and $fsnodes are read directly: one node per name line, in pre-order, and
// every entry's path rebuilt from the levels (the path of a node of level L is the path of the
// nearest earlier node of level L - 1, '/', and its own name). Names are decoded with the
// names-stream decoder and turned into the bytes the file system stores, so the paths are the
// native relative paths that restore prints and creates.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

namespace snapchain {

struct SetNode {
  std::string path;  ///< native relative path, names joined with '/'
  uint64_t size = 0;
  uint64_t writeTime = 0;  ///< FILETIME
  uint32_t crc0 = 0, crc1 = 0;
  uint32_t extents = 0;
  uint16_t attr = 0;
  uint8_t level = 0;

  bool isDirectory() const { return (attr & 0x10) != 0; }
  /// A symbolic link as the POSIX creators record it.
  bool isLink() const { return !isDirectory() && (attr == 0x400 || attr == 0x402); }
  /// 'd', 'l' or 'f'.
  char type() const { return isDirectory() ? 'd' : isLink() ? 'l' : 'f'; }
};

/// Reads the nodes of the set in `setDir`. False after a message when a stream cannot be read;
/// a set whose streams disagree (fewer names than nodes, a level jump) is read as far as it
/// makes sense, with a warning.
bool readSet(const std::string& setDir, std::vector<SetNode>& nodes);

/// Local ISO 8601 time of a FILETIME ("2026-12-18T09:30:05"; with `fraction` the 100-ns digits
/// too).
std::string isoTime(uint64_t filetime, bool fraction = false);

/// The attribute word as letters: d directory, r read-only, h hidden, s system, a archive,
/// l reparse point (link), '-' for each that is clear ("-r--a-").
std::string attributeLetters(uint16_t attr);

/// A path for one line of text: control bytes (a POSIX name may hold a line feed) written as
/// \xNN; every other byte as it is.
std::string displayPath(const std::string& path);

/// What differs between two sets, entry by entry (matched by path).
struct SetDifference {
  enum Kind : char { added = '+', removed = '-', changed = 'M' };
  struct Item {
    Kind kind;
    const SetNode* before;  ///< null for added
    const SetNode* after;   ///< null for removed
    std::string what;       ///< for changed: "size", "time", "content", "attributes", "type"
  };
  std::vector<Item> items;  ///< sorted by path
  uint64_t unchanged = 0;
  // The same counted for files (every entry that is not a directory).
  uint64_t filesAdded = 0, filesRemoved = 0, filesChanged = 0, filesUnchanged = 0;
};

/// Compares two sets. A file changes with its size, last-write time, checksums, attributes or
/// type; a directory with its attributes or type only (its time follows the entries inside it,
/// whose changes are listed themselves).
SetDifference compareSets(const std::vector<SetNode>& before, const std::vector<SetNode>& after);

}  // namespace snapchain
