// fuzz/fuzzSupport.h - what the fuzz harnesses share: the splitter that cuts one input into the
// streams a reader needs, scratch directories on the real file system, whole-tree listings, and
// a check macro that stops the process (libFuzzer records the input; the regression replay
// fails).
//
// Input layout of a multi-stream harness: `headerSize` bytes of options, then the streams, cut
// at every occurrence of `separator`. Missing streams are empty; the last stream takes the rest
// of the input, further separators included. The separator is plain text so that seed files
// stay readable and libFuzzer's comparison tracing and dictionaries find it quickly.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace fuzz {

inline constexpr std::string_view separator = "@@SPLIT@@";

/// Cuts `data` into exactly `count` streams (see above). `header` receives the first
/// `headerSize` bytes, zero-padded when the input is shorter.
std::vector<std::string_view> splitStreams(const uint8_t* data, size_t size, size_t count,
                                           size_t headerSize = 0, uint8_t* header = nullptr);

/// The inverse of splitStreams, for building seeds and tests.
std::string joinStreams(const std::vector<std::string>& streams, const std::string& header = "");

/// Prints the message with the file and line to standard error and aborts.
[[noreturn]] void fail(const char* file, int line, const std::string& message);

#define FUZZ_CHECK(condition, message)                                      \
  do {                                                                      \
    if (!(condition)) ::fuzz::fail(__FILE__, __LINE__, std::string(message)); \
  } while (0)

/// A fresh directory (mkdtemp) below $SNAPSHOT_FUZZ_TMP, /dev/shm when it exists, else /tmp.
/// Returns its path without a trailing separator. Removed again when the process exits normally.
std::string makeScratch(const char* tag);

/// Creates a directory (one level); aborts on failure other than "exists".
void makeDir(const std::string& path);
/// Writes a whole file (created or truncated); aborts on failure.
void writeWhole(const std::string& path, std::string_view bytes);
/// The whole file, or "" when it cannot be read.
std::string readWhole(const std::string& path);
/// Removes everything inside `dir` (not `dir` itself), without following links; entries are
/// made writable first. Aborts when something cannot be removed.
void emptyDir(const std::string& dir);

/// Every entry below `root` (links not followed): relative path -> type, mode, size,
/// modification time and, for regular files, content (links: target text).
std::map<std::string, std::string> listTree(const std::string& root);

/// The names in a directory (not below it), sorted; empty when it cannot be listed.
std::vector<std::string> namesIn(const std::string& dir);

/// The open file descriptors of this process, in ascending order.
std::vector<int> openDescriptors();
/// Closes every descriptor that is open now but not in `before`; returns how many there were.
/// For runs that end early and leave their handles to the process end, as a program may.
int closeDescriptorsSince(const std::vector<int>& before);

}  // namespace fuzz
