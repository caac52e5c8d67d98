// creator/creatorRun.h - the run of snapshot and snapshot-full, from command line to exit code.
//
// A run creates the five streams of a new set in the output directory, preloads the chunk list
// of the earlier sets ($fshash_0), loads the latest earlier set ($fsnames_0, $fsnodes_0,
// $fstruct_0) when all three are there, walks the source tree and writes one name line and one
// node record per entry in pre-order. Files not taken over from the earlier set go through the
// content pass. At the end the new chunk records go to $fshash and a statistics line is printed.
//
// Exit codes: 0 complete; 1 usage error, an output stream that cannot be created or written, a
// format limit, or a failed write to standard output; 3 complete, but some source entries could not be read (reported on stderr).
#pragma once

#include <cstdint>
#include <memory>

#include "creator/chunkIndex.h"
#include "creator/persistentIndex.h"
#include "creator/chunker.h"
#include "creator/contentPass.h"
#include "creator/excludes.h"
#include "creator/extentWriter.h"
#include "creator/inheritance.h"
#include "creator/posixSidecar.h"
#include "creator/prevSnapshot.h"
#include "creator/sink.h"
#include "creator/treeWalker.h"
#include "creator/walkAhead.h"
#include "progress/progress.h"
#include "format/records.h"

namespace creator {

enum class Variant : uint8_t {
  snapshot,  ///< takes unchanged entries over from the previous set
  full,      ///< reads every file again
};

inline constexpr int exitOk = 0;
inline constexpr int exitFailure = 1;
inline constexpr int exitIncomplete = 3;

/// The statistics line, "preloaded=%i sum=%I64i x=%i avglen=%i.%i \n": the average chunk
/// length with one decimal cut off (0.0 when no chunk is known).
void statisticsLine(uint32_t preloaded, uint64_t sum, uint32_t x, char* out, size_t capacity);

class CreatorRun {
 public:
  static constexpr uint32_t streamPathBytes = 1024;
  /// Longest output directory: the path buffer keeps room for "/$fsnames_0" and the zero.
  static constexpr uint32_t maxOutputDirBytes = streamPathBytes - 12;
  /// Buffer per stream of small records ($fsnames, $fsnodes, $fstruct): one write per 256 KiB.
  static constexpr uint32_t combinedWriteBytes = 256 * 1024;
  /// The same for the new content of small files (larger pieces go out as they are).
  static constexpr uint32_t combinedContentBytes = 1024 * 1024;

  /// The whole program: arguments, run, exit code.
  int main(int argc, const char* const* argv, Variant variant);

 private:
  /// Copies argv without its --exclude-from options into `kept` (argv[0] first, at most
  /// `capacity` entries); false after a message when the last one lacks its FILE.
  bool takeExcludeOptions(int argc, const char* const* argv, const char** kept, int capacity,
                          int& keptCount);
  /// Reads the pattern files of the --exclude-from options; false after a message when one
  /// cannot be read.
  bool loadExcludes(int argc, const char* const* argv);
  int fatal();
  void setStreamName(const char* name);
  bool createStreams();
  bool setUpIndexes();
  /// One entry of the walk; false when the run must end.
  bool processEntry();
  void printStatistics();
  const char* programName() const;

  Variant variant_ = Variant::snapshot;
  OutputSink sink_;
  ProblemLog problems_;
  ChunkIndex index_;
  PersistentIndex chain_;  ///< $fsindex_0, when the output directory holds one
  char indexPath_[streamPathBytes] = {};
  ExtentWriter extents_;
  Chunker chunker_;
  ContentPass content_;
  TreeWalker walker_;
  ExcludeList excludes_;
  PrevSnapshot previous_;
  Inheritance inheritance_;
  PosixSidecar posix_;
  fmt::ProgressLine progress_;
  uint64_t outbytes_ = 0;
  char streamPath_[streamPathBytes] = {};
  uint32_t dirEnd_ = 0;
  const char* outputDir_ = ".";
  /// With more than one thread: the walk and the reading ahead of the run (last, so that its
  /// threads end before anything they use goes).
  std::unique_ptr<WalkAhead> ahead_;
};

}  // namespace creator
