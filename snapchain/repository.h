// snapchain/repository.h - a crash-safe repository of chained snapshot sets.
//
// Layout of a repository directory REPO:
//   manifest       the commit record: the list of sets and the committed stream lengths
//   lock           flock()ed by every run that changes the repository; holds the owner's pid
//   readers        flock()ed shared by every run that reads sets, for its whole run, and
//                  exclusively by a prune from its commit until its new streams are in place
//   content        the content of the whole chain: every set's $content, oldest first; in a
//                  compressed repository as frames (snapchain/packedContent.h)
//   frames         only in a compressed repository: the table of the frames of content
//   hash           every set's $fshash, oldest first (the $fshash_0 of the next run)
//   index          the chunk index of hash ($fsindex_0 of the next run); derived data that a
//                  creator rewrites whenever it is missing or does not match hash
//   sets/<n>/      $fsnames, $fsnodes, $fstruct of set n (read-only files; in a compressed
//                  repository every set but the newest of its source holds them as
//                  $fsnames.zd and so on, compressed against a newer set, see setMetadata.h),
//                  and $content, a
//                  symbolic link to ../../content, so that `restore REPO/sets/<n>/ TARGET` works
//                  (in a compressed repository with $fsframes, a link to ../../frames, beside it);
//                  `problems` holds what the creator reported on standard error when it could
//                  not read some entries (a set of status 3); `excludes`, the exclude patterns
//                  of the run, when it had any
//   tmp/           scratch directories of a run; removed when a run ends without committing
//                  (also on SIGINT, SIGTERM, SIGHUP) and at the start of every backup
//
// Commit protocol of a backup (the manifest rename is the commit point):
//   1. lock, then roll back: read the manifest from disk, truncate content and hash to its
//      lengths, remove tmp/, remove every sets/<n> it does not list, remove manifest.new; then
//      check the committed state cheaply (stream lengths, each set's hash records adding up to
//      the content it added) and refuse to go on when it is damaged;
//   2. let the creator write a set into tmp/run-<n>, with the _0 streams in place: hash
//      linked as $fshash_0; names and extents of the latest set of the same source linked, its
//      nodes copied with every directory's access time made unmatchable (see prepareScratch);
//   3. check the new streams for consistency;
//   4. append $content to content and $fshash to hash at the committed lengths, fsync both (a
//      compressed repository appends frames and then replaces its frame table, see
//      packedContent.h);
//   5. move names, nodes and extents into tmp/set-<n>, fsync, rename to sets/<n>, fsync sets/;
//      sync the creator's chunk index and rename it to index (it went to the creator as
//      $fsindex_0 by a rename in step 2; an index that does not match hash is rewritten by the
//      next creator, so no state of it can make a run wrong);
//   6. write manifest.new, fsync, rename it over manifest, fsync REPO.
// A run that stops anywhere before the rename in step 6 leaves the old manifest, whose sets only
// refer to bytes below the old lengths; the next backup's step 1 removes the rest. Nothing is
// undone after the rename: a failed sync of REPO there is reported as a set that is committed
// but not yet known to be durable (exit code 1), and the repair only ever removes what the
// manifest on disk does not list.
//
// Forgetting sets writes a manifest without them (one rename). Pruning (prune.cpp) builds the
// new content, hash and every kept set's $fstruct in tmp/prune, syncs them, and commits a
// manifest with the new lengths that is marked prune-pending; it then renames the new streams
// over the old ones and writes the manifest again without the mark. A run that opens the
// repository for writing and finds the mark first completes those renames (step 1), before
// the repair, which would otherwise cut the old streams to the new lengths.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "format/frames.h"
#include "snapchain/manifest.h"
#include "snapchain/packedContent.h"

