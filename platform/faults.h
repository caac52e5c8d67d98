// platform/faults.h - test-only fault injection into the platform layer.
//
// Exists only in builds with SNAPSHOT_FAULTS defined (cmake -DSNAPSHOT_FAULTS=ON); the programs
// of a normal build contain none of it. The backend reaches the system through one table of
// function pointers; setting a fault swaps entries of that table for wrappers that fail the
// chosen operation, optionally only for paths that contain a given substring. Tests include this
// header; the core never does.
//
// Two ways in:
//   * In-process (unit tests): os::faults::set(...), parse(...), clear().
//   * Whole programs (end-to-end tests): the environment variable SNAPSHOT_FAULT, read once at
//     process start. A malformed value prints one line on standard error and ends the process
//     with exit code 125, so that a typing mistake cannot pass for a test that injected nothing.
//
// Grammar of SNAPSHOT_FAULT (and of parse()):
//
//   faults  = fault *( ";" fault )
//   fault   = call ":" substring ":" error *( ":" option )
//   call    = "open" | "create" | "read" | "write" | "list" | "seek" | "attributes" | "times"
//           | "xattr" | "map"
//   substring = any bytes but ':' and ';'; the fault applies only to paths containing it
//               (empty: every path)
//   error   = an errno name in lower case: "enospc", "eio", "eacces", "eperm", "enoent",
//             "edquot", "erofs", "emfile", "enotdir", "eexist", "einval", "exdev", "eloop",
//             "enametoolong", "ebusy", "eintr" (an EINTR is retried by the layer and consumes one
//             firing)
//           | a decimal errno value
//           | "short": only for read and write: the call moves no byte (a read then sees the end
//             of the file, a write makes no progress)
//   option  = "after=" N   read/write: N bytes of each file pass before the fault (a read or
//                          write that crosses N is cut short at N, the next call fails)
//                          list: the listing opens and yields N entries as the system reads
//                          them ("." and ".." counted), then fails part-way
//           | "count=" N   the fault fires at most N times (default: every time)
//
// Examples:
//   SNAPSHOT_FAULT='write:$fsnodes:enospc'          every write to $fsnodes fails (disk full)
//   SNAPSHOT_FAULT='write:$content:enospc:after=4096' $content takes 4096 bytes, then disk full
//   SNAPSHOT_FAULT='read:big.bin:eio:after=2000000'  big.bin fails to read after 2,000,000 bytes
//   SNAPSHOT_FAULT='open:secret:eacces'             files whose path holds "secret" are refused
//   SNAPSHOT_FAULT='list:locked:eacces'             directories holding "locked" cannot be listed
//   SNAPSHOT_FAULT='list:big:eio:after=5'           listings of "big" fail after five entries
//   SNAPSHOT_FAULT='create:victim:eacces;times::eperm' two faults at once
//
// Which calls each kind covers:
//   open        openStream(openExisting), openStreamWide, openRead (a file or a link's text),
//               openDirectory
//   create      openStream(createTruncate), createFile, createDirectory, createSymlink
//   read/write  read/write on a File opened by any of the above (path = the path it was opened by)
//   list        findFirst/findFirstIn of a pattern with a wildcard (the directory's path);
//               with after=, the readdir calls of that listing
//   seek        seek, seekEnd
//   attributes  setAttributes by path or through a File (only when it has a mode to change:
//               regular files)
//   times       setTimes (path of the File), setLinkTimes
//   xattr       listExtendedAttributes, readExtendedAttribute (the entry's path; for the forms
//               on an open File, the path it was opened by)
//   map         mapFile of a File opened by openStream (its path): the mapping is refused, so
//               a caller that can read the file instead does (and meets the read faults)
#pragma once

#if defined(SNAPSHOT_FAULTS)

#include <cstdint>

namespace os::faults {

enum class Call : uint8_t { open = 1, create, read, write, list, seek, attributes, times, xattr, map };

/// Adds a fault: `call` fails with errno value `error` (0 = "short", read/write only) for paths
/// that contain `pathContains` (null or empty: all paths). `after`: read/write, bytes of each
/// file that pass first; list, entries of each listing that come first. `count`: fire at most this often (0 = no limit). At most 16 faults
/// are active; returns false when the table is full.
bool set(Call call, int error, const char* pathContains = nullptr, uint64_t after = 0,
         uint32_t count = 0);

/// Adds the faults of `text` in the SNAPSHOT_FAULT grammar. Returns false and adds nothing when
/// the text is malformed.
bool parse(const char* text);

/// Removes every fault (also those from SNAPSHOT_FAULT) and restores the real system calls.
void clear();

/// Number of times an injected fault fired since the last clear().
uint32_t hits();

/// Makes confined operations use the component walk instead of openat2, to test both ways of
/// resolving a path beneath the restore target. Not undone by clear().
void forceComponentWalk(bool on);

}  // namespace os::faults

#endif  // SNAPSHOT_FAULTS
