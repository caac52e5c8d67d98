// nodedump/nodedump.cpp - prints every 48-byte node record of a node stream as one text line.
//
// Usage: nodedump <node stream>. The stream ($fsnodes, or a previous set's $fsnodes_0) is
// opened with full sharing, so a stream that a running creator is still writing can be dumped.
// Records are read one at a time, 48 bytes per read; the first short read (the end of the file,
// a trailing partial record, or a read error) ends the dump with exit code 0. Exit code 1: no
// argument, or a file that cannot be opened; nothing is printed on standard output then.
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "format/records.h"
#include "platform/os.h"

namespace {

const char usage[] = "usage: nodedump <node stream>  (prints each 48-byte node record as a line)\n";

/// One record buffer, filled by each read and printed directly.
class NodeDump {
 public:
  /// Prints every whole record of `file`, stopping at the first short read.
  void run(os::File file) {
    for (;;) {
      uint32_t got = 0;
      os::read(file, buffer_, sizeof buffer_, got);
      if (got != fmt::nodeRecordSize) return;
      printLine(fmt::loadNode(buffer_));
    }
  }

 private:
  static void printLine(const fmt::NodeRecord& r) {
    std::printf("level: %d; ", int(r.level));
    std::printf("size: %02X %08" PRIX32 "; ", unsigned(r.sizeHigh), r.sizeLow);
    std::printf("attr: %04X; ", unsigned(r.attr));
    std::printf("t_cr: %016" PRIX64 "; ", r.t_cr);
    std::printf("t_wr: %016" PRIX64 "; ", r.t_wr);
    std::printf("t_ac: %016" PRIX64 "; ", r.t_ac);
    std::printf("crc0: %08" PRIX32 "; ", r.crc0);
    std::printf("crc1: %08" PRIX32 "; ", r.crc1);
    std::printf("sofs: %08" PRIX32 "; ", r.sofs);
    std::printf("slen: %08" PRIX32 "; ", r.slen);
    std::printf("\n");
  }

  uint8_t buffer_[fmt::nodeRecordSize] = {};
};

NodeDump dump;

}  // namespace

int main(int argc, char** argv) {
  os::takeArguments(argc, argv);
  if (argc < 2) {
    std::fputs(usage, stderr);
    return 1;
  }
  if (std::strcmp(argv[1], "--help") == 0) {
    std::fputs(usage, stdout);
    return 0;
  }
  os::File file;
  if (os::openStream(argv[1], os::StreamMode::openExisting, file) != os::Outcome::ok ||
      !file.valid()) {
    return 1;
  }
  dump.run(file);
  os::close(file);
  return 0;
}
