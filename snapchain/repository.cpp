// snapchain/repository.cpp - creating, locking, rolling back and committing to a repository.
#include "snapchain/repository.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#if defined(__linux__)
#include <sys/prctl.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "snapchain/console.h"
#include "snapchain/fileCalls.h"
#include "snapchain/fsutil.h"
#include "snapchain/setMetadata.h"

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

namespace {

// At most four calls of ChildPipes::tick() a second while the child's output is read.
constexpr int tickMilliseconds = 250;

// Reads the child's standard output (outFd, -1 when inherited) and error (errFd, -1 when
// inherited) until it closes both. Standard error is appended to `copyFd` when it is open, and
// goes to `pipes` or else straight to ours.
void pumpChildOutput(int outFd, int errFd, int copyFd, const std::string& copyPath,
                     ChildPipes* pipes) {
  static char buffer[65536];
  struct pollfd fds[2] = {{outFd, POLLIN, 0}, {errFd, POLLIN, 0}};
  int open = (outFd >= 0) + (errFd >= 0);
  bool copying = copyFd >= 0;
  while (open > 0) {
    int ready = poll(fds, 2, pipes ? tickMilliseconds : -1);
    if (ready < 0 && errno != EINTR) {
      failErrno("cannot read the output of a child process");
      break;
    }
    for (int i = 0; i < 2 && ready > 0; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open;
        continue;
      }
      if (i == 0) {
        pipes->outBytes(buffer, size_t(n));
        continue;
      }
      if (copying && !writeAll(copyFd, buffer, size_t(n), copyPath)) copying = false;
      if (pipes) {
        pipes->errBytes(buffer, size_t(n));
      } else {
        ssize_t ignored = ::write(2, buffer, size_t(n));
        (void)ignored;
      }
    }
    if (pipes) pipes->tick();
  }
  for (const pollfd& p : fds) {
    if (p.fd >= 0) close(p.fd);
  }
}

}  // namespace

ChildResult runChild(const std::vector<std::string>& argv, const std::string& cwd,
                     void (*afterStart)(), const std::string& stderrCopy, ChildPipes* pipes) {
  ChildResult result;
  int copyFd = -1, outPipe[2] = {-1, -1}, errPipe[2] = {-1, -1};
  auto closeAll = [&] {
    for (int fd : {copyFd, outPipe[0], outPipe[1], errPipe[0], errPipe[1]}) {
      if (fd >= 0) close(fd);
    }
  };
  if (!stderrCopy.empty()) {
    copyFd = open(stderrCopy.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (copyFd < 0) {
      failErrno("cannot create %s", stderrCopy.c_str());
      return result;
    }
  }
  if (((copyFd >= 0 || pipes) && pipe2(errPipe, O_CLOEXEC) != 0) ||
      (pipes && pipe2(outPipe, O_CLOEXEC) != 0)) {
    failErrno("cannot create a pipe for %s", argv[0].c_str());
    closeAll();
    return result;
  }
  // The child's environment, made before the fork: snapchain's own with the pipes' settings
  // in place of any of the same names.
  std::vector<char*> environment;
  if (pipes && !pipes->childSettings.empty()) {
    for (char** e = environ; *e; ++e) {
      bool replaced = false;
      for (const std::string& s : pipes->childSettings) {
        size_t name = s.find('=') + 1;
        replaced = replaced || std::strncmp(*e, s.c_str(), name) == 0;
      }
      if (!replaced) environment.push_back(*e);
    }
    for (const std::string& s : pipes->childSettings)
      environment.push_back(const_cast<char*>(s.c_str()));
    environment.push_back(nullptr);
  }
  std::fflush(stdout);
  std::fflush(stderr);
  pid_t parent = getpid();
  pid_t pid = fork();
  if (pid < 0) {
    failErrno("cannot start %s", argv[0].c_str());
    closeAll();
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
    if (outPipe[1] >= 0 && dup2(outPipe[1], 1) < 0) _exit(127);
    if (errPipe[1] >= 0 && dup2(errPipe[1], 2) < 0) _exit(127);
    if (!cwd.empty() && chdir(cwd.c_str()) != 0) {
      failErrno("cannot change to %s", cwd.c_str());
      _exit(127);
    }
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    if (environment.empty()) execv(args[0], args.data());
    else execve(args[0], args.data(), environment.data());
    failErrno("cannot run %s", argv[0].c_str());
    _exit(127);
  }
  setInterruptChild(pid);
  result.started = true;
  for (int* end : {&outPipe[1], &errPipe[1]}) {
    if (*end >= 0) close(*end), *end = -1;
  }
  if (afterStart) afterStart();
  if (outPipe[0] >= 0 || errPipe[0] >= 0) {
    pumpChildOutput(outPipe[0], errPipe[0], copyFd, stderrCopy, pipes);
    outPipe[0] = errPipe[0] = -1;  // closed by pumpChildOutput
  }
  closeAll();
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      failErrno("cannot wait for %s", argv[0].c_str());
      setInterruptChild(0);
      return result;
    }
  }
  setInterruptChild(0);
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

