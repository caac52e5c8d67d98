// snapchain/fsutil.cpp - POSIX file helpers (see fsutil.h).
#include "snapchain/fsutil.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "snapchain/fileCalls.h"

namespace snapchain {

namespace {

// Wraps POSIX calls in helpers that report a failure once and leave the decision to the caller.
// Messages from fail and failErrno are formatted here, cut at 4095 characters. Files are opened
// through openRetry, while writes and syncs go through snapchain::sys so that injected failures
// reach them. The signal helpers share two variables with the handler: catchInterrupts installs
// it, copyInto polls interruptSignal between blocks, and endByInterrupt finally ends the process
// by the signal that was caught.
void printMessage(const char* format, va_list args, const char* errorText) {
  char text[4096];
  vsnprintf(text, sizeof text, format, args);
  if (errorText) std::fprintf(stderr, "snapchain: %s: %s\n", text, errorText);
  else std::fprintf(stderr, "snapchain: %s\n", text);
  std::fflush(stderr);
}

// O_CLOEXEC keeps the descriptor from leaking into the programs snapchain starts. The mode counts
// only together with O_CREAT.
int openRetry(const char* path, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = open(path, flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

}  // namespace

namespace {
volatile sig_atomic_t caughtSignal = 0;
volatile pid_t interruptChild = 0;

// Runs in signal context, so it only touches the two volatile variables and calls kill, which is
// allowed there. The first signal is kept: SIGINT followed by SIGTERM still reads as SIGINT. The
// test for a positive pid matters because kill with 0 would signal the whole process group.
void onInterrupt(int signal) {
  if (caughtSignal == 0) caughtSignal = signal;
  pid_t child = interruptChild;
  if (child > 0) kill(child, SIGKILL);
}
}  // namespace

void catchInterrupts() {
  struct sigaction action;
  std::memset(&action, 0, sizeof action);
  action.sa_handler = onInterrupt;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // no SA_RESTART: a blocking wait or read returns EINTR and sees the flag
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) sigaction(signal, &action, nullptr);
}

int interruptSignal() { return caughtSignal; }

void setInterruptChild(pid_t pid) {
  // Stored before the flag is tested: a signal that arrives between the two steps finds the pid in
  // the handler, and an earlier one is seen by the test below. The opposite order would leave a
  // gap in which the child survives.
  interruptChild = pid;
  // A signal that came before the child was registered still ends it.
  if (pid > 0 && caughtSignal != 0) kill(pid, SIGKILL);
}

void endByInterrupt() {
  int signal = caughtSignal;
  if (signal == 0) return;
  // Death by a signal skips the flush that a normal exit does, so buffered output is written out
  // first.
  std::fflush(stdout);
  struct sigaction action;
  std::memset(&action, 0, sizeof action);
  // Without the default action back in place, raise would only run onInterrupt again and the
  // process would go on.
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  sigaction(signal, &action, nullptr);
  raise(signal);
}

bool flushStandardOutput() {
  // The error flag of the stream stays set after a failed write, so ferror also finds a loss from
  // long before this flush.
  if (std::fflush(stdout) == 0 && !std::ferror(stdout)) return true;
  if (errno == 0) errno = EIO;
  return failErrno("cannot write to standard output");
}

bool wantsHelp(int argc, char** argv, int from) {
  for (int i = from; i < argc; ++i) {
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) return true;
  }
  return false;
}

bool isOption(const char* arg) { return arg[0] == '-' && arg[1] != '\0'; }

int printHelp(const char* text) {
  std::fputs(text, stdout);
  return flushStandardOutput() ? 0 : 1;
}

int usageError(const char* command, const std::string& problem) {
  // The temporary string behind c_str() lives until the whole fprintf statement is done.
  std::fprintf(stderr, "snapchain: %s (see 'snapchain %s--help')\n", problem.c_str(),
               command ? (std::string(command) + " ").c_str() : "");
  return 1;
}

bool fail(const char* format, ...) {
  va_list args;
  va_start(args, format);
  printMessage(format, args, nullptr);
  va_end(args);
  return false;
}

bool failErrno(const char* format, ...) {
  // Taken before anything else runs, because the formatting calls may change errno.
  const char* errorText = strerror(errno);
  va_list args;
  va_start(args, format);
  printMessage(format, args, errorText);
  va_end(args);
  return false;
}

bool writeAll(int fd, const void* data, size_t size, const std::string& what) {
  const char* p = static_cast<const char*>(data);
  // A short write moves p on and goes round again: of 10 bytes with 4 accepted, the next call
  // offers the remaining 6. A result of 0 is turned into EIO, since repeating it could loop
  // forever.
  while (size > 0) {
    ssize_t n = sys::write(fd, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = EIO;
      return failErrno("cannot write %s", what.c_str());
    }
    p += n;
    size -= size_t(n);
  }
  return true;
}

bool pwriteAll(int fd, const void* data, size_t size, uint64_t offset, const std::string& what) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t n = sys::pwrite(fd, p, size, off_t(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = EIO;
      return failErrno("cannot write %s", what.c_str());
    }
    p += n;
    size -= size_t(n);
    offset += uint64_t(n);
  }
  return true;
}