namespace snapchain {

/// Test points of a backup run, in the order in which a run passes them. With the build option
/// SNAPSHOT_FAULTS, the environment variable SNAPCHAIN_TEST_KILL_AT=<name> makes the run kill
/// itself with SIGKILL there, and SNAPCHAIN_TEST_STOP_AT=<name> makes it stop itself (SIGSTOP)
/// until it is continued.
inline const char* const testPointNames[] = {
    "locked",        // lock held, rollback done
    "prepared",      // scratch directory with the _0 streams ready
    "creator",       // creator started, not yet finished
    "frames-overlap", // first frames of the new content written, while the creator runs when
                      // it writes a batch of frames (compressed repositories)
    "verified",      // creator finished, its streams checked
    "content-half",  // half of the new content appended
    "content",       // content appended and synced
    "frames",        // frame table replaced (compressed repositories only)
    "hash-half",     // half of the new hash records appended
    "hash",          // hash appended and synced
    "set",           // sets/<n> in place
    "index",         // the chunk index of the new hash list in place
    "manifest-temp", // manifest.new written, not yet renamed
    "manifest",      // new manifest in place (committed)
    "cleaned",       // scratch removed
    // The set before the new one of the same source gets its metadata compressed against it
    // (setMetadata.h), one stream after the other:
    "metadata-packed",   // a stream's compressed form written and synced beside it
    "metadata-renamed",  // the compressed form in place, the plain stream not yet removed
};
/// Test point of forget: "metadata-unpacked", a set that the forgotten sets' removal would make
/// unreadable, or that becomes the newest of its source, has a stream plain again (the packed
/// form not yet removed); "forget-committed", the manifest without the sets in place.
/// Test points of a prune, in order (see prune.cpp).
inline const char* const pruneTestPointNames[] = {
    "prune-marked",          // the chunks that kept sets refer to are known
    "prune-content-half",    // half of the kept content copied to tmp/prune
    "prune-content",         // new content written and synced
    "prune-hash",            // new hash list written and synced
    "prune-sets",            // every kept set's new $fstruct written and synced
    "prune-manifest-temp",   // manifest.new (with the pending mark) written, not yet renamed
    "prune-committed",       // pending manifest in place: the prune is committed
    "prune-moving",          // some of the new streams moved into place
    "prune-moved",           // all of them moved and synced
    "prune-final-temp",      // manifest.new without the mark written, not yet renamed
    "prune-finished",        // final manifest in place
};
void testPoint(const char* name);

/// Where the programs are: SNAPCHAIN_BIN, or the directory of the running executable.
std::string programDirectory();
/// programDirectory()/name when it is an executable file; otherwise prints a message and
/// returns an empty string.
std::string findProgram(const char* name);

struct ChildResult {
  bool started = false;  ///< false when fork() failed (a message was printed)
  int exitCode = -1;     ///< exit code when the child exited
  int signal = 0;        ///< signal number when the child was killed
};
/// Takes what a child writes when runChild() reads its standard output and error through
/// pipes (see ChildConsole).
class ChildPipes {
 public:
  virtual void outBytes(const char* data, size_t size) = 0;
  virtual void errBytes(const char* data, size_t size) = 0;
  /// Called after every read and at least four times a second while the child runs.
  virtual void tick() = 0;
  /// Settings ("NAME=value") the child gets on top of snapchain's own environment.
  std::vector<std::string> childSettings;

 protected:
  ~ChildPipes() = default;
};

/// Runs argv[0] with standard input, output and error inherited, in directory `cwd` (the
/// current one when empty), and waits for it. The child dies with snapchain (Linux), and is
/// killed when snapchain catches an interrupt (see catchInterrupts). `afterStart` runs in the
/// parent once the child has started. With `stderrCopy`, everything the child writes on
/// standard error is also written to that file. With `pipes`, the child's standard output and
/// error go there instead of to snapchain's.
ChildResult runChild(const std::vector<std::string>& argv, const std::string& cwd,
                     void (*afterStart)() = nullptr, const std::string& stderrCopy = "",
                     ChildPipes* pipes = nullptr);
/// "exit code N" or "signal N" for messages.
std::string describe(const ChildResult& result);

/// How much a run prints: only errors, a progress line and a summary, or the programs' own lines.
enum class Verbosity { quiet, normal, verbose };

struct BackupOptions {
  std::string source;  ///< as the user typed it
  bool full = false;   ///< snapshot-full instead of snapshot
  bool wait = false;   ///< wait for the lock instead of refusing
  Verbosity verbosity = Verbosity::normal;
  std::string excludes;  ///< exclude patterns, one a line; kept with the set as sets/<n>/excludes
  /// How the set's content is compressed; a repository whose first set is stored with `off`
  /// stays a plain one (see packedContent.h).
  Compression compression = Compression::standard;
};

class Repository {
 public:
  Repository() = default;
  Repository(const Repository&) = delete;
  Repository& operator=(const Repository&) = delete;
  ~Repository();

  /// Reads the manifest of an existing repository (no lock: committed data never changes).
  bool openForReading(const std::string& path);
  /// Creates the repository when needed, takes the lock and rolls back what an interrupted
  /// run left behind.
  bool openForWriting(const std::string& path, bool wait);

  /// One backup run; returns the exit code (the creator's 0 or 3 when committed, else 1).
  int backup(const BackupOptions& options);
  /// Rebuilds set `number` in `target` (created when missing) with the restore program, only
  /// the part under `prefix` when given; restore's error log goes to standard error. Returns
  /// 0, 3 when something was not restored or the set itself is incomplete, or 1.
  int restore(uint64_t number, const std::string& target, const char* prefix,
              Verbosity verbosity = Verbosity::normal);

