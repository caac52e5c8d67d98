// creator/posixSidecar.cpp - $fsposix and $fsxattr of a creator run.
#include "creator/posixSidecar.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace creator {

namespace {

/// Reads a whole stream into a block of allocateLarge; false when it cannot be read whole.
bool readWhole(os::File file, uint8_t*& block, size_t& blockBytes, uint64_t& length) {
  // On false the block may still be allocated, after a short read for instance, so the caller
  // frees it using block and blockBytes. loadPrevious leaves that to release(), readAllRecords
  // does it itself.
  uint64_t size = 0;
  if (os::seekEnd(file, size) != os::Outcome::ok || os::seek(file, 0) != os::Outcome::ok) {
    return false;
  }
  if (size > (uint64_t(1) << 40)) return false;
  // The extra byte gives an empty file a block of one byte, so a null block always means the
  // allocation failed.
  blockBytes = size_t(size) + 1;
  block = static_cast<uint8_t*>(os::allocateLarge(blockBytes));
  if (!block) {
    blockBytes = 0;
    return false;
  }
  uint64_t done = 0;
  while (done < size) {
    uint64_t rest = size - done;
    // One call asks for at most 1 GiB because the count is 32 bits wide. A file of 2.5 GiB takes
    // three calls: 1 GiB, 1 GiB and 0.5 GiB.
    uint32_t ask = rest > 0x40000000u ? 0x40000000u : uint32_t(rest);
    uint32_t got = 0;
    os::read(file, block + done, ask, got);
    done += got;
    // A short read ends the loop, whether from an error or from a file that shrank; the comparison
    // of done with size then reports it.
    if (got != ask) break;
  }
  length = done;
  return done == size;
}

}  // namespace

PosixSidecar::~PosixSidecar() { release(); }

// Returns to the state without previous metadata: previousRecords_ of 0 makes hasPrevious() false.
// The output side (sink_, xattrBytes_) is left alone, so loading a previous set does not disturb
// what has been written.
void PosixSidecar::release() {
  os::close(previousFile_);
  previousFile_ = os::File{};
  std::free(window_);
  window_ = nullptr;
  windowFirst_ = windowCount_ = fills_ = fillLimit_ = filePosition_ = 0;
  os::freeLarge(previousPosix_, previousPosixBytes_);
  os::freeLarge(previousXattr_, previousXattrBytes_);
  previousPosix_ = previousXattr_ = nullptr;
  previousPosixBytes_ = previousXattrBytes_ = 0;
  previousRecords_ = 0;
  previousXattrLength_ = 0;
}

bool PosixSidecar::openOne(const char* outputDir, const char* name, Stream stream) {
  std::snprintf(path_, sizeof path_, "%s%c%s", outputDir, os::narrowSeparator, name);
  os::File file;
  if (os::openStream(path_, os::StreamMode::createTruncate, file) != os::Outcome::ok) {
    // The line has room for the longest path (1039 characters), the longest error text (255) and
    // the 16 fixed characters, 1310 in all.
    char text[256], line[1400];
    errorLine(os::lastError(), text, sizeof text);
    std::snprintf(line, sizeof line, "cannot create %s: %s", path_, text);
    sink_->fail(line);
    return false;
  }
  sink_->attach(stream, file);
  sink_->combineWrites(stream, combinedWriteBytes);
  return true;
}

bool PosixSidecar::create(const char* outputDir) {
  // Records store offsets into $fsxattr, so this count has to start at 0 together with the new
  // file. Only $fsposix gets a header; the first attribute entry lies at offset 0.
  xattrBytes_ = 0;
  if (!openOne(outputDir, fmt::posixStream, Stream::posix) ||
      !openOne(outputDir, fmt::xattrStream, Stream::xattr)) {
    return false;
  }
  uint8_t header[fmt::posixHeaderSize];
  fmt::storePosixHeader(header);
  return sink_->write(Stream::posix, header, uint32_t(fmt::posixHeaderSize));
}

