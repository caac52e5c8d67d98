// snapchain/main.cpp - command line of snapchain: backup, list, restore.
//
// snapchain keeps a chain of snapshot sets in one repository directory and runs the programs
// snapshot, snapshot-full and restore as child processes to make and read them (see
// repository.h for the layout and the commit protocol).
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "snapchain/fsutil.h"
#include "snapchain/pruneCommands.h"
#include "snapchain/repository.h"

using namespace snapchain;

namespace {

const char* const usageMain =
    "usage: snapchain COMMAND ARGS...\n"
    "\n"
    "Keeps a chain of de-duplicated snapshot sets of directory trees in one repository.\n"
    "\n"
    "commands:\n"
    "  backup REPO SRC [--full] [--wait]   add a set of SRC to REPO (created on first use)\n"
    "  list REPO                           list the sets of REPO\n"
    "  restore REPO N TARGET [PREFIX]      rebuild set N (or the part under PREFIX) in TARGET\n"
    "  forget REPO [--keep-... N] [SET...] remove sets by a retention policy or by number\n"
    "  prune REPO                          give back the space only forgotten sets used\n"
    "\n"
    "'snapchain COMMAND --help' describes one command. The programs snapshot, snapshot-full\n"
    "and restore are taken from the directory of snapchain, or from $SNAPCHAIN_BIN.\n";

const char* const usageBackup =
    "usage: snapchain backup REPO SRC [--full] [--wait]\n"
    "\n"
    "Takes a snapshot of SRC and commits it to REPO as the next set. REPO is created when it\n"
    "does not exist (or is an empty directory). Only content that the repository does not\n"
    "hold yet is stored; files whose size and modification time are unchanged since the\n"
    "latest set of the same SRC are taken over without reading them again.\n"
    "\n"
    "  SRC      the tree to back up. With a trailing '/' (\"/home/u/data/\") the set holds the\n"
    "           directory's content at its top level; without it (\"/home/u/data\") the set\n"
    "           holds the directory itself. Use the same spelling every time: unchanged\n"
    "           entries are only taken over from an earlier set of the same SRC.\n"
    "  --full   read every file again (still de-duplicated against the repository)\n"
    "  --wait   wait while another snapchain run uses REPO, instead of refusing\n"
    "\n"
    "Exit code: 0 when the set was committed, 3 when it was committed but some entries could\n"
    "not be read (the snapshot program names them), 1 when nothing was committed.\n";

const char* const usageList =
    "usage: snapchain list REPO\n"
    "\n"
    "Prints one line per set: its number, date and time, mode (incr, or full for --full; a\n"
    "'*' marks a set in which some entries could not be read), node count, bytes of new\n"
    "content it added to the repository (after a prune: the part of the content that lies\n"
    "between it and the set before), and the source path; then the number of sets and the\n"
    "size of the repository.\n";

const char* const usageRestore =
    "usage: snapchain restore REPO N TARGET [PREFIX]\n"
    "\n"
    "Rebuilds set N of REPO in the directory TARGET (created when missing; its parent must\n"
    "exist). With PREFIX only the entries on the way to and below that relative path are\n"
    "restored (a byte prefix: \"docs/a\" also selects \"docs/ab\"; \"docs/a/\" does not).\n"
    "Entries that cannot be restored are listed on standard error.\n"
    "\n"
    "Exit code: 0 when everything selected was restored, 3 when something was not, 1 when\n"
    "the restore could not run.\n";

bool wantsHelp(int argc, char** argv, int from) {
  for (int i = from; i < argc; ++i) {
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) return true;
  }
  return false;
}

int usageError(const char* usage, const char* problem) {
  std::fprintf(stderr, "snapchain: %s\n\n%s", problem, usage);
  return 1;
}

int commandBackup(int argc, char** argv) {
  if (wantsHelp(argc, argv, 2)) return std::fputs(usageBackup, stdout), 0;
  std::vector<std::string> positional;
  BackupOptions options;
  for (int i = 2; i < argc; ++i) {
    if (std::strcmp(argv[i], "--full") == 0) options.full = true;
    else if (std::strcmp(argv[i], "--wait") == 0) options.wait = true;
    else if (argv[i][0] == '-' && argv[i][1] == '-' && argv[i][2] != '\0')
      return usageError(usageBackup, (std::string("unknown option ") + argv[i]).c_str());
    else positional.push_back(argv[i]);
  }
  if (positional.size() != 2) return usageError(usageBackup, "backup needs REPO and SRC");
  options.source = positional[1];
  if (options.source.empty()) return usageError(usageBackup, "SRC is empty");
  struct stat st;
  if (lstat(options.source.c_str(), &st) != 0) {
    failErrno("cannot back up %s", options.source.c_str());
    return 1;
  }
  if (options.source.back() == '/' && !isDirectory(options.source)) {
    fail("cannot back up %s: not a directory", options.source.c_str());
    return 1;
  }
  // A repository inside its own source would be read while the run writes into it.
  std::string sourceDir = absolutePath(options.source), repoDir = absolutePath(positional[0]);
  if (sourceDir.back() != '/') sourceDir += '/';
  if (repoDir.back() != '/') repoDir += '/';
  if (repoDir.compare(0, sourceDir.size(), sourceDir) == 0) {
    fail("the repository %s lies inside the source %s; keep it outside the tree that is "
         "backed up",
         positional[0].c_str(), options.source.c_str());
    return 1;
  }
  // Check for the program before the repository is created or locked.
  if (findProgram(options.full ? "snapshot-full" : "snapshot").empty()) return 1;
  Repository repo;
  if (!repo.openForWriting(positional[0], options.wait)) return 1;
  return repo.backup(options);
}

