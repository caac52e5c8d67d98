// snapchain/main.cpp - command line of snapchain: backup, list, restore, check.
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

#include "snapchain/browse.h"
#include "snapchain/check.h"
#include "snapchain/console.h"
#include "snapchain/fsutil.h"
#include "snapchain/pruneCommands.h"
#include "snapchain/repository.h"
#include "snapshotVersion.h"

using namespace snapchain;

namespace {

// Turns the command line into one call on a Repository and its result into the exit code. main
// calls dispatch, which picks the command from argv[1] and passes the whole argument vector on, so
// the commands here parse from index 2. Each of them answers a help request first, then checks its
// arguments completely, and only then opens the repository, so that a usage error leaves it
// untouched. Backup and restore also install the signal handling before their long work starts.
// Finally main flushes standard output and lets lost output override the command's own code.
const char* const usageMain =
    "usage: snapchain COMMAND ARGS...\n"
    "\n"
    "Keeps a chain of de-duplicated snapshot sets of directory trees in one repository.\n"
    "\n"
    "commands:\n"
    "  backup REPO SRC [OPTIONS]           add a set of SRC to REPO (created on first use)\n"
    "  list REPO [--long]                  list the sets of REPO\n"
    "  restore REPO N TARGET [PREFIX]      rebuild set N (or the part under PREFIX) in TARGET\n"
    "  check REPO [--read-data] [--set N]  look for damage in REPO\n"
    "  ls REPO N [PATH]                    list the entries of set N (or under PATH)\n"
    "  find REPO PATTERN                   which sets hold paths matching a shell pattern\n"
    "  diff REPO A B                       what was added, removed and changed from A to B\n"
    "  forget REPO [--keep-... N] [SET...] remove sets by a retention policy or by number\n"
    "  prune REPO                          give back the space only forgotten sets used\n"
    "\n"
    "'snapchain COMMAND --help' describes one command; 'snapchain --version' prints the\n"
    "version. The programs snapshot, snapshot-full and restore are taken from the directory of\n"
    "snapchain, or from $SNAPCHAIN_BIN.\n"
    "\n"
    "Exit codes: 0 success; 1 the command failed or found damage (one line on standard error\n"
    "says why); 3 a backup was committed, or a restore done, but some entries are missing.\n";

// The option names, LEVEL words and exit codes promised here have to agree with the parsing in
// commandBackup and with what the repository's backup returns; change them together.
const char* const usageBackup =
    "usage: snapchain backup REPO SRC [--full] [--wait] [--exclude PATTERN]...\n"
    "                        [--exclude-file FILE]... [--compression LEVEL]\n"
    "                        [--verbose | --quiet]\n"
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
    "  --exclude PATTERN\n"
    "           leave out what PATTERN matches (repeatable): without '/' a name at any depth\n"
    "           (\"*.tmp\", \"cache\"), with '/' a path below SRC (\"build/out\", \"/notes\"),\n"
    "           with a trailing '/' directories only (\"tmp/\"); wildcards * ? [...], and \"**\"\n"
    "           for any number of directories. An excluded directory is not entered.\n"
    "  --exclude-file FILE\n"
    "           the patterns in FILE, one a line; empty lines and lines starting with '#'\n"
    "           are ignored. The patterns of a set are kept with it ('list --long').\n"
    "  --compression off|fast|default|max\n"
    "           how the new content is compressed (default: $SNAPCHAIN_COMPRESSION, or\n"
    "           default). A repository whose first set is stored with off keeps all of its\n"
    "           content uncompressed; in any other the setting applies to each set's own\n"
    "           new content, and off stores it uncompressed.\n"
    "  --verbose  show the snapshot program's own lines (one per entry taken over)\n"
    "  --quiet    print only errors\n"
    "\n"
    "On a terminal a progress line shows files and bytes done, bytes stored, rate and elapsed\n"
    "time; at the end a summary gives the files new, changed, unchanged and removed against\n"
    "the previous set of SRC, the bytes read and added to the repository, and the duration.\n"
    "Entries that cannot be read are always named on standard error.\n"
    "\n"
    "Exit code: 0 when the set was committed, 3 when it was committed but some entries could\n"
    "not be read (the snapshot program names them; the set keeps the list), 1 when nothing\n"
    "was committed, or when the set was committed but not yet known to be durable.\n";

// The '*' described here stands for a set whose status is 3, which commandList tests.
const char* const usageList =
    "usage: snapchain list REPO [--long]\n"
    "\n"
    "Prints one line per set: its number, date and time, mode (incr, or full for --full; a\n"
    "'*' marks a set in which some entries could not be read), node count, bytes of new\n"
    "content it added to the repository (after a prune: the part of the content that lies\n"
    "between it and the set before), and the source path; then the number of sets and the\n"
    "size of the repository. --long adds the exclude patterns of each set that had any,\n"
    "indented below its line.\n";

const char* const usageRestore =
    "usage: snapchain restore REPO N TARGET [PREFIX] [--verbose | --quiet]\n"
    "\n"
    "Rebuilds set N of REPO in the directory TARGET (created when missing; its parent must\n"
    "exist). With PREFIX only the entries on the way to and below that relative path are\n"
    "restored (a byte prefix: \"docs/a\" also selects \"docs/ab\"; \"docs/a/\" does not).\n"
    "Entries that cannot be restored are listed on standard error. On a terminal a progress\n"
    "line shows the files and bytes written; at the end a summary line follows. --verbose\n"
    "shows restore's own line per entry instead; --quiet prints only errors.\n"
    "\n"
    "Exit code: 0 when everything selected was restored, 3 when something was not or the set\n"
    "itself is incomplete (some entries could not be read when it was made), 1 when the\n"
    "restore could not run.\n";

// "--name VALUE" or "--name=VALUE" at argv[i]: the number of arguments it takes (0 when argv[i]
// is something else, -1 when the value is missing).
int optionValue(int argc, char** argv, int i, const char* name, std::string& value) {
  // Only a full name counts. For the name "--exclude" the argument "--exclude-file" matches in its
  // first 9 characters, but the next one is '-', neither '=' nor the end, so the result is 0 and
  // the later test for "--exclude-file" gets its turn.
  size_t n = std::strlen(name);
  if (std::strncmp(argv[i], name, n) != 0) return 0;
  if (argv[i][n] == '=') {
    // "--name=" gives an empty value and still counts as given; whether empty is acceptable is up
    // to the caller.
    value = argv[i] + n + 1;
    return 1;
  }
  if (argv[i][n] != '\0') return 0;
  if (i + 1 >= argc) return -1;
  // The next argument is taken whatever it looks like, even when it starts with '-', so a pattern
  // such as "-old" can be given.
  value = argv[i + 1];
  return 2;
}

// True (after a message) when the tree that `source` names holds the directory `repo`: some
// directory on the way to `repo` is the source directory itself, compared by device and inode
// numbers, so that no spelling and no symbolic link hides it.
bool repositoryInsideSource(const std::string& source, const std::string& repo) {
  // The source must not be empty, because its last character decides between stat and lstat;
  // commandBackup refuses an empty SRC before it calls this.
  struct stat src;
  // Without a trailing '/' a symbolic link is backed up as the link, not followed.
  int rc = source.back() == '/' ? stat(source.c_str(), &src) : lstat(source.c_str(), &src);
  // Something that is not a directory cannot contain the repository. A source that cannot be
  // examined is no match either.
  if (rc != 0 || !S_ISDIR(src.st_mode)) return false;
  std::string path = absolutePath(repo);
  // Walks from the repository up to the root. For the source "/home/u" and the repository
  // "/home/u/bak/r" it compares "/home/u/bak/r", "/home/u/bak" and then "/home/u", which matches.
  // A failing stat just moves on to the parent, so a repository that does not exist yet is found
  // through the directories above it.
  for (;;) {
    struct stat st;
    if (stat(path.c_str(), &st) == 0 && st.st_dev == src.st_dev && st.st_ino == src.st_ino) {
      fail("the repository %s lies inside the source %s; keep it outside the tree that is "
           "backed up",
           repo.c_str(), source.c_str());
      return true;
    }
    // The root has been compared by now, and dirName of "/" is "/" again, so the walk has to stop
    // here.
    if (path == "/" || path.empty()) return false;
    path = dirName(path);
  }
}

int commandBackup(int argc, char** argv) {
  // Help is looked for among all arguments before any of them is parsed, so it is shown even when
  // the rest of the line is wrong.
  if (wantsHelp(argc, argv, 2)) return printHelp(usageBackup);
  std::vector<std::string> positional;
  BackupOptions options;
  bool compressionGiven = false;
  for (int i = 2; i < argc; ++i) {
    std::string value;
    int taken = optionValue(argc, argv, i, "--exclude", value);
    if (taken < 0) return usageError("backup", "--exclude needs a PATTERN");
    if (taken > 0) {
      // The patterns travel as one text with one pattern a line. A line feed inside a pattern
      // would split it in two, and an empty pattern would be just a blank line.
      if (value.empty() || value.find('\n') != std::string::npos)
        return usageError("backup", "an exclude PATTERN must not be empty or hold a line feed");
      options.excludes += value + "\n";
      // The loop itself steps over one argument, so only the extra one is added: 1 for "--exclude
      // P", 0 for "--exclude=P".
      i += taken - 1;
      continue;
    }
    taken = optionValue(argc, argv, i, "--compression", value);
    if (taken < 0) return usageError("backup", "--compression needs a LEVEL");
    if (taken > 0) {
      if (!parseCompression(value, options.compression))
        return usageError("backup", "--compression takes off, fast, default or max");
      // Remembered separately, since options.compression alone does not tell a level that was
      // given from the default.
      compressionGiven = true;
      i += taken - 1;
      continue;
    }
    taken = optionValue(argc, argv, i, "--exclude-file", value);
    if (taken < 0) return usageError("backup", "--exclude-file needs a FILE");
    if (taken > 0) {
      std::string text;
      if (!readWhole(value, text)) return 1;
      // Without a line feed at the end, the file's last pattern would run into the next one: a
      // file holding "a" followed by --exclude b would give the single pattern "ab".
      if (!text.empty() && text.back() != '\n') text += '\n';
      // The text is appended unchanged, with its blank lines and '#' lines, and in the order of
      // the command line. commandList skips such lines when it prints the patterns.
      options.excludes += text;
      i += taken - 1;
      continue;
    }
    if (std::strcmp(argv[i], "--full") == 0) options.full = true;
    else if (std::strcmp(argv[i], "--wait") == 0) options.wait = true;
    else if (std::strcmp(argv[i], "--verbose") == 0 || std::strcmp(argv[i], "-v") == 0)
      options.verbosity = Verbosity::verbose;
    else if (std::strcmp(argv[i], "--quiet") == 0 || std::strcmp(argv[i], "-q") == 0)
      options.verbosity = Verbosity::quiet;
    else if (isOption(argv[i])) return usageError("backup", std::string("unknown option ") + argv[i]);
    else positional.push_back(argv[i]);
  }
  const char* compressionDefault = std::getenv("SNAPCHAIN_COMPRESSION");
  // An option on the command line wins, and the variable is then not even parsed, so a wrong value
  // in it does no harm. A variable set to nothing counts as not set.
  if (!compressionGiven && compressionDefault && *compressionDefault &&
      !parseCompression(compressionDefault, options.compression))
    return usageError("backup", "SNAPCHAIN_COMPRESSION takes off, fast, default or max");
  // Tested before the general count so that the message can name the first argument too many.
  if (positional.size() > 2) return usageError("backup", "surplus argument " + positional[2]);
  if (positional.size() != 2) return usageError("backup", "backup needs REPO and SRC");
  options.source = positional[1];
  if (options.source.empty()) return usageError("backup", "SRC is empty");
  struct stat st;
  // Examines the entry itself, so a symbolic link without a target can still be a source.
  if (lstat(options.source.c_str(), &st) != 0) {
    failErrno("cannot back up %s", options.source.c_str());
    return 1;
  }
  // The trailing '/' asks for the content of a directory, which nothing else has.
  if (options.source.back() == '/' && !isDirectory(options.source)) {
    fail("cannot back up %s: not a directory", options.source.c_str());
    return 1;
  }
  // A repository inside its own source would be read while the run writes into it.
  if (repositoryInsideSource(options.source, positional[0])) return 1;
  // Check for the program before the repository is created or locked.
  if (findProgram(options.full ? "snapshot-full" : "snapshot").empty()) return 1;
  Repository repo;
  // From here on an interrupt removes the run's scratch data before snapchain ends.
  catchInterrupts();
  // Opened only after all checks above, because this step may create the repository or wait for
  // its lock.
  if (!repo.openForWriting(positional[0], options.wait)) return 1;
  return repo.backup(options);
}

int commandList(int argc, char** argv) {
  if (wantsHelp(argc, argv, 2)) return printHelp(usageList);
  bool longForm = false;
  const char* path = nullptr;
  for (int i = 2; i < argc; ++i) {
    if (std::strcmp(argv[i], "--long") == 0 || std::strcmp(argv[i], "-l") == 0) longForm = true;
    else if (isOption(argv[i])) return usageError("list", std::string("unknown option ") + argv[i]);
    else if (path) return usageError("list", std::string("surplus argument ") + argv[i]);
    else path = argv[i];
  }
  if (!path) return usageError("list", "list needs REPO");
  Repository repo;
  if (!repo.openForReading(path)) return 1;
  // The column widths repeat those of the row format in the loop below; change both together, or
  // the headings no longer stand above their values.
  std::printf("%-5s %-10s %-8s %-5s %10s %15s  %s\n", "set", "date", "time", "mode", "nodes",
              "new bytes", "source");
  bool partial = false;
  for (const SetEntry& e : repo.manifest().sets) {
    std::string mode = std::string(e.full ? "full" : "incr") + (e.status == 3 ? "*" : "");
    // Remembers whether a '*' was printed, so that its explanation follows once after the table
    // and only when it is needed.
    partial = partial || e.status == 3;
    std::printf("%-5llu %-10s %-8s %-5s %10llu %15llu  %s\n", (unsigned long long)e.number,
                e.date.c_str(), e.time.c_str(), mode.c_str(), (unsigned long long)e.nodes,
                (unsigned long long)e.newBytes, escapePath(e.source).c_str());
    std::string patterns;
    // A set without patterns may have no such file, and readWhole would print an error for it,
    // hence the test with exists. If the file is there but cannot be read, the message appears and
    // the list goes on with the next set.
    if (longForm && exists(repo.setDirectory(e.number) + "/excludes") &&
        readWhole(repo.setDirectory(e.number) + "/excludes", patterns)) {
      size_t start = 0;
      while (start < patterns.size()) {
        size_t end = patterns.find('\n', start);
        // The last line may lack its line feed; it then ends with the text, and start moves past
        // the end, which stops the loop.
        if (end == std::string::npos) end = patterns.size();
        std::string line = patterns.substr(start, end - start);
        start = end + 1;
        // Counts a line of spaces, tabs or a lone carriage return as blank, so files with CR LF
        // line ends print no empty patterns. A '#' marks a comment only as the very first
        // character.
        bool blank = line.find_first_not_of(" \t\r") == std::string::npos;
        if (!blank && line[0] != '#') std::printf("      exclude %s\n", escapePath(line).c_str());
      }
    }
  }
  if (partial) std::printf("* some entries of the source could not be read for this set\n");
  printRepositorySize(repo);
  return 0;
}

int commandRestore(int argc, char** argv) {
  if (wantsHelp(argc, argv, 2)) return printHelp(usageRestore);
  Verbosity verbosity = Verbosity::normal;
  std::vector<std::string> positional;
  for (int i = 2; i < argc; ++i) {
    if (std::strcmp(argv[i], "--verbose") == 0 || std::strcmp(argv[i], "-v") == 0)
      verbosity = Verbosity::verbose;
    else if (std::strcmp(argv[i], "--quiet") == 0 || std::strcmp(argv[i], "-q") == 0)
      verbosity = Verbosity::quiet;
    else if (isOption(argv[i]))
      return usageError("restore", std::string("unknown option ") + argv[i]);
    else positional.push_back(argv[i]);
  }
  // REPO, N, TARGET and PREFIX make four at most, so index 4 is the first surplus argument.
  if (positional.size() > 4) return usageError("restore", "surplus argument " + positional[4]);
  if (positional.size() < 3) return usageError("restore", "restore needs REPO, N and TARGET");
  uint64_t number = 0;
  // parseU64 refuses signs, spaces and trailing letters, so "-1" or "2x" never becomes a number.
  // Zero parses well but names no set, as the numbers start at 1.
  if (!parseU64(positional[1], number) || number == 0)
    return usageError("restore", "N must be a set number (1, 2, ...)");
  Repository repo;
  if (!repo.openForReading(positional[0])) return 1;
  // Until this point an interrupt simply ends the process by default; from here on it is only
  // recorded, and a registered child is killed.
  catchInterrupts();
  // A null prefix stands for the whole set, so a missing fourth argument is passed as null and not
  // as an empty string.
  return repo.restore(number, positional[2], positional.size() == 4 ? positional[3].c_str() : nullptr,
                      verbosity);
}

int dispatch(int argc, char** argv) {
  if (argc < 2) return usageError(nullptr, "a command is needed");
  std::string command = argv[1];
  // Further arguments after a help request are ignored, while --version refuses them.
  if (command == "--help" || command == "-h" || command == "help") return printHelp(usageMain);
  if (command == "--version") {
    if (argc > 2) return usageError(nullptr, std::string("surplus argument ") + argv[2]);
    std::printf("snapchain %s\n", SNAPSHOT_VERSION);
    return 0;
  }
  if (command == "backup") return commandBackup(argc, argv);
  if (command == "list") return commandList(argc, argv);
  if (command == "restore") return commandRestore(argc, argv);
  if (command == "check") return commandCheck(argc, argv);
  if (command == "ls") return commandLs(argc, argv);
  if (command == "find") return commandFind(argc, argv);
  if (command == "diff") return commandDiff(argc, argv);
  if (command == "forget") return commandForget(argc, argv);
  if (command == "prune") return commandPrune(argc, argv);
  // Reached when no command matched; the test only chooses the wording. A lone "-" is not an
  // option, so it is reported as an unknown command.
  if (isOption(argv[1])) return usageError(nullptr, "unknown option " + command);
  return usageError(nullptr, "unknown command " + command);
}

}  // namespace

int main(int argc, char** argv) {
  int code = dispatch(argc, argv);
  // Whatever the command did, output that did not reach standard output is a failure.
  if (!flushStandardOutput()) code = 1;
  return code;
}
