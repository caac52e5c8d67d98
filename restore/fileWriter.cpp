// restore/fileWriter.cpp - creating, filling and finishing one restored file.
#include "restore/fileWriter.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

namespace restore {

// Makes one regular file or symbolic link from an order, with the copier, metadata applier and log
// that the calling thread passes in. writeFile copies the content straight into the new file and
// leaves it in place even when the content proves incomplete or wrong; writeLink first gathers the
// target text in memory and makes no link unless that text is complete and verified. Both test the
// copier's result for completeness before its checksums, and reportContent and reportChecksum turn
// a failure into one log line. The extent count goes back to the caller on the failure paths too.
FileMade writeFile(const FileTools& tools, const FileOrder& order) {
  FileMade made;
  ErrorLog& log = *tools.log;
  const fmt::NodeRecord& node = order.node;
  const char16_t* wide = order.path;
  const uint32_t units = order.units;
  os::File handle;
  // With POSIX metadata the file is open to its owner alone until its mode is set, unless its
  // final mode shows nothing more (then it is created with that mode).
  const uint32_t createdMode = order.hasMeta ? tools.posix->creationMode(order.meta) : 0666;
  os::Outcome created = os::createFile(wide, order.rootLength, handle, createdMode);
  // An ok outcome with an invalid handle counts as a failure as well, so the code below can rely
  // on an open file.
  if (created != os::Outcome::ok || !handle.valid()) {
    // Nothing may come between the failed creation and taking its error code.
    uint32_t code = os::lastError();
    log.entry("createfile", wide, units, node.attr, node.size(),
              created == os::Outcome::exists ? "this is the log of the running restore; not "
                                               "replaced"
                                             : log.systemErrorText(code));
    // Still counts the extents in outbytes.
    made.extentBytes = tools.copier->toFile(node, os::File{}).extentBytes;
    return made;
  }
  // Content goes in before the metadata, because a later write would move the modification time
  // set below.
  ContentResult result = tools.copier->toFile(node, handle);
  made.extentBytes = result.extentBytes;
  if (order.hasMeta) {
    tools.posix->apply(order.meta, handle, wide, units, node.attr, node.size(), createdMode);
    // The identity is taken while the handle is open. When that fails, identified stays false and
    // dev and ino must not be used.
    if (order.wantIdentity) {
      made.identified = os::fileIdentity(handle, made.dev, made.ino) == os::Outcome::ok;
    }
  }
  // Times and attributes through the handle of the new file, never by name. Attributes last:
  // on Windows a read-only file takes no new times by name (the handle keeps its access). The
  // POSIX mode, where the set has it, replaces the attributes.
  bool timesSet = os::setTimes(handle, node.t_cr, node.t_ac, node.t_wr) == os::Outcome::ok;
  // The error code is kept at once, since the next system call may overwrite it; the log line
  // follows after the close.
  uint32_t timesError = timesSet ? 0 : os::lastError();
  // With POSIX metadata the call is skipped and counts as done, so no attributes line appears for
  // it.
  bool attributesSet = order.hasMeta || os::setAttributes(handle, node.attr) == os::Outcome::ok;
  uint32_t attributesError = attributesSet ? 0 : os::lastError();
  os::close(handle);
  // The checksum is looked at only for complete content, so a short file gets one line, not two.
  if (!result.complete(node.size())) {
    reportContent(log, "content", wide, units, node, result);
  } else if (!result.verified(node)) {
    reportChecksum(log, "content", wide, units, node, result);
  }
  if (!timesSet) {
    log.entry("times", wide, units, node.attr, node.size(), log.systemErrorText(timesError));
  }
  if (!attributesSet) {
    log.entry("attributes", wide, units, node.attr, node.size(),
              log.systemErrorText(attributesError));
  }
  return made;
}

FileMade writeLink(const FileTools& tools, const FileOrder& order, char* text,
                   const LinkRecordLookup& lookUp) {
  FileMade made;
  ErrorLog& log = *tools.log;
  const fmt::NodeRecord& node = order.node;
  const char16_t* wide = order.path;
  const uint32_t units = order.units;
  // One byte of the buffer is held back: a target of 65535 bytes fits, and one of 65536 makes the
  // copy fail with sinkFailed.
  ContentResult result = tools.copier->toMemory(node, text, linkTextCapacity - 1);
  made.extentBytes = result.extentBytes;
  if (!result.complete(node.size())) {
    // The sink here is memory, so its failure means a target too long rather than the write error
    // reportContent would describe.
    if (result.sinkFailed) {
      log.entry("link", wide, units, node.attr, node.size(),
                "link target longer than 65535 bytes; not created");
    } else {
      reportContent(log, "link", wide, units, node, result);
    }
    return made;
  }
  if (!result.verified(node)) {
    // A link whose text is not what was saved could point anywhere: it is not made.
    reportChecksum(log, "link", wide, units, node, result);
    return made;
  }
  uint32_t length = uint32_t(result.delivered);
  // POSIX systems read a target up to its first zero byte, so a text of "ab", zero, "cd" would
  // silently become a link to "ab".
  if (std::memchr(text, 0, length) != nullptr) {
    log.entry("link", wide, units, node.attr, node.size(),
              "link target holds a zero byte; not created");
    return made;
  }
  if (os::createSymlink(wide, order.rootLength, text, length) != os::Outcome::ok) {
    uint32_t code = os::lastError();
    log.entry("createfile", wide, units, node.attr, node.size(), log.systemErrorText(code));
    return made;
  }
  fmt::PosixRecord meta = order.meta;
  bool hasMeta = order.hasMeta;
  // Runs only once the link exists, and its answer replaces the order's hasMeta even when that was
  // true. The pipeline's workers pass an empty lookup and so use the order's own values.
  if (lookUp.lookUp) hasMeta = lookUp.lookUp(lookUp.context, meta);
  if (hasMeta) {
    tools.posix->applyToLink(meta, wide, units, order.rootLength, node.attr, node.size());
  }
  // A failure here or in the metadata leaves the link in place.
  if (os::setLinkTimes(wide, order.rootLength, node.t_ac, node.t_wr) != os::Outcome::ok) {
    uint32_t code = os::lastError();
    log.entry("times", wide, units, node.attr, node.size(), log.systemErrorText(code));
  }
  return made;
}

// Expects an incomplete result. Several flags may be set together, and the first match in the
// chain decides the single message, so the order of the tests is the order of precedence.
void reportContent(ErrorLog& log, const char* kind, const char16_t* path, uint32_t units,
                   const fmt::NodeRecord& node, const ContentResult& result) {
  char message[512];
  const uint64_t size = node.size();
  if (result.sinkFailed) {
    // Without an error code the text ends after "bytes"; with one, a colon and the system's text
    // follow.
    std::snprintf(message, sizeof message, "write failed after %" PRIu64 " of %" PRIu64 " bytes%s%s",
                  result.delivered, size, result.writeError ? ": " : "",
                  result.writeError ? log.systemErrorText(result.writeError) : "");
  } else if (result.contentDamaged) {
    std::snprintf(message, sizeof message,
                  "content damaged: a compressed frame of $content cannot be decoded (%" PRIu64
                  " of %" PRIu64 " bytes written)",
                  result.delivered, size);
  } else if (result.readError != 0) {
    std::snprintf(message, sizeof message,
                  "content incomplete: reading the set failed (%" PRIu64 " of %" PRIu64
                  " bytes written): %s",
                  result.delivered, size, log.systemErrorText(result.readError));
  } else if (result.contentShort) {
    std::snprintf(message, sizeof message,
                  "content incomplete: an extent lies beyond $content (%" PRIu64 " of %" PRIu64
                  " bytes written; $content must hold the whole chain up to this set)",
                  result.delivered, size);
  } else if (result.extentsShort) {
    std::snprintf(message, sizeof message,
                  "content incomplete: $fstruct ends inside the extent list (%" PRIu64
                  " of %" PRIu64 " bytes written)",
                  result.delivered, size);
  } else if (result.extentBytes > size) {
    // Reached only when no read or write fault was flagged: extents of 120 bytes for a size of 100
    // end here, extents of 80 in the branch below.
    std::snprintf(message, sizeof message,
                  "content damaged: the extents hold %" PRIu64 " bytes, the size is %" PRIu64
                  "; written up to the size",
                  result.extentBytes, size);
  } else {
    std::snprintf(message, sizeof message,
                  "content incomplete: the extents hold %" PRIu64 " bytes, the size is %" PRIu64,
                  result.extentBytes, size);
  }
  log.entry(kind, path, units, node.attr, size, message);
}

// Gives both pairs of checksums, padded to eight hex digits (0x1A2B prints as 00001A2B), so that
// they can be compared by eye.
void reportChecksum(ErrorLog& log, const char* kind, const char16_t* path, uint32_t units,
                    const fmt::NodeRecord& node, const ContentResult& result) {
  char message[256];
  std::snprintf(message, sizeof message,
                "content damaged: the restored bytes give crc0=%08X crc1=%08X, the record holds "
                "crc0=%08X crc1=%08X",
                unsigned(result.crc.crc0), unsigned(result.crc.crc1), unsigned(node.crc0),
                unsigned(node.crc1));
  log.entry(kind, path, units, node.attr, node.size(), message);
}

}  // namespace restore
