// tests/support/fileMappingCases.h - the checks of the platform layer's file mappings and
// read-write streams, shared by the POSIX and the Win32 suites (each backend must pass the same).
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "platform/os.h"
#include "support/testSupport.h"

namespace testing_support {

/// Runs every check in directory `dir` (a fresh, empty directory).
inline void checkFileMappings(const std::string& dir) {
  const std::string path = dir + "/mapped";
  // A read-write stream creates a missing file and never truncates an existing one.
  os::File file;
  ASSERT_EQ(os::openStream(path.c_str(), os::StreamMode::openReadWrite, file), os::Outcome::ok);
  uint32_t put = 0;
  ASSERT_EQ(os::write(file, "header", 6, put), os::Outcome::ok);
  os::close(file);
  ASSERT_EQ(os::openStream(path.c_str(), os::StreamMode::openReadWrite, file), os::Outcome::ok);
  EXPECT_EQ(readFile(path), "header");

  // Grown with zero bytes; stores through a writable view reach the file, also past its old end.
  const uint64_t size = 3 * 65536 + 17;
  ASSERT_EQ(os::setFileSize(file, size), os::Outcome::ok);
  void* view = nullptr;
  ASSERT_EQ(os::mapFile(file, size, true, view), os::Outcome::ok);
  ASSERT_NE(view, nullptr);
  uint8_t* bytes = static_cast<uint8_t*>(view);
  EXPECT_EQ(std::memcmp(bytes, "header", 6), 0);
  EXPECT_EQ(bytes[size - 1], 0);
  std::memcpy(bytes + 70000, "middle", 6);
  bytes[size - 1] = 'Z';
  os::unmapFile(view, size);
  os::close(file);
  std::string whole = readFile(path);
  ASSERT_EQ(whole.size(), size);
  EXPECT_EQ(whole.substr(70000, 6), "middle");
  EXPECT_EQ(whole.back(), 'Z');
  EXPECT_EQ(whole.substr(6, 70000 - 6), std::string(70000 - 6, '\0'));

  // A read-only view of a stream opened for reading, valid after the file is closed.
  ASSERT_EQ(os::openStream(path.c_str(), os::StreamMode::openExisting, file), os::Outcome::ok);
  ASSERT_EQ(os::mapFile(file, size, false, view), os::Outcome::ok);
  os::close(file);
  EXPECT_EQ(std::memcmp(static_cast<const uint8_t*>(view) + 70000, "middle", 6), 0);
  os::unmapFile(view, size);

  // Nothing to map gives no view; a file can be cut back.
  ASSERT_EQ(os::openStream(path.c_str(), os::StreamMode::openReadWrite, file), os::Outcome::ok);
  view = &file;
  EXPECT_EQ(os::mapFile(file, 0, false, view), os::Outcome::ok);
  EXPECT_EQ(view, nullptr);
  ASSERT_EQ(os::setFileSize(file, 4), os::Outcome::ok);
  os::close(file);
  EXPECT_EQ(readFile(path), "head");

  // A read-write stream of a path in a missing directory fails.
  EXPECT_NE(os::openStream((dir + "/missing/x").c_str(), os::StreamMode::openReadWrite, file),
            os::Outcome::ok);
}

}  // namespace testing_support
