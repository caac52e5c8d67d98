// snapchain/repository.cpp - creating, locking, rolling back and committing to a repository.
#include "snapchain/repository.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#if defined(__linux__)
#include <sys/prctl.h>
#endif

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "snapchain/fsutil.h"

namespace snapchain {

// ------------------------------------------------------------------------------------------
// Test points, program lookup, child processes
// ------------------------------------------------------------------------------------------

void testPoint(const char* name) {
#if defined(SNAPSHOT_FAULTS)
  const char* killAt = std::getenv("SNAPCHAIN_TEST_KILL_AT");
  if (killAt && std::strcmp(killAt, name) == 0) {
    std::fflush(stdout);
    raise(SIGKILL);
  }
  const char* stopAt = std::getenv("SNAPCHAIN_TEST_STOP_AT");
  if (stopAt && std::strcmp(stopAt, name) == 0) {
    std::fflush(stdout);
    raise(SIGSTOP);
  }
#else
  (void)name;
#endif
}

std::string programDirectory() {
  const char* bin = std::getenv("SNAPCHAIN_BIN");
  if (bin && *bin) return bin;
  char self[4096];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n > 0) {
    self[n] = '\0';
    return dirName(self);
  }
  return ".";
}

std::string findProgram(const char* name) {
  std::string dir = programDirectory();
  std::string path = dir + "/" + name;
  struct stat st;
  if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || access(path.c_str(), X_OK) != 0) {
    fail("cannot find the program %s: %s is not an executable file (snapchain looks next to "
         "itself, or in the directory that SNAPCHAIN_BIN names)",
         name, path.c_str());
    return "";
  }
  return path;
}

ChildResult runChild(const std::vector<std::string>& argv, const std::string& cwd,
                     void (*afterStart)()) {
  ChildResult result;
  std::fflush(stdout);
  std::fflush(stderr);
  pid_t parent = getpid();
  pid_t pid = fork();
  if (pid < 0) {
    failErrno("cannot start %s", argv[0].c_str());
    return result;
  }
  if (pid == 0) {
#if defined(__linux__)
    // A creator must not outlive a killed snapchain and go on writing into a scratch
    // directory that the next run removes and recreates.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(127);
#else
    (void)parent;
#endif
    if (!cwd.empty() && chdir(cwd.c_str()) != 0) {
      failErrno("cannot change to %s", cwd.c_str());
      _exit(127);
    }
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    failErrno("cannot run %s", argv[0].c_str());
    _exit(127);
  }
  result.started = true;
  if (afterStart) afterStart();
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      failErrno("cannot wait for %s", argv[0].c_str());
      return result;
    }
  }
  if (WIFEXITED(status)) result.exitCode = WEXITSTATUS(status);
  else if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  return result;
}

std::string describe(const ChildResult& result) {
  if (!result.started) return "not started";
  if (result.signal) return "killed by signal " + std::to_string(result.signal);
  return "exit code " + std::to_string(result.exitCode);
}

// ------------------------------------------------------------------------------------------
// Opening, creating, locking
// ------------------------------------------------------------------------------------------

Repository::~Repository() {
  if (lockFd_ >= 0) close(lockFd_);
  if (readersFd_ >= 0) close(readersFd_);
}

std::string Repository::setDirectory(uint64_t number) const {
  return root_ + "/sets/" + std::to_string(number);
}

bool Repository::checkIdentity(bool mayCreate) {
  struct stat st;
  if (stat(root_.c_str(), &st) != 0) {
    if (errno != ENOENT) return failErrno("cannot examine %s", root_.c_str());
    if (!mayCreate) return fail("there is no repository at %s", root_.c_str());
    if (mkdir(root_.c_str(), 0755) != 0 && errno != EEXIST)
      return failErrno("cannot create the repository directory %s", root_.c_str());
    return true;
  }
  if (!S_ISDIR(st.st_mode)) return fail("%s is not a snapchain repository (not a directory)", root_.c_str());
  std::string manifestPath = root_ + "/manifest";
  if (exists(manifestPath)) {
    std::string text;
    if (!readWhole(manifestPath, text)) return false;
    std::string first = text.substr(0, text.find('\n'));
    if (first != Manifest::firstLine)
      return fail("%s is not a snapchain repository (its file \"manifest\" is something else)",
                  root_.c_str());
    return true;
  }
  // No manifest: only a directory that is empty, or holds what an interrupted creation of a
  // repository leaves (the lock file and the manifest's temporary file), may become one.
  std::vector<std::string> names;
  if (!listDirectory(root_, names)) return false;
  for (const std::string& name : names) {
    if (name != "lock" && name != "manifest.new")
      return fail("%s is not a snapchain repository (it has no manifest and is not empty)",
                  root_.c_str());
  }
  if (!mayCreate) return fail("%s is not a snapchain repository (it has no manifest)", root_.c_str());
  return true;
}

