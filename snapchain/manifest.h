// snapchain/manifest.h - the list of committed sets of a chain repository, as text.
//
// The manifest is the single commit record of a repository: a set exists when, and only when,
// the manifest lists it, and the repository's content and hash streams are valid up to the
// lengths the last listed set gives. Everything beyond is left over from an interrupted run.
//
// Text form (one line each, fields separated by one space):
//   snapchain-repository 1
//   set=<n> date=<YYYY-MM-DD> time=<HH:MM:SS> mode=<incr|full> status=<0|3> nodes=<count>
//       new=<bytes> content=<bytes> hash=<bytes> [compression=<fast|default|max>]
//       source=<path, %XX-escaped>                                                 (one line)
//   prune-pending                                   (only while a prune is being completed)
//   end sets=<count> next=<n>
// `content` and `hash` are the lengths of the two streams once the set was committed; `new` is
// the part of `content` that the set added. `compression` says how the set's new content was
// stored; it is left out for off, so that a plain repository stays readable by versions that
// know no compression, while those refuse the manifest of a compressed one instead of reading
// its frames as plain content. In the source path '%', and the bytes below 0x20 and
// 0x7F are written as %XX so that any path fits on one line.
//
// Sets may be forgotten (removed from the list) and the content no listed set refers to
// pruned. So a set's `content` may lie beyond the one before it plus its `new` bytes (content
// of forgotten sets in between, until a prune). `next` is the number the next set receives:
// one above the highest number ever given, so that a forgotten set's number is never used
// again; without it (manifests written before sets could be forgotten) the next number follows
// the last listed set. `prune-pending` marks a manifest that a prune has committed while its
// new streams still lie in tmp/prune (see repository.h); the next run that opens the repository
// moves them into place first.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace snapchain {

struct SetEntry {
  uint64_t number = 0;
  std::string date;       ///< local date, YYYY-MM-DD
  std::string time;       ///< local time, HH:MM:SS
  bool full = false;      ///< made by snapshot-full
  int status = 0;         ///< the creator's exit code: 0, or 3 when some entries were unreadable
  uint64_t nodes = 0;     ///< node records in the set
  uint64_t newBytes = 0;  ///< content bytes this set added
  uint64_t contentEnd = 0;
  uint64_t hashEnd = 0;
  std::string source;     ///< absolute source path as handed to the creator
  std::string compression = "off";  ///< how its new content was stored: off, fast, default, max
};

class Manifest {
 public:
  std::vector<SetEntry> sets;
  uint64_t nextSet = 0;       ///< number of the next set; 0: the one after the last listed set
  bool prunePending = false;  ///< a committed prune still has to move its streams into place

  /// Committed length of the content stream (0 for an empty repository).
  uint64_t contentLength() const { return sets.empty() ? 0 : sets.back().contentEnd; }
  uint64_t hashLength() const { return sets.empty() ? 0 : sets.back().hashEnd; }
  uint64_t nextNumber() const {
    uint64_t after = sets.empty() ? 1 : sets.back().number + 1;
    return nextSet > after ? nextSet : after;
  }
  const SetEntry* find(uint64_t number) const;

  std::string format() const;
  /// Parses `text`; on failure returns false and puts the reason in `error`.
  bool parse(const std::string& text, std::string& error);

  static const char* const firstLine;
};

std::string escapePath(const std::string& path);
bool unescapePath(const std::string& text, std::string& path);

}  // namespace snapchain