bool Repository::writeManifest(const Manifest& manifest, bool* renamed, const char* tempPoint) {
  std::string temp = root_ + "/manifest.new";
  if (!writeFileSynced(temp, manifest.format())) return false;
  testPoint(tempPoint);
  if (sys::rename(temp.c_str(), (root_ + "/manifest").c_str()) != 0)
    return failErrno("cannot rename %s", temp.c_str());
  // The commit point: from here on the new manifest may be what a reader sees.
  if (renamed) *renamed = true;
  return syncPath(root_);
}

bool Repository::openForReading(const std::string& path) {
  root_ = absolutePath(path);
  if (root_.size() > 1 && root_.back() == '/') root_.pop_back();
  return checkIdentity(false) && lockReaders(LOCK_SH) && readManifest() && waitForPendingPrune() &&
         loadFrames();
}

bool Repository::lock(bool wait) {
  std::string path = root_ + "/lock";
  lockFd_ = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (lockFd_ < 0) return failErrno("cannot open %s", path.c_str());
  bool waiting = false;
  for (;;) {
    if (flock(lockFd_, LOCK_EX | (waiting ? 0 : LOCK_NB)) == 0) break;
    if (errno == EINTR) {
      if (interruptSignal() != 0) return fail("interrupted while waiting for %s", root_.c_str());
      continue;
    }
    if (errno != EWOULDBLOCK) return failErrno("cannot lock %s", path.c_str());
    char owner[32] = {0};
    ssize_t n = pread(lockFd_, owner, sizeof owner - 1, 0);
    if (n > 0 && owner[n - 1] == '\n') owner[n - 1] = '\0';
    if (!wait)
      return fail("the repository %s is in use by another snapchain run (pid %s); try again "
                  "later, or pass --wait to wait for it",
                  root_.c_str(), n > 0 ? owner : "unknown");
    std::fprintf(stderr, "snapchain: waiting for the snapchain run with pid %s to finish with %s\n",
                 n > 0 ? owner : "unknown", root_.c_str());
    std::fflush(stderr);
    waiting = true;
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
  // A committed prune is completed before the repair, which cuts the streams to the
  // manifest's lengths (the new, shorter ones while the old streams are still in place).
  if (manifest_.prunePending &&
      (!lockReaders(LOCK_EX) || !finishPrune() || !lockReaders(LOCK_UN)))
    return false;
  if (!rollBack() || !verifyCommitted()) return false;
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
    return fail("the repository %s is damaged: %s holds %lld bytes, but its sets need %llu; "
                "nothing was backed up (snapchain check %s examines the whole repository)",
                root_.c_str(), name.c_str(), (long long)size, (unsigned long long)length,
                root_.c_str());
  if (uint64_t(size) == length) return true;
  std::fprintf(stderr, "snapchain: removing %llu bytes of %s left over from an interrupted run\n",
               (unsigned long long)(uint64_t(size) - length), name.c_str());
  if (::truncate(path.c_str(), off_t(length)) != 0) return failErrno("cannot truncate %s", path.c_str());
  return syncPath(path);
}

bool Repository::rollBack() {
  // What the manifest on disk lists is committed, whatever this run believed before: the
  // repair works from the file, so it can never remove a set that a reader may see.
  if (exists(root_ + "/manifest") && !readManifest()) return false;
  if (!removeTree(root_ + "/manifest.new") || !removeScratch()) return false;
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
  // A compressed repository (it has a frame table) cuts its frames back instead.
  bool contentOk = exists(framesPath()) ? rollBackFrames()
                                        : loadFrames() && truncateStream("content", manifest_.contentLength());
  return contentOk && truncateStream("hash", manifest_.hashLength());
}

bool Repository::removeScratch() {
  std::string tmp = root_ + "/tmp";
  if (!isDirectory(tmp)) return removeTree(tmp);
  std::vector<std::string> names;
  if (!listDirectory(tmp, names)) return false;
  for (const std::string& name : names) {
    std::string path = tmp + "/" + name;
    uint64_t bytes = treeBytes(path);
    if (!removeTree(path)) return false;
    std::fprintf(stderr, "snapchain: removed %s (%llu bytes), left over from an interrupted run\n",
                 path.c_str(), (unsigned long long)bytes);
  }
  return removeTree(tmp);
}

bool Repository::verifyCommitted() {
  std::string problem = committedProblem();
  if (problem.empty()) return true;
  return fail("the repository %s is damaged: %s; nothing was backed up (snapchain check %s "
              "examines the whole repository)",
              root_.c_str(), problem.c_str(), root_.c_str());
}

std::string Repository::committedProblem() const {
  char text[512];
  int64_t content = contentBytes(), hash = fileSize(root_ + "/hash");
  if (content < 0 || uint64_t(content) < manifest_.contentLength()) {
    std::snprintf(text, sizeof text, "content holds %lld bytes, but its sets need %llu",
                  (long long)content, (unsigned long long)manifest_.contentLength());
    return text;
  }
  if (hash < 0 || uint64_t(hash) < manifest_.hashLength()) {
    std::snprintf(text, sizeof text, "hash holds %lld bytes, but its sets need %llu",
                  (long long)hash, (unsigned long long)manifest_.hashLength());
    return text;
  }
  for (const SetEntry& e : manifest_.sets) {
    std::string dir = setDirectory(e.number);
    int64_t nodes = metadataSize(dir, "$fsnodes"), names = metadataSize(dir, "$fsnames"),
            extents = metadataSize(dir, "$fstruct");
    if (nodes < 0 || names < 0 || extents < 0) {
      std::snprintf(text, sizeof text, "set %llu is missing a stream in %s",
                    (unsigned long long)e.number, dir.c_str());
      return text;
    }
    if (uint64_t(nodes) != e.nodes * 48 || extents % 10 != 0) {
      std::snprintf(text, sizeof text,
                    "set %llu has %lld bytes of $fsnodes for %llu nodes and %lld bytes of "
                    "$fstruct",
                    (unsigned long long)e.number, (long long)nodes, (unsigned long long)e.nodes,
                    (long long)extents);
      return text;
    }
  }
  // The chunk lengths of each set's hash records add up to the content between it and the
  // set before (what it added, and what forgotten sets in between added until a prune), so
  // that the next run numbers its new chunks where they really begin.
  std::vector<uint64_t> sums;
  std::string error;
  if (!sumHashRecords(root_ + "/hash", manifest_, sums, error)) return error;
  for (size_t i = 0; i < manifest_.sets.size(); ++i) {
    const SetEntry& e = manifest_.sets[i];
    uint64_t span = e.contentEnd - (i == 0 ? 0 : manifest_.sets[i - 1].contentEnd);
    if (sums[i] != span) {
      std::snprintf(text, sizeof text,
                    "the hash records of set %llu describe %llu bytes of content, but the set "
                    "ends %llu bytes after the one before",
                    (unsigned long long)e.number, (unsigned long long)sums[i],
                    (unsigned long long)span);
      return text;
    }
  }
  return "";
}

bool sumHashRecords(const std::string& path, const Manifest& manifest,
                    std::vector<uint64_t>& sums, std::string& error) {
  // Every run checks this over the whole chain (92 MB of records at a million files), so the
  // records are read a large piece at a time and each set's run of them summed in a tight loop.
  const size_t setCount = manifest.sets.size();
  sums.assign(setCount, 0);
  const uint64_t limit = manifest.hashLength() - manifest.hashLength() % 10;
  constexpr size_t piece = size_t(10) << 18;  // whole records
  static std::unique_ptr<unsigned char[]> buffer;
  if (!buffer) buffer.reset(new unsigned char[piece]);
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    error = "hash cannot be read";
    return false;
  }
  size_t set = 0;
  bool zero = false, ok = true;
  for (uint64_t at = 0; ok && at < limit;) {
    size_t want = size_t(std::min<uint64_t>(piece, limit - at));
    for (size_t got = 0; ok && got < want;) {
      ssize_t n = pread(fd, buffer.get() + got, want - got, off_t(at + got));
      if (n < 0 && errno == EINTR) continue;
      ok = n > 0;
      if (ok) got += size_t(n);
    }
    const unsigned char* p = buffer.get();
    for (size_t i = 0; ok && i < want;) {
      // The records from i up to the first one that starts at or after the set's end.
      while (set < setCount && at + i >= manifest.sets[set].hashEnd) ++set;
      size_t stop = want;
      if (set < setCount) {
        uint64_t before = manifest.sets[set].hashEnd - (at + i);
        stop = size_t(std::min<uint64_t>(want, i + (before + 9) / 10 * 10));
      }
      uint64_t sum = 0;
      bool anyZero = false;
      for (size_t r = i; r < stop; r += 10) {
        unsigned length = unsigned(p[r + 8]) | unsigned(p[r + 9]) << 8;
        sum += length;
        anyZero |= length == 0;
      }
      zero |= anyZero;
      if (set < setCount) sums[set] += sum;
      i = stop;
    }
    at += want;
  }
  close(fd);
  if (!ok) {
    error = "hash cannot be read";
    return false;
  }
  if (zero) {
    error = "hash holds a record of a chunk of length 0";
    return false;
  }
  return true;
}

