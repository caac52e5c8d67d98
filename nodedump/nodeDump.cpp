// nodedump/nodeDump.cpp - the node dump: command line, open, record loop, line format.
#include "nodedump/nodeDump.h"

#include <cinttypes>
#include <cstdio>

#include "format/records.h"
#include "platform/commandLine.h"
#include "platform/os.h"

namespace nodedump {

namespace {

const char program[] = "nodedump";
const char usageLine[] = "usage: nodedump <node stream>  (prints each 48-byte node record as a line)";
const char helpText[] =
    "Exit codes: 0 the end of the stream was reached; 1 usage error, a stream that cannot be\n"
    "opened, or a failed write to standard output.\n";

/// One record buffer, filled by each read and printed directly.
class NodeDump {
 public:
  /// Prints every whole record of `file`, stopping at the first short read or at the first
  /// line that cannot be written.
  void run(os::File file) {
    for (;;) {
      uint32_t got = 0;
      os::read(file, buffer_, sizeof buffer_, got);
      if (got != fmt::nodeRecordSize) return;
      printLine(fmt::loadNode(buffer_));
      if (std::ferror(stdout)) return;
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

int nodedumpMain(int argc, const char* const* argv) {
  cli::CommandLine line = cli::parseCommandLine(argc, argv, 1, 1);
  if (line.action != cli::Action::run) {
    return cli::answerCommandLine(line, program, usageLine, helpText);
  }
  const char* path = line.positional[0];
  os::File file;
  if (os::openStream(path, os::StreamMode::openExisting, file) != os::Outcome::ok ||
      !file.valid()) {
    char text[512];
    cli::errorText(os::lastError(), text, sizeof text);
    std::fprintf(stderr, "%s: cannot open %s: %s\n", program, path, text);
    return 1;
  }
  dump.run(file);
  os::close(file);
  return cli::finishStandardOutput(program) ? 0 : 1;
}

}  // namespace nodedump
