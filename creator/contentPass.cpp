// creator/contentPass.cpp - the per-file content pass.
#include "creator/contentPass.h"

namespace creator {

// Runs one file's bytes through the chunker, writes the bytes of new chunks to the content stream,
// and fills the file's node record with its CRC pair, size and extent range. The bytes come from a
// read-ahead job when there is one, else from reads made here; both paths end in flushPending and
// closeRecord. Sizes and extent ranges are differences of running totals, so files must be handled
// one after another. A file that cannot be read is reported and the run continues; false means
// that the sink or the chunker failed.
void ContentPass::init(Chunker* chunker, ExtentWriter* extents, OutputSink* sink,
                       ProblemLog* problems, fmt::ProgressLine* progress, uint64_t* outbytes) {
  chunker_ = chunker;
  extents_ = extents;
  sink_ = sink;
  problems_ = problems;
  progress_ = progress;
  outbytes_ = outbytes;
}

bool ContentPass::contentPass(os::Find directory, const char16_t* path, uint64_t findSize,
                              fmt::NodeRecord& record) {
  if (ahead_) {
    if (ContentJob* job = ahead_->takeJob()) return contentFromJob(job, path, record);
  }
  const uint64_t start = *outbytes_;
  record.crc0 = 0;
  record.crc1 = 0;
  os::File file;
  os::Outcome opened = os::Outcome::other;
  if (findSize > fmt::maxNodeSize) {
    problems_->reportText("cannot read", path,
                          "file of 2^40 bytes or more does not fit the format; not read");
  } else {
    opened = os::openReadIn(directory, path, file);
    if (opened != os::Outcome::ok) problems_->report("cannot read", path, os::lastError());
  }
  if (opened == os::Outcome::ok) {
    for (;;) {
      // Capping the request keeps the size within the record's limit: with 10 bytes of room left,
      // ask is 10, and if they all arrive the next round has ask 0 and probes for more.
      uint64_t room = fmt::maxNodeSize - (*outbytes_ - start);
      uint32_t ask = room < pieceBytes ? uint32_t(room) : pieceBytes;
      if (ask == 0) {
        // The file has grown to the largest size the format holds; one more byte means it is
        // larger, and only what fits is recorded.
        uint32_t probe = 0;
        os::read(file, readBuffer_, 1, probe);
        if (probe != 0) {
          problems_->reportText("cannot read", path,
                                "file grew beyond 2^40 - 1 bytes; only that much was recorded");
        }
        break;
      }
      uint32_t got = 0;
      // Bytes that arrive with a failing outcome are still counted and chunked, because the
      // outcome is examined only after the feed.
      os::Outcome outcome = os::read(file, readBuffer_, ask, got);
      *outbytes_ += got;
      if (got > 0) {
        uint32_t produced = chunker_->feed(readBuffer_, got, output_);
        if (produced > 0) sink_->write(Stream::content, output_, produced);
      }
      if (sink_->failed() || !chunker_->ok()) {
        os::close(file);
        return false;
      }
      progress_->poll(false);
      if (outcome != os::Outcome::ok && outcome != os::Outcome::endOfData) {
        problems_->report("cannot read", path, os::lastError());
        break;
      }
      if (got != ask) break;
    }
    os::close(file);
    // Must come before finishFile, which resets the cutter and with it the file's CRC pair.
    fmt::CrcPair crc = chunker_->fileCrc();
    record.crc0 = crc.crc0;
    record.crc1 = crc.crc1;
    if (*outbytes_ != start) {
      chunker_->finishFile();
      if (!flushPending()) return false;
    }
  }
  closeRecord(record, start);
  return true;
}

}  // namespace creator

namespace creator {

// Writes the last chunk, which the chunker leaves pending only when it is new; for a known one the
// count is already 0.
bool ContentPass::flushPending() {
  if (chunker_->pendingCount() != 0) {
    sink_->write(Stream::content, chunker_->pendingBytes(), chunker_->pendingCount());
    chunker_->clearPending();
  }
  return !sink_->failed() && chunker_->ok();
}

// Needs the file's last extent run flushed first. With a start offset of 400 and a struct offset
// of 460, sofs is 400, slen 60, and the next file starts at 460.
void ContentPass::closeRecord(fmt::NodeRecord& record, uint64_t start) {
  record.setSize(*outbytes_ - start);
  record.sofs = extents_->fileStartOffset();
  record.slen = extents_->structOffset() - extents_->fileStartOffset();
  extents_->setFileStartOffset(extents_->structOffset());
}

bool ContentPass::placePiece(const ContentPiece& piece) {
  *outbytes_ += piece.count;
  uint32_t produced = chunker_->feedCuts(piece.bytes, piece.count, piece.cuts, piece.cutCount,
                                         output_, piece.matches);
  if (produced > 0) sink_->write(Stream::content, output_, produced);
  if (sink_->failed() || !chunker_->ok()) return false;
  progress_->poll(false);
  return true;
}

bool ContentPass::contentFromJob(ContentJob* job, const char16_t* path, fmt::NodeRecord& record) {
  // The same steps as contentPass, with the reading and cutting done by a worker: what the
  // worker met is reported here, in the run's order.
  ReadAhead& pool = ahead_->pool();
  const uint64_t start = *outbytes_;
  record.crc0 = 0;
  record.crc1 = 0;
  if (!pool.waitOpened(job)) {
    problems_->report("cannot read", path, job->openCode);
    pool.finishJob(job);
    closeRecord(record, start);
    return true;
  }
  ContentPiece piece;
  while (pool.nextPiece(job, piece)) {
    bool placed = placePiece(piece);
    // The piece can go back even after a failure: feedCuts has copied its uncut tail into the
    // chunker's pending bytes.
    pool.release(piece);
    if (!placed) {
      pool.finishJob(job);
      return false;
    }
  }
  // The worker has ended the job: its outcomes are settled.
  if (job->grewBeyond) {
    problems_->reportText("cannot read", path,
                          "file grew beyond 2^40 - 1 bytes; only that much was recorded");
  } else if (job->readFailed) {
    problems_->report("cannot read", path, job->readCode);
  }
  // The results are copied out because the job is not touched after finishJob.
  fmt::CrcPair crc = job->fileCrc;
  uint32_t lastLength = job->lastLength;
  fmt::CrcPair lastCrc = job->lastCrc;
  const PreloadedMatch lastMatch = job->lastMatch;
  pool.finishJob(job);
  record.crc0 = crc.crc0;
  record.crc1 = crc.crc1;
  if (*outbytes_ != start) {
    // Null makes the chunker search the preloaded entries itself; an unfilled match, number 0,
    // would claim that none has the key.
    chunker_->finishFileCut(lastLength, lastCrc, pool.looksUp() ? &lastMatch : nullptr);
    if (!flushPending()) return false;
  }
  closeRecord(record, start);
  return true;
}

}  // namespace creator