void PosixSidecar::loadPrevious(const char* outputDir, uint32_t previousRecords) {
  // Every early return below therefore leaves hasPrevious() false, even if a set had been loaded
  // before.
  release();
  if (previousRecords == 0) return;
  os::File posix, xattr;
  std::snprintf(path_, sizeof path_, "%s%c%s_0", outputDir, os::narrowSeparator,
                fmt::posixStream);
  if (os::openStream(path_, os::StreamMode::openExisting, posix) != os::Outcome::ok) return;
  std::snprintf(path_, sizeof path_, "%s%c%s_0", outputDir, os::narrowSeparator,
                fmt::xattrStream);
  if (os::openStream(path_, os::StreamMode::openExisting, xattr) != os::Outcome::ok) {
    os::close(posix);
    return;
  }
  // From here on the member owns the handle, so release() closes it on the failure path below.
  previousFile_ = posix;
  uint8_t header[fmt::posixHeaderSize];
  uint32_t got = 0;
  uint64_t posixLength = 0;
  // The order matters: the length is taken first, then the header is read from the start, which
  // leaves the file at record 0 as filePosition_ states later. The chain stops at the first
  // failure, and header is only looked at when ok is true.
  bool ok = os::seekEnd(posix, posixLength) == os::Outcome::ok &&
            os::seek(posix, 0) == os::Outcome::ok &&
            os::read(posix, header, uint32_t(sizeof header), got) == os::Outcome::ok &&
            got == sizeof header &&
            readWhole(xattr, previousXattr_, previousXattrBytes_, previousXattrLength_);
  os::close(xattr);
  window_ = static_cast<uint8_t*>(std::malloc(size_t(windowRecords) * fmt::posixRecordSize));
  // Only metadata of exactly the previous set's nodes is used; anything else is ignored whole.
  if (!ok || !window_ || !fmt::checkPosixHeader(header) ||
      posixLength - fmt::posixHeaderSize != uint64_t(previousRecords) * fmt::posixRecordSize) {
    release();
    return;
  }
  // Set only after every check has passed, because this count is what switches the previous
  // metadata on.
  previousRecords_ = previousRecords;
  filePosition_ = 0;  // just past the header
  // Read in order, the records take one window per windowRecords of them; four times as many
  // (and a few for the directories walked around the ones taken over) before the rest of the
  // run reads the file whole.
  fillLimit_ = 4 * (previousRecords / windowRecords + 1) + 16;
}

// `first` must be below previousRecords_, otherwise the subtraction for the count wraps.
bool PosixSidecar::fillWindow(uint32_t first) {
  // Emptied before anything can fail, so that a partly overwritten window is not taken for valid
  // records.
  windowCount_ = 0;
  // The last window is shorter: with 2,000 records, a window from 1,900 holds 100.
  const uint32_t count =
      previousRecords_ - first < windowRecords ? previousRecords_ - first : windowRecords;
  const uint32_t bytes = count * uint32_t(fmt::posixRecordSize);
  uint32_t got = 0;
  // In order, the file is already where the window starts.
  const bool placed = filePosition_ == first ||
                      os::seek(previousFile_, fmt::posixHeaderSize +
                                                  uint64_t(first) * fmt::posixRecordSize) ==
                          os::Outcome::ok;
  // A valid `first` is always below UINT32_MAX, so after a failed read the next fill has to seek.
  filePosition_ = UINT32_MAX;  // not known until the read has gone through
  if (!placed || os::read(previousFile_, window_, bytes, got) != os::Outcome::ok ||
      got != bytes) {
    return false;
  }
  windowFirst_ = first;
  windowCount_ = count;
  filePosition_ = first + count;
  return true;
}

// Switches from the window to the whole file. readWhole seeks by itself, so the current file
// position does not matter; once previousPosix_ is set, previousEncoded no longer needs the window
// or the handle.
bool PosixSidecar::readAllRecords() {
  uint64_t length = 0;
  // The size was checked at the start; a file that changed since is not used any further.
  if (!readWhole(previousFile_, previousPosix_, previousPosixBytes_, length) ||
      length != fmt::posixHeaderSize + uint64_t(previousRecords_) * fmt::posixRecordSize) {
    // Reached with a block when the read was short or the length differs. The pointer must be null
    // again, since previousEncoded takes a non-null one as loaded.
    os::freeLarge(previousPosix_, previousPosixBytes_);
    previousPosix_ = nullptr;
    previousPosixBytes_ = 0;
    return false;
  }
  std::free(window_);
  window_ = nullptr;
  windowCount_ = 0;
  os::close(previousFile_);
  previousFile_ = os::File{};
  return true;
}

// The pointer returned may point into the window, so it holds only until the next call, which can
// refill that memory.
const uint8_t* PosixSidecar::previousEncoded(const PrevNode& p) {
  const uint32_t index = p.recordIndex;
  // One unsigned comparison covers both ends. With a window of 800 records from 800, index 1599
  // gives 799 (inside), 1600 gives 800 (outside), and 799 wraps to 4294967295 (outside). An empty
  // window holds no index.
  if (!previousPosix_ && index - windowFirst_ >= windowCount_) {
    if (!previousFile_.valid()) return nullptr;  // given up after a failed read
    if (fills_ < fillLimit_) {
      ++fills_;
      // The file stays open after a failed fill, so a later call may try again; failed fills count
      // towards fillLimit_ too.
      if (!fillWindow(index)) return nullptr;
    } else if (!readAllRecords()) {
      // Closing the file makes later calls return null at the valid() test. previousRecords_ stays
      // set, so unchangedSince answers false from then on instead of true.
      std::free(window_);
      window_ = nullptr;
      windowCount_ = 0;
      os::close(previousFile_);
      previousFile_ = os::File{};
      return nullptr;
    }
  }
  if (previousPosix_) {
    // The whole-file block still begins with the header, which has to be skipped; the window holds
    // records only.
    return previousPosix_ + fmt::posixHeaderSize + size_t(index) * fmt::posixRecordSize;
  }
  return window_ + size_t(index - windowFirst_) * fmt::posixRecordSize;
}

