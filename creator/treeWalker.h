// creator/treeWalker.h - walks the source tree depth-first, one entry at a time.
//
// The walker turns the source argument into an absolute search pattern, prints it as the source
// line "<...>", and then always stands on one current entry: its find data, its level (0 for the
// entries of the start pattern) and, in the path buffer up to prefixLength(), the path of its
// directory. The caller copies the entry's name in at prefixLength() to get the full path, handles
// the entry, and calls nextEntry(), which counts the entry, enters it if it is a directory (unless
// skipDescent was set or a limit is reached), and moves on in pre-order.
//
// Each level keeps its enumeration open; a directory is entered, and a file read (openReadIn with
// directory()), relative to the directory already open for its parent, so no link is followed on
// the way down, even when an entry is replaced by one during the walk.
//
// What the walk cannot take is reported to the ProblemLog, one line each, and the walk goes on:
// a directory that cannot be listed (it yields no entries), a listing that fails part-way (the
// entries after the failure are missing), an entry that is listed but cannot be examined (left
// out), and a directory with entries that the format cannot hold (too deep, or its path too
// long: the directory is recorded, its entries are not).
#pragma once

#include <cstdint>
#include <cstdio>
#include <vector>

#include "creator/excludes.h"
#include "creator/sink.h"
#include "platform/os.h"

namespace creator {

struct LevelSlot {
  os::Find find;
  uint32_t firstPending = 0;
  os::Outcome firstOutcome = os::Outcome::ok;  ///< what the enumeration's start gave
  uint32_t firstError = 0;                     ///< its native error code
  int32_t prefixLength = 0;
};

/// The counters the progress line shows.
struct WalkCounters {
  uint32_t dirs = 0;
  uint32_t files = 0;
  uint64_t bytes = 0;
};

class TreeWalker;

/// Where a walker that does not list for itself gets its entries, in pre-order (see startFed).
class WalkSource {
 public:
  /// Puts the walker on the next entry with standOn (true), or at the end with standAtEnd
  /// (false). The walker has already counted the entry it stood on.
  virtual bool next(TreeWalker& walker) = 0;

 protected:
  ~WalkSource() = default;
};

class TreeWalker {
 public:
  static constexpr uint32_t pathUnits = 32768;
  static constexpr uint32_t utf8Bytes = 32768;
  static constexpr int32_t levelCount = 256;
  /// A directory whose prefix is this long or longer is not entered.
  static constexpr int32_t prefixLimit = 32492;

  void setProblemLog(ProblemLog* problems) { problems_ = problems; }
  void setConsole(std::FILE* out) { console_ = out; }
  /// Entries the list excludes are passed over: no entry of theirs is ever current.
  void setExcludes(const ExcludeList* excludes) { excludes_ = excludes; }

  /// Prints the source line and stands on the first entry. Returns hasEntry().
  bool startWalk(const char* argument);
  /// Accounts for the current entry and moves to the next one in pre-order. Returns hasEntry().
  bool nextEntry();

  /// Walks the entries that `source` hands over instead of listing directories itself (the
  /// source line is the source's to print). Stands on the first entry; returns hasEntry().
  bool startFed(WalkSource* source);
  /// For a WalkSource: the walker stands on an entry at `level` whose directory's path is the
  /// first `prefixLength` units of the path buffer; `prefix` (null: unchanged since the last
  /// entry) gives them. `directory` lists the entry; `rootPrefix` is rootPrefixLength().
  void standOn(const os::FindData& data, int32_t level, int32_t prefixLength,
               const char16_t* prefix, os::Find directory, int32_t rootPrefix);
  void standAtEnd();
  /// The current entry's find data, for a WalkSource that examines it again.
  os::FindData& entryData() { return findData_; }
  /// Enumerations of finished levels go to `list` instead of being closed (null: closed at
  /// once): entries handed on from this walker are still opened relative to them.
  void keepClosedIn(std::vector<os::Find>* list) { closeLater_ = list; }

  bool hasEntry() const { return hasEntry_ != 0; }
  const os::FindData& findData() const { return findData_; }
  int32_t level() const { return level_; }
  int32_t prefixLength() const { return prefixLength_; }
  /// Where the path relative to the source root begins.
  int32_t rootPrefixLength() const { return slots_[0].prefixLength; }
  /// The enumeration that lists the current entry: files are opened relative to it.
  os::Find directory() const { return slots_[level_].find; }
  void setSkipDescent() { skipDescent_ = 1; }
  bool skipDescent() const { return skipDescent_ != 0; }

  /// The path buffer; the caller writes the current name at prefixLength().
  char16_t* path() { return path_; }
  /// Copies the current entry's name into the path buffer at prefixLength(), so that path()
  /// holds the entry's full path.
  void completePath();

  /// 32,768-byte scratch buffer, free once the walk has started (name lines, relative paths).
  char* utf8() { return utf8_; }

  const WalkCounters& counters() const { return counters_; }

 private:
  bool stepLevel();
  /// Whether the exclude list leaves out the entry stepLevel() has just found.
  bool excludedEntry() const;
  bool openLevel(int32_t level, int32_t prefix, bool isStart);
  /// The current entry is a directory that is not entered: reports it when it has entries.
  void reportNotEntered(const char* reason);
  /// Reports `what` for the directory whose entries start at prefixLength_.
  void reportDirectory(const char* what, uint32_t code);

  /// Ends a finished level's enumeration (or keeps it in closeLater_).
  void closeLevel(int32_t level);

  ProblemLog* problems_ = nullptr;
  WalkSource* source_ = nullptr;
  std::vector<os::Find>* closeLater_ = nullptr;
  const ExcludeList* excludes_ = nullptr;
  std::FILE* console_ = stdout;
  uint32_t hasEntry_ = 0;
  uint32_t skipDescent_ = 0;
  bool startIsContent_ = false;  ///< the source was named with a trailing separator
  int32_t level_ = 0;
  int32_t prefixLength_ = 0;
  WalkCounters counters_;
  os::FindData findData_;
  LevelSlot slots_[levelCount];
  char16_t path_[pathUnits] = {};
  char16_t argument_[pathUnits] = {};
  char utf8_[utf8Bytes] = {};
};

}  // namespace creator