// ------------------------------------------------------------------------------------------
// Backup
// ------------------------------------------------------------------------------------------

// The chain's chunk index goes to the creator as $fsindex_0 by a rename, so that it is never
// changed under its name in the repository: the creator maps it instead of reading the whole
// hash list, and brings it up to date for the next run in place. A run that does not commit
// leaves the repository without an index; the next creator then reads the hash list as before
// and writes the index anew. An empty $fsindex_0 asks for that too. An index that does not
// belong to the hash list (a run killed after moving it back but before its commit, a prune) is
// recognised by the creator and rewritten the same way.
bool Repository::handOverIndex(const std::string& scratch) {
  std::string index = indexPath(), to = scratch + "/$fsindex_0";
  if (exists(index)) {
    if (sys::rename(index.c_str(), to.c_str()) != 0) return failErrno("cannot move %s", index.c_str());
    return true;
  }
  int fd = open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return failErrno("cannot create %s", to.c_str());
  close(fd);
  return true;
}

bool Repository::prepareScratch(const std::string& scratch, const std::string& source) {
  if (mkdir((root_ + "/tmp").c_str(), 0755) != 0 && errno != EEXIST)
    return failErrno("cannot create %s/tmp", root_.c_str());
  if (mkdir(scratch.c_str(), 0755) != 0) return failErrno("cannot create %s", scratch.c_str());
  if (!handOverIndex(scratch)) return false;
  if (manifest_.sets.empty()) return true;
  // Every chunk the chain holds, for de-duplication.
  if (!linkOrCopy(root_ + "/hash", scratch + "/$fshash_0")) return false;
  // Names, nodes and extents of the latest set of the same source, for taking over unchanged
  // entries. A set of another source is not offered: entries are matched by their paths below
  // the source, and two sources may hold equal paths with different files.
  for (size_t i = manifest_.sets.size(); i-- > 0;) {
    const SetEntry& e = manifest_.sets[i];
    if (e.source != source) continue;
    // The newest set of a source keeps its streams plain; should it not (a run that stopped
    // while changing their form), they are decoded into a scratch directory.
    SetView view;
    std::string error;
    if (!view.open(setDirectory(e.number), error)) return fail("%s", error.c_str());
    const std::string& dir = view.dir();
    // The POSIX metadata beside the set, where it has it: owners, modes, attributes, and the
    // inode and change time that tell an unchanged file.
    for (const char* name : {"$fsposix", "$fsxattr"}) {
      std::string from = dir + "/" + name;
      if (access(from.c_str(), F_OK) == 0 && !linkOrCopy(from, scratch + "/" + name + "_0"))
        return false;
    }
    return linkOrCopy(dir + "/$fsnames", scratch + "/$fsnames_0") &&
           linkOrCopy(dir + "/$fstruct", scratch + "/$fstruct_0") &&
           linkOrCopy(dir + "/$fsnodes", scratch + "/$fsnodes_0");
  }
  return true;
}