bool Repository::readManifest() {
  std::string text, error;
  if (!readWhole(root_ + "/manifest", text)) return false;
  if (!manifest_.parse(text, error))
    return fail("the manifest of %s is damaged: %s", root_.c_str(), error.c_str());
  return true;
}

bool Repository::writeManifest(const Manifest& manifest, const char* tempPoint) {
  std::string temp = root_ + "/manifest.new";
  if (!writeFileSynced(temp, manifest.format())) return false;
  testPoint(tempPoint);
  if (rename(temp.c_str(), (root_ + "/manifest").c_str()) != 0)
    return failErrno("cannot rename %s", temp.c_str());
  return syncPath(root_);
}

bool Repository::openForReading(const std::string& path) {
  root_ = absolutePath(path);
  if (root_.size() > 1 && root_.back() == '/') root_.pop_back();
  return checkIdentity(false) && lockReaders(LOCK_SH) && readManifest() && waitForPendingPrune();
}

bool Repository::lock(bool wait) {
  std::string path = root_ + "/lock";
  lockFd_ = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (lockFd_ < 0) return failErrno("cannot open %s", path.c_str());
  int rc;
  do {
    rc = flock(lockFd_, LOCK_EX | (wait ? 0 : LOCK_NB));
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    if (errno != EWOULDBLOCK) return failErrno("cannot lock %s", path.c_str());
    char owner[32] = {0};
    ssize_t n = pread(lockFd_, owner, sizeof owner - 1, 0);
    if (n > 0 && owner[n - 1] == '\n') owner[n - 1] = '\0';
    return fail("the repository %s is in use by another snapchain run (pid %s); try again "
                "later, or pass --wait to wait for it",
                root_.c_str(), n > 0 ? owner : "unknown");
  }
  std::string pid = std::to_string(getpid()) + "\n";
  if (ftruncate(lockFd_, 0) == 0) pwriteAll(lockFd_, pid.data(), pid.size(), 0, path);
  return true;
}

bool Repository::initialize() {
  // The manifest comes first: a creation that is interrupted after it leaves a repository
  // (rollBack() makes the rest), one interrupted before it an empty directory again.
  Manifest empty;
  if (!writeManifest(empty)) return false;
  manifest_ = empty;
  std::printf("snapchain: created the repository %s\n", root_.c_str());
  return true;
}

bool Repository::openForWriting(const std::string& path, bool wait) {
  root_ = absolutePath(path);
  if (root_.size() > 1 && root_.back() == '/') root_.pop_back();
  if (!checkIdentity(true) || !lock(wait)) return false;
  // Another run may have created the repository while this one waited for the lock.
  if (exists(root_ + "/manifest")) {
    if (!readManifest()) return false;
  } else if (!initialize()) {
    return false;
  }
  if (manifest_.prunePending &&
      (!lockReaders(LOCK_EX) || !finishPrune() || !lockReaders(LOCK_UN)))
    return false;
  if (!rollBack()) return false;
  testPoint("locked");
  return true;
}

// ------------------------------------------------------------------------------------------
// Rolling back an interrupted run
// ------------------------------------------------------------------------------------------

bool Repository::truncateStream(const std::string& name, uint64_t length) {
  std::string path = root_ + "/" + name;
  int64_t size = fileSize(path);
  if (size < 0) {
    if (length != 0) return fail("the repository %s is damaged: %s is missing", root_.c_str(), path.c_str());
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return failErrno("cannot create %s", path.c_str());
    close(fd);
    return true;
  }
  if (uint64_t(size) < length)
    return fail("the repository %s is damaged: %s holds %lld bytes, but its sets need %llu",
                root_.c_str(), path.c_str(), (long long)size, (unsigned long long)length);
  if (uint64_t(size) == length) return true;
  std::fprintf(stderr, "snapchain: removing %llu bytes of %s left over from an interrupted run\n",
               (unsigned long long)(uint64_t(size) - length), name.c_str());
  if (truncate(path.c_str(), off_t(length)) != 0) return failErrno("cannot truncate %s", path.c_str());
  return syncPath(path);
}