bool PosixSidecar::unchangedSince(const PrevNode& p, const os::PosixStatus& now) {
  if (!hasPrevious() || p.recordIndex >= previousRecords_) return true;
  const uint8_t* record = previousEncoded(p);
  if (!record) return false;  // not known: the file is read again
  uint32_t mode = 0;
  uint64_t ino = 0;
  int64_t ctimeNs = 0;
  fmt::loadPosixIdentity(record, mode, ino, ctimeNs);
  // Mode 0 marks a record written with nothing known about its node, so it cannot prove the file
  // unchanged.
  return mode != 0 && ino == now.ino && ctimeNs == now.ctimeNs;
}

// The node's attributes must already be in $fsxattr, because the range is whatever was added since
// xattrStart. With a start of 500 and xattrBytes_ now 560, the record gets offset 500 and length
// 60.
bool PosixSidecar::writeRecord(fmt::PosixRecord record, uint64_t xattrStart) {
  record.xattrOffset = xattrStart;
  record.xattrLength = uint32_t(xattrBytes_ - xattrStart);
  uint8_t bytes[fmt::posixRecordSize];
  fmt::storePosix(record, bytes);
  return sink_->write(Stream::posix, bytes, uint32_t(fmt::posixRecordSize));
}

namespace {

fmt::PosixRecord recordOf(const os::PosixStatus& s) {
  fmt::PosixRecord r;
  r.mode = s.mode;
  r.uid = s.uid;
  r.gid = s.gid;
  r.nlink = s.nlink;
  r.dev = s.dev;
  r.ino = s.ino;
  r.ctimeNs = s.ctimeNs;
  r.mtimeNs = s.mtimeNs;
  r.atimeNs = s.atimeNs;
  return r;
}

}  // namespace

// False means only that a write to the sink failed. Attributes that cannot be read are reported
// and left out, and the record is still written.
bool PosixSidecar::writeWalked(const os::PosixStatus& status, os::Find directory,
                               const char16_t* path) {
  const uint64_t start = xattrBytes_;
  // Examined ahead without attributes: nothing to list.
  if (status.noAttributes) return writeRecord(recordOf(status), start);
  uint32_t listLength = 0;
  os::Outcome listed =
      os::listExtendedAttributes(directory, path, list_, attributeListCapacity, listLength);
  if (listed == os::Outcome::notFound) {
    listLength = 0;  // gone since it was listed: not an error
  } else if (listed != os::Outcome::ok) {
    problems_->report("cannot read extended attributes of", path, os::lastError());
    listLength = 0;
  }
  // list_ has one byte beyond its capacity for this zero, so strlen stops inside the buffer even
  // when the list is full.
  list_[listLength] = 0;
  // Names follow each other, each ended by a zero. For "user.a" and "user.b" the length is 14 and
  // `at` goes 0, 7, 14.
  for (uint32_t at = 0; at < listLength;) {
    const char* name = list_ + at;
    uint32_t nameLength = uint32_t(std::strlen(name));
    at += nameLength + 1;
    if (nameLength == 0 || nameLength > fmt::maxXattrName) continue;
    uint32_t valueLength = 0;
    os::Outcome read =
        os::readExtendedAttribute(directory, path, name, value_, attributeValueCapacity,
                                  valueLength);
    if (read == os::Outcome::notFound) continue;  // removed meanwhile
    if (read != os::Outcome::ok) {
      char text[256], reason[600];
      errorLine(os::lastError(), text, sizeof text);
      std::snprintf(reason, sizeof reason, "extended attribute %s: %s", name, text);
      problems_->reportText("cannot read", path, reason);
      continue;
    }
    uint8_t header[fmt::xattrEntryHeaderSize];
    fmt::storeXattrEntry(nameLength, valueLength, header);
    if (!sink_->write(Stream::xattr, header, uint32_t(fmt::xattrEntryHeaderSize)) ||
        !sink_->write(Stream::xattr, name, nameLength) ||
        !sink_->write(Stream::xattr, value_, valueLength)) {
      return false;
    }
    xattrBytes_ += fmt::xattrEntryHeaderSize + nameLength + valueLength;
  }
  return writeRecord(recordOf(status), start);
}

