// platform/commandLine.cpp - options, usage errors and the standard-output check of the programs.
#include "platform/commandLine.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/os.h"
#include "snapshotVersion.h"

namespace cli {

// Scans left to right and returns at the first argument that starts with '-', so an option wins
// over a wrong positional count: with one argument allowed, "a b --help" gives help, not surplus.
CommandLine parseCommandLine(int argc, const char* const* argv, int required, int allowed) {
  CommandLine line;
  line.allowed = allowed;
  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i];
    // A lone "-" also lands here and ends as badOption, while an empty argument counts as
    // positional.
    if (arg[0] == '-') {
      if (std::strcmp(arg, "--help") == 0 || std::strcmp(arg, "-h") == 0) {
        line.action = Action::help;
      } else if (std::strcmp(arg, "--version") == 0) {
        line.action = Action::version;
      } else {
        line.action = Action::badOption;
        line.offending = arg;
      }
      return line;
    }
    // The count goes on past maxPositional so that the surplus test below sees it; this guard
    // keeps the store inside the array.
    if (line.count < maxPositional) line.positional[line.count] = arg;
    // With allowed = 1 and arguments a b c, count is 1 when b arrives, so b is the one reported.
    if (line.count == allowed && !line.offending) line.offending = arg;
    ++line.count;
  }
  if (line.count > allowed) {
    line.action = Action::surplus;
  } else if (line.count < required) {
    line.action = Action::missing;
  }
  return line;
}

int answerCommandLine(const CommandLine& line, const char* program, const char* usageLine,
                      const char* help) {
  switch (line.action) {
    case Action::help:
      std::printf("%s\n%s", usageLine, help);
      std::printf("Options: -h, --help this text; --version the version. A path that starts with\n"
                  "'-' is written ./-name.\n");
      // Exit code 1 if the text could not be written, even though help itself is no error.
      return finishStandardOutput(program) ? 0 : 1;
    case Action::version:
      std::printf("%s %s\n", program, SNAPSHOT_VERSION);
      return finishStandardOutput(program) ? 0 : 1;
    case Action::missing:
      std::fprintf(stderr, "%s\n", usageLine);
      return 1;
    case Action::badOption:
      std::fprintf(stderr,
                   "%s: unknown option %s (a path that starts with '-' is written ./%s; "
                   "see %s --help)\n",
                   program, line.offending, line.offending, program);
      return 1;
    case Action::surplus:
      std::fprintf(stderr, "%s: unexpected argument %s (it takes at most %d; see %s --help)\n",
                   program, line.offending, line.allowed, program);
      return 1;
    case Action::run:
      break;
  }
  return 0;
}

void errorText(uint32_t code, char* out, uint32_t capacity) {
  // With capacity 0, capacity - 1 would wrap to 4294967295 as an index.
  if (capacity == 0) return;
  os::errorText(code, out, capacity);  // leaves the code in digits when there is no text
  // Bounds the strlen below, whatever the call wrote.
  out[capacity - 1] = 0;
  size_t n = std::strlen(out);
  // "Denied.\r\n" loses three characters; a text of only such characters becomes empty.
  while (n > 0 && (out[n - 1] == '\n' || out[n - 1] == '\r' || out[n - 1] == ' ' ||
                   out[n - 1] == '.')) {
    --n;
  }
  out[n] = 0;
  for (size_t i = 0; i < n; ++i) {
    // The unsigned cast keeps bytes from 0x80 up, as in UTF-8 text, from comparing as negative
    // where char is signed.
    if (static_cast<unsigned char>(out[i]) < 0x20) out[i] = ' ';
  }
}

bool finishStandardOutput(const char* program, std::FILE* out) {
  // Cleared so that a code left by an earlier call is not reported as the cause.
  errno = 0;
  bool flushed = std::fflush(out) == 0;
  // Saved at once, since later library calls may change errno.
  int code = errno;
  if (flushed && !std::ferror(out)) return true;
  // The flush reports the failure itself when output was still buffered; an earlier failed
  // write left only the error flag.
  if (!flushed && code != 0) {
    std::fprintf(stderr, "%s: cannot write to standard output: %s\n", program,
                 std::strerror(code));
  } else {
    std::fprintf(stderr, "%s: cannot write to standard output\n", program);
  }
  return false;
}

}  // namespace cli