namespace {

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
/// With SNAPCHAIN_TEST_PACK_AFTER=1 (builds with SNAPSHOT_FAULTS), a backup compresses its
/// content after the creator ended, so that tests can compare the two ways byte for byte.
bool packAfterTheRun() {
#if defined(SNAPSHOT_FAULTS)
  const char* after = std::getenv("SNAPCHAIN_TEST_PACK_AFTER");
  return after && std::strcmp(after, "1") == 0;
#else
  return false;
#endif
}

/// The packer of the running backup, started once the creator runs (not before the fork).
FramePacker* packerToStart = nullptr;
bool packerStarted = false;
void creatorRunning() {
  if (packerToStart) packerStarted = packerToStart->start();
  testPoint("creator");
}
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
  if (ok && sys::fsync(fd) != 0) ok = failErrno("cannot sync %s", path.c_str());
  if (close(fd) != 0 && ok) ok = failErrno("cannot close %s", path.c_str());
  return ok;
}

namespace {
bool interruptedHere() {
  return interruptSignal() == 0 || fail("interrupted by signal %d", interruptSignal());
}
}  // namespace

Repository::Commit Repository::commit(const std::string& scratch, SetEntry entry,
                                      FramePacker* packer, const std::string& previousDir) {
  uint64_t contentAt = manifest_.contentLength(), hashAt = manifest_.hashLength();
  uint64_t hashBytes = 0;
  if (!checkNewSet(scratch, entry.nodes, entry.newBytes, hashBytes)) return Commit::no;
  testPoint("verified");
  entry.contentEnd = contentAt + entry.newBytes;
  entry.hashEnd = hashAt + hashBytes;

  std::string setTemp = root_ + "/tmp/set-" + std::to_string(entry.number);
  std::string setFinal = setDirectory(entry.number);
  bool ok = interruptedHere();
  if (packer) {
    ok = ok && finishFrames(*packer, entry.newBytes);
  } else if (packed_) {
    Compression level = Compression::standard;
    parseCompression(entry.compression, level);
    ok = ok && appendFrames(scratch + "/$content", entry.newBytes, level);
  } else {
    ok = ok && appendStream(scratch + "/$content", "content", contentAt, entry.newBytes,
                            "content-half");
    if (ok) testPoint("content");
  }
  ok = ok && interruptedHere() &&
       appendStream(scratch + "/$fshash", "hash", hashAt, hashBytes, "hash-half");
  if (ok) testPoint("hash");
  // The set's own streams become read-only files in their final directory; the creator's
  // report of what it could not read goes with them.
  ok = ok && (mkdir(setTemp.c_str(), 0755) == 0 || failErrno("cannot create %s", setTemp.c_str()));
  // The POSIX metadata ($fsposix, $fsxattr) and the creator's problems report are kept where
  // the creator wrote them, when there are any.
  int64_t problems = fileSize(scratch + "/problems");
  for (const char* name : {"$fsnames", "$fsnodes", "$fstruct", "$fsposix", "$fsxattr", "problems"}) {
    if (!ok) break;
    bool required = std::strcmp(name, "$fsnames") == 0 || std::strcmp(name, "$fsnodes") == 0 ||
                    std::strcmp(name, "$fstruct") == 0;
    if (std::strcmp(name, "problems") == 0 && problems <= 0) continue;
    std::string from = scratch + "/" + name, to = setTemp + "/" + name;
    if (!required && access(from.c_str(), F_OK) != 0) continue;
    // A stream byte for byte the previous set's (every stream of an unchanged tree) becomes a
    // second name of that file, which was synced when its set was committed: nothing to write
    // or sync but the directory. The older set's name then goes when its stream is compressed
    // against this one, and the file stays this set's alone.
    if (!previousDir.empty() && std::strcmp(name, "problems") != 0) {
      std::string earlier = previousDir + "/" + name;
      if (sameBytes(earlier, from) && link(earlier.c_str(), to.c_str()) == 0) continue;
    }
    ok = (sys::rename(from.c_str(), to.c_str()) == 0 || failErrno("cannot move %s", from.c_str())) &&
         syncPath(to);
    if (ok) chmod(to.c_str(), 0444);
  }
  // The exclude patterns of the run stay with the set.
  if (ok && exists(scratch + "/excludes")) {
    std::string from = scratch + "/excludes", to = setTemp + "/excludes";
    ok = (sys::rename(from.c_str(), to.c_str()) == 0 || failErrno("cannot move %s", from.c_str())) &&
         syncPath(to);
  }
  ok = ok && (symlink("../../content", (setTemp + "/$content").c_str()) == 0 ||
              failErrno("cannot create the link %s/$content", setTemp.c_str()));
  ok = ok && (!packed_ || symlink("../../frames", (setTemp + "/$fsframes").c_str()) == 0 ||
              failErrno("cannot create the link %s/$fsframes", setTemp.c_str()));
  ok = ok && syncPath(setTemp) &&
       (sys::rename(setTemp.c_str(), setFinal.c_str()) == 0 || failErrno("cannot rename %s", setTemp.c_str())) &&
       syncPath(root_ + "/sets");
  if (ok) testPoint("set");
  // The chunk index the creator brought up to date, for the next run: synced, then renamed into
  // place. Killed from here to the commit, it describes a hash list longer than the committed
  // one, and the next creator writes it anew.
  if (ok && exists(scratch + "/$fsindex_0")) {
    std::string from = scratch + "/$fsindex_0";
    ok = syncPath(from) && (sys::rename(from.c_str(), indexPath().c_str()) == 0 ||
                            failErrno("cannot move %s", from.c_str()));
    if (ok) testPoint("index");
  }

  Manifest next = manifest_;
  next.sets.push_back(entry);
  bool renamed = false;
  ok = ok && interruptedHere() && writeManifest(next, &renamed);
  if (renamed) {
    // Committed: the manifest lists the set, and nothing of it may be undone any more.
    manifest_ = next;
    testPoint("manifest");
    return ok ? Commit::yes : Commit::notDurable;
  }
  // Not committed. Undo what can be undone now (the next run's repair would do the same). The
  // repair reads the manifest from disk first: should the rename have happened after all, the
  // set is kept and counts as committed.
  removeTree(root_ + "/tmp");
  removeTree(root_ + "/manifest.new");
  rollBack();
  return manifest_.find(entry.number) ? Commit::notDurable : Commit::no;
}