bool readWhole(const std::string& path, std::string& out) {
  out.clear();
  int fd = openRetry(path.c_str(), O_RDONLY);
  if (fd < 0) return failErrno("cannot open %s", path.c_str());
  char buffer[65536];
  for (;;) {
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Reported before close, which could overwrite errno. What was read so far stays in out.
      failErrno("cannot read %s", path.c_str());
      close(fd);
      return false;
    }
    if (n == 0) break;
    out.append(buffer, size_t(n));
  }
  close(fd);
  return true;
}

int64_t fileSize(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return -1;
  return int64_t(st.st_size);
}

bool exists(const std::string& path) {
  struct stat st;
  // lstat does not follow links, so a dangling symbolic link counts as existing, whereas
  // isDirectory follows them.
  return lstat(path.c_str(), &st) == 0;
}

bool isDirectory(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool syncPath(const std::string& path) {
  // Read-only, because a directory cannot be opened for writing.
  int fd = openRetry(path.c_str(), O_RDONLY);
  if (fd < 0) return failErrno("cannot open %s to sync it", path.c_str());
  bool ok = sys::fsync(fd) == 0;
  if (!ok) failErrno("cannot sync %s", path.c_str());
  close(fd);
  return ok;
}

// Syncs the file but not the directory that names it; a caller that needs a new name to be durable
// also has to call syncPath on the parent.
bool writeFileSynced(const std::string& path, const std::string& bytes) {
  int fd = openRetry(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return failErrno("cannot create %s", path.c_str());
  bool ok = writeAll(fd, bytes.data(), bytes.size(), path);
  if (ok && sys::fsync(fd) != 0) ok = failErrno("cannot sync %s", path.c_str());
  // close stands first in the condition so that it runs even after a failure, while the test of ok
  // keeps a second message from being printed.
  if (close(fd) != 0 && ok) ok = failErrno("cannot close %s", path.c_str());
  return ok;
}

bool listDirectory(const std::string& path, std::vector<std::string>& names) {
  names.clear();
  DIR* dir = opendir(path.c_str());
  if (!dir) return failErrno("cannot list %s", path.c_str());
  while (dirent* entry = readdir(dir)) {
    if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
    names.push_back(entry->d_name);
  }
  closedir(dir);
  return true;
}

bool removeTree(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return true;
    return failErrno("cannot examine %s", path.c_str());
  }
  if (S_ISDIR(st.st_mode)) {
    // A directory without write or search permission could not be emptied. The result is not
    // checked, as a real obstacle shows up in the calls that follow.
    chmod(path.c_str(), 0700);
    std::vector<std::string> names;
    if (!listDirectory(path, names)) return false;
    bool ok = true;
    // The recursive call comes before "&& ok", so the remaining entries are still removed after
    // one has failed.
    for (const std::string& name : names) ok = removeTree(path + "/" + name) && ok;
    if (rmdir(path.c_str()) != 0 && errno != ENOENT) ok = failErrno("cannot remove %s", path.c_str());
    return ok;
  }
  if (unlink(path.c_str()) != 0 && errno != ENOENT) return failErrno("cannot remove %s", path.c_str());
  return true;
}

RecordReader::~RecordReader() {
  if (fd_ >= 0) close(fd_);
}

bool RecordReader::open(const std::string& path, size_t recordSize, uint64_t limit) {
  path_ = path;
  recordSize_ = recordSize;
  left_ = limit;
  fd_ = openRetry(path.c_str(), O_RDONLY);
  if (fd_ < 0) return failErrno("cannot open %s", path.c_str());
  size_t size = size_t(1) << 20;
  // Rounds the buffer down to whole records: 1048576 bytes with records of 24 leave 16 over, so
  // 1048560 are used. The record size must be neither 0 nor larger than the buffer.
  usable_ = size - size % recordSize;
  buffer_.reset(new unsigned char[size]);
  return true;
}

// The data pointer leads into the reader's own buffer and holds good until the next call
// overwrites it. With records of 24 bytes and a limit of 50, one call reads 50 bytes and returns 2
// records; the last 2 bytes are dropped.
bool RecordReader::next(const unsigned char*& data, size_t& count) {
  if (fd_ < 0 || failed_) return false;
  // Fill the whole buffer (a multiple of the record size) unless the file or the limit ends,
  // so that only the very end can hold a partial record.
  size_t fill = 0;
  for (;;) {
    size_t want = usable_ - fill;
    if (want > left_) want = size_t(left_);
    if (want == 0) break;
    ssize_t n = read(fd_, buffer_.get() + fill, want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      failed_ = true;
      failErrno("cannot read %s", path_.c_str());
      return false;
    }
    if (n == 0) break;
    fill += size_t(n);
    left_ -= uint64_t(n);
  }
  count = fill / recordSize_;
  if (count == 0) return false;
  data = buffer_.get();
  return true;
}

bool linkOrCopy(const std::string& from, const std::string& to) {
  if (link(from.c_str(), to.c_str()) == 0) return true;
  // Fixes the length before the copy, so a source that shrinks meanwhile makes copyInto fail
  // instead of leaving a short copy unnoticed.
  int64_t size = fileSize(from);
  if (size < 0) return failErrno("cannot examine %s", from.c_str());
  int fd = openRetry(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return failErrno("cannot create %s", to.c_str());
  bool ok = copyInto(from, uint64_t(size), fd, 0, to);
  close(fd);
  return ok;
}

bool copyInto(const std::string& fromPath, uint64_t length, int toFd, uint64_t offset,
              const std::string& what, void (*halfHook)()) {
  int fd = openRetry(fromPath.c_str(), O_RDONLY);
  if (fd < 0) return failErrno("cannot open %s", fromPath.c_str());
  // Static to keep 1 MiB off the stack. All calls share it, so two copies must not run at the same
  // time.
  static char buffer[1 << 20];
  uint64_t done = 0;
  uint64_t half = length / 2;
  bool hookPending = halfHook != nullptr;
  bool ok = true;
  while (ok && done < length) {
    if (interruptSignal() != 0) {
      ok = fail("interrupted while writing %s", what.c_str());
      break;
    }
    uint64_t want = length - done;
    if (want > sizeof buffer) want = sizeof buffer;
    // Cuts the block so that the hook runs exactly at the half. For 3 MiB the blocks are 1 MiB and
    // 0.5 MiB, then the hook, then 1 MiB and 0.5 MiB. With a length of 0 the loop, and so the
    // hook, never runs.
    if (hookPending && done < half && want > half - done) want = half - done;
    ssize_t n = read(fd, buffer, size_t(want));
    // Going back to the loop's start also tests the interrupt flag, so a caught signal ends the
    // copy here.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ok = failErrno("cannot read %s", fromPath.c_str());
      break;
    }
    if (n == 0) {
      ok = fail("%s ended after %llu of %llu bytes", fromPath.c_str(), (unsigned long long)done,
                (unsigned long long)length);
      break;
    }
    ok = pwriteAll(toFd, buffer, size_t(n), offset + done, what);
    done += uint64_t(n);
    if (ok && hookPending && done >= half) {
      hookPending = false;
      halfHook();
    }
  }
  close(fd);
  return ok;
}

std::string absolutePath(const std::string& path) {
  std::string joined;
  if (!path.empty() && path[0] == '/') {
    joined = path;
  } else {
    char cwd[8192];
    if (!getcwd(cwd, sizeof cwd)) return path;
    joined = std::string(cwd) + "/" + path;
  }
  bool trailingSlash = !path.empty() && path.back() == '/';
  std::vector<std::string> parts;
  size_t start = 0;
  // Splits at each '/'; empty parts from doubled slashes fall away, and ".." at the root has
  // nothing to remove. With "/x" as current directory, "a//b/../c/" becomes "/x/a/c/".
  while (start <= joined.size()) {
    size_t end = joined.find('/', start);
    if (end == std::string::npos) end = joined.size();
    std::string part = joined.substr(start, end - start);
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    start = end + 1;
  }
  std::string result;
  for (const std::string& part : parts) result += "/" + part;
  if (result.empty()) return "/";
  if (trailingSlash) result += "/";
  return result;
}

std::string dirName(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

bool parseU64(const std::string& text, uint64_t& value) {
  if (text.empty() || text.size() > 20) return false;
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    uint64_t digit = uint64_t(c - '0');
    // Tests before multiplying, so v never wraps. At v = 1844674407370955161 a digit 5 gives
    // exactly UINT64_MAX and passes, but for 6 the bound drops to 1844674407370955160 and the text
    // is refused. value is set only on success.
    if (v > (UINT64_MAX - digit) / 10) return false;
    v = v * 10 + digit;
  }
  value = v;
  return true;
}

uint64_t treeBytes(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return 0;
  // Takes the apparent size, so a file with several hard links in the tree is counted once per
  // name.
  if (!S_ISDIR(st.st_mode)) return S_ISREG(st.st_mode) ? uint64_t(st.st_size) : 0;
  std::vector<std::string> names;
  uint64_t sum = 0;
  if (listDirectory(path, names)) {
    for (const std::string& name : names) sum += treeBytes(path + "/" + name);
  }
  return sum;
}

double monotonicSeconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace snapchain
