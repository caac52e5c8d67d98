// restore/nameLineReader.h - reads the name lines of $fsnames, 64 KiB at a time.
//
// A line ends at a single line feed, which is not part of the name; no other byte is special (a
// carriage return stays in the name). The read position and fill count are kept from one line
// to the next, so a line may span two fills. A line longer than the line buffer is consumed up
// to its line feed and reported as overlong; a last line without its line feed is not a line.
#pragma once

#include <cstdint>

#include "platform/os.h"

namespace restore {

class NameLineReader {
 public:
  static constexpr uint32_t bufferSize = 65536;
  /// Longest name line kept, line feed excluded (one byte of the buffer holds a terminator).
  static constexpr uint32_t maxLine = bufferSize - 1;

  enum class Result : uint8_t {
    line,      ///< a whole line is in line(), zero-terminated
    overlong,  ///< a line longer than maxLine was skipped; line() holds its first maxLine bytes
    end,       ///< the stream ended before another line feed
  };

  /// Starts reading `file` from its current position.
  void attach(os::File file);

  Result next();

  const char* line() const { return line_; }
  uint32_t length() const { return length_; }
  /// Bytes of an unfinished last line seen at the end of the stream (0 when it ended cleanly).
  uint64_t danglingBytes() const { return dangling_; }
  /// Native error code of a failed read, 0 when none failed. The stream ends after a failure
  /// with the bytes that did arrive.
  uint32_t readError() const { return readError_; }
  bool failed() const { return failed_; }

 private:
  os::File file_;
  uint32_t fill_ = 0;
  uint32_t pos_ = 0;
  uint32_t length_ = 0;
  uint64_t dangling_ = 0;
  uint32_t readError_ = 0;
  bool failed_ = false;
  char read_[bufferSize] = {};
  char line_[bufferSize] = {};
};

}  // namespace restore