bool PosixSidecar::writeCaptured(const os::PosixStatus& status,
                                 const CapturedAttributes& captured, const char16_t* path) {
  // writeWalked's steps, with what the worker met in place of the calls.
  const uint64_t start = xattrBytes_;
  // The code comes from the capture, because os::lastError() at this point would not describe the
  // worker's call.
  if (captured.listed != os::Outcome::ok && captured.listed != os::Outcome::notFound) {
    problems_->report("cannot read extended attributes of", path, captured.listCode);
  }
  CapturedCursor cursor(captured);
  CapturedItem item;
  while (cursor.next(item)) {
    if (item.failed) {
      // The captured name comes with a length, while the message below needs a terminated string.
      char name[fmt::maxXattrName + 1];
      std::memcpy(name, item.name, item.nameLength);
      name[item.nameLength] = 0;
      char text[256], reason[600];
      errorLine(item.code, text, sizeof text);
      std::snprintf(reason, sizeof reason, "extended attribute %s: %s", name, text);
      problems_->reportText("cannot read", path, reason);
      continue;
    }
    uint8_t header[fmt::xattrEntryHeaderSize];
    fmt::storeXattrEntry(item.nameLength, item.valueLength, header);
    if (!sink_->write(Stream::xattr, header, uint32_t(fmt::xattrEntryHeaderSize)) ||
        !sink_->write(Stream::xattr, item.name, item.nameLength) ||
        !sink_->write(Stream::xattr, item.value, item.valueLength)) {
      return false;
    }
    xattrBytes_ += fmt::xattrEntryHeaderSize + item.nameLength + item.valueLength;
  }
  return writeRecord(recordOf(status), start);
}

// Works on a copy, as `encoded` points into the loaded previous records. All fields but the
// attribute range are kept; the range must change because the bytes lie elsewhere in the new
// $fsxattr.
bool PosixSidecar::writeEncoded(const uint8_t* encoded, uint64_t xattrStart) {
  uint8_t bytes[fmt::posixRecordSize];
  std::memcpy(bytes, encoded, sizeof bytes);
  fmt::storePosixXattrRange(bytes, xattrStart, uint32_t(xattrBytes_ - xattrStart));
  return sink_->write(Stream::posix, bytes, uint32_t(fmt::posixRecordSize));
}

bool PosixSidecar::previousAttributes(const PrevNode& p, const uint8_t*& record,
                                      const uint8_t*& bytes, uint32_t& length) {
  if (!hasPrevious() || p.recordIndex >= previousRecords_) return false;
  record = previousEncoded(p);
  if (!record) return false;
  uint64_t offset = 0;
  fmt::loadPosixXattrRange(record, offset, length);
  // Compared by subtraction so that a huge offset plus length cannot wrap. With 1,000 bytes
  // loaded, offset 990 and length 20 are refused, since only 10 remain.
  if (offset > previousXattrLength_ || length > previousXattrLength_ - offset) return false;
  bytes = previousXattr_ + offset;
  if (length == 0) return true;
  // Only well-formed entries are carried on.
  fmt::XattrCursor cursor(bytes, length);
  const char* name;
  const uint8_t* value;
  uint32_t nameLength, valueLength;
  // The body is empty because the walk serves only to let malformed() judge the entire range.
  while (cursor.next(name, nameLength, value, valueLength)) {
  }
  return !cursor.malformed();
}

bool PosixSidecar::writeTakenOver(const os::PosixStatus& status, const PrevNode& p,
                                  os::Find directory, const char16_t* path) {
  const uint8_t* record = nullptr;
  const uint8_t* bytes = nullptr;
  uint32_t length = 0;
  // Without sound previous attributes they are read from the entry now; nothing has been written
  // at this point, so writeWalked starts afresh.
  if (!previousAttributes(p, record, bytes, length)) return writeWalked(status, directory, path);
  const uint64_t start = xattrBytes_;
  if (!sink_->write(Stream::xattr, bytes, length)) return false;
  xattrBytes_ += length;
  return writeRecord(recordOf(status), start);
}

bool PosixSidecar::writeReplayed(const PrevNode& p) {
  const uint8_t* record = nullptr;
  const uint8_t* bytes = nullptr;
  uint32_t length = 0;
  const uint64_t start = xattrBytes_;
  if (!previousAttributes(p, record, bytes, length)) {
    // Nothing sound is known of this node: mode 0 tells restore to leave it as it makes it.
    return writeRecord(fmt::PosixRecord{}, start);
  }
  if (!sink_->write(Stream::xattr, bytes, length)) return false;
  xattrBytes_ += length;
  // `record` is still valid here: no other previous record has been asked for since
  // previousAttributes returned it.
  return writeEncoded(record, start);
}

}  // namespace creator