int Repository::backup(const BackupOptions& options) {
  std::string source = absolutePath(options.source);
  std::string creator = findProgram(options.full ? "snapshot-full" : "snapshot");
  if (creator.empty()) return 1;

  // The first set of a repository decides whether its content is stored compressed.
  if (manifest_.sets.empty() && !packed_ && options.compression != Compression::off &&
      !makePacked()) {
    fail("nothing was committed");
    return 1;
  }
  SetEntry entry;
  entry.number = manifest_.nextNumber();
  entry.compression = packed_ ? compressionName(options.compression) : "off";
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
  // A run that ends without a commit removes its scratch data (it may be gigabytes); an
  // interrupted one then ends by its signal.
  // The set's content is compressed while the creator writes it (see FramePacker).
  std::unique_ptr<FramePacker> packer;
  if (packed_ && !packAfterTheRun()) {
    Compression level = Compression::standard;
    parseCompression(entry.compression, level);
    packer.reset(new FramePacker(scratch + "/$content", contentPath(), frames_, level));
  }
  auto abandon = [&]() {
    if (packer) {
      packer->cancel();
      dropUncommittedFrames();
    }
    removeTree(root_ + "/tmp");
    if (interruptSignal() != 0) {
      fail("interrupted; nothing was committed, and the scratch data in %s/tmp is removed",
           root_.c_str());
      endByInterrupt();
    }
    return 1;
  };
  if (!prepareScratch(scratch, source) || interruptSignal() != 0) {
    if (interruptSignal() == 0) fail("nothing was committed");
    return abandon();
  }
  testPoint("prepared");

  std::vector<std::string> argv = {creator};
  if (!options.excludes.empty()) {
    std::string patterns = scratch + "/excludes";
    if (!writeFileSynced(patterns, options.excludes)) return abandon();
    argv.push_back("--exclude-from");
    argv.push_back(patterns);
  }
  argv.push_back(source);
  argv.push_back(scratch);
  // The set it is compared with at the end: the one whose streams the creator got as _0.
  uint64_t previous = 0;
  for (const SetEntry& e : manifest_.sets) {
    if (e.source == source) previous = e.number;
  }
  ChildConsole console(ChildConsole::Program::creator, options.verbosity);
  console.setStoredPath(scratch + "/$content");
  packerToStart = packer.get();
  packerStarted = false;
  // The creator takes a directory over whole, subtree and all, when its access time is
  // unchanged; but a directory's access time does not change when a file inside it is rewritten
  // (and never under noatime), so such a take-over would carry stale files into the new set. It
  // is asked to walk every directory again; unchanged files are still taken over one by one.
  console.childSettings.push_back("SNAPSHOT_WALK_EVERY_DIRECTORY=1");
  // Only --verbose shows the creator's own lines; otherwise it is asked to leave out its line
  // per entry taken over (a million lines through the pipe for an unchanged million files).
  if (options.verbosity != Verbosity::verbose)
    console.childSettings.push_back("SNAPSHOT_ENTRY_LINES=0");
  ChildResult run = console.run(argv, "", creatorRunning, scratch + "/problems");
  packerToStart = nullptr;
  if (packer && !packerStarted) packer.reset();  // compressed after the run instead
  if (!run.started || interruptSignal() != 0) return abandon();
  if (run.signal != 0 || (run.exitCode != 0 && run.exitCode != 3)) {
    fail("%s ended with %s; nothing was committed", creator.c_str(), describe(run).c_str());
    return abandon();
  }
  entry.status = run.exitCode;
  // Streams are taken over from the previous set only where that set's are compressed against
  // the new ones afterwards (a set of --compression off keeps its own plain copies).
  std::string sharedDir;
  const SetEntry* before = previous ? manifest_.find(previous) : nullptr;
  if (packed_ && before && before->compression != "off")
    sharedDir = setDirectory(previous);
  Commit committed = commit(scratch, entry, packer.get(), sharedDir);
  if (committed == Commit::no) {
    fail("nothing was committed");
    return abandon();
  }
  removeTree(root_ + "/tmp");
  testPoint("cleaned");
  // The set before this one of the same source is compressed against it. The new set is
  // committed whatever happens here; a stream left plain is compressed by the next run.
  packMetadataUnlessRead();
  const SetEntry& done = manifest_.sets.back();
  if (committed == Commit::notDurable) {
    fail("set %llu is committed but not yet known to be durable: it is listed and restores, "
         "but a crash of the system before the repository's directory is synced may lose it",
         (unsigned long long)done.number);
    return 1;
  }
  if (options.verbosity != Verbosity::quiet)
    printBackupSummary(*this, done.number, previous, console, console.elapsed());
  return run.exitCode;
}

