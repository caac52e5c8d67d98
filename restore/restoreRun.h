// restore/restoreRun.h - the restore run: rebuilds a tree from one snapshot set.
//
// The run reads $fsnodes and $fsnames record by record, rebuilds each entry's path from the
// levels, prints one line per entry with its relative path and how it compares with the path
// prefix, and creates the selected entries inside the target directory: directories (their
// times are set when the walk leaves them, after everything inside was created), files with
// their content, attributes and times, and on POSIX symbolic links.
//
// Whatever the set holds, nothing is created outside the target: names that are not exactly
// one path component are refused, and the platform layer resolves every path beneath the
// target without following links. What the target already holds is replaced, never written
// through. Damaged sets are handled without reading or writing out of bounds; every entry that
// is not restored completely, or whose content does not give the checksums of its record, gets
// a line in $errors.
//
// Exit codes: 0 when every selected entry was restored, 3 when $errors received any line, 1 when
// a stream, the log or the target cannot be set up (a target that does not exist or is not a
// directory, a prefix over 1,023 bytes) or when a write to the console output failed. Every
// exit code 1 comes with one line on standard error naming the cause.
#pragma once

#include <cstdint>
#include <cstdio>
#include <map>
#include <unordered_map>
#include <utility>

#include "progress/progress.h"
#include "format/records.h"
#include "platform/os.h"
#include "restore/contentCopier.h"
#include "restore/errorLog.h"
#include "restore/filePipeline.h"
#include "restore/fileWriter.h"
#include "restore/nameLineReader.h"
#include "restore/posixApply.h"
#include "restore/restorePath.h"

namespace restore {

inline constexpr int exitOk = 0;
inline constexpr int exitSetup = 1;
inline constexpr int exitIncomplete = 3;

class RestoreRun {
 public:
  static constexpr uint32_t prefixCapacity = 1024;  ///< bytes, terminator included
  static constexpr uint32_t linkCapacity = linkTextCapacity;  ///< longest link target text kept
  /// Native form of one name: at most three bytes for each unit of a name line.
  static constexpr uint32_t nativeCapacity = 3 * NameLineReader::bufferSize;

  /// The whole run: `args` are argv[1..] (basepath, target, prefix; more are ignored). Console
  /// lines go to `out`; the log is `logName` in the current directory. Returns the exit code.
  int run(int argCount, const char* const* args, std::FILE* out = stdout,
          const char* logName = "$errors");

 private:
  int setUp(int argCount, const char* const* args, const char* logName);
  /// Opens `name` behind the base; on failure streamError_ and streamMissing_ tell why.
  bool openStream(const char* name, os::File& file);
  /// The one standard-error line about a set stream that could not be opened.
  void reportStream(const char* base, const char* name);
  /// Finds out whether $content is compressed and loads its frame table; false (with one
  /// line on standard error) when it cannot be used.
  bool openContentForm(const char* base);
  void walk();
  /// The next node record: the number of its bytes that the stream still held (48 for a whole
  /// record, fewer at its end), with the record at `record`.
  uint32_t nextNode(const uint8_t*& record);
  void handleRecord(bool overlong);
  void leaveLevels(uint32_t level);
  void leaveAll();
  /// Gives a pending directory (whose path is `path`) its times and closes it.
  void closePending(PendingDir& slot, const char16_t* path);
  /// With worker threads: the pending directory's times wait until every file handed out
  /// before now is finished.
  void deferClose(PendingDir& slot);
  /// The next slot of the pipeline for the entry at path_, its order filled in but for what
  /// only a file or only a link has; takes finished entries back first where the ring is full.
  FilePipeline::Slot& nextSlot();
  /// Hands the current file to a worker thread.
  void submitFile(const fmt::PosixRecord& meta, bool hasMeta);
  /// Hands the current symbolic link to a worker thread, its metadata looked up here.
  void submitLink();
  /// The current link's POSIX metadata (for writeLink on the record loop's thread).
  static bool linkRecord(void* context, fmt::PosixRecord& meta);
  /// Takes back the finished slots in order: those done already, or every one (`all`).
  void takeBack(bool all);
  /// Takes back slots until the one numbered `sequence` is taken back.
  void takeBackThrough(uint64_t sequence);
  void retire(FilePipeline::Slot& slot);
  /// Waits for every slot handed out whose entry may be the one at the current path (a name
  /// given twice), so that entries of one name are made in set order.
  void waitForPath();
  /// Waits for a file handed out that would be the first name of the inode of `meta`.
  void waitForInode(const fmt::PosixRecord& meta);
  static bool openForWorker(void* context, const char* name, os::File& file);
  void restoreDirectory();
  void restoreFile();
  void restoreLink();
  /// How a refused entry is shown in its $errors line.
  enum class Shown : uint8_t {
    parentAndName,  ///< the parent's path and the stored name (a name that was not placed)
    path,           ///< the entry's own path
  };
  /// Refuses the current entry: one line in $errors, and the entry is skipped with everything
  /// below it.
  void refuse(const char* kind, const char* message, Shown shown = Shown::parentAndName);
  void closeStreams();
  void finish();

