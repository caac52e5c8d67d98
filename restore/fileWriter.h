// restore/fileWriter.h - one regular file of the set made in the target: created, its content
// copied and checked, its owner, mode, attributes and times set through its handle, and every
// problem reported.
//
// The same steps run on the record loop's thread when restore runs on one thread, and on a
// worker thread otherwise; each thread brings its own copier, metadata applier and log, so the
// steps share nothing but the target directory.
#pragma once

#include <cstdint>

#include "format/posixRecords.h"
#include "format/records.h"
#include "restore/contentCopier.h"
#include "restore/errorLog.h"
#include "restore/posixApply.h"

namespace restore {

/// What one thread uses to make files.
struct FileTools {
  ContentCopier* copier = nullptr;
  PosixApply* posix = nullptr;
  ErrorLog* log = nullptr;
};

/// A file to make: its record, its path (as handed to the system, `units` long and
/// zero-terminated, resolved beneath the held root of `rootLength` units) and its POSIX
/// metadata when the set has some.
struct FileOrder {
  fmt::NodeRecord node;
  const char16_t* path = nullptr;
  uint32_t units = 0;
  uint32_t rootLength = 0;
  fmt::PosixRecord meta;
  bool hasMeta = false;
  /// Take the made file's identity (it becomes the first name of its inode).
  bool wantIdentity = false;
  /// A symbolic link (its content is the target text) rather than a regular file.
  bool link = false;
};

/// Longest link target text that is restored, in bytes.
inline constexpr uint32_t linkTextCapacity = 65536;

/// Looks up a link's POSIX metadata (on the thread that reads the records) once the link
/// exists: true with `meta` filled when the set has a record for it. Without a function, the
/// order's `meta` and `hasMeta` (looked up before, without a line in $errors) are used.
struct LinkRecordLookup {
  bool (*lookUp)(void* context, fmt::PosixRecord& meta) = nullptr;
  void* context = nullptr;
};

/// What came of it beyond the log lines.
struct FileMade {
  uint64_t extentBytes = 0;  ///< the extent lengths counted, as added to outbytes
  bool identified = false;   ///< the file was made and its identity taken
  uint64_t dev = 0;
  uint64_t ino = 0;
};

/// Creates the file, copies its content, sets its metadata and closes it.
FileMade writeFile(const FileTools& tools, const FileOrder& order);

/// Makes the symbolic link of `order` (order.link) with its owner and times; `text` (of
/// linkTextCapacity bytes) receives its target text.
FileMade writeLink(const FileTools& tools, const FileOrder& order, char* text,
                   const LinkRecordLookup& lookUp);

/// The $errors line of an incomplete file or link ("content", "link").
void reportContent(ErrorLog& log, const char* kind, const char16_t* path, uint32_t units,
                   const fmt::NodeRecord& node, const ContentResult& result);
/// The $errors line of content that does not give the record's checksums.
void reportChecksum(ErrorLog& log, const char* kind, const char16_t* path, uint32_t units,
                    const fmt::NodeRecord& node, const ContentResult& result);

}  // namespace restore
