// creator/extentWriter.h - merges the chunk placements of one file into runs of global content
// and writes them as ExtentRecords to $fstruct.
//
// Chunks arrive in file order as (global offset, length). A chunk that starts exactly where the
// current run ends extends it (up to 4,294,967,295 bytes per run); any other chunk writes the
// run and starts a new one. flushRun ends a file. The writer also keeps the two byte counters of
// $fstruct from which a file's sofs and slen are formed; the inheritance step appends copied
// records through appendRecords so that the counters stay right.
#pragma once

#include <cstdint>

#include "creator/sink.h"

namespace creator {

class ExtentWriter {
 public:
  /// Empty writer that writes to the sink's $fstruct.
  void init(OutputSink* sink);

  /// The next chunk of the current file: `length` (1..65,535) bytes at the 48-bit `offset`.
  /// Returns false when a record could not be written (the sink has recorded why).
  bool addExtent(uint64_t offset, uint32_t length);

  /// Ends the current file: writes the pending run, if any, and empties it.
  bool flushRun();

  /// Appends `bytes` bytes of whole ExtentRecords copied from a previous set, between files.
  /// Afterwards fileStartOffset equals structOffset.
  bool appendRecords(const uint8_t* records, uint32_t bytes);

  /// Bytes written to $fstruct so far in this run.
  uint32_t structOffset() const { return structOffset_; }
  /// structOffset at which the current file's records begin.
  uint32_t fileStartOffset() const { return fileStartOffset_; }
  void setFileStartOffset(uint32_t value) { fileStartOffset_ = value; }

  /// Largest $fstruct this writer produces: sofs and slen are 32-bit.
  static constexpr uint32_t maxStructBytes = 0xFFFFFFFFu;

 private:
  bool writeRun();
  bool reserve(uint32_t bytes);

  OutputSink* sink_ = nullptr;
  uint64_t runEnd_ = 0;
  uint32_t runLength_ = 0;
  uint32_t structOffset_ = 0;
  uint32_t fileStartOffset_ = 0;
};

}  // namespace creator