void Repository::packMetadataUnlessRead() {
  if (!packed_) return;
  if (readersFd_ < 0) {
    std::string path = root_ + "/readers";
    readersFd_ = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (readersFd_ < 0) return;
  }
  if (flock(readersFd_, LOCK_EX | LOCK_NB) != 0) {
    lockReaders(LOCK_UN);
    return;
  }
  if (!packOlderSets(*this))
    fail("warning: the metadata of the older sets is not all compressed; the next run does it");
  lockReaders(LOCK_UN);
}

// ------------------------------------------------------------------------------------------
// Restore
// ------------------------------------------------------------------------------------------

namespace {

// Passes restore's error log to standard error, one "restore: " line per log line, through a
// bounded buffer (a damaged set can make the log far larger than the memory should be).
// Returns the number of lines.
uint64_t reportErrors(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  static char in[65536];
  static char out[65536 + 4096];
  size_t fill = 0;
  auto flush = [&]() {
    if (fill > 0) writeAll(2, out, fill, "standard error");
    fill = 0;
  };
  auto put = [&](const char* data, size_t size) {
    while (size > 0) {
      if (fill == sizeof out) flush();
      size_t take = std::min(size, sizeof out - fill);
      std::memcpy(out + fill, data, take);
      fill += take;
      data += take;
      size -= take;
    }
  };
  std::fflush(stderr);
  uint64_t lines = 0;
  bool lineOpen = false;
  for (;;) {
    ssize_t n = read(fd, in, sizeof in);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    size_t start = 0;
    while (start < size_t(n)) {
      const char* end = static_cast<const char*>(std::memchr(in + start, '\n', size_t(n) - start));
      size_t stop = end ? size_t(end - in) : size_t(n);
      if (!lineOpen) put("restore: ", 9);
      put(in + start, stop - start);
      lineOpen = true;
      if (end) {
        put("\n", 1);
        lineOpen = false;
        ++lines;
      }
      start = stop + 1;
    }
  }
  if (lineOpen) {
    put("\n", 1);
    ++lines;
  }
  flush();
  close(fd);
  return lines;
}

// Lines of a small text file (0 when it is missing).
uint64_t countLines(const std::string& path) {
  uint64_t lines = 0;
  forEachRecord(path, 1, [&](const unsigned char* c) {
    lines += *c == '\n';
    return true;
  });
  return lines;
}

}  // namespace

