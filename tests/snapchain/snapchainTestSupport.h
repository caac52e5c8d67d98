// tests/snapchain/snapchainTestSupport.h - helpers of the snapchain tests: a program
// directory for SNAPCHAIN_BIN (links to the real programs or fake creator scripts), trees
// captured as maps for comparison, environment variables for one run, and running snapchain
// in the background.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "support/testSupport.h"

namespace snapchain_test {

using testing_support::RunResult;
using testing_support::TempDir;

/// Sets environment variables for the lifetime of the object (children inherit them).
class ScopedEnv {
 public:
  ScopedEnv(const std::string& name, const std::string& value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  bool had_ = false;
  std::string old_;
};

/// A directory for SNAPCHAIN_BIN.
class ProgramDir {
 public:
  const std::string& path() const { return dir_.path(); }
  /// A symbolic link `name` to `target`.
  void link(const std::string& name, const std::string& target);
  /// An executable shell script `name`.
  void script(const std::string& name, const std::string& text);
  /// Links snapshot, snapshot-full and restore to the real programs; false when one of them
  /// is not part of the build.
  bool linkRealPrograms();
  /// Installs the fake creator as snapshot and snapshot-full (see fakeCreatorScript).
  void installFakeCreator();

 private:
  TempDir dir_;
};

/// A shell script that behaves like a creator without chunking: $content is every regular file
/// of SRC (sorted by path) back to back, $fshash has one record per 60,000 bytes of it, one
/// name line and one empty node record per file, no extents. Environment:
///   FAKE_LOG=dir      copy the _0 streams it finds into dir
///   FAKE_SETTINGS=f   write its SNAPSHOT_ENTRY_LINES ("unset" when it has none) to f
///   FAKE_PIDFILE=f    write its pid to f once the streams are written
///   FAKE_SLEEP=s      then sleep s seconds (exec, so the pid stays)
///   FAKE_EXIT=n       exit code (default 0)
///   FAKE_BADHASH=1    write one hash record too many
extern const char* const fakeCreatorScript;

/// One entry of a captured tree: 'd' directory, 'f' file (data = bytes), 'l' link (data =
/// target text).
struct Entry {
  char type = 0;
  std::string data;
  bool operator==(const Entry& o) const { return type == o.type && data == o.data; }
};
/// Relative path ('/'-joined) to entry, for everything below root.
using Tree = std::map<std::string, Entry>;
Tree captureTree(const std::string& root);
/// A readable description of the differences ("" when equal).
std::string treeDifference(const Tree& expected, const Tree& actual);

/// Writes a file and gives it a modification time of its own (distinct from every earlier
/// one written through this function), so that a change is never hidden by a coarse clock.
void writeStamped(const std::string& path, const std::string& bytes);

/// Sets the last-access time of directories to one fixed value, as on a file system mounted
/// with noatime, or after a tool has put the times back: the creator may then take them over
/// whole from the previous set.
void pinAccessTime(const std::vector<std::string>& dirs);

/// A snapchain run in the background, its output going to files.
class Background {
 public:
  Background(const std::string& exe, const std::vector<std::string>& args);
  ~Background();
  pid_t pid() const { return pid_; }
  /// Waits until the process stops itself (SIGSTOP) or ends; true when it stopped.
  bool waitStopped();
  /// Waits for the end; exit code, or 128 + signal.
  int wait();
  std::string out() const;
  std::string err() const;

 private:
  TempDir capture_;
  pid_t pid_ = -1;
  bool done_ = false;
  int code_ = -1;
};

/// Whether a process is gone (or only a zombie).
bool processGone(pid_t pid);

}  // namespace snapchain_test
