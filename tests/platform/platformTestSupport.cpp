// tests/platform/platformTestSupport.cpp - helpers shared by the platform layer's tests.
#include "platformTestSupport.h"

#include <cstring>

#include "support/testSupport.h"

namespace platform_test {

std::u16string ascii(const std::string& text) {
  std::u16string out;
  // The unsigned loop variable prevents sign extension: byte 0xFF becomes 0x00FF, not 0xFFFF.
  // Nothing is decoded, so non-ASCII names need fromArg.
  for (unsigned char c : text) out.push_back(char16_t(c));
  return out;
}

std::u16string fromArg(const std::string& bytes) {
  std::u16string out(bytes.size() + 1, u'\0');
  uint32_t n = os::argToWide(bytes.c_str(), uint32_t(bytes.size() + 1), out.data(),
                             uint32_t(out.size()));
  // The terminator was passed in and is counted in n, so it is dropped here; a result of 0 gives
  // an empty string.
  out.resize(n ? n - 1 : 0);
  return out;
}

std::string toNative(const std::u16string& path) {
  // One UTF-16 unit needs at most three UTF-8 bytes; a surrogate pair takes four for its two
  // units.
  std::string out(path.size() * 3 + 1, '\0');
  uint32_t n = os::wideToNative(path.c_str(), uint32_t(path.size() + 1), out.data(),
                                uint32_t(out.size()));
  out.resize(n ? n - 1 : 0);
  return out;
}

std::vector<std::string> nativeNames(const std::string& dir) {
  return testing_support::namesIn(dir);
}

struct stat statOf(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) std::memset(&st, 0, sizeof st);
  return st;
}

uint64_t fileTimeOf(int64_t seconds, long nanoseconds) {
  // In 64 bits the product would overflow beyond about 9.2 billion seconds.
  __int128 ns = __int128(seconds) * 1000000000 + nanoseconds;
  __int128 ticks = ns / 100;
  // Division truncates towards zero: -50 ns gives 0 ticks, corrected here to -1.
  if (ns % 100 != 0 && ns < 0) ticks -= 1;  // floor
  return uint64_t(ticks + __int128(116444736000000000ll));
}

std::vector<os::FindData> listAll(const std::u16string& pattern, os::Outcome* outcome) {
  std::vector<os::FindData> entries;
  os::Find find;
  os::FindData data;
  os::Outcome o = os::findFirst(pattern.c_str(), find, data);
  if (outcome) *outcome = o;
  if (o != os::Outcome::ok) return entries;
  // findFirst has already filled in the first entry, so it is stored before findNext is called.
  do {
    entries.push_back(data);
  } while (os::findNext(find, data) == os::Outcome::ok);
  os::findClose(find);
  return entries;
}

}  // namespace platform_test
