// platform/posixFaults.cpp - test-only fault injection for the POSIX backend (platform/faults.h).
//
// Compiled only with SNAPSHOT_FAULTS. Setting a fault swaps the entries of the system call table
// (posixSystem.h) for wrappers; each wrapper asks whether an active fault matches its kind of
// operation and the path concerned, and either fails the call or passes it on to the real one.
// Path-based calls learn the path from the context that the backend sets before them; calls on a
// descriptor (read, write, seek, futimens) look the descriptor's path up in a table that the
// backend fills whenever it hands out a File. The environment variable SNAPSHOT_FAULT is applied
// by a static constructor, so a whole program runs with its faults from the start.
#if defined(SNAPSHOT_FAULTS)

#include "platform/faults.h"
#include "platform/posixSystem.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace os::posix {
namespace {

constexpr int maxFaults = 16;
constexpr size_t maxSubstring = 256;
constexpr int maxTrackedFds = 4096;

struct Fault {
  FaultKind kind = FaultKind::none;
  int error = 0;  // 0: the call moves no byte (read/write only)
  char substring[maxSubstring] = {};
  uint64_t after = 0;
  bool limited = false;
  uint32_t remaining = 0;
};

struct TrackedFd {
  char* path = nullptr;
  uint64_t readBytes = 0;
  uint64_t writtenBytes = 0;
};

// The faults and the descriptors' counters are shared by every thread (a fault with a count
// fires that many times in the whole process) and guarded by `faultLock`; the context of the
// call in progress belongs to its thread.
struct FaultState {
  Fault faults[maxFaults];
  int count = 0;
  uint32_t hits = 0;
  TrackedFd fds[maxTrackedFds];
  bool forceWalk = false;
};
FaultState state;
std::mutex faultLock;
thread_local FaultKind contextKind = FaultKind::none;
thread_local const char* contextPath = "";

const char* pathOf(int fd) {
  if (fd >= 0 && fd < maxTrackedFds && state.fds[fd].path) return state.fds[fd].path;
  return "";
}

TrackedFd* trackedOf(int fd) { return fd >= 0 && fd < maxTrackedFds ? &state.fds[fd] : nullptr; }

/// A listing fault with `after` fails the listing part-way (readdir), one without fails its
/// opening: `partway` picks which of the two a call is.
Fault* match(FaultKind kind, const char* path, bool partway = false) {
  for (int i = 0; i < state.count; ++i) {
    Fault& f = state.faults[i];
    if (f.kind != kind || (f.limited && f.remaining == 0)) continue;
    if (kind == FaultKind::list && (f.after != 0) != partway) continue;
    if (f.substring[0] && !std::strstr(path ? path : "", f.substring)) continue;
    return &f;
  }
  return nullptr;
}

/// Counts a firing and sets errno; returns -1 for the wrapper to return.
int fire(Fault& f) {
  ++state.hits;
  if (f.limited) --f.remaining;
  errno = f.error ? f.error : EIO;
  return -1;
}

/// Fires a fault of the current context's kind for a path-based call, if one matches.
bool contextFault(FaultKind kind) {
  if (contextKind != kind) return false;
  std::lock_guard<std::mutex> guard(faultLock);
  Fault* f = match(kind, contextPath);
  if (!f) return false;
  fire(*f);
  return true;
}

int faultyOpenat(int dirFd, const char* path, int flags, mode_t mode) {
#if defined(O_PATH)
  bool walking = (flags & O_PATH) != 0;  // a step of a path walk, not the open asked for
#else
  bool walking = false;
#endif
  FaultKind k = contextKind;
  if (!walking && (k == FaultKind::open || k == FaultKind::create || k == FaultKind::list) &&
      contextFault(k)) {
    return -1;
  }
  return defaultSystem.openat(dirFd, path, flags, mode);
}

/// A listing's readdir: once `after` entries of a directory whose path matches have come, the
/// listing fails (the entries counted in the descriptor's readBytes).
struct dirent* faultyReaddir(DIR* dir) {
  int fd = dirfd(dir);
  TrackedFd* t = trackedOf(fd);
  {
    std::lock_guard<std::mutex> guard(faultLock);
    if (Fault* f = match(FaultKind::list, pathOf(fd), true)) {
      if (t && t->readBytes >= f->after) {
        fire(*f);
        return nullptr;
      }
    }
  }
  struct dirent* e = defaultSystem.readdir(dir);
  if (e && t) {
    std::lock_guard<std::mutex> guard(faultLock);
    ++t->readBytes;
  }
  return e;
}

ssize_t faultyReadlinkat(int dirFd, const char* path, char* buffer, size_t size) {
  if (contextFault(FaultKind::open)) return -1;
  return defaultSystem.readlinkat(dirFd, path, buffer, size);
}

int faultyMkdirat(int dirFd, const char* path, mode_t mode) {
  if (contextFault(FaultKind::create)) return -1;
  return defaultSystem.mkdirat(dirFd, path, mode);
}

int faultySymlinkat(const char* target, int dirFd, const char* path) {
  if (contextFault(FaultKind::create)) return -1;
  return defaultSystem.symlinkat(target, dirFd, path);
}

int faultyFchmodat(int dirFd, const char* path, mode_t mode, int flags) {
  if (contextFault(FaultKind::attributes)) return -1;
  return defaultSystem.fchmodat(dirFd, path, mode, flags);
}

/// Fires a fault of `kind` for a call on descriptor `fd`, if one matches its path.
bool descriptorFault(FaultKind kind, int fd) {
  std::lock_guard<std::mutex> guard(faultLock);
  Fault* f = match(kind, pathOf(fd));
  if (!f) return false;
  fire(*f);
  return true;
}

int faultyFchmod(int fd, mode_t mode) {
  if (descriptorFault(FaultKind::attributes, fd)) return -1;
  return defaultSystem.fchmod(fd, mode);
}

ssize_t faultyLlistxattr(const char* path, char* list, size_t size) {
  if (contextFault(FaultKind::xattr)) return -1;
  return defaultSystem.llistxattr(path, list, size);
}

ssize_t faultyLgetxattr(const char* path, const char* name, void* value, size_t size) {
  if (contextFault(FaultKind::xattr)) return -1;
  return defaultSystem.lgetxattr(path, name, value, size);
}

ssize_t faultyFlistxattr(int fd, char* list, size_t size) {
  if (descriptorFault(FaultKind::xattr, fd)) return -1;
  return defaultSystem.flistxattr(fd, list, size);
}

ssize_t faultyFgetxattr(int fd, const char* name, void* value, size_t size) {
  if (descriptorFault(FaultKind::xattr, fd)) return -1;
  return defaultSystem.fgetxattr(fd, name, value, size);
}

ssize_t faultyListxattrAt(int dirFd, const char* path, char* list, size_t size) {
  if (contextFault(FaultKind::xattr)) return -1;
  return defaultSystem.listxattrAt(dirFd, path, list, size);
}

ssize_t faultyGetxattrAt(int dirFd, const char* path, const char* name, void* value,
                         size_t size) {
  if (contextFault(FaultKind::xattr)) return -1;
  return defaultSystem.getxattrAt(dirFd, path, name, value, size);
}

int faultyUtimensat(int dirFd, const char* path, const PosixTime times[2], int flags) {
  if (contextFault(FaultKind::times)) return -1;
  return defaultSystem.utimensat(dirFd, path, times, flags);
}

int faultyFutimens(int fd, const PosixTime times[2]) {
  if (descriptorFault(FaultKind::times, fd)) return -1;
  return defaultSystem.futimens(fd, times);
}

off_t faultyLseek(int fd, off_t offset, int whence) {
  if (descriptorFault(FaultKind::seek, fd)) return -1;
  return defaultSystem.lseek(fd, offset, whence);
}

/// A read or write on a descriptor, `moved` counting the bytes of its direction. Once a
/// matching fault's `after` bytes have moved, the call fails (or, for a fault without an error,
/// moves no byte); before that it is shortened to stop at that offset. `call(count)` makes the
/// real call.
template <typename Call>
ssize_t faultyTransfer(FaultKind kind, int fd, size_t count, uint64_t TrackedFd::*moved,
                       Call call) {
  TrackedFd* t = trackedOf(fd);
  {
    std::lock_guard<std::mutex> guard(faultLock);
    Fault* f = match(kind, pathOf(fd));
    if (f) {
      uint64_t done = t ? t->*moved : 0;
      if (done >= f->after) {
        if (f->error == 0) {
          ++state.hits;
          if (f->limited) --f->remaining;
          return 0;
        }
        return fire(*f);
      }
      if (count > f->after - done) count = size_t(f->after - done);
    }
  }
  ssize_t n = call(count);
  if (n > 0 && t) {
    std::lock_guard<std::mutex> guard(faultLock);
    t->*moved += uint64_t(n);
  }
  return n;
}

ssize_t faultyRead(int fd, void* buffer, size_t count) {
  return faultyTransfer(FaultKind::read, fd, count, &TrackedFd::readBytes,
                        [&](size_t n) { return defaultSystem.read(fd, buffer, n); });
}

// A read at an offset counts against the same bytes of the descriptor as plain reads: a read
// fault with `after` fails the first positioned read once that many bytes have been read.
ssize_t faultyPread(int fd, void* buffer, size_t count, off_t offset) {
  return faultyTransfer(FaultKind::read, fd, count, &TrackedFd::readBytes,
                        [&](size_t n) { return defaultSystem.pread(fd, buffer, n, offset); });
}

ssize_t faultyWrite(int fd, const void* buffer, size_t count) {
  return faultyTransfer(FaultKind::write, fd, count, &TrackedFd::writtenBytes,
                        [&](size_t n) { return defaultSystem.write(fd, buffer, n); });
}

void installWrappers() {
  sys.openat = faultyOpenat;
  sys.readlinkat = faultyReadlinkat;
  sys.readdir = faultyReaddir;
  sys.mkdirat = faultyMkdirat;
  sys.symlinkat = faultySymlinkat;
  sys.fchmodat = faultyFchmodat;
  sys.fchmod = faultyFchmod;
  sys.utimensat = faultyUtimensat;
  sys.llistxattr = faultyLlistxattr;
  sys.lgetxattr = faultyLgetxattr;
  sys.flistxattr = faultyFlistxattr;
  sys.fgetxattr = faultyFgetxattr;
  if (defaultSystem.listxattrAt) sys.listxattrAt = faultyListxattrAt;
  if (defaultSystem.getxattrAt) sys.getxattrAt = faultyGetxattrAt;
  sys.futimens = faultyFutimens;
  sys.lseek = faultyLseek;
  sys.read = faultyRead;
  sys.pread = faultyPread;
  sys.write = faultyWrite;
}

struct ErrorName {
  const char* name;
  int value;
};
constexpr ErrorName errorNames[] = {
    {"enospc", ENOSPC}, {"eio", EIO},         {"eacces", EACCES},   {"eperm", EPERM},
    {"enoent", ENOENT}, {"edquot", EDQUOT},   {"erofs", EROFS},     {"emfile", EMFILE},
    {"enotdir", ENOTDIR}, {"eexist", EEXIST}, {"einval", EINVAL},   {"exdev", EXDEV},
    {"eloop", ELOOP},   {"enametoolong", ENAMETOOLONG}, {"ebusy", EBUSY}, {"eintr", EINTR},
};

struct CallName {
  const char* name;
  faults::Call call;
};
constexpr CallName callNames[] = {
    {"open", faults::Call::open},   {"create", faults::Call::create},
    {"read", faults::Call::read},   {"write", faults::Call::write},
    {"list", faults::Call::list},   {"seek", faults::Call::seek},
    {"attributes", faults::Call::attributes}, {"times", faults::Call::times},
    {"xattr", faults::Call::xattr},   {"map", faults::Call::map},
};

bool equalPiece(const char* s, size_t n, const char* word) {
  return std::strlen(word) == n && std::strncmp(s, word, n) == 0;
}

bool parseNumber(const char* s, size_t n, uint64_t& value) {
  if (n == 0 || n > 19) return false;
  value = 0;
  for (size_t i = 0; i < n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    value = value * 10 + uint64_t(s[i] - '0');
  }
  return true;
}

/// Parses one fault ("call:substring:error[:option]...") of length n into `out`.
bool parseFault(const char* s, size_t n, Fault& out) {
  const char* fields[8];
  size_t lengths[8];
  int count = 0;
  size_t start = 0;
  for (size_t i = 0; i <= n; ++i) {
    if (i == n || s[i] == ':') {
      if (count == 8) return false;
      fields[count] = s + start;
      lengths[count] = i - start;
      ++count;
      start = i + 1;
    }
  }
  if (count < 3) return false;
  bool known = false;
  for (const CallName& c : callNames) {
    if (equalPiece(fields[0], lengths[0], c.name)) {
      out.kind = FaultKind(uint8_t(c.call));
      known = true;
    }
  }
  if (!known || lengths[1] >= maxSubstring) return false;
  std::memcpy(out.substring, fields[1], lengths[1]);
  out.substring[lengths[1]] = 0;

  bool byteCall = out.kind == FaultKind::read || out.kind == FaultKind::write;
  uint64_t number = 0;
  if (equalPiece(fields[2], lengths[2], "short")) {
    if (!byteCall) return false;
    out.error = 0;
  } else if (parseNumber(fields[2], lengths[2], number)) {
    if (number == 0 || number > 4095) return false;
    out.error = int(number);
  } else {
    known = false;
    for (const ErrorName& e : errorNames) {
      if (equalPiece(fields[2], lengths[2], e.name)) {
        out.error = e.value;
        known = true;
      }
    }
    if (!known) return false;
  }
  for (int i = 3; i < count; ++i) {
    const char* f = fields[i];
    size_t len = lengths[i];
    if (len > 6 && std::strncmp(f, "after=", 6) == 0 && (byteCall || out.kind == FaultKind::list)) {
      if (!parseNumber(f + 6, len - 6, out.after)) return false;
    } else if (len > 6 && std::strncmp(f, "count=", 6) == 0) {
      if (!parseNumber(f + 6, len - 6, number) || number == 0 || number > UINT32_MAX) {
        return false;
      }
      out.limited = true;
      out.remaining = uint32_t(number);
    } else {
      return false;
    }
  }
  return true;
}

// Applies SNAPSHOT_FAULT before main runs.
struct EnvironmentFaults {
  EnvironmentFaults() {
    const char* text = std::getenv("SNAPSHOT_FAULT");
    if (!text || !*text) return;
    if (!faults::parse(text)) {
      std::fprintf(stderr, "SNAPSHOT_FAULT: cannot parse \"%s\"\n", text);
      std::fflush(stderr);
      _exit(125);
    }
  }
};
EnvironmentFaults environmentFaults;

}  // namespace

