// restore/nameLineReader.cpp - line splitting of the names stream.
#include "restore/nameLineReader.h"

#include <cstring>

namespace restore {

void NameLineReader::attach(os::File file) {
  file_ = file;
  fill_ = 0;
  pos_ = 0;
  length_ = 0;
  dangling_ = 0;
  readError_ = 0;
  failed_ = false;
}

NameLineReader::Result NameLineReader::next() {
  length_ = 0;
  line_[0] = 0;
  uint64_t seen = 0;  // bytes of this line, including those that did not fit
  for (;;) {
    if (pos_ == fill_) {
      uint32_t got = 0;
      // A failed read counts with the bytes that did arrive, and nothing is read after it.
      if (!failed_) {
        os::Outcome outcome = os::read(file_, read_, bufferSize, got);
        if (outcome != os::Outcome::ok && outcome != os::Outcome::endOfData) {
          failed_ = true;
          readError_ = os::lastError();
        }
      }
      pos_ = 0;
      fill_ = got;
      if (got == 0) {
        dangling_ = seen;
        line_[length_] = 0;
        return Result::end;
      }
    }
    const char* start = read_ + pos_;
    uint32_t available = fill_ - pos_;
    const void* feed = std::memchr(start, '\n', available);
    uint32_t take = feed ? uint32_t(static_cast<const char*>(feed) - start) : available;
    uint32_t room = maxLine - length_;
    uint32_t keep = take < room ? take : room;
    std::memcpy(line_ + length_, start, keep);
    length_ += keep;
    seen += take;
    if (feed) {
      pos_ += take + 1;
      line_[length_] = 0;
      return seen > maxLine ? Result::overlong : Result::line;
    }
    pos_ = fill_;
  }
}

}  // namespace restore
