// platform/commandLine.h - the command-line conventions that the four programs share.
//
// Every program takes a few positional arguments and the options --help (or -h) and --version.
// Any other argument that starts with '-' is a usage error, and so is an argument beyond the
// ones a program takes: a typo must not turn into a run over the wrong path. A path that starts
// with '-' is written ./-name. Errors are one line on standard error; usage and version go to
// standard output.
//
// A program also ends with exit code 1 when a write to its standard output failed (a full disk,
// a closed pipe): what it printed is part of its result. finishStandardOutput() tells.
#pragma once

#include <cstdint>
#include <cstdio>

namespace cli {

inline constexpr int maxPositional = 3;

enum class Action : uint8_t {
  run,         ///< the positional arguments are in `positional`
  help,        ///< --help or -h
  version,     ///< --version
  missing,     ///< fewer positional arguments than required
  badOption,   ///< an argument starting with '-' that is no option; `offending` names it
  surplus,     ///< more positional arguments than the program takes; `offending` is the first
};

struct CommandLine {
  Action action = Action::run;
  int count = 0;    ///< positional arguments found (at most maxPositional are kept)
  int allowed = 0;  ///< positional arguments the program takes
  const char* positional[maxPositional] = {};
  const char* offending = nullptr;
};

/// Sorts argv[1..] into options and positional arguments. The first option decides help or
/// version; otherwise the positional count must lie in [required, allowed] (allowed at most
/// maxPositional).
CommandLine parseCommandLine(int argc, const char* const* argv, int required, int allowed);

/// Prints what `line` asks for, other than a run: the usage text on standard output (help),
/// "<program> <version>" (version), or one line on standard error (the usage line when an
/// argument is missing, else the cause). `usageLine` is one line without its line feed, `help`
/// the text that follows it for --help. Returns the exit code: 0 for help and version, 1 else.
int answerCommandLine(const CommandLine& line, const char* program, const char* usageLine,
                      const char* help);

/// The system's text for the native error `code` as one line: no line break, no final full
/// stop (the code in digits when the system has no text).
void errorText(uint32_t code, char* out, uint32_t capacity);

/// Flushes `out` (the program's console output). False when any write to it failed during the
/// run; then one line naming the failure has gone to standard error.
bool finishStandardOutput(const char* program, std::FILE* out = stdout);

}  // namespace cli
