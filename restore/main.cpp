// restore/main.cpp - entry of the restore program: options, then one run.
#include <cstdio>

#include "platform/commandLine.h"
#include "restore/restoreRun.h"

namespace {

restore::RestoreRun theRun;

const char usageLine[] = "usage: restore [BASEPATH] [TARGET] [PREFIX]";
const char helpText[] =
    "  BASEPATH  prefix of the set's stream names: a directory with a trailing separator\n"
    "            (set/ reads set/$content ...), or a name prefix; empty: current directory\n"
    "  TARGET    existing directory to restore into (default: .)\n"
    "  PREFIX    restore only the entries on the way to and under this relative path\n"
    "Files that cannot be restored are listed in $errors in the current directory.\n"
    "Exit codes: 0 all selected entries restored, 3 see $errors, 1 set-up failure (a set\n"
    "stream, the log or the target) or a failed write to standard output.\n";

}  // namespace

int main(int argc, char** argv) {
  os::takeArguments(argc, argv);
  cli::CommandLine line = cli::parseCommandLine(argc, argv, 0, 3);
  if (line.action != cli::Action::run) {
    return cli::answerCommandLine(line, "restore", usageLine, helpText);
  }
  // A prefix that starts with '-' is written ./-name like a path; entries' relative paths never
  // start with "./", so the two bytes are dropped.
  if (line.count == 3 && line.positional[2][0] == '.' &&
      (line.positional[2][1] == '/' ||
       (!os::nativeByteNames && line.positional[2][1] == '\\'))) {
    line.positional[2] += 2;
  }
  return theRun.run(line.count, line.positional);
}