bool Repository::rollBack() {
  if (!removeTree(root_ + "/manifest.new") || !removeTree(root_ + "/tmp")) return false;
  if (mkdir((root_ + "/sets").c_str(), 0755) != 0 && errno != EEXIST)
    return failErrno("cannot create %s/sets", root_.c_str());
  std::vector<std::string> names;
  if (!listDirectory(root_ + "/sets", names)) return false;
  for (const std::string& name : names) {
    uint64_t number = 0;
    if (parseU64(name, number) && std::to_string(number) == name && manifest_.find(number)) continue;
    std::fprintf(stderr, "snapchain: removing sets/%s left over from an interrupted run\n", name.c_str());
    if (!removeTree(root_ + "/sets/" + name)) return false;
  }
  return truncateStream("content", manifest_.contentLength()) &&
         truncateStream("hash", manifest_.hashLength());
}

// ------------------------------------------------------------------------------------------
// Backup
// ------------------------------------------------------------------------------------------

namespace {
bool copyNodesForWalk(const std::string& from, const std::string& to);
}  // namespace

bool Repository::prepareScratch(const std::string& scratch, const std::string& source) {
  if (mkdir((root_ + "/tmp").c_str(), 0755) != 0 && errno != EEXIST)
    return failErrno("cannot create %s/tmp", root_.c_str());
  if (mkdir(scratch.c_str(), 0755) != 0) return failErrno("cannot create %s", scratch.c_str());
  if (manifest_.sets.empty()) return true;
  // Every chunk the chain holds, for de-duplication.
  if (!linkOrCopy(root_ + "/hash", scratch + "/$fshash_0")) return false;
  // Names, nodes and extents of the latest set of the same source, for taking over unchanged
  // entries. A set of another source is not offered: entries are matched by their paths below
  // the source, and two sources may hold equal paths with different files.
  for (size_t i = manifest_.sets.size(); i-- > 0;) {
    const SetEntry& e = manifest_.sets[i];
    if (e.source != source) continue;
    std::string dir = setDirectory(e.number);
    return linkOrCopy(dir + "/$fsnames", scratch + "/$fsnames_0") &&
           linkOrCopy(dir + "/$fstruct", scratch + "/$fstruct_0") &&
           copyNodesForWalk(dir + "/$fsnodes", scratch + "/$fsnodes_0");
  }
  return true;
}

namespace {

// Calls `each(record)` for every record of `recordSize` bytes of a file.
template <typename Each>
bool forEachRecord(const std::string& path, size_t recordSize, Each each) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return failErrno("cannot open %s", path.c_str());
  static unsigned char buffer[1 << 20];
  size_t usable = sizeof buffer - sizeof buffer % recordSize, fill = 0;
  bool ok = true;
  for (;;) {
    ssize_t n = read(fd, buffer + fill, usable - fill);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ok = failErrno("cannot read %s", path.c_str());
      break;
    }
    fill += size_t(n);
    if (n == 0 || fill == usable) {
      size_t whole = fill - fill % recordSize;
      for (size_t at = 0; ok && at < whole; at += recordSize) ok = each(buffer + at);
      if (!ok || n == 0) break;
      fill = 0;
    }
  }
  close(fd);
  return ok;
}

// Copies a node stream for the creator with the last-access time of every directory record
// set to all ones, a value no directory has. The creator takes over a directory with its whole
// earlier subtree when that time is unchanged, but a directory's access time does not change
// when a file inside it is rewritten (and never changes under noatime), so such a take-over
// would carry stale files into the new set. With this copy every directory is walked again;
// unchanged files are still taken over one by one (same size and modification time).
bool copyNodesForWalk(const std::string& from, const std::string& to) {
  int fd = open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return failErrno("cannot create %s", to.c_str());
  static unsigned char out[48 * 4096];
  size_t fill = 0;
  bool ok = forEachRecord(from, 48, [&](const unsigned char* r) {
    std::memcpy(out + fill, r, 48);
    if (r[6] & 0x10) std::memset(out + fill + 24, 0xFF, 8);  // attr bit 0x10; t_ac at 24
    fill += 48;
    if (fill == sizeof out) {
      if (!writeAll(fd, out, fill, to)) return false;
      fill = 0;
    }
    return true;
  });
  ok = ok && writeAll(fd, out, fill, to);
  close(fd);
  return ok;
}