std::string Repository::problemsPath(uint64_t number) const {
  return setDirectory(number) + "/problems";
}

int Repository::restore(uint64_t number, const std::string& targetPath, const char* prefix,
                        Verbosity verbosity) {
  const SetEntry* set = manifest_.find(number);
  if (!set) {
    if (manifest_.sets.empty()) fail("the repository %s has no sets yet", root_.c_str());
    else
      fail("the repository %s has no set %llu (its sets are %llu to %llu)", root_.c_str(),
           (unsigned long long)number, (unsigned long long)manifest_.sets.front().number,
           (unsigned long long)manifest_.sets.back().number);
    return 1;
  }
  std::string program = findProgram("restore");
  if (program.empty()) return 1;
  std::string setDir = setDirectory(number);
  for (const char* name : {"$fsnames", "$fsnodes", "$fstruct"}) {
    if (streamForm(setDir, name) == StreamForm::missing) {
      fail("the repository %s is damaged: %s/%s is missing", root_.c_str(), setDir.c_str(), name);
      return 1;
    }
  }
  int64_t contentSize = contentBytes();
  if (contentSize < 0 || uint64_t(contentSize) < set->contentEnd)
    fail("warning: the repository's content holds %lld bytes but set %llu needs %llu; files "
         "that lie beyond will be incomplete",
         (long long)contentSize, (unsigned long long)number, (unsigned long long)set->contentEnd);

  std::string target = absolutePath(targetPath);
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
  bool ok = symlink(contentPath().c_str(), (scratch + "/$content").c_str()) == 0;
  // The frame table of compressed content.
  if (ok && packed_) ok = symlink(framesPath().c_str(), (scratch + "/$fsframes").c_str()) == 0;
  if (!ok) {
    failErrno("cannot link the set's streams into %s", scratch.c_str());
    removeTree(scratch);
    return 1;
  }
  // Names, nodes, extents, and owners, modes, attributes and hard links where the set has them:
  // linked when plain, decoded when the set holds them compressed.
  std::string error;
  if (!placeMetadata(setDir, scratch, error)) {
    fail("set %llu cannot be restored: %s", (unsigned long long)number, error.c_str());
    removeTree(scratch);
    return 1;
  }
  std::vector<std::string> args = {program, scratch + "/", target};
  if (prefix) args.push_back(prefix);
  ChildConsole console(ChildConsole::Program::restore, verbosity);
  ChildResult run = console.run(args, scratch);
  uint64_t errors = interruptSignal() != 0 ? 0 : reportErrors(scratch + "/$errors");
  removeTree(scratch);
  if (interruptSignal() != 0) {
    fail("interrupted; the restore into %s is incomplete", target.c_str());
    endByInterrupt();
  }
  if (!run.started) return 1;
  if (run.signal != 0 || (run.exitCode != 0 && run.exitCode != 3)) {
    fail("restore ended with %s", describe(run).c_str());
    return 1;
  }
  int code = errors > 0 && run.exitCode == 0 ? 3 : run.exitCode;
  if (errors > 0)
    fail("%llu entr%s of set %llu could not be restored (listed above)", (unsigned long long)errors,
         errors == 1 ? "y" : "ies", (unsigned long long)number);
  if (verbosity != Verbosity::quiet) {
    const ChildFigures& f = console.figures();
    std::printf("snapchain: restored set %llu into %s: %llu files, %llu directories, %s written, %s\n",
                (unsigned long long)number, target.c_str(), (unsigned long long)f.files,
                (unsigned long long)f.dirs, humanBytes(f.outbytes).c_str(),
                humanDuration(console.elapsed()).c_str());
  }
  if (set->status == 3) {
    // The set itself is incomplete: its creator could not read some entries, which came back
    // empty or not at all.
    std::string problems = problemsPath(number);
    uint64_t missing = exists(problems) ? countLines(problems) : 0;
    if (missing > 0)
      fail("warning: set %llu is incomplete: %llu entr%s of its source could not be read when "
           "it was made and %s not saved (listed in %s)",
           (unsigned long long)number, (unsigned long long)missing, missing == 1 ? "y" : "ies",
           missing == 1 ? "was" : "were", problems.c_str());
    else
      fail("warning: set %llu is incomplete: some entries of its source could not be read when "
           "it was made and were not saved",
           (unsigned long long)number);
    code = 3;
  }
  return code;
}

}  // namespace snapchain
