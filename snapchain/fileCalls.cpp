// snapchain/fileCalls.cpp - the file calls of snapchain, with test failures (see fileCalls.h).
#include "snapchain/fileCalls.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace snapchain::sys {

namespace {

// Each wrapper asks injectFailure before it makes the system call. On true it returns -1 with
// errno already set and the real call is not made, so callers run their ordinary error path.
// pwrite and copyFileRange count as callWrite, so their calls share one sequence with write.
// Without SNAPSHOT_FAULTS the check is a constant false.
enum Call { callFsync, callRename, callWrite, callCount };

#if defined(SNAPSHOT_FAULTS)
// True when this call is the one SNAPCHAIN_TEST_FAIL names; sets errno for the failure.
bool injectFailure(Call call) {
  static const char* const names[callCount] = {"fsync", "rename", "write"};
  static unsigned long calls[callCount] = {};
  unsigned long number = ++calls[call];
  const char* setting = std::getenv("SNAPCHAIN_TEST_FAIL");
  if (!setting) return false;
  size_t nameLength = std::strlen(names[call]);
  // The colon test refuses a name that is only the start of a longer word. With "write:3" the
  // third counted write fails and the fourth goes through again, since the numbers must be equal.
  if (std::strncmp(setting, names[call], nameLength) != 0 || setting[nameLength] != ':') {
    return false;
  }
  if (std::strtoul(setting + nameLength + 1, nullptr, 10) != number) return false;
  std::fprintf(stderr, "snapchain: test: failing %s call %lu\n", names[call], number);
  errno = call == callWrite ? ENOSPC : EIO;
  return true;
}
#else
inline bool injectFailure(Call) { return false; }
#endif

}  // namespace

int fsync(int fd) { return injectFailure(callFsync) ? -1 : ::fsync(fd); }

int rename(const char* from, const char* to) {
  return injectFailure(callRename) ? -1 : ::rename(from, to);
}

ssize_t write(int fd, const void* data, size_t size) {
  return injectFailure(callWrite) ? -1 : ::write(fd, data, size);
}

ssize_t pwrite(int fd, const void* data, size_t size, off_t offset) {
  return injectFailure(callWrite) ? -1 : ::pwrite(fd, data, size, offset);
}

#if defined(__linux__)
ssize_t copyFileRange(int in, off_t* inOffset, int out, size_t size) {
  if (injectFailure(callWrite)) return -1;
  // The kernel advances this copy by the bytes it moved.
  loff_t at = *inOffset;
  ssize_t n = ::copy_file_range(in, &at, out, nullptr, size, 0);
  *inOffset = off_t(at);
  return n;
}
#endif

}  // namespace snapchain::sys