void faultContext(FaultKind kind, const char* nativePath) {
  contextKind = kind;
  contextPath = nativePath ? nativePath : "";
}

void faultNoteOpen(int fd, const char* nativePath) {
  TrackedFd* t = trackedOf(fd);
  if (!t) return;
  std::lock_guard<std::mutex> guard(faultLock);
  std::free(t->path);
  t->path = strdup(nativePath ? nativePath : "");
  t->readBytes = 0;
  t->writtenBytes = 0;
}

void faultNoteClose(int fd) {
  TrackedFd* t = trackedOf(fd);
  if (!t) return;
  std::lock_guard<std::mutex> guard(faultLock);
  std::free(t->path);
  t->path = nullptr;
}

bool faultForceComponentWalk() { return state.forceWalk; }

bool faultsInjected() { return state.count > 0 || state.forceWalk; }

bool xattrFaultSet() {
  std::lock_guard<std::mutex> guard(faultLock);
  for (int i = 0; i < state.count; ++i) {
    if (state.faults[i].kind == FaultKind::xattr) return true;
  }
  return false;
}

bool faultRefusesMapping(int fd) { return descriptorFault(FaultKind::map, fd); }

}  // namespace os::posix

namespace os::faults {

using posix::FaultKind;
using posix::state;

bool set(Call call, int error, const char* pathContains, uint64_t after, uint32_t count) {
  std::lock_guard<std::mutex> guard(posix::faultLock);
  if (state.count == posix::maxFaults) return false;
  if (pathContains && std::strlen(pathContains) >= posix::maxSubstring) return false;
  posix::Fault& f = state.faults[state.count];
  f = posix::Fault{};
  f.kind = FaultKind(uint8_t(call));
  f.error = error;
  if (pathContains) std::strcpy(f.substring, pathContains);
  f.after = after;
  f.limited = count != 0;
  f.remaining = count;
  ++state.count;
  posix::installWrappers();
  return true;
}

bool parse(const char* text) {
  posix::Fault staged[posix::maxFaults];
  int staging = 0;
  const char* s = text;
  while (*s) {
    const char* end = std::strchr(s, ';');
    size_t n = end ? size_t(end - s) : std::strlen(s);
    if (n > 0) {
      if (staging + state.count == posix::maxFaults) return false;
      staged[staging] = posix::Fault{};
      if (!posix::parseFault(s, n, staged[staging])) return false;
      ++staging;
    }
    s += n;
    if (*s == ';') ++s;
  }
  if (staging == 0) return false;
  std::lock_guard<std::mutex> guard(posix::faultLock);
  for (int i = 0; i < staging; ++i) state.faults[state.count++] = staged[i];
  posix::installWrappers();
  return true;
}

void clear() {
  std::lock_guard<std::mutex> guard(posix::faultLock);
  state.count = 0;
  state.hits = 0;
  posix::sys = posix::defaultSystem;
}

uint32_t hits() {
  std::lock_guard<std::mutex> guard(posix::faultLock);
  return state.hits;
}

void forceComponentWalk(bool on) { state.forceWalk = on; }

}  // namespace os::faults

#endif  // SNAPSHOT_FAULTS
