// snapchain/console.h - what a person sees while snapchain runs a creator or restore.
//
// The child's standard output and error come through pipes. Its own lines (the source line,
// per-entry lines, its progress line, statistics) are read for their figures and shown only
// with --verbose, which passes its standard output through byte for byte. Otherwise, when
// snapchain's standard output is a terminal, one progress line of snapchain's own is drawn
// (files and bytes done, bytes stored, rate, elapsed), redrawn at most four times a second and
// erased before anything else is printed; when it is not a terminal, nothing is shown while
// the child runs. Lines on the child's standard error (entries that cannot be read or
// restored) always reach standard error, also with --quiet.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "snapchain/repository.h"

namespace snapchain {

/// The figures of the child's own progress line, as last seen.
struct ChildFigures {
  uint64_t dirs = 0;
  uint64_t files = 0;
  uint64_t bytes = 0;     ///< creator: sizes of the files passed (read or taken over)
  uint64_t outbytes = 0;  ///< creator: bytes read; restore: bytes written
  bool seen = false;      ///< a progress line arrived at all
};

class ChildConsole : public ChildPipes {
 public:
  enum class Program { creator, restore };
  ChildConsole(Program program, Verbosity verbosity);

  /// For the creator: the file whose size is the content stored so far ($content of the run).
  void setStoredPath(const std::string& path) { storedPath_ = path; }

  /// Runs argv[0] with runChild(), with its output read as described above (and its standard
  /// error also copied to `stderrCopy` when given). `afterStart` runs once the child has
  /// started. The progress line is erased when the child has ended.
  ChildResult run(const std::vector<std::string>& argv, const std::string& cwd,
                  void (*afterStart)() = nullptr, const std::string& stderrCopy = "");

  const ChildFigures& figures() const { return figures_; }
  /// Seconds since run() started the child.
  double elapsed() const;
  bool terminal() const { return terminal_; }

 private:
  void outBytes(const char* data, size_t size) override;
  void errBytes(const char* data, size_t size) override;
  void tick() override { draw(false); }
  void record(const std::string& text, bool progress);
  void draw(bool force);
  void erase();

  Program program_;
  Verbosity verbosity_;
  bool terminal_ = false;
  bool drawn_ = false;
  std::string storedPath_;
  std::string outPending_, errPending_;
  ChildFigures figures_;
  double start_ = 0, lastDraw_ = -1;
};

/// The end of a backup: the commit line, the files new, changed, unchanged and removed against
/// set `previous` (0: none), bytes read, bytes added and the duration.
void printBackupSummary(const Repository& repo, uint64_t number, uint64_t previous,
                        const ChildConsole& console, double seconds);

/// "1.50 MiB", "812 B": a byte count for people.
std::string humanBytes(uint64_t bytes);
/// "7.2 s", "1:02", "1:02:33": a duration for people, from seconds.
std::string humanDuration(double seconds);

}  // namespace snapchain
