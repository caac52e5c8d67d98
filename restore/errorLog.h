// restore/errorLog.h - the log $errors of everything restore could not restore.
//
// A buffered standard-library stream on a file in the current directory, opened with mode "wb"
// (created or emptied, no newline translation). Each problem with an entry is one line
//   "<kind> error with <path>, attr=%04X, size=%I64i: <message>\n"
// where kind is "createfile" for a file that cannot be created (the message is the system's
// text for the error), and names the step otherwise ("createdir", "content", "link", "name",
// "path"). Problems with a stream as a whole are one free-form line starting with "stream error"
// or "structure error". The path is the entry's wide path as handed to the system, written with
// the name encoder. Every byte below 0x20 of a message becomes a space.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace restore {

/// Lines held back for the log: those of a file written on a worker thread, and those of the
/// record loop that follow it, wait here until everything before them is in the log.
struct LogLines {
  std::string text;
  uint32_t count = 0;
};

class ErrorLog {
 public:
  static constexpr uint32_t messageCapacity = 32768;
  static constexpr uint32_t wideCapacity = 32768;

  /// Opens (creates or empties) the log file `name` in the current directory.
  bool open(const char* name);
  /// Writes out and closes the log. False when any write to it failed.
  bool close();

  /// One line about an entry whose path is the `count` units at `path`. When `rawName` is
  /// given, the name's bytes (bytes below 0x20 shown as '?') follow the path: for names that
  /// could not be placed in the path (`path` then ends with the parent and a separator).
  void entry(const char* kind, const char16_t* path, uint32_t count, uint16_t attr,
             uint64_t size, const char* message, const char* rawName = nullptr,
             uint32_t rawLength = 0);

  /// One free-form line (a line feed is added).
  void text(const char* format, ...) __attribute__((format(printf, 2, 3)));

  /// The system's message for `code`, in the message buffer, with every byte below 0x20
  /// replaced by a space. Overwritten by the next call.
  const char* systemErrorText(uint32_t code);

  /// Lines written so far.
  uint32_t lines() const { return lines_; }

  /// From now on lines go to `held` instead of the file (null: to the file again). A log that
  /// is never opened and only holds lines serves a worker thread.
  void holdIn(LogLines* held) { held_ = held; }
  /// Writes the held lines out to the file and counts them; `held` is emptied.
  void release(LogLines& held);

 private:
  /// Formatted text to the held lines, or else to the file.
  void put(const char* format, ...);

  std::FILE* file_ = nullptr;
  LogLines* held_ = nullptr;
  uint32_t lines_ = 0;
  char message_[messageCapacity] = {};
  char16_t wide_[wideCapacity] = {};
  char path_[3 * wideCapacity + 1] = {};
};

}  // namespace restore