uint32_t le32(const unsigned char* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

}  // namespace

bool Repository::checkNewSet(const std::string& scratch, uint64_t& nodes, uint64_t& newBytes,
                             uint64_t& hashBytes) {
  const char* names[] = {"$content", "$fshash", "$fsnames", "$fsnodes", "$fstruct"};
  int64_t sizes[5];
  for (int i = 0; i < 5; ++i) {
    sizes[i] = fileSize(scratch + "/" + names[i]);
    if (sizes[i] < 0) return fail("the creator did not write %s; nothing was committed", names[i]);
  }
  uint64_t content = uint64_t(sizes[0]), hash = uint64_t(sizes[1]);
  uint64_t nodeBytes = uint64_t(sizes[3]), structBytes = uint64_t(sizes[4]);
  if (hash % 10 != 0 || nodeBytes % 48 != 0 || structBytes % 10 != 0)
    return fail("the new set has a partial record ($fshash %llu, $fsnodes %llu, $fstruct %llu "
                "bytes); nothing was committed",
                (unsigned long long)hash, (unsigned long long)nodeBytes,
                (unsigned long long)structBytes);
  // The hash records must describe exactly the new content.
  uint64_t sum = 0;
  if (!forEachRecord(scratch + "/$fshash", 10, [&](const unsigned char* r) {
        sum += uint64_t(r[8]) | uint64_t(r[9]) << 8;
        return true;
      }))
    return false;
  if (sum != content)
    return fail("the new $fshash describes %llu bytes but $content holds %llu; nothing was "
                "committed",
                (unsigned long long)sum, (unsigned long long)content);
  // One name line per node record.
  uint64_t lines = 0;
  bool lastIsLineFeed = true;
  if (!forEachRecord(scratch + "/$fsnames", 1, [&](const unsigned char* c) {
        lastIsLineFeed = *c == '\n';
        lines += lastIsLineFeed;
        return true;
      }))
    return false;
  if (lines != nodeBytes / 48 || !lastIsLineFeed)
    return fail("the new set has %llu name lines for %llu nodes; nothing was committed",
                (unsigned long long)lines, (unsigned long long)(nodeBytes / 48));
  // Every extent lies inside the chain's content, and every file's extents inside $fstruct.
  uint64_t end = manifest_.contentLength() + content;
  uint64_t badExtent = 0, badNode = 0;
  if (!forEachRecord(scratch + "/$fstruct", 10, [&](const unsigned char* r) {
        uint64_t length = le32(r);
        uint64_t offset = le32(r + 4) | uint64_t(r[8]) << 32 | uint64_t(r[9]) << 40;
        if (length == 0 || offset + length > end) ++badExtent;
        return true;
      }))
    return false;
  if (!forEachRecord(scratch + "/$fsnodes", 48, [&](const unsigned char* r) {
        uint64_t sofs = le32(r + 40), slen = le32(r + 44);
        if (slen % 10 != 0 || (slen != 0 && sofs + slen > structBytes)) ++badNode;
        return true;
      }))
    return false;
  if (badExtent || badNode)
    return fail("the new set refers to data it does not have (%llu extents beyond the content, "
                "%llu nodes beyond $fstruct); nothing was committed",
                (unsigned long long)badExtent, (unsigned long long)badNode);
  nodes = nodeBytes / 48;
  newBytes = content;
  hashBytes = hash;
  return true;
}

namespace {
void contentHalf() { testPoint("content-half"); }
void hashHalf() { testPoint("hash-half"); }
void creatorRunning() { testPoint("creator"); }
}  // namespace

bool Repository::appendStream(const std::string& from, const std::string& name, uint64_t at,
                              uint64_t length, const char* halfPoint) {
  std::string path = root_ + "/" + name;
  int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return failErrno("cannot open %s", path.c_str());
  void (*hook)() = nullptr;
  if (std::strcmp(halfPoint, "content-half") == 0) hook = contentHalf;
  if (std::strcmp(halfPoint, "hash-half") == 0) hook = hashHalf;
  bool ok = copyInto(from, length, fd, at, path, hook);
  if (ok && fsync(fd) != 0) ok = failErrno("cannot sync %s", path.c_str());
  if (close(fd) != 0 && ok) ok = failErrno("cannot close %s", path.c_str());
  return ok;
}

