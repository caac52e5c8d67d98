// snapchain/fsutil.h - small POSIX file helpers for the chain repository tool.
//
// snapchain is not part of the snapshot core: it drives the programs as child processes and
// may use POSIX directly. Every helper reports failure by returning false (or -1) after it has
// printed one message naming the path and the system's error text on standard error, so the
// callers only decide what to do next.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace snapchain {

/// Prints "snapchain: <text>\n" on standard error; returns false for use in `return fail(...)`.
bool fail(const char* format, ...) __attribute__((format(printf, 1, 2)));
/// Like fail(), with ": <strerror(errno)>" appended.
bool failErrno(const char* format, ...) __attribute__((format(printf, 1, 2)));

/// Makes SIGINT, SIGTERM and SIGHUP set a flag (and kill the child given to
/// setInterruptChild) instead of ending the process, so that a run can remove its scratch data
/// first. Blocking calls return EINTR when a signal arrives; callers look at interruptSignal().
void catchInterrupts();
/// The first signal caught, or 0.
int interruptSignal();
/// The child process to kill (SIGKILL) when a signal arrives; 0 for none.
void setInterruptChild(pid_t pid);
/// When a signal was caught: ends the process by that signal (default action). Else returns.
void endByInterrupt();
/// Flushes standard output; false (with a message) when anything written to it was lost.
bool flushStandardOutput();

/// Whether --help or -h is among argv[from..].
bool wantsHelp(int argc, char** argv, int from);
/// An argument that starts with '-' and is more than "-".
bool isOption(const char* arg);
/// Prints `text` on standard output; exit code 0, or 1 when the write failed.
int printHelp(const char* text);
/// One line "snapchain: <problem> (see 'snapchain <command> --help')" on standard error;
/// returns 1. `command` may be null (the help of snapchain itself).
int usageError(const char* command, const std::string& problem);

/// write() until all bytes are out (retrying on EINTR and short writes).
bool writeAll(int fd, const void* data, size_t size, const std::string& what);
/// pwrite() until all bytes are out.
bool pwriteAll(int fd, const void* data, size_t size, uint64_t offset, const std::string& what);
/// The whole file, or false (with a message) when it cannot be read.
bool readWhole(const std::string& path, std::string& out);
/// Size of a file (following links); -1 without a message when it does not exist.
int64_t fileSize(const std::string& path);
bool exists(const std::string& path);
bool isDirectory(const std::string& path);

/// Opens `path` and fsyncs it (a directory or a file).
bool syncPath(const std::string& path);
/// Writes `bytes` to `path` (created or truncated, mode 0644) and fsyncs it.
bool writeFileSynced(const std::string& path, const std::string& bytes);
/// Removes a tree; entries that are gone already are fine. Returns false on other failures.
bool removeTree(const std::string& path);
/// The names in a directory without "." and "..", or false.
bool listDirectory(const std::string& path, std::vector<std::string>& names);

/// Reads a file front to back in blocks of whole records of a fixed size; a partial record at
/// the end is left out.
class RecordReader {
 public:
  RecordReader() = default;
  RecordReader(const RecordReader&) = delete;
  RecordReader& operator=(const RecordReader&) = delete;
  ~RecordReader();
  /// Opens `path`; reads no more than its first `limit` bytes.
  bool open(const std::string& path, size_t recordSize, uint64_t limit = UINT64_MAX);
  /// The next block of `count` whole records (count > 0). False at the end, and on a read
  /// error (failed() then returns true; a message was printed).
  bool next(const unsigned char*& data, size_t& count);
  bool failed() const { return failed_; }

 private:
  std::string path_;
  std::unique_ptr<unsigned char[]> buffer_;
  size_t recordSize_ = 1, usable_ = 0;
  uint64_t left_ = 0;
  int fd_ = -1;
  bool failed_ = false;
};

/// Calls `each(record)` for every whole record of `recordSize` bytes among the first `limit`
/// bytes of a file, until `each` returns false. False on a read error or when `each` did.
template <typename Each>
bool forEachRecord(const std::string& path, size_t recordSize, Each each,
                   uint64_t limit = UINT64_MAX) {
  RecordReader reader;
  if (!reader.open(path, recordSize, limit)) return false;
  const unsigned char* data = nullptr;
  size_t count = 0;
  while (reader.next(data, count)) {
    for (size_t i = 0; i < count; ++i) {
      if (!each(data + i * recordSize)) return false;
    }
  }
  return !reader.failed();
}

/// Hard-links `from` to `to`; copies the bytes when the file system refuses the link.
bool linkOrCopy(const std::string& from, const std::string& to);

/// Copies `length` bytes from the start of `fromPath` to `toFd` at `offset`. When `halfHook`
/// is given, it is called once after the first half of the bytes has been written (a test
/// point inside the append).
bool copyInto(const std::string& fromPath, uint64_t length, int toFd, uint64_t offset,
              const std::string& what, void (*halfHook)() = nullptr);

/// `path` made absolute against the current directory, lexically: "." components dropped,
/// ".." folded, repeated '/' merged, symbolic links left alone. A trailing '/' is kept.
std::string absolutePath(const std::string& path);

/// Directory part of a path ("/a/b/c" gives "/a/b"; "c" gives ".").
std::string dirName(const std::string& path);

/// Decimal text to a 64-bit unsigned value; false for anything but digits or on overflow.
bool parseU64(const std::string& text, uint64_t& value);

/// Bytes of the regular files below `path` (links not followed; 0 for what cannot be examined).
uint64_t treeBytes(const std::string& path);

/// Seconds on a monotonic clock, for durations and redraw intervals.
double monotonicSeconds();

}  // namespace snapchain
