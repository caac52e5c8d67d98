// creator/extentWriter.cpp - runs of chunk placements to ExtentRecords.
#include "creator/extentWriter.h"

#include "format/records.h"

namespace creator {

void ExtentWriter::init(OutputSink* sink) {
  sink_ = sink;
  runEnd_ = 0;
  runLength_ = 0;
  structOffset_ = 0;
  fileStartOffset_ = 0;
}

// Only the run's end and length are kept. Chunks (100, 50) and (150, 30) give end 180, length 80;
// a following (500, 20) writes that run and leaves end 520, length 20.
bool ExtentWriter::addExtent(uint64_t offset, uint32_t length) {
  // The sum is widened to 64 bits because a 32-bit one would wrap and let an overlong run pass.
  if (uint64_t(runLength_) + length <= 0xFFFFFFFFu && runEnd_ == offset) {
    runEnd_ += length;
    runLength_ += length;
    return true;
  }
  bool ok = true;
  if (runLength_ > 0) ok = writeRun();
  runLength_ = length;
  runEnd_ = offset + length;
  return ok;
}

// Leaves fileStartOffset_ alone, so the caller can still measure the file's records up to
// structOffset_.
bool ExtentWriter::flushRun() {
  bool ok = true;
  if (runLength_ > 0) ok = writeRun();
  runLength_ = 0;
  runEnd_ = 0;
  return ok;
}

bool ExtentWriter::reserve(uint32_t bytes) {
  // Reaching the limit exactly is allowed; structOffset_ therefore never wraps.
  if (uint64_t(structOffset_) + bytes > maxStructBytes) {
    sink_->fail("$fstruct would pass 4,294,967,295 bytes, the limit of the format");
    return false;
  }
  return true;
}

bool ExtentWriter::writeRun() {
  if (!reserve(uint32_t(fmt::extentRecordSize))) return false;
  uint8_t bytes[fmt::extentRecordSize];
  fmt::ExtentRecord record;
  record.length = runLength_;
  // The start is derived from the end: 180 - 80 gives 100.
  record.offset = runEnd_ - runLength_;
  fmt::storeExtent(record, bytes);
  structOffset_ += uint32_t(fmt::extentRecordSize);
  return sink_->write(Stream::structure, bytes, uint32_t(fmt::extentRecordSize));
}

bool ExtentWriter::appendRecords(const uint8_t* records, uint32_t bytes) {
  if (!reserve(bytes)) return false;
  structOffset_ += bytes;
  fileStartOffset_ = structOffset_;
  return sink_->write(Stream::structure, records, bytes);
}

}  // namespace creator
