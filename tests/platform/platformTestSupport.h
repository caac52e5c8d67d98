// tests/platform/platformTestSupport.h - helpers shared by the platform layer's tests: UTF-16
// paths from byte strings, native directory listings, and status of entries.
#pragma once

#include <sys/stat.h>

#include <string>
#include <vector>

#include "platform/os.h"

namespace platform_test {

/// ASCII (or already UTF-16-safe) text widened unit by unit.
std::u16string ascii(const std::string& text);

/// Converts bytes to UTF-16 with the layer's own argument conversion (no name mapping).
std::u16string fromArg(const std::string& bytes);

/// Native bytes of a UTF-16 path, through the layer's reverse name mapping.
std::string toNative(const std::u16string& path);

/// The names in a directory as the system stores them, "." and ".." left out, sorted.
std::vector<std::string> nativeNames(const std::string& dir);

/// lstat of a path; st_mode 0 when it does not exist.
struct stat statOf(const std::string& path);

/// FILETIME of a stat time (seconds and nanoseconds), computed independently: floor(ns / 100) + 116444736000000000.
uint64_t fileTimeOf(int64_t seconds, long nanoseconds);

/// Every entry that findFirst/findNext yield for `pattern`; `outcome` receives findFirst's.
std::vector<os::FindData> listAll(const std::u16string& pattern, os::Outcome* outcome = nullptr);

}  // namespace platform_test
