// creator/sink.cpp - checked writes to the output streams and the log of unreadable entries.
#include "creator/sink.h"

#include <cstdlib>
#include <cstring>

#include "format/posixRecords.h"
#include "format/records.h"

namespace creator {

namespace {
// Moves stream bytes to their files and turns source problems into printed or kept lines. Bytes
// pass from write either into the stream's buffer or straight to writeDirect, and flushStream
// empties buffers through writeDirect too, so a failure on either route ends in fail. The one
// failed_ flag covers all streams. This table and the sink's arrays are indexed by the Stream
// value, so the names must stay in the enum's order.
const char* const names[sinkStreamCount] = {fmt::contentStream, fmt::namesStream,
                                            fmt::nodesStream,   fmt::hashStream,
                                            fmt::structStream,  fmt::posixStream,
                                            fmt::xattrStream};
}

const char* streamName(Stream stream) { return names[int(stream)]; }

void errorLine(uint32_t code, char* out, uint32_t capacity) {
  if (capacity == 0) return;
  os::errorText(code, out, capacity);
  out[capacity - 1] = '\0';
  size_t n = std::strlen(out);
  // "Access is denied.\r\n" loses the line feed, carriage return and full stop in turn, leaving
  // "Access is denied".
  while (n > 0 && (out[n - 1] == '\n' || out[n - 1] == '\r' || out[n - 1] == ' ' ||
                   out[n - 1] == '.')) {
    out[--n] = '\0';
  }
}

// Frees the buffers without writing them: gathered bytes need flush or close first.
OutputSink::~OutputSink() {
  for (Combined& c : combined_) std::free(c.bytes);
}

void OutputSink::attach(Stream stream, os::File file) { files_[int(stream)] = file; }

void OutputSink::combineWrites(Stream stream, uint32_t bytes) {
  Combined& c = combined_[int(stream)];
  // An existing buffer keeps its size and content; a second call changes nothing.
  if (c.bytes || bytes == 0) return;
  c.bytes = static_cast<uint8_t*>(std::malloc(bytes));
  c.capacity = c.bytes ? bytes : 0;
  c.used = 0;
}

bool OutputSink::write(Stream stream, const void* data, uint32_t count) {
  if (failed_) return false;
  if (count == 0) return true;
  Combined& c = combined_[int(stream)];
  if (!c.bytes) return writeDirect(stream, data, count);
  // Subtracting avoids the overflow that used + count could have. With capacity 100 and 70 used,
  // 30 bytes fit and fill the buffer, 40 send the 70 first and are then copied, and 100 go out
  // directly after the 70.
  if (count > c.capacity - c.used) {
    // What the buffer holds goes first; a write of at least a buffer's size then goes out as
    // it is instead of being copied.
    if (!flushStream(stream)) return false;
    if (count >= c.capacity) return writeDirect(stream, data, count);
  }
  std::memcpy(c.bytes + c.used, data, count);
  c.used += count;
  return c.used < c.capacity || flushStream(stream);
}

bool OutputSink::flushStream(Stream stream) {
  Combined& c = combined_[int(stream)];
  if (c.used == 0) return !failed_;
  const uint32_t count = c.used;
  // Emptied before the write, so a piece that fails is never sent again.
  c.used = 0;
  if (failed_) return false;
  return writeDirect(stream, c.bytes, count);
}

bool OutputSink::flush() {
  for (int i = 0; i < sinkStreamCount; ++i)
    if (!flushStream(Stream(i))) return false;
  return !failed_;
}

bool OutputSink::writeDirect(Stream stream, const void* data, uint32_t count) {
  uint32_t put = 0;
  os::Outcome outcome = os::write(files_[int(stream)], data, count, put);
  // A successful call that wrote fewer bytes still counts as a failure.
  if (outcome == os::Outcome::ok && put == count) return true;
  char text[256];
  if (outcome == os::Outcome::ok) {
    std::snprintf(text, sizeof text, "short write (%u of %u bytes)", put, count);
  } else {
    errorLine(os::lastError(), text, sizeof text);
  }
  char line[sizeof failureText_];
  std::snprintf(line, sizeof line, "cannot write %s: %s", streamName(stream), text);
  fail(line);
  return false;
}

void OutputSink::fail(const char* message) {
  if (failed_) return;
  failed_ = true;
  std::snprintf(failureText_, sizeof failureText_, "%s", message);
}

void OutputSink::close(Stream stream) {
  // The result can be ignored because writeDirect has already recorded any failure.
  if (!failed_ && files_[int(stream)].valid()) flushStream(stream);
  combined_[int(stream)].used = 0;
  os::close(files_[int(stream)]);
  files_[int(stream)] = os::File{};
}

void OutputSink::closeAll() {
  for (int i = 0; i < sinkStreamCount; ++i) close(Stream(i));
}

void ProblemLog::printPath(const char16_t* path) {
  uint32_t units = 0;
  while (path[units] != 0 && units < 32767) ++units;
  // At up to three UTF-8 bytes per unit, 32767 units take 98301 bytes, within the 98307 offered;
  // the last byte is for the terminator.
  uint32_t n = units == 0 ? 0
                          : os::wideToNative(path, units, pathText_, sizeof pathText_ - 1);
  pathText_[n] = '\0';
  std::fputs(pathText_, out_);
}

// Goes through the normal reports, so while kept_ is set the problem is appended there again, not
// printed.
void ProblemLog::replay(const KeptProblem& problem) {
  if (problem.textReason) {
    reportText(problem.what, problem.path.c_str(), problem.reason.c_str());
  } else {
    report(problem.what, problem.path.c_str(), problem.code);
  }
}

void ProblemLog::report(const char* what, const char16_t* path, uint32_t code) {
  if (kept_) {
    // The path is copied because the walker reuses its buffer; what is kept as a bare pointer and
    // must outlive the list.
    kept_->push_back(KeptProblem{what, path, std::string(), code, false});
    return;
  }
  char text[256];
  errorLine(code, text, sizeof text);
  reportText(what, path, text);
}

void ProblemLog::reportText(const char* what, const char16_t* path, const char* reason) {
  if (kept_) {
    kept_->push_back(KeptProblem{what, path, std::string(reason), 0, true});
    return;
  }
  ++count_;
  std::fprintf(out_, "%s <", what);
  printPath(path);
  std::fprintf(out_, ">: %s\n", reason);
  std::fflush(out_);
}

// Ignores kept_: prints and counts at once.
void ProblemLog::reportBytes(const char* what, const char* path, const char* reason) {
  ++count_;
  std::fprintf(out_, "%s <%s>: %s\n", what, path, reason);
  std::fflush(out_);
}

}  // namespace creator
