// tests/format/posixRecordsTest.cpp - the exact bytes of $fsposix and the reading of $fsxattr.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "format/posixRecords.h"
#include "support/testSupport.h"

using namespace testing_support;

namespace {

// Pins the byte layout of the 80-byte records and their 16-byte header, then drives the attribute
// cursor over good and damaged entry lists. Expected bytes are assembled from little-endian
// helpers rather than with the fmt code, so a mistake made alike in storing and loading still
// shows. The two sizes are checked at compile time because the tests size their buffers by them.
static_assert(fmt::posixHeaderSize == 16 && fmt::posixRecordSize == 80,
              "the sizes are part of the file format");

TEST(PosixRecords, RecordAndHeaderBytesMatchIndependentLayout) {
  fmt::PosixRecord r;
  r.mode = 0104755;
  r.uid = 0x01020304;
  r.gid = 0x05060708;
  r.nlink = 0x1112131415161718ull;
  r.dev = 0x2122232425262728ull;
  r.ino = 0x3132333435363738ull;
  r.ctimeNs = -2;  // before 1970
  r.mtimeNs = 0x4142434445464748ll;
  r.atimeNs = 0x5152535455565758ll;
  r.xattrOffset = 0x6162636465666768ull;
  r.xattrLength = 0x71727374;
  uint8_t out[fmt::posixRecordSize];
  // The 0xEE fill makes unwritten bytes visible: storePosix must itself write the zeros at offsets
  // 12 and 76, where the record has no field.
  std::memset(out, 0xEE, sizeof out);
  fmt::storePosix(r, out);
  const std::string expected = le32(0104755) + le32(0x01020304) + le32(0x05060708) + le32(0) +
                               le64(0x1112131415161718ull) + le64(0x2122232425262728ull) +
                               le64(0x3132333435363738ull) + le64(0xFFFFFFFFFFFFFFFEull) +
                               le64(0x4142434445464748ull) + le64(0x5152535455565758ull) +
                               le64(0x6162636465666768ull) + le32(0x71727374) + le32(0);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out), sizeof out), expected);
  fmt::PosixRecord back = fmt::loadPosix(out);
  EXPECT_EQ(back.mode, r.mode);
  EXPECT_EQ(back.ctimeNs, -2);
  EXPECT_EQ(back.xattrOffset, r.xattrOffset);
  EXPECT_EQ(back.xattrLength, r.xattrLength);

  uint8_t header[fmt::posixHeaderSize];
  fmt::storePosixHeader(header);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(header), sizeof header),
            std::string("SNPOSIX\0", 8) + le32(1) + le32(80));
  EXPECT_TRUE(fmt::checkPosixHeader(header));
  // Flips the lowest bit in the first and last byte of the eight-byte tag and in the low byte of
  // each integer after it, so 1 becomes 0 and 80 becomes 81; each change alone must be refused.
  for (size_t at : {size_t(0), size_t(7), size_t(8), size_t(12)}) {
    uint8_t bad[fmt::posixHeaderSize];
    std::memcpy(bad, header, sizeof bad);
    bad[at] ^= 1;
    EXPECT_FALSE(fmt::checkPosixHeader(bad)) << "byte " << at;
  }
}

std::string entry(const std::string& name, const std::string& value) {
  return le32(uint32_t(name.size())) + le32(uint32_t(value.size())) + name + value;
}

TEST(PosixRecords, AttributeCursorTakesWellFormedEntriesAndStopsAtDamage) {
  struct Case {
    const char* what;
    std::string bytes;
    std::vector<std::string> names;
    bool malformed;
  };
  const std::string acl("\x02\0\0\0\x01\0\x06\0", 8);
  // In the last case 8 + 0xFFFFFFFF + 0xFFFFFFFF wraps to 6 in 32-bit arithmetic, which would seem
  // to fit the 8 bytes present, so a bounds check that adds the lengths that way fails here.
  const Case cases[] = {
      {"none", "", {}, false},
      {"two", entry("user.a", "1") + entry("system.posix_acl_access", acl),
       {"user.a", "system.posix_acl_access"}, false},
      {"empty value", entry("user.empty", ""), {"user.empty"}, false},
      {"cut header", entry("user.a", "1") + "\x01\0\0", {"user.a"}, true},
      {"value beyond", le32(6) + le32(100) + "user.a" + "xy", {}, true},
      {"empty name", le32(0) + le32(1) + "x", {}, true},
      {"zero in name", entry(std::string("us\0r", 4), "v"), {}, true},
      {"name too long", entry(std::string(256, 'n'), ""), {}, true},
      {"huge lengths", le32(0xFFFFFFFF) + le32(0xFFFFFFFF), {}, true},
  };
  for (const Case& c : cases) {
    fmt::XattrCursor cursor(reinterpret_cast<const uint8_t*>(c.bytes.data()),
                            uint32_t(c.bytes.size()));
    std::vector<std::string> names;
    const char* name;
    const uint8_t* value;
    uint32_t nameLength, valueLength;
    // A false return means either a clean end or damage, so malformed() is asked after the loop to
    // tell them apart. Names read before the damage still count.
    while (cursor.next(name, nameLength, value, valueLength)) {
      names.emplace_back(name, nameLength);
      EXPECT_LE(value + valueLength,
                reinterpret_cast<const uint8_t*>(c.bytes.data()) + c.bytes.size());
    }
    EXPECT_EQ(names, c.names) << c.what;
    EXPECT_EQ(cursor.malformed(), c.malformed) << c.what;
  }
}

}  // namespace
