// tests/restore/nameLineReaderTest.cpp - splitting $fsnames into name lines.
#include "restore/nameLineReader.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "support/testSupport.h"

namespace {

using restore::NameLineReader;
using Result = NameLineReader::Result;

// The outcome of one next() call, with the text copied out so that whole sequences can be
// compared.
struct Line {
  Result result;
  std::string text;
  bool operator==(const Line& o) const { return result == o.result && text == o.text; }
};

// Reads a file of these bytes to the end. The text is built from pointer and length, so zero bytes
// inside a line survive. The dangling count is taken only after next() has reported the end.
std::vector<Line> readAll(const std::string& bytes, uint64_t* dangling = nullptr) {
  testing_support::TempDir dir;
  const std::string path = dir.sub("names");
  testing_support::writeFile(path, bytes);
  os::File file;
  EXPECT_EQ(os::openStream(path.c_str(), os::StreamMode::openExisting, file), os::Outcome::ok);
  auto reader = std::make_unique<NameLineReader>();
  reader->attach(file);
  std::vector<Line> lines;
  for (;;) {
    Result r = reader->next();
    if (r == Result::end) break;
    lines.push_back({r, std::string(reader->line(), reader->length())});
  }
  if (dangling) *dangling = reader->danglingBytes();
  os::close(file);
  return lines;
}

TEST(NameLineReader, SplitsAtLineFeedsOnly) {
  // Starts at 1 so that the 0 expected below must come from the reader.
  uint64_t dangling = 1;
  // The length 12 is given because the literal contains a zero byte, at which a plain conversion
  // would stop.
  auto lines = readAll(std::string("a\n\nb\rc\n\xC3\xA9\0x\n", 12), &dangling);
  std::vector<Line> expect = {{Result::line, "a"},
                              {Result::line, ""},
                              {Result::line, "b\rc"},
                              {Result::line, std::string("\xC3\xA9\0x", 4)}};
  EXPECT_EQ(lines, expect);
  EXPECT_EQ(dangling, 0u);
}

TEST(NameLineReader, LinesSpanBufferFillsAndLastLineNeedsItsFeed) {
  // Lines of varying length so that several of them cross a 64 KiB boundary.
  std::string bytes;
  std::vector<Line> expect;
  for (int i = 0; bytes.size() < 3 * NameLineReader::bufferSize; ++i) {
    // The lengths run 1, 7920, 15839, 3758 and so on, and the letter changes from line to line, so
    // bytes joined to the wrong line would show.
    std::string name(size_t(1 + (i * 7919) % 20000), char('a' + i % 26));
    bytes += name + "\n";
    expect.push_back({Result::line, name});
  }
  // These ten bytes have no line feed: they are not returned as a line but counted as dangling.
  bytes += "unfinished";
  uint64_t dangling = 0;
  EXPECT_EQ(readAll(bytes, &dangling), expect);
  EXPECT_EQ(dangling, 10u);
}

TEST(NameLineReader, OverlongLinesAreSkippedWhole) {
  const uint32_t max = NameLineReader::maxLine;
  std::string longest(max, 'm');
  // One byte over the limit is enough: the line is reported as overlong, with its first maxLine
  // bytes as text.
  std::string tooLong(max + 1, 'n');
  // More than three buffers long, so the skipping must go on across refills until the line feed;
  // "last" then has to arrive undamaged.
  std::string huge(3 * NameLineReader::bufferSize + 5, 'h');
  auto lines = readAll(longest + "\n" + tooLong + "\nnext\n" + huge + "\nlast\n");
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0], (Line{Result::line, longest}));
  EXPECT_EQ(lines[1], (Line{Result::overlong, std::string(max, 'n')}));
  EXPECT_EQ(lines[2], (Line{Result::line, "next"}));
  EXPECT_EQ(lines[3].result, Result::overlong);
  EXPECT_EQ(lines[4], (Line{Result::line, "last"}));
}

}  // namespace
