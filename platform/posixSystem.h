// platform/posixSystem.h - the table of system calls through which the POSIX backend reaches the
// system, shared by posix.cpp and its test-only fault injection (posixFaults.cpp).
//
// Every call that the backend makes into the system goes through `sys`, a table of function
// pointers that starts as a constant copy of `defaultSystem`. Builds with SNAPSHOT_FAULTS let
// platform/faults.h swap entries for wrappers that fail on demand; without SNAPSHOT_FAULTS the
// table is never changed and the fault hooks below compile to nothing. Only the two backend files
// include this header; the core never sees it.
#pragma once

#include <dirent.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>

#include <cstddef>
#include <cstdint>

namespace os::posix {

/// A point in time in seconds and nanoseconds, the type stat(2) reports times in.
using PosixTime = decltype(::stat::st_mtim);

struct SystemCalls {
  int (*openat)(int dirFd, const char* path, int flags, mode_t mode);
  /// openat2(2) with a struct open_how; null where the system has none.
  long (*openat2)(int dirFd, const char* path, void* how, size_t size);
  ssize_t (*read)(int fd, void* buffer, size_t count);
  /// pread(2): a read at an offset that leaves the descriptor's position alone.
  ssize_t (*pread)(int fd, void* buffer, size_t count, off_t offset);
  ssize_t (*write)(int fd, const void* buffer, size_t count);
  off_t (*lseek)(int fd, off_t offset, int whence);
  int (*close)(int fd);
  int (*fcntl)(int fd, int command, int argument);
  int (*fstat)(int fd, struct stat* st);
  int (*fstatat)(int dirFd, const char* path, struct stat* st, int flags);
  /// statx(2) asking for the basic fields and the birth time; null where the system has none.
  /// Fills the times, mode and size of `out` (a struct stat) and the birth time.
  int (*statBirth)(int dirFd, const char* path, int flags, struct stat* out, PosixTime* birth,
                   bool* hasBirth);
  DIR* (*fdopendir)(int fd);
  struct dirent* (*readdir)(DIR* dir);
  int (*closedir)(DIR* dir);
  int (*mkdirat)(int dirFd, const char* path, mode_t mode);
  int (*symlinkat)(const char* target, int dirFd, const char* path);
  int (*unlinkat)(int dirFd, const char* path, int flags);
  ssize_t (*readlinkat)(int dirFd, const char* path, char* buffer, size_t size);
  int (*fchmodat)(int dirFd, const char* path, mode_t mode, int flags);
  int (*fchmod)(int fd, mode_t mode);
  int (*futimens)(int fd, const PosixTime times[2]);
  int (*utimensat)(int dirFd, const char* path, const PosixTime times[2], int flags);
  char* (*getcwd)(char* buffer, size_t size);
  /// An anonymous in-memory file (memfd_create); null where the system has none.
  int (*memfd)(const char* name, unsigned flags);
  int (*pipe)(int fds[2]);
  ssize_t (*llistxattr)(const char* path, char* list, size_t size);
  ssize_t (*lgetxattr)(const char* path, const char* name, void* value, size_t size);
  ssize_t (*flistxattr)(int fd, char* list, size_t size);
  ssize_t (*fgetxattr)(int fd, const char* name, void* value, size_t size);
  /// listxattrat(2) and getxattrat(2) of the entry `path` relative to `dirFd`, not following a
  /// link in its last name; null where the system headers know neither (whether the running
  /// kernel has them is asked at the first use).
  ssize_t (*listxattrAt)(int dirFd, const char* path, char* list, size_t size);
  ssize_t (*getxattrAt)(int dirFd, const char* path, const char* name, void* value, size_t size);
};

/// The calls of the system, as the backend makes them when nothing is injected.
extern const SystemCalls defaultSystem;
/// The table in use.
extern SystemCalls sys;

#if defined(SNAPSHOT_FAULTS)
/// What the backend is doing when it makes a call, so that an injected fault can pick the
/// operation and the path it applies to. Values match os::faults::Call.
enum class FaultKind : uint8_t {
  none, open, create, read, write, list, seek, attributes, times, xattr, map
};
/// Set by the backend before the calls of one operation on a path.
void faultContext(FaultKind kind, const char* nativePath);
/// Remembers the path of a file descriptor handed out as an os::File (for read/write faults).
void faultNoteOpen(int fd, const char* nativePath);
void faultNoteClose(int fd);
/// True when the component walk must be used instead of openat2 (tests of both resolvers).
bool faultForceComponentWalk();
/// True while any fault is set or the component walk is forced: shortcuts that skip the calls
/// the faults act on are then not taken.
bool faultsInjected();
/// True (errno set) when a map fault matches the path of descriptor `fd`.
bool faultRefusesMapping(int fd);
/// True while an xattr fault is set: the examining ahead then leaves attributes alone, so
/// that every listing meets its faults where a walk on one thread meets them.
bool xattrFaultSet();
#define SNAPSHOT_FAULT_CONTEXT(kind, path) ::os::posix::faultContext(::os::posix::FaultKind::kind, path)
#define SNAPSHOT_FAULT_OPEN(fd, path) ::os::posix::faultNoteOpen(fd, path)
#define SNAPSHOT_FAULT_CLOSE(fd) ::os::posix::faultNoteClose(fd)
#else
#define SNAPSHOT_FAULT_CONTEXT(kind, path) ((void)0)
#define SNAPSHOT_FAULT_OPEN(fd, path) ((void)0)
#define SNAPSHOT_FAULT_CLOSE(fd) ((void)0)
inline bool faultsInjected() { return false; }
inline bool faultRefusesMapping(int) { return false; }
inline bool xattrFaultSet() { return false; }
#endif

}  // namespace os::posix
