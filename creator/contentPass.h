// creator/contentPass.h - reads one source file, chunks it and fills its node record.
//
// The file is read in pieces of 1 MiB into a buffer of this object; each piece goes through the
// chunker, and the bytes of the new chunks it completes are appended to $content at once. The
// record receives the number of bytes actually read, the whole-file CRC pair and the range of the
// file's extents in $fstruct. A file that cannot be opened, a read that fails and a file too big
// for the format are reported to the ProblemLog; the record then describes what was read.
#pragma once

#include <cstdint>

#include "creator/chunker.h"
#include "creator/extentWriter.h"
#include "creator/sink.h"
#include "creator/walkAhead.h"
#include "progress/progress.h"
#include "format/records.h"

namespace creator {

class ContentPass {
 public:
  static constexpr uint32_t pieceBytes = 1u << 20;

  void init(Chunker* chunker, ExtentWriter* extents, OutputSink* sink, ProblemLog* problems,
            fmt::ProgressLine* progress, uint64_t* outbytes);

  /// Reads the file at `path` (full path, zero-terminated), an entry of the enumeration
  /// `directory`, whose find data gave `findSize`, and fills size, crc0, crc1, sofs and slen of
  /// `record`. Returns false when the run must end.
  bool contentPass(os::Find directory, const char16_t* path, uint64_t findSize,
                   fmt::NodeRecord& record);

  /// Files the walk has had read ahead are taken from it instead of being read here.
  void setWalkAhead(WalkAhead* ahead) { ahead_ = ahead; }

 private:
  /// contentPass for a file read and cut by a worker.
  bool contentFromJob(ContentJob* job, const char16_t* path, fmt::NodeRecord& record);
  /// Places the chunks of one piece and writes the new ones; false when the run must end.
  /// Writes the chunker's pending content of a finished file; false when the run must end.
  bool flushPending();
  /// Size and extent range of the record of a file whose content began at `start`.
  void closeRecord(fmt::NodeRecord& record, uint64_t start);
  bool placePiece(const ContentPiece& piece);

  WalkAhead* ahead_ = nullptr;
  Chunker* chunker_ = nullptr;
  ExtentWriter* extents_ = nullptr;
  OutputSink* sink_ = nullptr;
  ProblemLog* problems_ = nullptr;
  fmt::ProgressLine* progress_ = nullptr;
  uint64_t* outbytes_ = nullptr;
  // Written before they are read, so not zero-filled when the run object is made: a run that
  // reads no file (an unchanged tree) then never touches their two megabytes.
  uint8_t readBuffer_[pieceBytes];
  uint8_t output_[pieceBytes + 65535];
};

}  // namespace creator