  /// A description of damage found by the cheap checks a backup makes before it starts
  /// (stream lengths, each set's streams present with its node count, the hash records of each
  /// set adding up to the content it added); empty when none is found.
  std::string committedProblem() const;

  /// Removes the sets with these numbers from the manifest (and their directories), in one
  /// commit. Returns false (with a message) when nothing was committed.
  bool forgetSets(const std::vector<uint64_t>& numbers);
  /// Removes the content that no listed set refers to (prune.cpp); with `dryRun` it only
  /// reports what it would remove. Returns the exit code.
  int prune(bool dryRun);

  const std::string& root() const { return root_; }
  const Manifest& manifest() const { return manifest_; }
  std::string setDirectory(uint64_t number) const;
  std::string contentPath() const { return root_ + "/content"; }
  std::string hashPath() const { return root_ + "/hash"; }
  /// The chunk index of the hash list (see handOverIndex); may be missing or stale.
  std::string indexPath() const { return root_ + "/index"; }
  std::string framesPath() const { return root_ + "/frames"; }
  /// True when the content is stored as compressed frames.
  bool packed() const { return packed_; }
  /// The frame table of a compressed repository.
  const fmt::FrameTable& frames() const { return frames_; }
  /// The plain content bytes that the content stream holds: its size, or for a compressed one
  /// the end of the last frame that the table lists and the file holds; -1 when it is missing.
  int64_t contentBytes() const;
  /// The creator's report of the entries it could not read, kept with a set of status 3.
  std::string problemsPath(uint64_t number) const;

 private:
  bool checkIdentity(bool mayCreate);
  bool readManifest();
  /// Writes and renames the manifest (test point `tempPoint` in between), then syncs REPO;
  /// `renamed` is set once the rename (the commit point) has happened.
  bool writeManifest(const Manifest& manifest, bool* renamed = nullptr,
                     const char* tempPoint = "manifest-temp");
  bool waitForPendingPrune();
  bool finishPrune();
  bool lock(bool wait);
  bool initialize();
  bool rollBack();
  bool removeScratch();
  bool verifyCommitted();
  bool truncateStream(const std::string& name, uint64_t length);
  bool prepareScratch(const std::string& scratch, const std::string& source);
  bool handOverIndex(const std::string& scratch);
  bool checkNewSet(const std::string& scratch, uint64_t& nodes, uint64_t& newBytes,
                   uint64_t& hashBytes);
  enum class Commit { no, yes, notDurable };
  /// With `packer`, the new content was compressed while the creator ran. `previousDir`: the
  /// set the creator got as _0 (empty for none), whose unchanged streams the new set shares.
  Commit commit(const std::string& scratch, SetEntry entry, FramePacker* packer,
                const std::string& previousDir = "");
  bool appendStream(const std::string& from, const std::string& name, uint64_t at,
                    uint64_t length, const char* halfPoint);
  // Compressed content (packedContent.cpp).
  /// Reads the frame table when the repository has one.
  bool loadFrames();
  /// Turns a repository without content into a compressed one.
  bool makePacked();
  /// Cuts content and frame table back to the committed length.
  bool rollBackFrames();
  /// Appends `length` bytes of the plain file `from` as frames, syncs them, replaces the table.
  bool appendFrames(const std::string& from, uint64_t length, Compression level);
  /// Cuts the frames back to the plain length `length` after sets were forgotten.
  bool cutFrames(uint64_t length);
  /// Ends the frames `packer` compressed while the creator ran (`length` plain bytes in all),
  /// syncs them and replaces the table.
  bool finishFrames(FramePacker& packer, uint64_t length);
  /// Cuts the content file back to the committed frames after a run that commits nothing.
  void dropUncommittedFrames();

  std::string root_;
  Manifest manifest_;
  bool packed_ = false;
  fmt::FrameTable frames_;
  int lockFd_ = -1;
  int readersFd_ = -1;  ///< flock()ed shared by readers, exclusively by a prune's switch-over
  bool lockReaders(int operation);
  /// Compresses the older sets' metadata (setMetadata.h) when no run reads the repository (a
  /// reader may have linked a plain stream that would go); else leaves it to the next run.
  void packMetadataUnlessRead();
};

/// Sums the chunk lengths of the hash records in `path` (up to the manifest's hash length) per
/// set of `manifest` into `sums`. False with `error` set when the file cannot be read or holds
/// a record of length 0.
bool sumHashRecords(const std::string& path, const Manifest& manifest,
                    std::vector<uint64_t>& sums, std::string& error);

}  // namespace snapchain
