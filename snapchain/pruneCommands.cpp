// snapchain/pruneCommands.cpp - command lines of forget and prune (see prune.cpp for the work).
#include "snapchain/pruneCommands.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "snapchain/console.h"
#include "snapchain/fsutil.h"
#include "snapchain/repository.h"
#include "snapchain/retention.h"

namespace snapchain {

namespace {

// The text is separate from the parser: commandForget() compares each option with its own strings,
// so a new or renamed option has to be changed in both places.
const char* const usageForget =
    "usage: snapchain forget REPO [--keep-last N] [--keep-daily N] [--keep-weekly N]\n"
    "                             [--keep-monthly N] [--dry-run] [--prune] [--wait]\n"
    "       snapchain forget REPO SET... [--dry-run] [--prune] [--wait]\n"
    "\n"
    "Removes sets from REPO's list, either the sets a retention policy does not keep or the\n"
    "sets named by number. A policy keeps the union of what its rules keep:\n"
    "\n"
    "  --keep-last N     the N newest sets\n"
    "  --keep-daily N    the newest set of each of the last N days that have sets\n"
    "  --keep-weekly N   the newest set of each of the last N weeks (ISO, Monday to Sunday)\n"
    "                    that have sets\n"
    "  --keep-monthly N  the newest set of each of the last N months that have sets\n"
    "  --dry-run         print what would be kept and forgotten; change nothing\n"
    "  --prune           then remove the content that no kept set refers to (see prune)\n"
    "  --wait            wait while another snapchain run uses REPO, instead of refusing\n"
    "\n"
    "Days, weeks and months are taken from the sets' local date and time as 'list' shows them.\n"
    "Forgetting only changes the list (one atomic step); the space is given back by 'prune'.\n"
    "The numbers of forgotten sets are never given to new sets.\n"
    "\n"
    "Exit code: 0 when done (or nothing to do), 1 when nothing was changed because of an error.\n";

// The promise about interrupted prunes is kept by Repository::openForWriting(): it calls
// finishPrune() when the manifest has prunePending set, then rollBack() removes scratch data and
// cuts the streams to the lengths the manifest gives.
const char* const usagePrune =
    "usage: snapchain prune REPO [--dry-run] [--wait]\n"
    "\n"
    "Removes the content that no set of REPO refers to any more (after 'forget'): the chunks\n"
    "that only forgotten sets used are dropped, the kept content, the hash list and the kept\n"
    "sets' extents are rewritten to the new offsets, and every kept set restores as before.\n"
    "The next backup de-duplicates against the kept content as usual.\n"
    "\n"
    "The new streams are built beside the old ones (the repository needs room for the kept\n"
    "content once more while a prune runs) and committed by one atomic step; a prune that is\n"
    "interrupted leaves either the old or the new repository, and the next snapchain command\n"
    "that changes REPO completes or removes what it left.\n"
    "\n"
    "  --dry-run  print how much would be removed; change nothing\n"
    "  --wait     wait while another snapchain run uses REPO, instead of refusing\n"
    "\n"
    "Exit code: 0 when done (or nothing to prune), 1 when nothing was changed because of an\n"
    "error.\n";

// Needed before openForWriting(), which creates a repository where it finds none: without this
// check a mistyped REPO would become a new, empty repository instead of an error.
bool repositoryExists(const std::string& path) {
  if (exists(path + "/manifest")) return true;
  fail("there is no repository at %s", path.c_str());
  return false;
}

std::string numberList(const std::vector<uint64_t>& numbers) {
  std::string out;
  // The separator goes before every number but the first, so 3, 5, 8 gives "3, 5, 8" and an empty
  // list gives "".
  for (uint64_t n : numbers) out += (out.empty() ? "" : ", ") + std::to_string(n);
  return out;
}

}  // namespace

// The first size is measured over the whole directory tree, the content length is taken from the
// manifest. The latter counts uncompressed bytes, so in a compressed repository it can be the
// larger of the two.
void printRepositorySize(const Repository& repo) {
  const Manifest& m = repo.manifest();
  uint64_t total = treeBytes(repo.root());
  std::printf("%zu set%s kept; repository size %s (%llu bytes), content %llu bytes\n",
              m.sets.size(), m.sets.size() == 1 ? "" : "s", humanBytes(total).c_str(),
              (unsigned long long)total, (unsigned long long)m.contentLength());
}

// All arguments are checked before the repository is opened. Both ways of choosing sets then end
// in one list of decisions, which is printed, and applied unless this is a dry run.
int commandForget(int argc, char** argv) {
  if (wantsHelp(argc, argv, 2)) return printHelp(usageForget);
  RetentionPolicy policy;
  std::vector<uint64_t> numbers;
  std::string repoPath;
  bool dryRun = false, prune = false, wait = false;
  for (int i = 2; i < argc; ++i) {
    std::string arg = argv[i];
    // Points at the policy field the option sets, so one branch parses all four rules; a repeated
    // option overwrites its earlier value.
    uint64_t* rule = arg == "--keep-last"      ? &policy.last
                     : arg == "--keep-daily"   ? &policy.daily
                     : arg == "--keep-weekly"  ? &policy.weekly
                     : arg == "--keep-monthly" ? &policy.monthly
                                               : nullptr;
    if (rule) {
      if (i + 1 >= argc || !parseU64(argv[i + 1], *rule) || *rule == 0)
        return usageError("forget", arg + " needs a number of at least 1");
      // Steps over the value; otherwise the 3 of "--keep-last 3" would be read again as REPO or as
      // a set number.
      ++i;
    } else if (arg == "--dry-run") {
      dryRun = true;
    } else if (arg == "--prune") {
      prune = true;
    } else if (arg == "--wait") {
      wait = true;
    } else if (arg.size() > 1 && arg[0] == '-') {
      return usageError("forget", "unknown option " + arg);
    } else if (repoPath.empty()) {
      // The first argument that is no option is REPO, whatever it looks like: "forget 5 7" means
      // set 7 of a repository named 5.
      repoPath = arg;
    } else {
      uint64_t n = 0;
      if (!parseU64(arg, n) || n == 0)
        return usageError("forget", "not a set number: " + arg);
      numbers.push_back(n);
    }
  }
  if (repoPath.empty()) return usageError("forget", "forget needs REPO");
  if (policy.empty() && numbers.empty())
    return usageError("forget", "give a retention policy (--keep-...) or the numbers of the sets to forget");
  if (!policy.empty() && !numbers.empty())
    return usageError("forget", "give either a retention policy or set numbers, not both");
  if (!repositoryExists(repoPath)) return 1;

  Repository repo;
  // A dry run takes only the shared readers' lock, so --wait has no effect on it. A real run holds
  // the exclusive lock until repo is destroyed, so no other writing run can change the list
  // between the decisions and the commit.
  if (!(dryRun ? repo.openForReading(repoPath) : repo.openForWriting(repoPath, wait))) return 1;
  // A reference into the repository's manifest, not a copy, so it is read only before forgetSets()
  // changes the list.
  const std::vector<SetEntry>& sets = repo.manifest().sets;
  std::vector<RetentionDecision> decisions;
  if (!numbers.empty()) {
    // Every number is looked up before anything is decided, so one unknown number stops the whole
    // command.
    for (uint64_t n : numbers) {
      if (!repo.manifest().find(n)) {
        fail("the repository %s has no set %llu; nothing was forgotten", repo.root().c_str(),
             (unsigned long long)n);
        return 1;
      }
    }
    for (const SetEntry& e : sets) {
      RetentionDecision d;
      d.number = e.number;
      // Sets 1, 2, 3 with the argument 2 give keep, forget, keep. Going through the sets rather
      // than the arguments means a number given twice is still forgotten once.
      d.keep = std::find(numbers.begin(), numbers.end(), e.number) == numbers.end();
      decisions.push_back(d);
    }
  } else {
    decisions = applyPolicy(sets, policy);
  }

  std::vector<uint64_t> forget, keep;
  for (size_t i = 0; i < sets.size(); ++i) {
    const SetEntry& e = sets[i];
    // Decisions are matched to sets by position, so applyPolicy() has to return one for each set,
    // in the manifest's order.
    const RetentionDecision& d = decisions[i];
    (d.keep ? keep : forget).push_back(e.number);
    std::printf("%-6s %-5llu %s %s  %s%s%s\n", d.keep ? "keep" : "forget",
                (unsigned long long)e.number, e.date.c_str(), e.time.c_str(),
                escapePath(e.source).c_str(), d.reasons.empty() ? "" : "  (",
                d.reasons.empty() ? "" : (d.reasons + ")").c_str());
  }
  if (forget.empty()) {
    std::printf("snapchain: nothing to forget (%zu sets kept)\n", keep.size());
  } else if (dryRun) {
    std::printf("snapchain: would forget %s %s; %zu kept (dry run: nothing was changed)\n",
                forget.size() == 1 ? "set" : "sets", numberList(forget).c_str(), keep.size());
    if (prune) std::printf("snapchain: a dry run does not prune\n");
    return 0;
  } else {
    if (!repo.forgetSets(forget)) return 1;
    std::printf("snapchain: forgot %s %s; %zu kept\n", forget.size() == 1 ? "set" : "sets",
                numberList(forget).c_str(), keep.size());
  }
  // Reached in a dry run only when there was nothing to forget; the other dry-run case has
  // returned above.
  if (dryRun) return 0;
  // Also runs when this call forgot nothing, because earlier forgets may have left content that no
  // set refers to.
  if (prune) return repo.prune(false);
  if (!forget.empty())
    std::printf("snapchain: run 'snapchain prune %s' to give back the space only forgotten sets used\n",
                repoPath.c_str());
  return 0;
}

// Opens the repository by the same rules as commandForget() and leaves the work and the exit code
// to Repository::prune().
int commandPrune(int argc, char** argv) {
  if (wantsHelp(argc, argv, 2)) return printHelp(usagePrune);
  std::string repoPath;
  bool dryRun = false, wait = false;
  for (int i = 2; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--dry-run") dryRun = true;
    else if (arg == "--wait") wait = true;
    else if (isOption(arg.c_str())) return usageError("prune", "unknown option " + arg);
    else if (repoPath.empty()) repoPath = arg;
    else return usageError("prune", "surplus argument " + arg);
  }
  if (repoPath.empty()) return usageError("prune", "prune needs REPO");
  if (!repositoryExists(repoPath)) return 1;
  Repository repo;
  if (!(dryRun ? repo.openForReading(repoPath) : repo.openForWriting(repoPath, wait))) return 1;
  // Measured after opening, so leftovers that openForWriting() has just removed, or a pending
  // prune it completed, do not count as space gained by this prune.
  uint64_t before = treeBytes(repo.root());
  int code = repo.prune(dryRun);
  // The sizes are compared only after a real prune that succeeded; a dry run changes nothing, so
  // there is no second size to show.
  if (code == 0 && !dryRun) {
    uint64_t after = treeBytes(repo.root());
    std::printf("snapchain: repository size %s before, %s after\n", humanBytes(before).c_str(),
                humanBytes(after).c_str());
  }
  return code;
}

}  // namespace snapchain
