// tests/restore/setBuilder.h - snapshot sets built byte by byte, and listings of whole trees.
//
// The builder writes the streams the way the record layout fixes them, using only the test
// helpers' little-endian encoders, so a test does not depend on the code under test to build
// its input; it can also write any damaged variant (wrong levels, odd names, bad extents).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "reference/crcReference.h"
#include "support/testSupport.h"

namespace restore_test {

/// FILETIME of a POSIX time given in nanoseconds (whole 100 ns units in the tests).
inline uint64_t fileTime(int64_t ns) { return uint64_t(ns / 100) + 116444736000000000ULL; }

struct Times {
  uint64_t t_cr = fileTime(1000000000LL * 1200000000);
  uint64_t t_wr = fileTime(1000000000LL * 1300000000 + 1234500);
  uint64_t t_ac = fileTime(1000000000LL * 1400000000 + 9876500);
};

class SetBuilder {
 public:
  std::string nodes, names, extents, content;
  uint64_t contentBase = 0;  ///< global offset of content[0] (later sets of a chain)

  /// The CRC pair of `data`, from the slow reference.
  static fmt::CrcPair crcOf(const std::string& data) {
    return reference::crcPairBitwise({}, reinterpret_cast<const uint8_t*>(data.data()),
                                     data.size());
  }

  /// One node record and its name line, as given (the line feed is added).
  void node(uint8_t level, uint16_t attr, const std::string& name, uint64_t size, uint32_t sofs,
            uint32_t slen, const Times& t = Times(), fmt::CrcPair crc = {}) {
    using namespace testing_support;
    nodes += le32(uint32_t(size)) + std::string(1, char(size >> 32)) +
             std::string(1, char(level)) + le16(attr) + le64(t.t_cr) + le64(t.t_wr) +
             le64(t.t_ac) + le32(crc.crc0) + le32(crc.crc1) + le32(sofs) + le32(slen);
    names += name + "\n";
  }

  void dir(uint8_t level, const std::string& name, uint16_t attr = 0x10,
           const Times& t = Times()) {
    node(level, attr, name, 0, 0, 0, t);
  }

  /// A file whose bytes go to $content, cut into extents of at most `piece` bytes.
  void file(uint8_t level, const std::string& name, const std::string& data,
            uint16_t attr = 0x80, const Times& t = Times(), uint32_t piece = 0xFFFFFFFF) {
    uint32_t sofs = uint32_t(extents.size());
    for (size_t at = 0; at < data.size(); at += piece) {
      size_t n = data.size() - at < piece ? data.size() - at : piece;
      extent(uint32_t(n), contentBase + content.size());
      content += data.substr(at, n);
    }
    node(level, attr, name, data.size(), sofs, uint32_t(extents.size()) - sofs, t, crcOf(data));
  }

  void extent(uint32_t length, uint64_t offset) {
    using namespace testing_support;
    extents += le32(length) + le32(uint32_t(offset)) + le16(uint16_t(offset >> 32));
  }

  /// Writes $content, $fsnames, $fsnodes, $fstruct and an empty $fshash into `dir`.
  void write(const std::string& dir) const {
    using testing_support::writeFile;
    writeFile(dir + "/$content", content);
    writeFile(dir + "/$fsnames", names);
    writeFile(dir + "/$fsnodes", nodes);
    writeFile(dir + "/$fstruct", extents);
    writeFile(dir + "/$fshash", "");
  }
};

/// Every entry below `root` (links not followed): relative path -> type, permission bits,
/// modification time and content (or link target). Used to prove that nothing changed. The
/// entry `skip` (relative to root) is left out with everything below it.
std::map<std::string, std::string> listTree(const std::string& root,
                                            const std::string& skip = "");

/// The entry lines of restore's standard output with the progress lines (up to each carriage
/// return) removed, and the first (basepath) line.
struct ConsoleLines {
  std::string basepath;
  std::string entries;  ///< one "path value\n" per entry
  int progressLines = 0;
  bool endsWithLineFeed = false;
};
ConsoleLines parseConsole(const std::string& out);

/// The lines of `text` without their line feeds.
std::vector<std::string> splitLines(const std::string& text);

}  // namespace restore_test