  std::FILE* out_ = stdout;
  os::File content_;
  os::File names_;
  os::File nodes_;
  os::File extents_;
  ErrorLog log_;
  NameLineReader nameReader_;
  RestorePath path_;
  ContentCopier copier_;
  fmt::FrameTable frames_;  ///< where the frames of a compressed $content lie
  bool packed_ = false;     ///< $content is compressed
  /// The frames the threads decoded (with worker threads only): 32 MiB of 256 KiB frames,
  /// and one slot more per thread, as each may hold one while it copies from it. (256 slots
  /// decoded fewer frames again, but the fresh memory they took cost more on a busy machine
  /// than the decodes they saved.)
  std::unique_ptr<FrameCache> frameCache_;
  static constexpr uint32_t frameCacheSlots = 128;
  /// Threads that decode frames ahead of the workers. One keeps well ahead of the workers on the
  /// bench tree; more decode frames the workers' own block caches would have served.
  static constexpr uint32_t aheadThreads = 1;
  PosixApply posix_;
  FilePipeline pipeline_;
  /// For the slots in flight: the newest slot of each path key, and the newest file that is to
  /// be the first name of an inode (by device and inode), so that the waits for a name given
  /// twice or for an inode's first name do not look through the whole ring.
  std::unordered_map<uint64_t, uint64_t> lastOfPath_;
  std::map<std::pair<uint64_t, uint64_t>, uint64_t> lastOfInode_;
  fmt::ProgressLine progress_;

  fmt::NodeRecord node_;
  /// $fsnodes is read 4,096 records at a time; records are taken from here one by one.
  static constexpr uint32_t nodeBatchBytes = 4096 * fmt::nodeRecordSize;
  uint8_t nodeBatch_[nodeBatchBytes] = {};
  uint32_t nodeFill_ = 0;
  uint32_t nodePosition_ = 0;
  os::Outcome nodeOutcome_ = os::Outcome::ok;
  uint32_t nodeError_ = 0;
  bool namesFailureLogged_ = false;
  uint32_t streamError_ = 0;
  bool streamMissing_ = false;
  uint32_t baseUnits_ = 0;  ///< units of the basepath in streamPath_
  uint32_t recordNumber_ = 0;  ///< 1-based number of the current record
  uint32_t previousLevel_ = 0;
  /// Levels 0..placedDepth_-1 of the current path hold placed names; a record is only placed
  /// when its level is at most placedDepth_ (its parent is known).
  uint32_t placedDepth_ = 0;
  /// Set while the records below a skipped entry (or below a level jump) go by.
  bool skipping_ = false;

  uint32_t dirs_ = 0;
  uint32_t files_ = 0;
  uint64_t outbytes_ = 0;

  char prefix_[prefixCapacity] = {};
  uint32_t prefixLength_ = 0;
  PendingDir pending_[fmt::maxLevel + 1];
  char16_t streamPath_[RestorePath::wideCapacity] = {};
  char16_t scratch_[RestorePath::wideCapacity] = {};
  char16_t fullTarget_[RestorePath::wideCapacity] = {};
  char16_t name_[NameLineReader::bufferSize] = {};
  char native_[nativeCapacity] = {};
  char link_[linkCapacity] = {};
};

}  // namespace restore
