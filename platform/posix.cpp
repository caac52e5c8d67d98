// platform/posix.cpp - the POSIX backend of platform/os.h (Linux; other POSIX systems where noted).
//
// The core sees Win32 semantics through os.h; this file maps them onto POSIX calls. Divisions, in
// the order of os.h:
//   1. System call table (the one way this file reaches the system; see posixSystem.h)
//   2. Error codes and outcomes
//   3. Text: UTF-8 <-> UTF-16 with lone surrogates for invalid bytes, and the name mapping
//   4. Times and attributes (FILETIME, the attribute word)
//   5. Files (streams, source files, read/write/seek/close)
//   6. Enumeration (readdir + statx, fnmatch for a wildcard in the last component)
//   7. Paths and code pages (fullPath, the four conversions)
//   8. Confined operations for restore (openat2 or a component walk, never following links)
//   9. Errors and clocks
//
// Only code that works on every POSIX system belongs here; Linux-only calls (openat2, statx,
// memfd_create, O_PATH) are guarded and have a portable fallback. Each thread has its own path
// buffers (made on its first call that needs them) and its own last error code, so threads may
// call these operations at once; one thread's calls are not reentrant.
#if defined(_WIN32)
#error "platform/posix.cpp is the POSIX backend; Windows builds compile platform/win32.cpp"
#endif

#include "platform/os.h"
#include "platform/posixSystem.h"

#include <dirent.h>
#include <pthread.h>
#include <sched.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/xattr.h>
#if defined(__linux__)
#include <sys/sysmacros.h>
#endif
#include <time.h>
#include <unistd.h>
#if defined(__linux__)
#include <linux/openat2.h>
#include <sys/mman.h>
#endif
#if defined(__x86_64__) || defined(__i386__)
#include <x86intrin.h>
#endif

#include <cerrno>
#include <cstdio>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <memory>
#include <new>
#include <thread>
#include <vector>