bool Repository::commit(const std::string& scratch, SetEntry entry) {
  uint64_t contentAt = manifest_.contentLength(), hashAt = manifest_.hashLength();
  uint64_t hashBytes = 0;
  if (!checkNewSet(scratch, entry.nodes, entry.newBytes, hashBytes)) return false;
  testPoint("verified");
  entry.contentEnd = contentAt + entry.newBytes;
  entry.hashEnd = hashAt + hashBytes;

  std::string setTemp = root_ + "/tmp/set-" + std::to_string(entry.number);
  std::string setFinal = setDirectory(entry.number);
  bool ok = appendStream(scratch + "/$content", "content", contentAt, entry.newBytes, "content-half");
  if (ok) testPoint("content");
  ok = ok && appendStream(scratch + "/$fshash", "hash", hashAt, hashBytes, "hash-half");
  if (ok) testPoint("hash");
  // The set's own streams become read-only files in their final directory.
  ok = ok && (mkdir(setTemp.c_str(), 0755) == 0 || failErrno("cannot create %s", setTemp.c_str()));
  for (const char* name : {"$fsnames", "$fsnodes", "$fstruct"}) {
    if (!ok) break;
    std::string from = scratch + "/" + name, to = setTemp + "/" + name;
    ok = (rename(from.c_str(), to.c_str()) == 0 || failErrno("cannot move %s", from.c_str())) &&
         syncPath(to);
    if (ok) chmod(to.c_str(), 0444);
  }
  ok = ok && (symlink("../../content", (setTemp + "/$content").c_str()) == 0 ||
              failErrno("cannot create the link %s/$content", setTemp.c_str()));
  ok = ok && syncPath(setTemp) &&
       (rename(setTemp.c_str(), setFinal.c_str()) == 0 || failErrno("cannot rename %s", setTemp.c_str())) &&
       syncPath(root_ + "/sets");
  if (ok) testPoint("set");

  Manifest next = manifest_;
  next.sets.push_back(entry);
  ok = ok && writeManifest(next);
  if (!ok) {
    // Undo what can be undone now; the next run's rollback does the same in any case.
    removeTree(setFinal);
    removeTree(root_ + "/manifest.new");
    rollBack();
    return false;
  }
  manifest_ = next;
  testPoint("manifest");
  return true;
}

int Repository::backup(const BackupOptions& options) {
  std::string source = absolutePath(options.source);
  std::string creator = findProgram(options.full ? "snapshot-full" : "snapshot");
  if (creator.empty()) return 1;

  SetEntry entry;
  entry.number = manifest_.nextNumber();
  entry.full = options.full;
  entry.source = source;
  time_t now = ::time(nullptr);
  struct tm local;
  localtime_r(&now, &local);
  char text[32];
  strftime(text, sizeof text, "%Y-%m-%d", &local);
  entry.date = text;
  strftime(text, sizeof text, "%H:%M:%S", &local);
  entry.time = text;
#if defined(SNAPSHOT_FAULTS)
  // Tests of retention policies give their sets dates: SNAPCHAIN_TEST_TIME="YYYY-MM-DD HH:MM:SS".
  const char* testTime = std::getenv("SNAPCHAIN_TEST_TIME");
  if (testTime && std::strlen(testTime) == 19) {
    entry.date.assign(testTime, 10);
    entry.time.assign(testTime + 11, 8);
  }
#endif

  std::string scratch = root_ + "/tmp/run-" + std::to_string(entry.number);
  if (!prepareScratch(scratch, source)) {
    removeTree(scratch);
    return 1;
  }
  testPoint("prepared");

  ChildResult run = runChild({creator, source, scratch}, "", creatorRunning);
  if (!run.started) {
    removeTree(scratch);
    return 1;
  }
  if (run.signal != 0 || (run.exitCode != 0 && run.exitCode != 3)) {
    fail("%s ended with %s; nothing was committed", creator.c_str(), describe(run).c_str());
    removeTree(scratch);
    return 1;
  }
  entry.status = run.exitCode;
  if (!commit(scratch, entry)) {
    removeTree(scratch);
    return 1;
  }
  removeTree(scratch);
  testPoint("cleaned");
  const SetEntry& done = manifest_.sets.back();
  std::printf("snapchain: committed set %llu (%llu nodes, %llu bytes of new content)%s\n",
              (unsigned long long)done.number, (unsigned long long)done.nodes,
              (unsigned long long)done.newBytes,
              done.status == 3 ? "; some entries could not be read (see above)" : "");
  return run.exitCode;
}

}  // namespace snapchain
