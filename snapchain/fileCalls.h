// snapchain/fileCalls.h - the system calls through which snapchain syncs, renames and writes.
//
// Every fsync, rename, write and pwrite of snapchain goes through these functions, so that a
// test can make one of them fail at a chosen call and check that the repository stays sound
// (a failed sync or rename is what a full or failing disk looks like to a run). In a build
// with the option SNAPSHOT_FAULTS the environment variable SNAPCHAIN_TEST_FAIL=<call>:<n>
// (call one of fsync, rename, write) makes the n-th call of that kind in the process fail
// with EIO (ENOSPC for write; pwrite and copy_file_range count as write); the failure is announced on standard
// error as "snapchain: test: failing <call> call <n>" so that a test knows it was reached.
// In other builds the functions are the plain system calls.
#pragma once

#include <sys/types.h>

#include <cstddef>

namespace snapchain::sys {

int fsync(int fd);
int rename(const char* from, const char* to);
ssize_t write(int fd, const void* data, size_t size);
ssize_t pwrite(int fd, const void* data, size_t size, off_t offset);
#if defined(__linux__)
/// copy_file_range() from `in` at *inOffset to `out` at its file position.
ssize_t copyFileRange(int in, off_t* inOffset, int out, size_t size);
#endif

}  // namespace snapchain::sys
