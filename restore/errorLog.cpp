// restore/errorLog.cpp - lines of $errors.
#include "restore/errorLog.h"

#include <cinttypes>
#include <cstdarg>
#include <cstring>

#include "format/names.h"
#include "platform/os.h"

namespace restore {

bool ErrorLog::open(const char* name) {
  file_ = std::fopen(name, "wb");
  lines_ = 0;
  return file_ != nullptr;
}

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
  if (count >= wideCapacity) count = wideCapacity - 1;
  std::memcpy(wide_, path, count * sizeof(char16_t));
  wide_[count] = 0;
  size_t length = 0;
  fmt::encodeName(wide_, path_, sizeof path_, length);
  ++lines_;
  if (!file_) return;
  std::fprintf(file_, "%s error with <%s", kind, path_);
  if (rawName) {
    for (uint32_t i = 0; i < rawLength; ++i) {
      unsigned char b = static_cast<unsigned char>(rawName[i]);
      std::fputc(b < 0x20 ? '?' : b, file_);
    }
  }
  std::fprintf(file_, ">, attr=%04X, size=%" PRId64 ": %s\n", unsigned(attr), int64_t(size),
               message);
}

void ErrorLog::text(const char* format, ...) {
  ++lines_;
  if (!file_) return;
  va_list args;
  va_start(args, format);
  std::vfprintf(file_, format, args);
  va_end(args);
  std::fputc('\n', file_);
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
