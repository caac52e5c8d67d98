// restore/errorLog.cpp - lines of $errors.
#include "restore/errorLog.h"

#include <cinttypes>
#include <cstdarg>
#include <cstring>

#include "format/names.h"
#include "platform/os.h"

namespace restore {

namespace {

// Formats twice: the first pass only measures, on a copy, because a va_list that vsnprintf has
// consumed cannot be used again. Text that is empty or fails to format leaves `text` as it was.
void appendFormatted(std::string& text, const char* format, va_list args) {
  va_list measure;
  va_copy(measure, args);
  int length = std::vsnprintf(nullptr, 0, format, measure);
  va_end(measure);
  if (length <= 0) return;
  size_t start = text.size();
  // One byte extra for the zero vsnprintf writes at the end, cut off again below: adding "ab" to 3
  // bytes resizes to 6, then to 5.
  text.resize(start + size_t(length) + 1);
  std::vsnprintf(&text[start], size_t(length) + 1, format, args);
  text.resize(start + size_t(length));
}

}  // namespace

bool ErrorLog::open(const char* name) {
  file_ = std::fopen(name, "wb");
  lines_ = 0;
  return file_ != nullptr;
}

// A log that is not open closes successfully. The stream's error flag is read first, since fclose
// ends the stream; fclose runs in either case and can fail itself while writing out what is
// buffered.
bool ErrorLog::close() {
  if (!file_) return true;
  bool failed = std::ferror(file_) != 0;
  failed |= std::fclose(file_) != 0;
  file_ = nullptr;
  return !failed;
}

void ErrorLog::entry(const char* kind, const char16_t* path, uint32_t count, uint16_t attr,
                     uint64_t size, const char* message, const char* rawName,
                     uint32_t rawLength) {
  // Leaves room for the terminating zero: a path of 32768 units or more is cut to 32767.
  if (count >= wideCapacity) count = wideCapacity - 1;
  std::memcpy(wide_, path, count * sizeof(char16_t));
  wide_[count] = 0;
  size_t length = 0;
  fmt::encodeName(wide_, path_, sizeof path_, length);
  // Held lines are counted in `held_` alone; release() adds them to lines_ later, so none counts
  // twice. Without an open file the line still counts.
  if (held_) {
    ++held_->count;
  } else {
    ++lines_;
    if (!file_) return;
  }
  put("%s error with <%s", kind, path_);
  if (rawName) {
    // In pieces, each byte below 0x20 shown as '?' (a zero byte among them).
    char shown[256];
    // The inner loop advances `i`, at most 255 bytes a piece: a name of 600 bytes goes out as 255,
    // 255 and 90.
    for (uint32_t i = 0; i < rawLength;) {
      uint32_t n = 0;
      for (; n < sizeof shown - 1 && i < rawLength; ++n, ++i) {
        unsigned char b = static_cast<unsigned char>(rawName[i]);
        shown[n] = char(b < 0x20 ? '?' : b);
      }
      shown[n] = 0;
      put("%s", shown);
    }
  }
  put(">, attr=%04X, size=%" PRId64 ": %s\n", unsigned(attr), int64_t(size), message);
}

void ErrorLog::text(const char* format, ...) {
  va_list args;
  va_start(args, format);
  if (held_) {
    ++held_->count;
    appendFormatted(held_->text, format, args);
    held_->text.push_back('\n');
  } else {
    ++lines_;
    if (file_) {
      std::vfprintf(file_, format, args);
      std::fputc('\n', file_);
    }
  }
  va_end(args);
}

void ErrorLog::put(const char* format, ...) {
  va_list args;
  va_start(args, format);
  if (held_) {
    appendFormatted(held_->text, format, args);
  } else if (file_) {
    std::vfprintf(file_, format, args);
  }
  va_end(args);
}

// Writes to the file directly, not through put(), so the lines reach it even while holdIn() is in
// force. A failed write shows up in close().
void ErrorLog::release(LogLines& held) {
  lines_ += held.count;
  if (file_ && !held.text.empty()) std::fwrite(held.text.data(), 1, held.text.size(), file_);
  held.text.clear();
  held.count = 0;
}

const char* ErrorLog::systemErrorText(uint32_t code) {
  uint32_t length = os::errorText(code, message_, messageCapacity);
  // errorText leaves the code in digits when the system has no text; take what is there.
  if (length == 0) {
    while (length < messageCapacity - 1 && message_[length] != 0) ++length;
  }
  if (length > messageCapacity - 1) length = messageCapacity - 1;
  message_[length] = 0;
  // From the last byte to the first, as the line break ending a system text becomes spaces.
  for (uint32_t i = length; i-- > 0;) {
    if (static_cast<unsigned char>(message_[i]) < 0x20) message_[i] = ' ';
  }
  return message_;
}

}  // namespace restore
