// fuzz/nodedumpFuzz.cpp - nodedump over a node stream, in-process.
//
// The harness links the program's own code (nodedumpcore) and calls its entry, so it runs
// exactly what the program runs: argument handling, the open, the record loop and the line
// formatting. The input is the node stream. Its output goes to a scratch file and is
// compared with lines formatted here from the raw bytes: one line per whole record, in order,
// each field decoded little-endian; a trailing partial record prints nothing; exit code 0.
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>

#include "format/records.h"
#include "fuzz/fuzzSupport.h"
#include "nodedump/nodeDump.h"

namespace {

std::string* streamPath = nullptr;
std::string* outputPath = nullptr;

uint64_t le(const uint8_t* p, int bytes) {
  uint64_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = v << 8 | p[i];
  return v;
}

/// The line of one record, built from the bytes alone.
std::string expectedLine(const uint8_t* r) {
  char line[400];
  std::snprintf(line, sizeof line,
                "level: %u; size: %02X %08" PRIX64 "; attr: %04X; t_cr: %016" PRIX64
                "; t_wr: %016" PRIX64 "; t_ac: %016" PRIX64 "; crc0: %08" PRIX64
                "; crc1: %08" PRIX64 "; sofs: %08" PRIX64 "; slen: %08" PRIX64 "; \n",
                unsigned(r[5]), unsigned(r[4]), le(r, 4), unsigned(le(r + 6, 2)), le(r + 8, 8),
                le(r + 16, 8), le(r + 24, 8), le(r + 32, 4), le(r + 36, 4), le(r + 40, 4),
                le(r + 44, 4));
  return line;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  std::string dir = fuzz::makeScratch("nodedump");
  streamPath = new std::string(dir + "/$fsnodes");
  outputPath = new std::string(dir + "/out");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (!streamPath) LLVMFuzzerInitialize(nullptr, nullptr);
  fuzz::writeWhole(*streamPath, std::string_view(reinterpret_cast<const char*>(data), size));

  std::fflush(stdout);
  FUZZ_CHECK(std::freopen(outputPath->c_str(), "w", stdout), "cannot redirect standard output");
  char program[] = "nodedump";
  std::string path = *streamPath;
  char* argv[] = {program, path.data(), nullptr};
  auto before = fuzz::openDescriptors();
  int code = nodedump::nodedumpMain(2, argv);
  std::fflush(stdout);
  int leaked = fuzz::closeDescriptorsSince(before);

  FUZZ_CHECK(code == 0, "exit code " + std::to_string(code) + " for a readable stream");
  FUZZ_CHECK(leaked == 0, "the stream was left open");
  std::string expected;
  for (size_t at = 0; at + fmt::nodeRecordSize <= size; at += fmt::nodeRecordSize) {
    expected += expectedLine(data + at);
  }
  std::string printed = fuzz::readWhole(*outputPath);
  FUZZ_CHECK(printed == expected, "dump differs from the records:\n" + printed + "\nexpected:\n" +
                                      expected);
  return 0;
}
