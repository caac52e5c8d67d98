// creator/sink.h - the five output streams of a creator run, with checked writes, and the log
// of source entries that could not be read.
//
// Every byte a creator writes goes through OutputSink::write. A write that fails or falls short
// records the failure (stream name and the system's error text) and from then on every write is
// refused, so nothing more reaches the set; the run notices failed() at its next step, prints
// failureText() on standard error and ends with exit code 1. Format limits that cannot be kept
// (content beyond 48 bits, $fstruct beyond 32 bits, an index that cannot grow) end the run the
// same way through fail().
//
// A stream's writes can be combined: they are gathered in a buffer of the sink and reach the file
// in pieces of up to the buffer's size (a write that does not fit sends what the buffer holds
// first; a write of at least the buffer's size then goes out by itself, uncopied). A run thus
// makes one system call per few hundred kilobytes of small records (name lines, node records,
// extent records) and of the content of small files, instead of one per record or file. The
// bytes of the stream stay exactly those written, in order. A failed write of a gathered piece
// ends the run as any other failed write does, at the write that found no room or at flush(); the
// run calls flush() before it reports success. After a failure nothing more is written, so what
// is still gathered then (at most one buffer per stream) never reaches the file.
//
// ProblemLog collects the entries of the source tree that could not be read or listed. Each gets
// one line on standard error; the run still completes the set and ends with exit code 3.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/os.h"

namespace creator {

/// The five streams of a set, then the two POSIX metadata files beside them ($fsposix,
/// $fsxattr), which only POSIX builds create.
enum class Stream : uint8_t { content, names, nodes, hash, structure, posix, xattr };
inline constexpr int streamCount = 5;
inline constexpr int sinkStreamCount = 7;

/// The stream's file name inside a set ("$content", "$fsnames", ...).
const char* streamName(Stream stream);

class OutputSink {
 public:
  OutputSink() = default;
  ~OutputSink();
  OutputSink(const OutputSink&) = delete;
  OutputSink& operator=(const OutputSink&) = delete;

  /// Hands an open stream to the sink; the sink closes it.
  void attach(Stream stream, os::File file);
  os::File file(Stream stream) const { return files_[int(stream)]; }

  /// From now on gathers the writes to `stream` in a buffer of `bytes` (see above). Without
  /// memory for the buffer the writes simply stay direct.
  void combineWrites(Stream stream, uint32_t bytes);

  /// Writes all `count` bytes (to the stream's buffer when it has one). Returns false when this
  /// write failed or fell short, or when an earlier failure has stopped the run (then nothing is
  /// written).
  bool write(Stream stream, const void* data, uint32_t count);

  /// Writes every gathered byte to its stream. False when a write failed (or had failed before).
  bool flush();

  /// Records a failure that ends the run; the first one is kept. `message` is one line.
  void fail(const char* message);
  bool failed() const { return failed_; }
  /// The first failure as one line without line feed ("cannot write $fstruct: ...").
  const char* failureText() const { return failureText_; }

  /// Closes one stream (a second close is ignored), after writing what its buffer holds unless
  /// the run has failed. A failure of that write is recorded as in write().
  void close(Stream stream);
  void closeAll();

 private:
  /// One direct write of the whole range; records a failure as described above.
  bool writeDirect(Stream stream, const void* data, uint32_t count);
  bool flushStream(Stream stream);

  struct Combined {
    uint8_t* bytes = nullptr;  ///< null: writes go straight to the file
    uint32_t capacity = 0;
    uint32_t used = 0;
  };

  os::File files_[sinkStreamCount];
  Combined combined_[sinkStreamCount];
  bool failed_ = false;
  char failureText_[512] = {};
};

/// One report kept for later instead of printed (see ProblemLog::keepIn).
struct KeptProblem {
  const char* what = nullptr;  ///< a string literal
  std::u16string path;
  std::string reason;          ///< the program's own reason (when textReason)
  uint32_t code = 0;           ///< else the native error code whose text is the reason
  bool textReason = false;
};

/// Source entries that could not be read. Prints one line per entry to its output (stderr).
class ProblemLog {
 public:
  /// From now on the reports of this log are appended to `kept` (null: printed again) and not
  /// counted: a walk that runs ahead of the run keeps them until the run reaches them.
  void keepIn(std::vector<KeptProblem>* kept) { kept_ = kept; }
  /// Prints and counts a kept report as report or reportText would have.
  void replay(const KeptProblem& problem);

  /// "<what> <path>: <system text>", e.g. what = "cannot read". `code` is a native error code.
  void report(const char* what, const char16_t* path, uint32_t code);
  /// "<what> <path>: <reason>" with a reason of the program's own.
  void reportText(const char* what, const char16_t* path, const char* reason);
  /// The same with a path given as bytes.
  void reportBytes(const char* what, const char* path, const char* reason);
  uint32_t count() const { return count_; }

 private:
  void printPath(const char16_t* path);

  std::FILE* out_ = stderr;
  std::vector<KeptProblem>* kept_ = nullptr;
  uint32_t count_ = 0;
  char pathText_[3 * 32768 + 4] = {};
};

/// The system's text for `code` as one line (trailing line ends removed).
void errorLine(uint32_t code, char* out, uint32_t capacity);

}  // namespace creator