namespace os {
namespace posix {

// ==============================================================================================
// 1. System call table
// ==============================================================================================

namespace {

int callOpenat(int dirFd, const char* path, int flags, mode_t mode) {
  return ::openat(dirFd, path, flags, mode);
}

#if defined(__linux__) && defined(SYS_openat2)
long callOpenat2(int dirFd, const char* path, void* how, size_t size) {
  return ::syscall(SYS_openat2, dirFd, path, how, size);
}
#endif

int callFcntl(int fd, int command, int argument) { return ::fcntl(fd, command, argument); }

#if defined(__linux__) && defined(STATX_BTIME)
int callStatBirth(int dirFd, const char* path, int flags, struct stat* out, PosixTime* birth,
                  bool* hasBirth) {
  struct statx sx;
  if (::statx(dirFd, path, flags, STATX_BASIC_STATS | STATX_BTIME, &sx) != 0) return -1;
  std::memset(out, 0, sizeof *out);
  out->st_mode = sx.stx_mode;
  out->st_size = off_t(sx.stx_size);
  out->st_nlink = sx.stx_nlink;
  out->st_uid = sx.stx_uid;
  out->st_gid = sx.stx_gid;
  out->st_ino = ino_t(sx.stx_ino);
  out->st_dev = makedev(sx.stx_dev_major, sx.stx_dev_minor);
  out->st_atim.tv_sec = sx.stx_atime.tv_sec;
  out->st_atim.tv_nsec = sx.stx_atime.tv_nsec;
  out->st_mtim.tv_sec = sx.stx_mtime.tv_sec;
  out->st_mtim.tv_nsec = sx.stx_mtime.tv_nsec;
  out->st_ctim.tv_sec = sx.stx_ctime.tv_sec;
  out->st_ctim.tv_nsec = sx.stx_ctime.tv_nsec;
  *hasBirth = (sx.stx_mask & STATX_BTIME) != 0;
  birth->tv_sec = sx.stx_btime.tv_sec;
  birth->tv_nsec = sx.stx_btime.tv_nsec;
  return 0;
}
#endif

#if defined(__linux__) && defined(MFD_CLOEXEC)
int callMemfd(const char* name, unsigned flags) { return ::memfd_create(name, flags); }
#endif

int callPipe(int fds[2]) { return ::pipe(fds); }

// listxattrat and getxattrat (Linux 6.13): the C library of the build may not know them yet, so
// they are made by number. A kernel without them answers ENOSYS, which the backend learns at the
// first use (see xattrAtAvailable).
#if defined(__linux__) && (defined(__x86_64__) || defined(__aarch64__) || defined(__riscv))
#define SNAPSHOT_XATTR_AT 1
constexpr long sysGetxattrat = 464;
constexpr long sysListxattrat = 465;

struct XattrArgs {  // struct xattr_args of the kernel
  uint64_t value;
  uint32_t size;
  uint32_t flags;
};

ssize_t callListxattrAt(int dirFd, const char* path, char* list, size_t size) {
  return ssize_t(::syscall(sysListxattrat, dirFd, path, AT_SYMLINK_NOFOLLOW, list, size));
}

ssize_t callGetxattrAt(int dirFd, const char* path, const char* name, void* value, size_t size) {
  XattrArgs args{uint64_t(reinterpret_cast<uintptr_t>(value)), uint32_t(size), 0};
  return ssize_t(::syscall(sysGetxattrat, dirFd, path, AT_SYMLINK_NOFOLLOW, name, &args,
                           sizeof args));
}
#endif

}  // namespace

constexpr SystemCalls defaultSystem = {
    callOpenat,
#if defined(__linux__) && defined(SYS_openat2)
    callOpenat2,
#else
    nullptr,
#endif
    ::read,
    ::pread,
    ::write,
    ::lseek,
    ::close,
    callFcntl,
    ::fstat,
    ::fstatat,
#if defined(__linux__) && defined(STATX_BTIME)
    callStatBirth,
#else
    nullptr,
#endif
    ::fdopendir,
    ::readdir,
    ::closedir,
    ::mkdirat,
    ::symlinkat,
    ::unlinkat,
    ::readlinkat,
    ::fchmodat,
    ::fchmod,
    ::futimens,
    ::utimensat,
    ::getcwd,
#if defined(__linux__) && defined(MFD_CLOEXEC)
    callMemfd,
#else
    nullptr,
#endif
    callPipe,
    ::llistxattr,
    ::lgetxattr,
    ::flistxattr,
    ::fgetxattr,
#if defined(SNAPSHOT_XATTR_AT)
    callListxattrAt,
    callGetxattrAt,
#else
    nullptr,
    nullptr,
#endif
};

// Both are constant-initialised, so the table is complete before any constructor runs (the
// fault injection of test builds may swap entries from one).
constinit SystemCalls sys = defaultSystem;

}  // namespace posix

using posix::sys;
using posix::PosixTime;

namespace {

// Longest path that the core builds, in UTF-16 units (the 32,768-unit path buffers), and the
// room its native form may need (at most 3 bytes per unit).
constexpr uint32_t maxPathUnits = 32768;
constexpr uint32_t maxNativeBytes = 3 * maxPathUnits + 4;
// Longest target text of a symbolic link that the layer handles (Linux allows 4,095 bytes; a
// longer one is left for the system to refuse, so the caller gets its error).
constexpr uint32_t maxLinkTarget = 65536;

// Working buffers of the calls in progress: each thread has its own, so that calls from worker
// threads never share one (big ones do not live on the stack). They are allocated by a thread's
// first call that needs them and are left uninitialised (every call writes what it reads): as
// thread-local storage the 790 KB would be cleared, page by page, by whichever thread starts
// the new one, before it could run, and for threads that never make such a call.
struct Scratch {
  char nativePath[maxNativeBytes];   // a converted path handed to the system
  char xattrPath[maxNativeBytes];    // the path by which an entry's extended attributes are read
  char rootPath[maxNativeBytes];     // the trusted root of a confined operation
  char pattern[3 * 1024 + 4];        // fnmatch pattern built from a wildcard component
  char cwd[maxNativeBytes];          // the current directory, for fullPath
  char16_t wideWork[2 * maxPathUnits + 2];  // fullPath: the joined path before folding
  char linkTarget[maxLinkTarget + 1];
  char firstLeaf[maxNativeBytes];    // createHardLink: the leaf of the name linked to
#if defined(SNAPSHOT_FAULTS)
  char wholePath[maxNativeBytes];    // the whole native path of a confined operation
#endif
};
// A thread's Scratch is made on its first use, zero-filled pages from the system that are touched
// only as used: glibc clears a thread's zero-initialised thread-local data when it starts the
// thread, which for these 700 KB would cost each worker thread about 170 page faults before it
// has done anything.
struct ScratchHolder {
  Scratch* area = nullptr;
  ~ScratchHolder() { std::free(area); }
};
thread_local ScratchHolder scratchHolder;

Scratch& scratchArea() {
  Scratch* area = scratchHolder.area;
  if (!area) {
    area = static_cast<Scratch*>(std::calloc(1, sizeof(Scratch)));
    if (!area) std::abort();  // as a thread whose thread-local data cannot be had
    scratchHolder.area = area;
  }
  return *area;
}

// The backend's state for the whole process. holdRoot and keepFile are called before any
// worker thread starts; noOpenat2 may be learnt on any thread.
struct Backend {
  std::atomic<bool> noOpenat2{false};  // openat2 answered ENOSYS once: use the component walk
  bool keepSet = false;              // keepFile named a file: its device and inode
  int heldRootFd = -1;               // holdRoot: the root opened once for a run, and its path
  char heldRootPath[maxNativeBytes];
  dev_t keepDevice = 0;
  ino_t keepInode = 0;
};
Backend backend;

thread_local uint32_t lastCode = 0;

// ==============================================================================================
// 2. Error codes and outcomes
// ==============================================================================================

Outcome outcomeOf(int code) {
  switch (code) {
    case ENOENT:
    case ENOTDIR:
      return Outcome::notFound;
    case EACCES:
    case EPERM:
      return Outcome::accessDenied;
    case EEXIST:
      return Outcome::exists;
    case ENOSPC:
#if defined(EDQUOT)
    case EDQUOT:
#endif
      return Outcome::diskFull;
    default:
      return Outcome::other;
  }
}

/// Records `code` as the last error and returns the outcome it maps to.
Outcome fail(int code) {
  lastCode = uint32_t(code);
  return outcomeOf(code);
}

/// Records `code` as the last error and returns `outcome` (when the mapping is not the usual one).
Outcome failAs(int code, Outcome outcome) {
  lastCode = uint32_t(code);
  return outcome;
}

Outcome failErrno() { return fail(errno); }

void closeQuietly(int fd) {
  if (fd >= 0) {
    int saved = errno;
    sys.close(fd);
    errno = saved;
  }
}

int openRetry(int dirFd, const char* path, int flags, mode_t mode) {
  int fd;
  do {
    fd = sys.openat(dirFd, path, flags, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// ==============================================================================================
// 3. Text
//
// Bytes to UTF-16: valid UTF-8 (RFC 3629: no overlong forms, no encoded surrogates, nothing above
// U+10FFFF) becomes its UTF-16 form; every other byte becomes the lone surrogate U+DC00 + byte
// (U+DC80..U+DCFF, since bytes below 0x80 are always valid) and decoding resumes at the next
// byte. With the name mapping, '\' becomes U+F05C and 0x01..0x1F become U+F001..U+F01F. So that
// the mapping stays one-to-one, the UTF-8 forms of exactly those private-use characters (EF 80 81
// .. EF 80 9F, EF 81 9C) are never decoded: their three bytes become three lone surrogates, in
// names and arguments alike, and so come back as the same bytes.
// UTF-16 to bytes is the inverse: U+DC80..U+DCFF give their raw byte back, other lone
// surrogates their three-byte form, surrogate pairs four bytes; with the reverse name mapping
// U+F05C and U+F001..U+F01F give '\' and the control bytes.
// ==============================================================================================

constexpr size_t conversionFailed = size_t(-1);

/// The private-use characters that the name mapping gives to '\\' and the control bytes.
bool isMappedPrivateUse(uint32_t cp) { return cp == 0xF05C || (cp >= 0xF001 && cp <= 0xF01F); }

size_t decodeBytes(const unsigned char* in, size_t count, char16_t* out, size_t capacity,
                   bool nameMapping) {
  size_t put = 0;
  size_t i = 0;
  while (i < count) {
    unsigned b = in[i];
    uint32_t cp = 0;
    size_t length = 0;
    if (b < 0x80) {
      cp = b;
      length = 1;
      if (nameMapping && (b == '\\' || (b >= 0x01 && b <= 0x1F))) cp = 0xF000 + b;
    } else {
      size_t need = 0;
      unsigned low = 0x80, high = 0xBF;
      if (b >= 0xC2 && b <= 0xDF) {
        need = 2;
        cp = b & 0x1F;
      } else if (b >= 0xE0 && b <= 0xEF) {
        need = 3;
        cp = b & 0x0F;
        if (b == 0xE0) low = 0xA0;
        if (b == 0xED) high = 0x9F;
      } else if (b >= 0xF0 && b <= 0xF4) {
        need = 4;
        cp = b & 0x07;
        if (b == 0xF0) low = 0x90;
        if (b == 0xF4) high = 0x8F;
      }
      bool valid = need != 0 && i + need <= count;
      for (size_t k = 1; valid && k < need; ++k) {
        unsigned c = in[i + k];
        unsigned lo = k == 1 ? low : 0x80, hi = k == 1 ? high : 0xBF;
        if (c < lo || c > hi) valid = false;
        cp = (cp << 6) | (c & 0x3F);
      }
      if (valid && isMappedPrivateUse(cp)) {
        // U+F001..U+F01F and U+F05C stand for control bytes and '\\' in names; such a
        // character spelt out in the bytes keeps its three bytes as lone surrogates, so that
        // it can never be taken for the byte it stands for.
        if (put + 3 > capacity) return conversionFailed;
        for (size_t k = 0; k < 3; ++k) out[put++] = char16_t(0xDC00 + in[i + k]);
        i += 3;
        continue;
      }
      if (valid) {
        length = need;
      } else {
        cp = 0xDC00 + b;
        length = 1;
      }
    }
    if (cp >= 0x10000) {
      if (put + 2 > capacity) return conversionFailed;
      cp -= 0x10000;
      out[put++] = char16_t(0xD800 + (cp >> 10));
      out[put++] = char16_t(0xDC00 + (cp & 0x3FF));
    } else {
      if (put + 1 > capacity) return conversionFailed;
      out[put++] = char16_t(cp);
    }
    i += length;
  }
  return put;
}

size_t encodeUnits(const char16_t* in, size_t count, char* out, size_t capacity,
                   bool reverseNameMapping) {
  size_t put = 0;
  for (size_t i = 0; i < count; ++i) {
    uint32_t u = in[i];
    unsigned char bytes[4];
    size_t n;
    if (reverseNameMapping && isMappedPrivateUse(u)) {
      bytes[0] = (unsigned char)(u - 0xF000);
      n = 1;
    } else if (u < 0x80) {
      bytes[0] = (unsigned char)u;
      n = 1;
    } else if (u < 0x800) {
      bytes[0] = (unsigned char)(0xC0 | (u >> 6));
      bytes[1] = (unsigned char)(0x80 | (u & 0x3F));
      n = 2;
    } else if (u >= 0xD800 && u <= 0xDBFF && i + 1 < count && in[i + 1] >= 0xDC00 &&
               in[i + 1] <= 0xDFFF) {
      uint32_t cp = 0x10000 + ((u - 0xD800) << 10) + (uint32_t(in[i + 1]) - 0xDC00);
      ++i;
      bytes[0] = (unsigned char)(0xF0 | (cp >> 18));
      bytes[1] = (unsigned char)(0x80 | ((cp >> 12) & 0x3F));
      bytes[2] = (unsigned char)(0x80 | ((cp >> 6) & 0x3F));
      bytes[3] = (unsigned char)(0x80 | (cp & 0x3F));
      n = 4;
    } else if (u >= 0xDC80 && u <= 0xDCFF) {
      bytes[0] = (unsigned char)(u - 0xDC00);  // a byte that was not valid UTF-8
      n = 1;
    } else {
      bytes[0] = (unsigned char)(0xE0 | (u >> 12));  // also lone surrogates other than the above
      bytes[1] = (unsigned char)(0x80 | ((u >> 6) & 0x3F));
      bytes[2] = (unsigned char)(0x80 | (u & 0x3F));
      n = 3;
    }
    if (put + n > capacity) return conversionFailed;
    std::memcpy(out + put, bytes, n);
    put += n;
  }
  return put;
}

size_t unitLength(const char16_t* s) {
  size_t n = 0;
  while (s[n]) ++n;
  return n;
}

/// Converts a zero-terminated UTF-16 path into its native bytes (reverse name mapping).
Outcome toNative(const char16_t* path, size_t count, char* out, size_t capacity) {
  size_t n = encodeUnits(path, count, out, capacity - 1, true);
  if (n == conversionFailed) return failAs(ENAMETOOLONG, Outcome::other);
  out[n] = 0;
  return Outcome::ok;
}

// ==============================================================================================
// 4. Times and attributes
// ==============================================================================================

constexpr uint64_t fileTimeOf1970 = 116444736000000000ull;  // FILETIME of 1970-01-01 00:00 UTC
constexpr int64_t ticksPerSecond = 10000000;                 // 100 ns units in a second

/// FILETIME = floor(nanoseconds since 1970 / 100) + fileTimeOf1970; 0 before 1601.
uint64_t fileTimeOf(const PosixTime& t) {
  // nanoseconds are in [0, 1e9), so floor(ns / 100) splits into seconds and the sub-second part.
  int64_t ticks = int64_t(t.tv_sec) * ticksPerSecond + int64_t(t.tv_nsec) / 100;
  if (ticks < 0 && uint64_t(-ticks) > fileTimeOf1970) return 0;
  return fileTimeOf1970 + uint64_t(ticks);
}

/// The inverse of fileTimeOf; FILETIME 0 and all-ones mean "leave unchanged", as Windows has it.
PosixTime posixTimeOf(uint64_t fileTime) {
  PosixTime t;
  if (fileTime == 0 || fileTime == ~uint64_t(0)) {
    t.tv_sec = 0;
    t.tv_nsec = UTIME_OMIT;
    return t;
  }
  if (fileTime >= fileTimeOf1970) {
    uint64_t d = fileTime - fileTimeOf1970;
    t.tv_sec = time_t(d / ticksPerSecond);
    t.tv_nsec = long(d % ticksPerSecond) * 100;
  } else {
    uint64_t d = fileTimeOf1970 - fileTime;  // before 1970: round the seconds down
    uint64_t secs = d / ticksPerSecond, rest = d % ticksPerSecond;
    if (rest) {
      ++secs;
      rest = ticksPerSecond - rest;
    }
    t.tv_sec = -time_t(secs);
    t.tv_nsec = long(rest) * 100;
  }
  return t;
}

bool isSpecial(mode_t mode) { return !S_ISREG(mode) && !S_ISDIR(mode) && !S_ISLNK(mode); }

/// Nanoseconds since 1970, held at the ends of the signed 64-bit range (years 1677..2262).
int64_t nanosecondsOf(const PosixTime& t) {
  constexpr int64_t limit = INT64_MAX / 1000000000 - 1;
  if (t.tv_sec > limit) return INT64_MAX;
  if (t.tv_sec < -limit) return INT64_MIN;
  return int64_t(t.tv_sec) * 1000000000 + int64_t(t.tv_nsec);
}

void fillPosixStatus(const struct stat& st, PosixStatus& out) {
  out.mode = uint32_t(st.st_mode);
  out.uid = uint32_t(st.st_uid);
  out.gid = uint32_t(st.st_gid);
  out.nlink = uint64_t(st.st_nlink);
  out.dev = uint64_t(st.st_dev);
  out.ino = uint64_t(st.st_ino);
  out.ctimeNs = nanosecondsOf(st.st_ctim);
  out.mtimeNs = nanosecondsOf(st.st_mtim);
  out.atimeNs = nanosecondsOf(st.st_atim);
}

/// Fills find data from an entry's status (not following links) and its native name.
/// Returns false for an entry that is left out (FIFO, socket, device) or whose name cannot be
/// converted.
bool fillFindData(const struct stat& st, const PosixTime* birth, const char* name,
                  FindData& data) {
  if (isSpecial(st.st_mode)) return false;
  uint32_t attributes = 0;
  uint64_t size = 0;
  if (S_ISDIR(st.st_mode)) {
    attributes |= attrDirectory;
  } else if (S_ISLNK(st.st_mode)) {
    attributes |= attrReparsePoint;
    size = uint64_t(st.st_size);  // the length of the target text
  } else {
    size = uint64_t(st.st_size);
    if (st.st_mode & S_IXUSR) attributes |= attrArchive;
  }
  if (!S_ISLNK(st.st_mode) && !(st.st_mode & S_IWUSR)) attributes |= attrReadOnly;
  if (name[0] == '.') attributes |= attrHidden;
  if (S_ISREG(st.st_mode) && attributes == 0) attributes = attrNormal;

  size_t nameLength = std::strlen(name);
  size_t units = decodeBytes(reinterpret_cast<const unsigned char*>(name), nameLength, data.name,
                             maxNameUnits, true);
  if (units == conversionFailed) return false;
  data.name[units] = 0;
  data.attributes = attributes;
  data.size = size;
  data.lastWriteTime = fileTimeOf(st.st_mtim);
  data.lastAccessTime = fileTimeOf(st.st_atim);
  data.creationTime = birth ? fileTimeOf(*birth) : data.lastWriteTime;
  fillPosixStatus(st, data.posix);
  return true;
}

#if defined(AT_NO_AUTOMOUNT)
constexpr int noAutomount = AT_NO_AUTOMOUNT;  // Linux: a walk does not trigger automounts
#else
constexpr int noAutomount = 0;
#endif

/// Status of `path` relative to `dirFd` without following a link, with the birth time where
/// the file system reports one (`hasBirth` false otherwise).
int statEntry(int dirFd, const char* path, struct stat& st, PosixTime& birth,
              bool& hasBirth) {
  hasBirth = false;
  if (sys.statBirth) {
    int r = sys.statBirth(dirFd, path, AT_SYMLINK_NOFOLLOW | noAutomount, &st, &birth,
                          &hasBirth);
    if (r == 0 || errno != ENOSYS) return r;
  }
  return sys.fstatat(dirFd, path, &st, AT_SYMLINK_NOFOLLOW | noAutomount);
}

/// The process's umask. POSIX can only read it by setting it, so it is set back at once; it is
/// not cached, since a program (or a test) may change it.
mode_t currentUmask() {
  mode_t mask = ::umask(022);
  ::umask(mask);
  return mask;
}

}  // namespace

// ==============================================================================================
// 5. Files
// ==============================================================================================

namespace {

/// Refuses anything but a regular file on an open descriptor (a directory as Windows does, a
/// FIFO or device because reading it could block), and clears the O_NONBLOCK it was opened with.
Outcome keepRegular(int fd) {
  struct stat st;
  if (sys.fstat(fd, &st) != 0) {
    Outcome o = failErrno();
    closeQuietly(fd);
    return o;
  }
  if (S_ISDIR(st.st_mode)) {
    closeQuietly(fd);
    return failAs(EISDIR, Outcome::accessDenied);
  }
  if (!S_ISREG(st.st_mode)) {
    closeQuietly(fd);
    return failAs(EPERM, Outcome::accessDenied);
  }
  // O_NONBLOCK is the only status flag these opens set; F_SETFL leaves the access mode alone.
  sys.fcntl(fd, F_SETFL, 0);
  return Outcome::ok;
}

/// Writes bytes that the backend itself produces (a link's text into its stand-in file). Goes
/// around injected write faults, which are meant for the callers' own writes.
bool writeInternal(int fd, const char* bytes, size_t count) {
  while (count > 0) {
    ssize_t n = posix::defaultSystem.write(fd, bytes, count);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes += n;
    count -= size_t(n);
  }
  return true;
}

/// Serves the target text of the symbolic link `name` (relative to `dirFd`) as the content of a
/// readable, seekable file; `nativePath` is its whole path, for the fault layer.
Outcome openLinkText(int dirFd, const char* name, [[maybe_unused]] const char* nativePath,
                     File& out) {
  ssize_t n = sys.readlinkat(dirFd, name, scratchArea().linkTarget, maxLinkTarget);
  if (n < 0) return failErrno();
  if (size_t(n) >= maxLinkTarget) return failAs(ENAMETOOLONG, Outcome::other);
  int fd = -1;
  if (sys.memfd) fd = sys.memfd("snapshot-link", MFD_CLOEXEC);
  if (fd >= 0) {
    if (!writeInternal(fd, scratchArea().linkTarget, size_t(n)) || sys.lseek(fd, 0, SEEK_SET) != 0) {
      Outcome o = failErrno();
      closeQuietly(fd);
      return o;
    }
  } else {
    // No memfd: a pipe holds the text (at most 4 KiB, below any pipe's capacity); such a
    // handle can be read but not positioned.
    int fds[2];
    if (sys.pipe(fds) != 0) return failErrno();
    bool written = writeInternal(fds[1], scratchArea().linkTarget, size_t(n));
    Outcome o = written ? Outcome::ok : failErrno();
    sys.close(fds[1]);
    if (o != Outcome::ok) {
      closeQuietly(fds[0]);
      return o;
    }
    fd = fds[0];
    sys.fcntl(fd, F_SETFD, FD_CLOEXEC);
  }
  SNAPSHOT_FAULT_OPEN(fd, nativePath);
  out.value = fd;
  return Outcome::ok;
}

}  // namespace

Outcome openStream(const char* path, StreamMode mode, File& out) {
  // Streams are named by the user (output directory, nodedump's argument): a FIFO or device named
  // there is opened as asked, like CreateFileA would; only a directory is refused.
  int fd;
  if (mode == StreamMode::createTruncate) {
    SNAPSHOT_FAULT_CONTEXT(create, path);
    fd = openRetry(AT_FDCWD, path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  } else if (mode == StreamMode::openReadWrite) {
    SNAPSHOT_FAULT_CONTEXT(create, path);
    fd = openRetry(AT_FDCWD, path, O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  } else {
    SNAPSHOT_FAULT_CONTEXT(open, path);
    fd = openRetry(AT_FDCWD, path, O_RDONLY | O_CLOEXEC | O_NOCTTY, 0);
  }
  if (fd < 0) return failErrno();
  struct stat st;
  if (sys.fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
    Outcome o = S_ISDIR(st.st_mode) ? failAs(EISDIR, Outcome::accessDenied) : failErrno();
    closeQuietly(fd);
    return o;
  }
  SNAPSHOT_FAULT_OPEN(fd, path);
  out.value = fd;
  return Outcome::ok;
}

namespace {

/// Opens the source file `name` relative to `dirFd` (AT_FDCWD: `name` is the whole path);
/// `nativePath` is its whole path, for the fault layer.
Outcome openReadAt(int dirFd, const char* name, const char* nativePath, File& out) {
  SNAPSHOT_FAULT_CONTEXT(open, nativePath);
  // Look before opening: a link is served as its text and a FIFO or device is never opened.
  struct stat st;
  if (sys.fstatat(dirFd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return failErrno();
  if (S_ISLNK(st.st_mode)) return openLinkText(dirFd, name, nativePath, out);
  if (S_ISDIR(st.st_mode)) return failAs(EISDIR, Outcome::accessDenied);
  if (!S_ISREG(st.st_mode)) return failAs(EPERM, Outcome::accessDenied);
  // O_NOFOLLOW and O_NONBLOCK keep the promise if the entry is replaced meanwhile.
  int fd = openRetry(dirFd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, 0);
  if (fd < 0) return failErrno();
  Outcome o = keepRegular(fd);
  if (o != Outcome::ok) return o;
  SNAPSHOT_FAULT_OPEN(fd, nativePath);
  out.value = fd;
  return Outcome::ok;
}

/// The last component of a native path (after its last '/').
const char* lastComponent(const char* native) {
  const char* slash = std::strrchr(native, '/');
  return slash ? slash + 1 : native;
}

}  // namespace

Outcome openRead(const char16_t* path, File& out) {
  char* native = scratchArea().nativePath;
  Outcome o = toNative(path, unitLength(path), native, sizeof scratchArea().nativePath);
  if (o != Outcome::ok) return o;
  return openReadAt(AT_FDCWD, native, native, out);
}

Outcome openStreamWide(const char16_t* path, File& out) {
  Outcome o = toNative(path, unitLength(path), scratchArea().nativePath, sizeof scratchArea().nativePath);
  if (o != Outcome::ok) return o;
  return openStream(scratchArea().nativePath, StreamMode::openExisting, out);
}

Outcome read(File file, void* buffer, uint32_t count, uint32_t& got) {
  got = 0;
  char* p = static_cast<char*>(buffer);
  while (got < count) {
    ssize_t n = sys.read(int(file.value), p + got, count - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return failErrno();
    }
    if (n == 0) break;
    got += uint32_t(n);
  }
  if (got == 0 && count > 0) return Outcome::endOfData;
  return Outcome::ok;
}

Outcome write(File file, const void* buffer, uint32_t count, uint32_t& put) {
  put = 0;
  const char* p = static_cast<const char*>(buffer);
  while (put < count) {
    ssize_t n = sys.write(int(file.value), p + put, count - put);
    if (n < 0) {
      if (errno == EINTR) continue;
      return failErrno();
    }
    // A regular file that takes no byte has no room left.
    if (n == 0) return fail(ENOSPC);
    put += uint32_t(n);
  }
  return Outcome::ok;
}

Outcome readAt(File file, uint64_t offset, void* buffer, uint32_t count, uint32_t& got) {
  got = 0;
  if (offset > uint64_t(INT64_MAX) - count) return fail(EINVAL);
  char* p = static_cast<char*>(buffer);
  while (got < count) {
    ssize_t n = sys.pread(int(file.value), p + got, count - got, off_t(offset + got));
    if (n < 0) {
      if (errno == EINTR) continue;
      return failErrno();
    }
    if (n == 0) break;
    got += uint32_t(n);
  }
  if (got == 0 && count > 0) return Outcome::endOfData;
  return Outcome::ok;
}

Outcome seek(File file, uint64_t offset) {
  if (offset > uint64_t(INT64_MAX)) return fail(EINVAL);
  if (sys.lseek(int(file.value), off_t(offset), SEEK_SET) < 0) return failErrno();
  return Outcome::ok;
}

Outcome seekEnd(File file, uint64_t& size) {
  off_t end = sys.lseek(int(file.value), 0, SEEK_END);
  if (end < 0) return failErrno();
  size = uint64_t(end);
  return Outcome::ok;
}

void close(File file) {
  if (!file.valid()) return;
  SNAPSHOT_FAULT_CLOSE(int(file.value));
  sys.close(int(file.value));  // never retried: on Linux the descriptor is gone even on EINTR
}

Outcome setFileSize(File file, uint64_t bytes) {
  if (bytes > uint64_t(INT64_MAX)) return fail(EFBIG);
  struct stat st;
  if (::fstat(int(file.value), &st) != 0) return failErrno();
  while (::ftruncate(int(file.value), off_t(bytes)) != 0) {
    if (errno != EINTR) return failErrno();
  }
  // Room for the grown part is taken now where the file system can: a file that is grown only
  // nominally and later filled through a mapping would end the process (SIGBUS) on a full disk.
  if (bytes > uint64_t(st.st_size)) {
    int e = ::posix_fallocate(int(file.value), st.st_size, off_t(bytes - uint64_t(st.st_size)));
    if (e == ENOSPC || e == EDQUOT || e == EFBIG) return fail(e);
  }
  return Outcome::ok;
}

Outcome mapFile(File file, uint64_t bytes, bool writable, void*& view) {
  view = nullptr;
  if (bytes == 0) return Outcome::ok;
  if (bytes > uint64_t(SIZE_MAX)) return fail(ENOMEM);
  if (posix::faultRefusesMapping(int(file.value))) return failErrno();
  void* mapped = ::mmap(nullptr, size_t(bytes), writable ? PROT_READ | PROT_WRITE : PROT_READ,
                        MAP_SHARED, int(file.value), 0);
  if (mapped == MAP_FAILED) return failErrno();
  view = mapped;
  return Outcome::ok;
}

void unmapFile(void* view, uint64_t bytes) {
  if (view && bytes > 0) ::munmap(view, size_t(bytes));
}

// ==============================================================================================
// 6. Enumeration
//
// A pattern names a directory and a last component. Without '*' or '?' in that component the
// enumeration yields the one entry it names. "*" (and "*.*", which Windows treats alike) lists the
// directory in readdir order; any other wildcard filters with fnmatch, where only '*' and '?' are
// special (a '[' is matched literally, backslashes are plain characters). "." and ".." are not
// returned; FIFOs, sockets and device nodes are left out; links are never followed.
//
// Every enumeration keeps its directory open (the listing's own descriptor, or for a single entry
// a handle of the directory holding it), so that the entries it hands out can be entered and read
// relative to it (findFirstIn, openReadIn): a walk that goes down this way resolves one name at a
// time and follows no link, whatever happens to the paths above it meanwhile.
// ==============================================================================================

namespace {

#if defined(O_PATH)
constexpr int directoryHandleFlags = O_PATH | O_DIRECTORY | O_CLOEXEC;
#else
constexpr int directoryHandleFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
#endif

struct ExamineBatch;

struct FindState {
  DIR* dir = nullptr;        // null: a single-entry enumeration, already handed out
  int dirFd = -1;            // the directory of the entries: dirfd(dir), or the handle below
  int entryParentFd = -1;    // single entry: a handle of the directory holding it
  bool matchAll = false;
  char pattern[sizeof scratchArea().pattern] = {};
  ExamineBatch* batch = nullptr;  // examining ahead: the names listed and not yet handed out
  bool listingOver = false;       // examining ahead: readdir has ended (batch->endError tells how)
};

// ----------------------------------------------------------------------------------------------
// Examining ahead. A listing reads up to examineAheadEntries names into a batch, and the thread
// that steps through it and the helper threads take the names one by one (a compare-and-swap on
// one word that holds the batch's generation, its name count and the next name to take) and
// examine them; the stepping thread hands them out in listing order, each once its examination
// is done, examining names itself while it would otherwise wait. Batches are never freed (a free
// list keeps them), so a helper that comes late to a batch that has moved on only finds its
// word changed.
// ----------------------------------------------------------------------------------------------

/// Whether the running kernel has listxattrat and getxattrat, asked once with a listing of the
/// root (a kernel without them, or a filter of system calls that refuses them, answers with an
/// error that no listing of "/" gives).
bool xattrAtAvailable() {
#if defined(SNAPSHOT_XATTR_AT)
  static const bool available = [] {
    const int saved = errno;
    const ssize_t n = posix::defaultSystem.listxattrAt(AT_FDCWD, "/", nullptr, 0);
    const bool yes = n >= 0 || (errno != ENOSYS && errno != EPERM && errno != EINVAL);
    errno = saved;
    return yes;
  }();
  return available;
#else
  return false;
#endif
}

/// True when the entry `name` of the directory open as `dirFd` has no extended attributes:
/// asked for the size of its list only, without following a link. Any failure counts as not
/// known (false): whoever lists the entry later meets it again.
bool hasNoAttributes(int dirFd, const char* name) {
  ssize_t n;
  if (xattrAtAvailable()) {
    do {
      n = posix::defaultSystem.listxattrAt(dirFd, name, nullptr, 0);
    } while (n < 0 && errno == EINTR);
    return n == 0;
  }
  char path[64 + 256];
  int length = std::snprintf(path, sizeof path, "/proc/self/fd/%d/%s", dirFd, name);
  if (length < 0 || size_t(length) >= sizeof path) return false;
  do {
    n = posix::defaultSystem.llistxattr(path, nullptr, 0);
  } while (n < 0 && errno == EINTR);
  return n == 0;
}

struct ExamineBatch {
  struct Slot {
    char name[256];  // a d_name: NAME_MAX bytes and the zero
    int result = 0;  // statEntry's
    int error = 0;   // its errno
    bool hasBirth = false;
    bool noAttributes = false;  // asked: a directory or link without extended attributes
    struct stat st;
    PosixTime birth;
    std::atomic<uint32_t> done{0};  // the generation whose examination this slot holds
  };
  /// generation << 32 | count << 16 | next index to take
  std::atomic<uint64_t> claim{0};
  uint32_t generation = 0;
  uint32_t count = 0;
  uint32_t handed = 0;  // the stepping thread's next slot
  int dirFd = -1;
  bool askAttributes = false;  // examineAttributesAhead of the listing's thread
  int endError = 0;     // the errno that ended the listing, 0 for its end
  ExamineBatch* nextFree = nullptr;
  Slot slots[examineAheadEntries];

  /// Takes one name of the current generation and examines it; false when none is left.
  bool examineOne() {
    uint64_t word = claim.load(std::memory_order_acquire);
    for (;;) {
      const uint32_t next = uint32_t(word & 0xFFFF), names = uint32_t(word >> 16) & 0xFFFF;
      if (next >= names) return false;
      if (claim.compare_exchange_weak(word, word + 1, std::memory_order_acq_rel,
                                      std::memory_order_acquire)) {
        Slot& slot = slots[next];
        slot.result = statEntry(dirFd, slot.name, slot.st, slot.birth, slot.hasBirth);
        slot.error = slot.result == 0 ? 0 : errno;
        slot.noAttributes = askAttributes && slot.result == 0 &&
                            (S_ISDIR(slot.st.st_mode) || S_ISLNK(slot.st.st_mode)) &&
                            hasNoAttributes(dirFd, slot.name);
        slot.done.store(uint32_t(word >> 32), std::memory_order_release);
        return true;
      }
    }
  }
  /// No further name of the current generation is taken; returns once those taken are examined.
  void settle() {
    uint64_t word = claim.load(std::memory_order_acquire);
    for (;;) {
      const uint64_t names = (word >> 16) & 0xFFFF;
      const uint64_t closed = (word & ~uint64_t(0xFFFF)) | names;
      if (claim.compare_exchange_weak(word, closed, std::memory_order_acq_rel,
                                      std::memory_order_acquire)) {
        break;
      }
    }
    const uint32_t taken = uint32_t(word & 0xFFFF);
    for (uint32_t i = handed; i < taken; ++i) {
      while (slots[i].done.load(std::memory_order_acquire) != generation) std::this_thread::yield();
    }
  }
};

/// The helper threads and the free batches, for the whole process. Made once and never ended:
/// the helpers sleep between batches and the process ends with them.
class ExaminePool {
 public:
  ExamineBatch* take() {
    std::lock_guard<std::mutex> lock(mutex_);
    ExamineBatch* batch = free_;
    if (batch) {
      free_ = batch->nextFree;
      return batch;
    }
    return new (std::nothrow) ExamineBatch;
  }
  void give(ExamineBatch* batch) {
    std::lock_guard<std::mutex> lock(mutex_);
    batch->nextFree = free_;
    free_ = batch;
  }
  /// Offers a filled batch to `helpers` threads (started as needed; fewer when they cannot be).
  void offer(ExamineBatch* batch, uint32_t helpers) {
    bool wake = false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      while (started_ < helpers && startHelper()) ++started_;
      offered_ = batch;
      offers_.fetch_add(1, std::memory_order_release);
      // About eight names a helper: more helpers would mostly wait for their turn.
      const uint32_t names = uint32_t(batch->claim.load(std::memory_order_relaxed) >> 16) & 0xFFFF;
      const uint32_t wanted = names / 8 < helpers ? names / 8 : helpers;
      wake = sleeping_ < wanted ? sleeping_ : wanted;
    }
    for (uint32_t i = 0; i < wake; ++i) wakeCv_.notify_one();
  }

 private:
  bool startHelper() {
    // std::thread reports a failure to start by an exception, which this build has not: the
    // helper is started through the system's own call.
    pthread_t id;
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) return false;
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    const bool ok = pthread_create(&id, &attr, &ExaminePool::helperMain, this) == 0;
    pthread_attr_destroy(&attr);
    return ok;
  }
  static void* helperMain(void* self) {
    static_cast<ExaminePool*>(self)->helper();
    return nullptr;
  }
  void helper() {
    uint64_t seen = 0;
    for (;;) {
      // Listings follow each other closely in a walk: a helper looks for the next batch a
      // little while before it sleeps, since being woken costs more than the looking.
      for (uint32_t spin = 0; spin < spinRounds; ++spin) {
        if (offers_.load(std::memory_order_acquire) != seen) break;
        std::this_thread::yield();
      }
      ExamineBatch* batch = nullptr;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        ++sleeping_;
        wakeCv_.wait(lock, [&] { return offers_.load(std::memory_order_relaxed) != seen; });
        --sleeping_;
        seen = offers_.load(std::memory_order_relaxed);
        batch = offered_;
      }
      while (batch->examineOne()) {
      }
    }
  }
  static constexpr uint32_t spinRounds = 200;

  std::mutex mutex_;
  std::condition_variable wakeCv_;
  ExamineBatch* free_ = nullptr;
  ExamineBatch* offered_ = nullptr;
  std::atomic<uint64_t> offers_{0};
  uint32_t started_ = 0;
  uint32_t sleeping_ = 0;
};

ExaminePool* examinePool() {
  static ExaminePool* pool = new ExaminePool;  // never ended, see above
  return pool;
}

thread_local uint32_t examineHelpers = 0;
thread_local bool examiningAhead = false;
thread_local bool attributesAhead = false;

/// Fills the enumeration's batch with the next names of its listing and offers them to the
/// helpers; at the end of the listing marks it over.
void fillBatch(FindState& state) {
  ExamineBatch& b = *state.batch;
  uint32_t names = 0;
  while (names < examineAheadEntries) {
    errno = 0;
    struct dirent* e = sys.readdir(state.dir);
    if (!e) {
      state.listingOver = true;
      b.endError = errno;
      break;
    }
    const char* name = e->d_name;
    if (name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0))) continue;
    if (!state.matchAll && fnmatch(state.pattern, name, FNM_NOESCAPE) != 0) continue;
    size_t length = std::strlen(name);
    if (length >= sizeof b.slots[0].name) length = sizeof b.slots[0].name - 1;
    std::memcpy(b.slots[names].name, name, length);
    b.slots[names].name[length] = 0;
    ++names;
  }
  b.dirFd = state.dirFd;
  b.askAttributes = attributesAhead && !posix::xattrFaultSet();
  b.count = names;
  b.handed = 0;
  b.generation += 1;
  if (b.generation > 0xFFFFFFFEu) b.generation = 1;
  b.claim.store(uint64_t(b.generation) << 32 | uint64_t(names) << 16, std::memory_order_release);
  if (names > 1 && examineHelpers > 0) examinePool()->offer(&b, examineHelpers);
}

/// nextListed for an enumeration that examines ahead: the same entries, outcomes and codes.
Outcome nextExamined(FindState& state, FindData& data) {
  if (!state.batch) {
    state.batch = examinePool()->take();
    if (!state.batch) return fail(ENOMEM);
    state.batch->count = state.batch->handed = 0;
    state.batch->endError = 0;
  }
  for (;;) {
    ExamineBatch& b = *state.batch;
    if (b.handed == b.count) {
      if (state.listingOver) {
        const int code = b.endError;
        examinePool()->give(state.batch);
        state.batch = nullptr;
        // The listing stays over: further calls give its end.
        return code == 0 ? Outcome::endOfData : fail(code);
      }
      fillBatch(state);
      continue;
    }
    ExamineBatch::Slot& slot = b.slots[b.handed];
    while (slot.done.load(std::memory_order_acquire) != b.generation) {
      if (!b.examineOne()) std::this_thread::yield();
    }
    ++b.handed;
    const char* name = slot.name;
    if (slot.result != 0) {
      if (slot.error == ENOENT) continue;  // gone meanwhile
      data = FindData{};
      if (decodeBytes(reinterpret_cast<const unsigned char*>(name), std::strlen(name), data.name,
                      maxNameUnits, true) == conversionFailed) {
        data.name[0] = 0;
      }
      return failAs(slot.error, Outcome::listedOnly);
    }
    if (fillFindData(slot.st, slot.hasBirth ? &slot.birth : nullptr, name, data)) {
      data.posix.noAttributes = slot.noAttributes;
      return Outcome::ok;
    }
  }
}

/// Ends examining ahead for the enumeration: what helpers took is waited for.
void dropBatch(FindState& state) {
  if (!state.batch) return;
  state.batch->settle();
  examinePool()->give(state.batch);
  state.batch = nullptr;
}

bool hasWildcard(const char* s) {
  for (; *s; ++s)
    if (*s == '*' || *s == '?') return true;
  return false;
}

/// Turns a Win32 wildcard component into an fnmatch pattern in which only '*' and '?' are special.
bool buildPattern(const char* component, char* out, size_t capacity) {
  size_t put = 0;
  for (const char* s = component; *s; ++s) {
    const char* piece = *s == '[' ? "[[]" : nullptr;
    size_t n = piece ? 3 : 1;
    if (put + n + 1 > capacity) return false;
    if (piece) {
      std::memcpy(out + put, piece, n);
    } else {
      out[put] = *s;
    }
    put += n;
  }
  out[put] = 0;
  return true;
}

/// The next entry of a listing that the pattern accepts and that is not left out. A failed
/// readdir ends the listing with its error; an entry whose status cannot be read gives
/// listedOnly with its name (one that is gone meanwhile is skipped).
Outcome nextListed(FindState& state, FindData& data) {
  if (state.batch || state.listingOver || examiningAhead) {
    if (state.listingOver && !state.batch) return Outcome::endOfData;
    return nextExamined(state, data);
  }
  for (;;) {
    errno = 0;
    struct dirent* e = sys.readdir(state.dir);
    if (!e) return errno == 0 ? Outcome::endOfData : failErrno();
    const char* name = e->d_name;
    if (name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0))) continue;
    if (!state.matchAll && fnmatch(state.pattern, name, FNM_NOESCAPE) != 0) continue;
    struct stat st;
    PosixTime birth;
    bool hasBirth;
    if (statEntry(state.dirFd, name, st, birth, hasBirth) != 0) {
      if (errno == ENOENT) continue;  // gone meanwhile
      int code = errno;
      data = FindData{};
      if (decodeBytes(reinterpret_cast<const unsigned char*>(name), std::strlen(name), data.name,
                      maxNameUnits, true) == conversionFailed) {
        data.name[0] = 0;
      }
      return failAs(code, Outcome::listedOnly);
    }
    if (fillFindData(st, hasBirth ? &birth : nullptr, name, data)) return Outcome::ok;
  }
}

/// Starts listing the directory open as `fd` (taken over) for the last component `last`.
Outcome startListing(int fd, const char* last, [[maybe_unused]] const char* nativeDir,
                     Find& out, FindData& data) {
  FindState* state = new (std::nothrow) FindState;
  if (!state) {
    closeQuietly(fd);
    return fail(ENOMEM);
  }
  state->matchAll = std::strcmp(last, "*") == 0 || std::strcmp(last, "*.*") == 0;
  if (!state->matchAll && !buildPattern(last, state->pattern, sizeof state->pattern)) {
    closeQuietly(fd);
    delete state;
    return fail(ENAMETOOLONG);
  }
  DIR* dir = sys.fdopendir(fd);
  if (!dir) {
    Outcome failed = failErrno();
    closeQuietly(fd);
    delete state;
    return failed;
  }
  SNAPSHOT_FAULT_OPEN(fd, nativeDir);
  state->dir = dir;
  state->dirFd = fd;
  Outcome o = nextListed(*state, data);
  if (o != Outcome::ok && o != Outcome::listedOnly) {
    SNAPSHOT_FAULT_CLOSE(fd);
    sys.closedir(dir);
    delete state;
    return o;
  }
  out.value = reinterpret_cast<intptr_t>(state);
  return o;
}

/// The directory descriptor of a valid enumeration, -1 for none.
int directoryOf(Find find) {
  if (!find.valid()) return -1;
  return reinterpret_cast<const FindState*>(find.value)->dirFd;
}

}  // namespace

Outcome findFirst(const char16_t* pattern, Find& out, FindData& data) {
  char* native = scratchArea().nativePath;
  Outcome o = toNative(pattern, unitLength(pattern), native, sizeof scratchArea().nativePath);
  if (o != Outcome::ok) return o;
  char* slash = std::strrchr(native, '/');
  const char* last = slash ? slash + 1 : native;
  if (*last == 0) return fail(ENOENT);  // "dir/" names no entry, as FindFirstFileW has it

  // The directory part: "/" for "/x", "." for a bare "x".
  const char* dirPath = ".";
  if (slash == native) {
    dirPath = "/";
  } else if (slash) {
    *slash = 0;
    dirPath = native;
  }

  if (!hasWildcard(last)) {
    // The directory holding the entry is opened first, so that the entry is examined, and later
    // entered or read, relative to that same directory.
    int parentFd = openRetry(AT_FDCWD, dirPath, directoryHandleFlags, 0);
    if (parentFd < 0) return failErrno();
    struct stat st;
    PosixTime birth;
    bool hasBirth;
    if (statEntry(parentFd, last, st, birth, hasBirth) != 0) {
      Outcome failed = failErrno();
      closeQuietly(parentFd);
      return failed;
    }
    if (!fillFindData(st, hasBirth ? &birth : nullptr, last, data)) {
      closeQuietly(parentFd);
      return Outcome::endOfData;
    }
    FindState* state = new (std::nothrow) FindState;
    if (!state) {
      closeQuietly(parentFd);
      return fail(ENOMEM);
    }
    state->dirFd = parentFd;
    state->entryParentFd = parentFd;
    out.value = reinterpret_cast<intptr_t>(state);
    return Outcome::ok;
  }

  SNAPSHOT_FAULT_CONTEXT(list, dirPath);
  int fd = openRetry(AT_FDCWD, dirPath, O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
  if (fd < 0) return failErrno();
  return startListing(fd, last, dirPath, out, data);
}

Outcome findFirstIn(Find parent, const char16_t* pattern, Find& out, FindData& data) {
  int parentFd = directoryOf(parent);
  if (parentFd < 0) return findFirst(pattern, out, data);
  char* native = scratchArea().nativePath;
  Outcome o = toNative(pattern, unitLength(pattern), native, sizeof scratchArea().nativePath);
  if (o != Outcome::ok) return o;
  // "<...>/<name>/<last>": <name> is opened in the parent's directory.
  char* slash = std::strrchr(native, '/');
  if (!slash || slash == native) return findFirst(pattern, out, data);
  const char* last = slash + 1;
  if (*last == 0) return fail(ENOENT);
  *slash = 0;
  const char* name = lastComponent(native);
  if (!hasWildcard(last) || *name == 0) {
    *slash = '/';
    return findFirst(pattern, out, data);
  }
  SNAPSHOT_FAULT_CONTEXT(list, native);
  int fd = openRetry(parentFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0);
  if (fd < 0) return failErrno();
  return startListing(fd, last, native, out, data);
}

Outcome findNext(Find find, FindData& data) {
  if (!find.valid()) return Outcome::endOfData;
  FindState* state = reinterpret_cast<FindState*>(find.value);
  if (!state->dir) return Outcome::endOfData;
  return nextListed(*state, data);
}

void findClose(Find find) {
  if (!find.valid()) return;
  FindState* state = reinterpret_cast<FindState*>(find.value);
  dropBatch(*state);
  if (state->dir) {
    SNAPSHOT_FAULT_CLOSE(state->dirFd);
    sys.closedir(state->dir);
  }
  if (state->entryParentFd >= 0) closeQuietly(state->entryParentFd);
  delete state;
}

void examineAttributesAhead(bool on) { attributesAhead = on; }

void examineAheadOnThisThread(uint32_t helpers) {
  examineHelpers = helpers;
  examiningAhead = true;
  if (helpers == 0) examiningAhead = false;
}

Outcome openReadIn(Find directory, const char16_t* path, File& out) {
  int dirFd = directoryOf(directory);
  if (dirFd < 0) return openRead(path, out);
  char* native = scratchArea().nativePath;
  Outcome o = toNative(path, unitLength(path), native, sizeof scratchArea().nativePath);
  if (o != Outcome::ok) return o;
  const char* name = lastComponent(native);
  if (*name == 0) return fail(ENOENT);
  return openReadAt(dirFd, name, native, out);
}

Outcome examineIn(Find directory, const char16_t* path, FindData& data) {
  int dirFd = directoryOf(directory);
  if (dirFd < 0) return fail(EBADF);
  char* native = scratchArea().nativePath;
  Outcome o = toNative(path, unitLength(path), native, sizeof scratchArea().nativePath);
  if (o != Outcome::ok) return o;
  const char* name = lastComponent(native);
  if (*name == 0) return fail(ENOENT);
  struct stat st;
  PosixTime birth;
  bool hasBirth;
  if (statEntry(dirFd, name, st, birth, hasBirth) != 0) return failErrno();
  FindData fresh;
  if (!fillFindData(st, hasBirth ? &birth : nullptr, name, fresh)) return fail(ENOENT);
  data = fresh;
  return Outcome::ok;
}

// ==============================================================================================
// 7. Paths and code pages
// ==============================================================================================

Outcome fullPath(const char16_t* path, char16_t* out, uint32_t capacity, uint32_t& length) {
  size_t pathLength = unitLength(path);
  if (pathLength == 0) return fail(EINVAL);  // GetFullPathNameW fails on an empty path too
  if (pathLength > maxPathUnits) return failAs(ENAMETOOLONG, Outcome::other);

  // Join with the current directory (decoded as an argument is: no name mapping).
  char16_t* joined = scratchArea().wideWork;
  size_t n = 0;
  if (path[0] != u'/') {
    if (!sys.getcwd(scratchArea().cwd, sizeof scratchArea().cwd)) return failErrno();
    size_t cwdLength = std::strlen(scratchArea().cwd);
    n = decodeBytes(reinterpret_cast<const unsigned char*>(scratchArea().cwd), cwdLength, joined,
                    maxPathUnits, false);
    if (n == conversionFailed) return failAs(ENAMETOOLONG, Outcome::other);
    joined[n++] = u'/';
  }
  std::memcpy(joined + n, path, pathLength * sizeof(char16_t));
  n += pathLength;
  bool trailing = path[pathLength - 1] == u'/';

  // Fold "." and ".." component by component, in place (the folded text never runs ahead of
  // the text still to read); ".." stops at the root.
  size_t put = 1;  // joined[0] is '/': cwd and absolute paths both start with it
  size_t i = 0;
  while (i < n) {
    while (i < n && joined[i] == u'/') ++i;
    size_t start = i;
    while (i < n && joined[i] != u'/') ++i;
    size_t len = i - start;
    if (len == 0 || (len == 1 && joined[start] == u'.')) continue;
    if (len == 2 && joined[start] == u'.' && joined[start + 1] == u'.') {
      while (put > 1 && joined[put - 1] != u'/') --put;
      if (put > 1) --put;  // the separator in front of the dropped component
      continue;
    }
    if (put > 1) joined[put++] = u'/';
    std::memmove(joined + put, joined + start, len * sizeof(char16_t));
    put += len;
  }
  if (trailing && put > 1) joined[put++] = u'/';
  if (put + 1 > capacity) return failAs(ENAMETOOLONG, Outcome::other);
  std::memcpy(out, joined, put * sizeof(char16_t));
  out[put] = 0;
  length = uint32_t(put);
  return Outcome::ok;
}

Outcome probeDirectory(const char16_t* path) {
  Outcome o = toNative(path, unitLength(path), scratchArea().nativePath, sizeof scratchArea().nativePath);
  if (o != Outcome::ok) return o;
  struct stat st;
  if (sys.fstatat(AT_FDCWD, scratchArea().nativePath, &st, 0) != 0) return failErrno();
  if (!S_ISDIR(st.st_mode)) return failAs(ENOTDIR, Outcome::exists);
  return Outcome::ok;
}

void takeArguments(int&, char**&) {}

uint32_t argToWide(const char* bytes, uint32_t count, char16_t* out, uint32_t capacity) {
  if (count == 0) return 0;
  size_t n = decodeBytes(reinterpret_cast<const unsigned char*>(bytes), count, out, capacity,
                         false);
  return n == conversionFailed ? 0 : uint32_t(n);
}

uint32_t wideToUtf8(const char16_t* units, uint32_t count, char* out, uint32_t capacity) {
  if (count == 0) return 0;
  size_t n = encodeUnits(units, count, out, capacity, false);
  return n == conversionFailed ? 0 : uint32_t(n);
}

uint32_t wideToNative(const char16_t* units, uint32_t count, char* out, uint32_t capacity) {
  if (count == 0) return 0;
  size_t n = encodeUnits(units, count, out, capacity, true);
  return n == conversionFailed ? 0 : uint32_t(n);
}

// ==============================================================================================
// 8. Confined operations (restore)
//
// A path splits into the trusted root (its first rootLength units, opened normally) and the rest,
// which is resolved beneath the root without following any link: by openat2 with
// RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS where the kernel has it (Linux 5.6+), otherwise by
// opening one component at a time with O_NOFOLLOW | O_DIRECTORY. The rest may not hold "." or
// ".." components. The last component is then handled relative to its parent with calls that
// never follow a link either (O_NOFOLLOW, AT_SYMLINK_NOFOLLOW, mkdirat, symlinkat).
// ==============================================================================================

namespace {

#if defined(O_PATH)
constexpr int walkFlags = O_PATH | O_DIRECTORY | O_CLOEXEC;
#else
constexpr int walkFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
#endif

/// The parent directory of a confined path and the name of its last component.
struct Target {
  int parentFd = AT_FDCWD;
  bool ownsParent = true;  // false for the held root, which stays open
  const char* leaf = nullptr;
  bool wholeBeneath = false;  // leaf is the whole path beneath parentFd (the held root)
  ~Target() {
    if (parentFd >= 0 && ownsParent) closeQuietly(parentFd);
  }
};

/// A component that failed to open as a directory: a link there is a refusal, anything else
/// a missing path.
Outcome walkFailure(int dirFd, const char* component) {
  int code = errno;
  struct stat st;
  if ((code == ENOTDIR || code == ELOOP) &&
      sys.fstatat(dirFd, component, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
    return failAs(ELOOP, Outcome::accessDenied);
  }
  return fail(code);
}

/// True when paths beneath a root are resolved with openat2 (the system has it, and the tests
/// do not ask for the component walk).
bool useOpenat2Now() {
#if defined(__linux__) && defined(RESOLVE_BENEATH)
  bool use = sys.openat2 && !backend.noOpenat2;
#if defined(SNAPSHOT_FAULTS)
  if (posix::faultForceComponentWalk()) use = false;
#endif
  return use;
#else
  return false;
#endif
}

/// Opens the directory `relative` (components separated by single '/') beneath `rootFd`.
int openBeneath(int rootFd, char* relative, Outcome& outcome) {
#if defined(__linux__) && defined(RESOLVE_BENEATH)
  if (useOpenat2Now()) {
    struct open_how how;
    std::memset(&how, 0, sizeof how);
    how.flags = uint64_t(walkFlags);
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    long fd;
    do {
      fd = sys.openat2(rootFd, relative, &how, sizeof how);
    } while (fd < 0 && (errno == EINTR || errno == EAGAIN));
    if (fd >= 0) return int(fd);
    if (errno != ENOSYS) {
      int code = errno;
      // ELOOP: a link on the way; EXDEV: the path would leave the root.
      outcome = (code == ELOOP || code == EXDEV) ? failAs(code, Outcome::accessDenied)
                                                 : fail(code);
      return -1;
    }
    backend.noOpenat2 = true;
  }
#endif
  int current = rootFd;
  char* component = relative;
  for (;;) {
    char* end = std::strchr(component, '/');
    if (end) *end = 0;
    int next = openRetry(current, component, walkFlags | O_NOFOLLOW, 0);
    if (next < 0) outcome = walkFailure(current, component);
    if (current != rootFd) closeQuietly(current);
    if (next < 0) return -1;
    current = next;
    if (!end) return current;
    *end = '/';
    component = end + 1;
  }
}

/// Resolves a confined path to its parent directory and last component (see division note).
Outcome resolve(const char16_t* path, uint32_t rootLength, Target& target,
                bool wholeBeneathHeldRoot = false) {
  size_t total = unitLength(path);
  if (rootLength > total) return fail(EINVAL);
  char* rest = scratchArea().nativePath;
  if (rootLength == 0) {
    if (total == 0) return fail(ENOENT);
    Outcome o = toNative(path, total, rest, sizeof scratchArea().nativePath);
    if (o != Outcome::ok) return o;
#if defined(SNAPSHOT_FAULTS)
    std::memcpy(scratchArea().wholePath, rest, std::strlen(rest) + 1);
#endif
    target.parentFd = AT_FDCWD;
    target.leaf = rest;
    return Outcome::ok;
  }
#if defined(SNAPSHOT_FAULTS)
  if (toNative(path, total, scratchArea().wholePath, sizeof scratchArea().wholePath) != Outcome::ok) {
    scratchArea().wholePath[0] = 0;
  }
#endif
  Outcome o = toNative(path, rootLength, scratchArea().rootPath, sizeof scratchArea().rootPath);
  if (o != Outcome::ok) return o;
  o = toNative(path + rootLength, total - rootLength, rest, sizeof scratchArea().nativePath);
  if (o != Outcome::ok) return o;

  // Normalise the rest in place to "a/b/c" (separators collapsed) and refuse "." and "..".
  size_t put = 0;
  const char* lastStart = nullptr;
  for (size_t i = 0; rest[i];) {
    while (rest[i] == '/') ++i;
    if (!rest[i]) break;
    size_t start = i;
    while (rest[i] && rest[i] != '/') ++i;
    size_t len = i - start;
    if (rest[start] == '.' && (len == 1 || (len == 2 && rest[start + 1] == '.'))) {
      return failAs(EACCES, Outcome::accessDenied);
    }
    if (put) rest[put++] = '/';
    std::memmove(rest + put, rest + start, len);
    lastStart = rest + put;
    put += len;
  }
  rest[put] = 0;

  // The root that holdRoot opened is used as it is; any other is opened for this call.
  const bool held =
      backend.heldRootFd >= 0 && std::strcmp(scratchArea().rootPath, backend.heldRootPath) == 0;
  int rootFd = held ? backend.heldRootFd : openRetry(AT_FDCWD, scratchArea().rootPath, walkFlags, 0);
  if (rootFd < 0) return failErrno();
  if (!lastStart) {  // the root itself
    target.parentFd = rootFd;
    target.ownsParent = !held;
    target.leaf = ".";
    return Outcome::ok;
  }
  target.leaf = lastStart;
  if (lastStart == rest) {
    target.parentFd = rootFd;
    target.ownsParent = !held;
    return Outcome::ok;
  }
  if (wholeBeneathHeldRoot && held && useOpenat2Now()) {
    // The caller opens the whole relative path beneath the held root in one openat2.
    target.parentFd = rootFd;
    target.ownsParent = false;
    target.leaf = rest;
    target.wholeBeneath = true;
    return Outcome::ok;
  }
  rest[lastStart - rest - 1] = 0;  // cut the parent part off before the last component
  o = Outcome::ok;
  int parentFd = openBeneath(rootFd, rest, o);
  if (!held) closeQuietly(rootFd);
  if (parentFd < 0) return o;
  target.parentFd = parentFd;
  return Outcome::ok;
}

/// True for the file that keepFile named.
bool isKept(const struct stat& st) {
  return backend.keepSet && st.st_dev == backend.keepDevice && st.st_ino == backend.keepInode;
}

/// The mode that the attribute word gives a regular file: read-only clears the write bits (else
/// the owner may write), archive sets the execute bits the umask allows (else none).
mode_t modeForAttributes(const struct stat& st, uint32_t attributes) {
  mode_t mode = st.st_mode & 07777;
  if (attributes & attrReadOnly) {
    mode &= ~mode_t(0222);
  } else {
    mode |= S_IWUSR;
  }
  if (attributes & attrArchive) {
    mode |= 0111 & ~currentUmask();
  } else {
    mode &= ~mode_t(0111);
  }
  return mode;
}

/// Whether the attribute word changes the entry's mode at all: links, directories (read-only
/// would block restoring their entries) and special files keep theirs.
bool attributesChangeMode(const struct stat& st, uint32_t attributes) {
  return S_ISREG(st.st_mode) && modeForAttributes(st, attributes) != (st.st_mode & 07777);
}

/// An entry that exists as a link where something else was asked for is refused.
Outcome refuseIfLink(const Target& target) {
  struct stat st;
  if (sys.fstatat(target.parentFd, target.leaf, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
      S_ISLNK(st.st_mode)) {
    return failAs(ELOOP, Outcome::accessDenied);
  }
  return Outcome::other;
}

}  // namespace

Outcome createDirectory(const char16_t* path, uint32_t rootLength, uint32_t mode) {
  Target target;
  Outcome o = resolve(path, rootLength, target);
  if (o != Outcome::ok) return o;
  SNAPSHOT_FAULT_CONTEXT(create, scratchArea().wholePath);
  if (sys.mkdirat(target.parentFd, target.leaf, mode_t(mode & 0777)) != 0) return failErrno();
  return Outcome::ok;
}

Outcome createFile(const char16_t* path, uint32_t rootLength, File& out, uint32_t mode) {
  // Always a new file (O_EXCL): an existing one is never opened, so neither a hard link nor a
  // FIFO or device standing there is written through or opened.
  constexpr int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY;
#if defined(__linux__) && defined(RESOLVE_BENEATH)
  // Beneath the held root, one openat2 makes a new file without opening its parent first;
  // anything but success (an existing entry, a link on the way, a missing directory) goes the
  // way below, which tells the cases apart. Not while faults are injected, which act on the
  // calls of that way.
  if (!posix::faultsInjected() && backend.heldRootFd >= 0 && rootLength > 0 && useOpenat2Now()) {
    Target whole;
    if (resolve(path, rootLength, whole, true) == Outcome::ok && whole.wholeBeneath) {
      struct open_how how;
      std::memset(&how, 0, sizeof how);
      how.flags = uint64_t(flags);
      how.mode = uint64_t(mode & 0777);
      how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
      long made;
      do {
        made = sys.openat2(whole.parentFd, whole.leaf, &how, sizeof how);
      } while (made < 0 && errno == EINTR);
      if (made >= 0) {
        out.value = int(made);
        return Outcome::ok;
      }
    }
  }
#endif
  Target target;
  Outcome o = resolve(path, rootLength, target);
  if (o != Outcome::ok) return o;
  SNAPSHOT_FAULT_CONTEXT(create, scratchArea().wholePath);
  int fd = openRetry(target.parentFd, target.leaf, flags, mode_t(mode & 0777));
  if (fd < 0 && errno == EEXIST) {
    // A regular file there is removed and replaced; anything else stays and is refused.
    struct stat st;
    if (sys.fstatat(target.parentFd, target.leaf, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      return failErrno();
    }
    if (S_ISLNK(st.st_mode)) return failAs(ELOOP, Outcome::accessDenied);
    if (S_ISDIR(st.st_mode)) return failAs(EISDIR, Outcome::accessDenied);
    if (!S_ISREG(st.st_mode)) return failAs(EPERM, Outcome::accessDenied);
    if (isKept(st)) return failAs(EEXIST, Outcome::exists);
    if (sys.unlinkat(target.parentFd, target.leaf, 0) != 0 && errno != ENOENT) {
      return failErrno();
    }
    fd = openRetry(target.parentFd, target.leaf, flags, mode_t(mode & 0777));
  }
  if (fd < 0) {
    if (errno == ELOOP) return failAs(ELOOP, Outcome::accessDenied);
    return failErrno();
  }
  SNAPSHOT_FAULT_OPEN(fd, scratchArea().wholePath);
  out.value = fd;
  return Outcome::ok;
}

Outcome holdRoot(const char16_t* path, uint32_t rootLength) {
  releaseRoot();
  Outcome o = toNative(path, rootLength, backend.heldRootPath, sizeof backend.heldRootPath);
  if (o != Outcome::ok) return o;
  int fd = openRetry(AT_FDCWD, backend.heldRootPath, walkFlags, 0);
  if (fd < 0) return failErrno();
  backend.heldRootFd = fd;
  return Outcome::ok;
}

void releaseRoot() {
  if (backend.heldRootFd >= 0) closeQuietly(backend.heldRootFd);
  backend.heldRootFd = -1;
}

Outcome keepFile(const char* path) {
  backend.keepSet = false;
  if (!path || !*path) return Outcome::ok;
  struct stat st;
  if (sys.fstatat(AT_FDCWD, path, &st, 0) != 0) return failErrno();
  backend.keepDevice = st.st_dev;
  backend.keepInode = st.st_ino;
  backend.keepSet = true;
  return Outcome::ok;
}

namespace {

/// Opens the directory `target` names without following a link (a link there is refused).
Outcome openDirectoryAt(const Target& target, File& out) {
  SNAPSHOT_FAULT_CONTEXT(open, scratchArea().wholePath);
  int fd = openRetry(target.parentFd, target.leaf, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC,
                     0);
  if (fd < 0) {
    int code = errno;
    if ((code == ENOTDIR || code == ELOOP) && refuseIfLink(target) == Outcome::accessDenied) {
      return Outcome::accessDenied;
    }
    return fail(code);
  }
  SNAPSHOT_FAULT_OPEN(fd, scratchArea().wholePath);
  out.value = fd;
  return Outcome::ok;
}

}  // namespace

Outcome openDirectory(const char16_t* path, uint32_t rootLength, File& out) {
  Target target;
  Outcome o = resolve(path, rootLength, target);
  if (o != Outcome::ok) return o;
  return openDirectoryAt(target, out);
}

Outcome createOpenDirectory(const char16_t* path, uint32_t rootLength, uint32_t mode,
                            File& out) {
  // The parent is resolved once; the new directory is then opened beside it as openDirectory
  // would open it.
  Target target;
  Outcome o = resolve(path, rootLength, target);
  if (o != Outcome::ok) return o;
  SNAPSHOT_FAULT_CONTEXT(create, scratchArea().wholePath);
  if (sys.mkdirat(target.parentFd, target.leaf, mode_t(mode & 0777)) != 0) return failErrno();
  return openDirectoryAt(target, out);
}

Outcome createSymlink(const char16_t* path, uint32_t rootLength, const char* target,
                      uint32_t length) {
  if (length == 0 || length >= maxLinkTarget || std::memchr(target, 0, length)) {
    return fail(EINVAL);
  }
  std::memcpy(scratchArea().linkTarget, target, length);
  scratchArea().linkTarget[length] = 0;
  Target where;
  Outcome o = resolve(path, rootLength, where);
  if (o != Outcome::ok) return o;
  SNAPSHOT_FAULT_CONTEXT(create, scratchArea().wholePath);
  if (sys.symlinkat(scratchArea().linkTarget, where.parentFd, where.leaf) == 0) return Outcome::ok;
  if (errno != EEXIST) return failErrno();
  // An existing file or link is replaced, as a file is by createFile; a directory stays.
  struct stat st;
  if (sys.fstatat(where.parentFd, where.leaf, &st, AT_SYMLINK_NOFOLLOW) != 0) return failErrno();
  if (S_ISDIR(st.st_mode) || isKept(st)) return fail(EEXIST);
  if (sys.unlinkat(where.parentFd, where.leaf, 0) != 0) return failErrno();
  if (sys.symlinkat(scratchArea().linkTarget, where.parentFd, where.leaf) != 0) return failErrno();
  return Outcome::ok;
}

Outcome setAttributes(const char16_t* path, uint32_t rootLength, uint32_t attributes) {
  Target target;
  Outcome o = resolve(path, rootLength, target);
  if (o != Outcome::ok) return o;
  SNAPSHOT_FAULT_CONTEXT(attributes, scratchArea().wholePath);
  struct stat st;
  if (sys.fstatat(target.parentFd, target.leaf, &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return failErrno();
  }
  if (!attributesChangeMode(st, attributes)) return Outcome::ok;
  mode_t mode = modeForAttributes(st, attributes);
  // With AT_SYMLINK_NOFOLLOW a link that took the file's place meanwhile is refused.
  if (sys.fchmodat(target.parentFd, target.leaf, mode, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno != EOPNOTSUPP) return failErrno();
    // glibc answers EOPNOTSUPP for a link, and also when /proc (which it needs) is missing.
    if (sys.fstatat(target.parentFd, target.leaf, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      return failErrno();
    }
    if (S_ISLNK(st.st_mode)) return failAs(ELOOP, Outcome::accessDenied);
    if (sys.fchmodat(target.parentFd, target.leaf, mode, 0) != 0) return failErrno();
  }
  return Outcome::ok;
}

Outcome setAttributes(File file, uint32_t attributes) {
  struct stat st;
  if (sys.fstat(int(file.value), &st) != 0) return failErrno();
  if (!attributesChangeMode(st, attributes)) return Outcome::ok;
  if (sys.fchmod(int(file.value), modeForAttributes(st, attributes)) != 0) return failErrno();
  return Outcome::ok;
}

Outcome setTimes(File file, uint64_t creationTime, uint64_t lastAccessTime,
                 uint64_t lastWriteTime) {
  (void)creationTime;  // POSIX has no settable creation time
  PosixTime times[2] = {posixTimeOf(lastAccessTime), posixTimeOf(lastWriteTime)};
  if (sys.futimens(int(file.value), times) != 0) return failErrno();
  return Outcome::ok;
}

Outcome setLinkTimes(const char16_t* path, uint32_t rootLength, uint64_t lastAccessTime,
                     uint64_t lastWriteTime) {
  Target target;
  Outcome o = resolve(path, rootLength, target);
  if (o != Outcome::ok) return o;
  SNAPSHOT_FAULT_CONTEXT(times, scratchArea().wholePath);
  PosixTime times[2] = {posixTimeOf(lastAccessTime), posixTimeOf(lastWriteTime)};
  if (sys.utimensat(target.parentFd, target.leaf, times, AT_SYMLINK_NOFOLLOW) != 0) {
    return failErrno();
  }
  return Outcome::ok;
}

// ==============================================================================================
// 9. Errors and clocks
// ==============================================================================================

uint32_t lastError() { return lastCode; }

uint32_t errorText(uint32_t code, char* out, uint32_t capacity) {
  if (capacity == 0) return 0;
  const char* text = nullptr;
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 32))
  text = code <= uint32_t(INT32_MAX) ? strerrordesc_np(int(code)) : nullptr;
#else
  char scratch[256];
  if (code <= uint32_t(INT32_MAX) && strerror_r(int(code), scratch, sizeof scratch) == 0) {
    text = scratch;
  }
#endif
  if (!text) {
    std::snprintf(out, capacity, "%u", code);
    return 0;
  }
  size_t n = std::strlen(text);
  if (n > capacity - 1) n = capacity - 1;
  std::memcpy(out, text, n);
  out[n] = 0;
  return uint32_t(n);
}

// Large blocks: an anonymous private mapping is zero-filled and committed page by page on first
// touch. A block of 2 MiB or more is placed on a 2 MiB boundary (a larger mapping with its ends
// trimmed) so that transparent huge pages can back all of it: one fault then brings in 2 MiB
// instead of 4 KiB.
namespace {
constexpr size_t hugePageBytes = size_t(2) << 20;

size_t pageRounded(size_t bytes) {
  const long page = sysconf(_SC_PAGESIZE);
  const size_t p = page > 0 ? size_t(page) : 4096;
  return (bytes + p - 1) / p * p;
}
}  // namespace

void* allocateLarge(size_t bytes) {
  if (bytes == 0 || bytes > (SIZE_MAX >> 1)) {
    lastCode = ENOMEM;
    return nullptr;
  }
  const size_t size = pageRounded(bytes);
  const size_t slack = size >= hugePageBytes ? hugePageBytes : 0;
  void* mapped = mmap(nullptr, size + slack, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
                      -1, 0);
  if (mapped == MAP_FAILED) {
    lastCode = uint32_t(errno);
    return nullptr;
  }
  uintptr_t start = reinterpret_cast<uintptr_t>(mapped);
  if (slack != 0) {
    const uintptr_t aligned = (start + hugePageBytes - 1) & ~uintptr_t(hugePageBytes - 1);
    if (aligned != start) munmap(mapped, aligned - start);
    const uintptr_t end = start + size + slack;
    if (end != aligned + size) {
      munmap(reinterpret_cast<void*>(aligned + size), end - aligned - size);
    }
    start = aligned;
#if defined(MADV_HUGEPAGE)
    madvise(reinterpret_cast<void*>(start), size, MADV_HUGEPAGE);  // only a hint
#endif
  }
  return reinterpret_cast<void*>(start);
}

void freeLarge(void* block, size_t bytes) {
  if (!block || bytes == 0) return;
  munmap(block, pageRounded(bytes));
}

uint32_t usableProcessors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  int n = CPU_COUNT(&set);
  return n > 0 ? uint32_t(n) : 1;
}

uint32_t tickCount() {
  PosixTime t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return uint32_t(uint64_t(t.tv_sec) * 1000u + uint64_t(t.tv_nsec) / 1000000u);
}

uint64_t cycleCounter() {
#if defined(__x86_64__) || defined(__i386__)
  return __rdtsc();
#else
  PosixTime t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return uint64_t(t.tv_sec) * 1000000000u + uint64_t(t.tv_nsec);
#endif
}

// ==============================================================================================
// 10. POSIX metadata: extended attributes of source entries, owner, mode and extended attributes
// of restored entries, hard links beneath the restore target. These calls go straight to the
// system (the fault table covers the operations the Win32 semantics need).
// ==============================================================================================

namespace {

// How the calls reach an entry: the directory's descriptor and the entry's last name (the *at
// calls), or a path: inside an open directory, through that directory's descriptor
// (/proc/self/fd/N/name), so that no link is followed on the way and a directory swapped for a
// link meanwhile cannot lead outside; otherwise the path as it stands.
struct XattrTarget {
  int dirFd = -1;            // >= 0: `name` relative to it
  const char* name = nullptr;
  const char* path = nullptr;  // otherwise: the path for the l*xattr calls
};

Outcome xattrTarget(Find directory, const char16_t* path, XattrTarget& target) {
  char* native = scratchArea().nativePath;
  Outcome o = toNative(path, unitLength(path), native, sizeof scratchArea().nativePath);
  if (o != Outcome::ok) return o;
  const int dirFd = directoryOf(directory);
  if (dirFd >= 0 && xattrAtAvailable()) {
    const char* name = lastComponent(native);
    if (*name == 0) return fail(ENOENT);
    target.dirFd = dirFd;
    target.name = name;
    return Outcome::ok;
  }
  // Without /proc (a chroot, a bare container) the path is used as it stands rather than
  // losing every entry's attributes.
  static const bool procFds = ::access("/proc/self/fd", X_OK) == 0;
  char* out = scratchArea().xattrPath;
  const size_t capacity = sizeof scratchArea().xattrPath;
  if (dirFd < 0 || !procFds) {
    size_t length = std::strlen(native);
    if (length >= capacity) return failAs(ENAMETOOLONG, Outcome::other);
    std::memcpy(out, native, length + 1);
  } else {
    const char* name = lastComponent(native);
    if (*name == 0) return fail(ENOENT);
    int n = std::snprintf(out, capacity, "/proc/self/fd/%d/%s", dirFd, name);
    if (n < 0 || size_t(n) >= capacity) return failAs(ENAMETOOLONG, Outcome::other);
  }
  target.path = out;
  return Outcome::ok;
}

/// A listing of `size` bytes at most into `list` by one of the three ways; -1 and errno when
/// it fails, as the calls do.
ssize_t listOnce(const XattrTarget* target, int fd, char* list, size_t size) {
  ssize_t n;
  do {
    if (!target) {
      n = sys.flistxattr(fd, list, size);
    } else if (target->dirFd >= 0) {
      n = sys.listxattrAt(target->dirFd, target->name, list, size);
    } else {
      n = sys.llistxattr(target->path, list, size);
    }
  } while (n < 0 && errno == EINTR);
  return n;
}

/// The names of the attributes, by a target or (target null) through descriptor `fd`. Most
/// entries have none: a first call asks only for the size of the list, which the system answers
/// without the buffer it would make for a list; only a list that is not empty is read.
Outcome listNames(const XattrTarget* target, int fd, char* out, uint32_t capacity,
                  uint32_t& length) {
  ssize_t n = listOnce(target, fd, nullptr, 0);
  if (n > 0) n = listOnce(target, fd, out, capacity);
  if (n < 0) {
    if (errno == ENOTSUP) {  // a file system without extended attributes
      length = 0;
      return Outcome::ok;
    }
    return failErrno();
  }
  length = uint32_t(n);
  return Outcome::ok;
}

Outcome readValue(const XattrTarget* target, int fd, const char* name, void* out,
                  uint32_t capacity, uint32_t& length) {
  ssize_t n;
  do {
    if (!target) {
      n = sys.fgetxattr(fd, name, out, capacity);
    } else if (target->dirFd >= 0) {
      n = sys.getxattrAt(target->dirFd, target->name, name, out, capacity);
    } else {
      n = sys.lgetxattr(target->path, name, out, capacity);
    }
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    if (errno == ENODATA) return failAs(ENODATA, Outcome::notFound);
    return failErrno();
  }
  length = uint32_t(n);
  return Outcome::ok;
}

}  // namespace

Outcome listExtendedAttributes(Find directory, const char16_t* path, char* out,
                               uint32_t capacity, uint32_t& length) {
  XattrTarget target;
  Outcome o = xattrTarget(directory, path, target);
  if (o != Outcome::ok) return o;
  SNAPSHOT_FAULT_CONTEXT(xattr, scratchArea().nativePath);
  return listNames(&target, -1, out, capacity, length);
}

Outcome readExtendedAttribute(Find directory, const char16_t* path, const char* name, void* out,
                              uint32_t capacity, uint32_t& length) {
  XattrTarget target;
  Outcome o = xattrTarget(directory, path, target);
  if (o != Outcome::ok) return o;
  SNAPSHOT_FAULT_CONTEXT(xattr, scratchArea().nativePath);
  return readValue(&target, -1, name, out, capacity, length);
}

Outcome listExtendedAttributes(File file, char* out, uint32_t capacity, uint32_t& length) {
  return listNames(nullptr, int(file.value), out, capacity, length);
}

Outcome readExtendedAttribute(File file, const char* name, void* out, uint32_t capacity,
                              uint32_t& length) {
  return readValue(nullptr, int(file.value), name, out, capacity, length);
}

bool mayChangeOwner() { return ::geteuid() == 0; }

uint32_t creationMask() {
  // umask can only be read by setting it; it is put back at once. Callers read it once, before
  // any thread of theirs creates entries (restore reads it before its workers start).
  mode_t mask = ::umask(077);
  ::umask(mask);
  return uint32_t(mask);
}

Outcome setOwner(File file, uint32_t uid, uint32_t gid) {
  if (::fchown(int(file.value), uid_t(uid), gid_t(gid)) != 0) return failErrno();
  return Outcome::ok;
}

Outcome setLinkOwner(const char16_t* path, uint32_t rootLength, uint32_t uid, uint32_t gid) {
  Target target;
  Outcome o = resolve(path, rootLength, target);
  if (o != Outcome::ok) return o;
  struct stat st;
  if (sys.fstatat(target.parentFd, target.leaf, &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return failErrno();
  }
  if (!S_ISLNK(st.st_mode)) return failAs(EINVAL, Outcome::other);
  if (::fchownat(target.parentFd, target.leaf, uid_t(uid), gid_t(gid), AT_SYMLINK_NOFOLLOW) !=
      0) {
    return failErrno();
  }
  return Outcome::ok;
}

Outcome setMode(File file, uint32_t mode) {
  if (::fchmod(int(file.value), mode_t(mode & 07777)) != 0) return failErrno();
  return Outcome::ok;
}

Outcome setExtendedAttribute(File file, const char* name, const void* value, uint32_t length) {
  if (::fsetxattr(int(file.value), name, value, length, 0) != 0) return failErrno();
  return Outcome::ok;
}

Outcome fileIdentity(File file, uint64_t& dev, uint64_t& ino) {
  struct stat st;
  if (sys.fstat(int(file.value), &st) != 0) return failErrno();
  dev = uint64_t(st.st_dev);
  ino = uint64_t(st.st_ino);
  return Outcome::ok;
}

Outcome createHardLink(const char16_t* existing, const char16_t* path, uint32_t rootLength,
                       uint64_t dev, uint64_t ino) {
  if (rootLength == 0) return failAs(EACCES, Outcome::accessDenied);  // only beneath a root
  // The first resolution's leaf lives in the shared path buffer: keep a copy of it.
  char* firstLeaf = scratchArea().firstLeaf;
  Target from;
  Outcome o = resolve(existing, rootLength, from);
  if (o != Outcome::ok) return o;
  size_t leafLength = std::strlen(from.leaf);
  if (leafLength + 1 > sizeof scratchArea().firstLeaf) return fail(ENAMETOOLONG);
  std::memcpy(firstLeaf, from.leaf, leafLength + 1);
  struct stat st;
  if (sys.fstatat(from.parentFd, firstLeaf, &st, AT_SYMLINK_NOFOLLOW) != 0) return failErrno();
  // Only the entry this run made is linked to, and never a directory.
  if (uint64_t(st.st_dev) != dev || uint64_t(st.st_ino) != ino ||
      !(S_ISREG(st.st_mode) || S_ISLNK(st.st_mode))) {
    return failAs(ESTALE, Outcome::accessDenied);
  }
  Target to;
  o = resolve(path, rootLength, to);
  if (o != Outcome::ok) return o;
  SNAPSHOT_FAULT_CONTEXT(create, scratchArea().wholePath);
  if (::linkat(from.parentFd, firstLeaf, to.parentFd, to.leaf, 0) == 0) return Outcome::ok;
  if (errno != EEXIST) return failErrno();
  // An existing entry other than a directory is replaced, as createFile replaces a file.
  struct stat there;
  if (sys.fstatat(to.parentFd, to.leaf, &there, AT_SYMLINK_NOFOLLOW) != 0) return failErrno();
  if (S_ISDIR(there.st_mode) || isKept(there)) return fail(EEXIST);
  if (there.st_dev == st.st_dev && there.st_ino == st.st_ino) return Outcome::ok;
  if (sys.unlinkat(to.parentFd, to.leaf, 0) != 0) return failErrno();
  if (::linkat(from.parentFd, firstLeaf, to.parentFd, to.leaf, 0) != 0) return failErrno();
  return Outcome::ok;
}

}  // namespace os
