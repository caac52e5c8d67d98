// restore/main.cpp - entry of the restore program: usage, then one run.
#include <cstdio>
#include <cstring>

#include "restore/restoreRun.h"

namespace {

restore::RestoreRun theRun;

const char usage[] =
    "usage: restore [BASEPATH] [TARGET] [PREFIX]\n"
    "  BASEPATH  prefix of the set's stream names: a directory with a trailing separator\n"
    "            (set/ reads set/$content ...), or a name prefix; empty: current directory\n"
    "  TARGET    existing directory to restore into (default: .)\n"
    "  PREFIX    restore only the entries on the way to and under this relative path\n"
    "Files that cannot be restored are listed in $errors in the current directory.\n"
    "Exit codes: 0 all selected entries restored, 3 see $errors, 1 set-up failure.\n";

}  // namespace

int main(int argc, char** argv) {
  os::takeArguments(argc, argv);
  if (argc >= 2 && std::strcmp(argv[1], "--help") == 0) {
    std::fputs(usage, stdout);
    return 0;
  }
  return theRun.run(argc - 1, argv + 1);
}