int commandList(int argc, char** argv) {
  if (wantsHelp(argc, argv, 2)) return std::fputs(usageList, stdout), 0;
  if (argc != 3) return usageError(usageList, "list needs REPO");
  Repository repo;
  if (!repo.openForReading(argv[2])) return 1;
  std::printf("%-5s %-10s %-8s %-5s %10s %15s  %s\n", "set", "date", "time", "mode", "nodes",
              "new bytes", "source");
  bool partial = false;
  for (const SetEntry& e : repo.manifest().sets) {
    std::string mode = std::string(e.full ? "full" : "incr") + (e.status == 3 ? "*" : "");
    partial = partial || e.status == 3;
    std::printf("%-5llu %-10s %-8s %-5s %10llu %15llu  %s\n", (unsigned long long)e.number,
                e.date.c_str(), e.time.c_str(), mode.c_str(), (unsigned long long)e.nodes,
                (unsigned long long)e.newBytes, escapePath(e.source).c_str());
  }
  if (partial) std::printf("* some entries of the source could not be read for this set\n");
  printRepositorySize(repo);
  return 0;
}

// Prints restore's error log on standard error.
int reportErrors(const std::string& path) {
  std::string text;
  if (!exists(path) || !readWhole(path, text) || text.empty()) return 0;
  int lines = 0;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::fprintf(stderr, "restore: %s\n", text.substr(start, end - start).c_str());
    ++lines;
    start = end + 1;
  }
  return lines;
}

int commandRestore(int argc, char** argv) {
  if (wantsHelp(argc, argv, 2)) return std::fputs(usageRestore, stdout), 0;
  if (argc < 5 || argc > 6) return usageError(usageRestore, "restore needs REPO, N and TARGET");
  uint64_t number = 0;
  if (!parseU64(argv[3], number) || number == 0)
    return usageError(usageRestore, "N must be a set number (1, 2, ...)");
  Repository repo;
  if (!repo.openForReading(argv[2])) return 1;
  const SetEntry* set = repo.manifest().find(number);
  if (!set) {
    const auto& sets = repo.manifest().sets;
    if (sets.empty()) fail("the repository %s has no sets yet", repo.root().c_str());
    else
      fail("the repository %s has no set %llu (its sets are %llu to %llu)", repo.root().c_str(),
           (unsigned long long)number, (unsigned long long)sets.front().number,
           (unsigned long long)sets.back().number);
    return 1;
  }
  std::string program = findProgram("restore");
  if (program.empty()) return 1;
  std::string setDir = repo.setDirectory(number);
  for (const char* name : {"$fsnames", "$fsnodes", "$fstruct"}) {
    if (!exists(setDir + "/" + name)) {
      fail("the repository %s is damaged: %s/%s is missing", repo.root().c_str(), setDir.c_str(), name);
      return 1;
    }
  }
  int64_t contentSize = fileSize(repo.contentPath());
  if (contentSize < 0 || uint64_t(contentSize) < set->contentEnd)
    fail("warning: the repository's content holds %lld bytes but set %llu needs %llu; files "
         "that lie beyond will be incomplete",
         (long long)contentSize, (unsigned long long)number, (unsigned long long)set->contentEnd);

  std::string target = absolutePath(argv[4]);
  if (!isDirectory(target)) {
    if (mkdir(target.c_str(), 0755) != 0) {
      failErrno("cannot create the target directory %s", target.c_str());
      return 1;
    }
  }

  // restore reads "<base>$content" and so on, and writes its log $errors into its current
  // directory: give it a private scratch directory with links to the set's streams and to
  // the chain's content (complete from offset 0), so that nothing is written into the
  // repository (which may be read-only) or into the user's directory.
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/snapchain-restore.XXXXXX";
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (!mkdtemp(buffer.data())) {
    failErrno("cannot create a scratch directory %s", pattern.c_str());
    return 1;
  }
  std::string scratch = buffer.data();
  bool ok = symlink(repo.contentPath().c_str(), (scratch + "/$content").c_str()) == 0;
  for (const char* name : {"$fsnames", "$fsnodes", "$fstruct"}) {
    ok = ok && symlink((setDir + "/" + name).c_str(), (scratch + "/" + name).c_str()) == 0;
  }
  if (!ok) {
    failErrno("cannot link the set's streams into %s", scratch.c_str());
    removeTree(scratch);
    return 1;
  }
  std::vector<std::string> args = {program, scratch + "/", target};
  if (argc == 6) args.push_back(argv[5]);
  ChildResult run = runChild(args, scratch);
  int errors = reportErrors(scratch + "/$errors");
  removeTree(scratch);
  if (!run.started) return 1;
  if (run.signal != 0 || (run.exitCode != 0 && run.exitCode != 3)) {
    fail("restore ended with %s", describe(run).c_str());
    return 1;
  }
  if (errors > 0)
    fail("%d entr%s of set %llu could not be restored (listed above)", errors,
         errors == 1 ? "y" : "ies", (unsigned long long)number);
  return errors > 0 && run.exitCode == 0 ? 3 : run.exitCode;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fputs(usageMain, stderr);
    return 1;
  }
  std::string command = argv[1];
  if (command == "--help" || command == "-h" || command == "help") {
    std::fputs(usageMain, stdout);
    return 0;
  }
  if (command == "backup") return commandBackup(argc, argv);
  if (command == "list") return commandList(argc, argv);
  if (command == "restore") return commandRestore(argc, argv);
  if (command == "forget") return commandForget(argc, argv);
  if (command == "prune") return commandPrune(argc, argv);
  std::fprintf(stderr, "snapchain: unknown command %s\n\n%s", argv[1], usageMain);
  return 1;
}
