// tests/e2e/hostileTreeTest.cpp - the creators on trees that try to make them lose or mix up
// data: names that could alias once mapped to UTF-16, entries that are listed but cannot be
// examined, listings that fail part-way, trees deeper than the format holds, and a directory
// swapped for a link to the outside while the walk runs. Every run either stores exactly the
// source or says on standard error what it left out and ends with exit code 3.
#include <gtest/gtest.h>

#include "support/testSupport.h"

#if defined(SNAPSHOT_EXE) && defined(SNAPSHOT_FULL_EXE) && defined(RESTORE_EXE) && !defined(_WIN32)

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "e2e/faultSupport.h"

using namespace testing_support;
using fault_support::contains;
using fault_support::lines;

namespace {

const char* const setStreams[] = {"$content", "$fsnames", "$fsnodes", "$fshash", "$fstruct"};

std::vector<std::string> namesIn(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") names.push_back(n);
    }
    closedir(d);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// ------------------------------------------------------------------------------------------------
// Names
// ------------------------------------------------------------------------------------------------

/// Pieces a hostile name is made of: bytes that the name mapping turns into private-use
/// characters, those private-use characters spelt out, bytes that are not UTF-8, encoded
/// surrogates (among them the very forms the layer uses for raw bytes), and plain text.
const std::vector<std::string>& namePieces() {
  static const std::vector<std::string> pieces = [] {
    std::vector<std::string> p;
    for (int b = 0x01; b <= 0x1F; ++b) p.push_back(std::string(1, char(b)));
    p.push_back("\\");
    for (int b = 0x81; b <= 0x9F; ++b) p.push_back(std::string("\xEF\x80") + char(b));
    p.push_back("\xEF\x81\x9C");
    p.push_back("\xEF\x80\x80");  // U+F000 and U+F020: next to the mapped range
    p.push_back("\xEF\x80\xA0");
    for (const char* raw : {"\xFF", "\x80", "\xC3", "\xEF", "\xEF\x80", "\xC0\xAF"}) p.push_back(raw);
    // U+D800, U+DCEF, U+DC80, U+DC81, U+DC9C, U+DFFF as (invalid) three-byte forms.
    for (const char* s : {"\xED\xA0\x80", "\xED\xB3\xAF", "\xED\xB2\x80", "\xED\xB2\x81",
                          "\xED\xB2\x9C", "\xED\xBF\xBF"}) {
      p.push_back(s);
    }
    for (const char* s : {"a", "b", "Z", ".", " ", "\xC3\xA9", "\xF0\x9F\x98\x80"}) p.push_back(s);
    return p;
  }();
  return pieces;
}

// Files whose names differ only in how a mapped byte is spelt lie side by side in one directory;
// after a snapshot and a restore, every file is back under its own name with its own content.
TEST(HostileNames, EveryNameRestoresWithItsOwnContent) {
  const std::vector<std::string>& pieces = namePieces();
  for (uint64_t seed : {1u, 2u, 3u, 4u}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    TempDir work;
    const std::string src = work.sub("src"), set = work.sub("set"), target = work.sub("target");
    makeDirs(src + "/d");
    makeDirs(set);
    makeDirs(target);
    const std::string random = randomBytes(4096, seed);
    std::map<std::string, std::string> files;  // name -> content, under src/d
    size_t at = 0;
    auto next = [&] { return (unsigned char)random[at++ % random.size()]; };
    // Every mapped byte next to its spelt-out twin, then random mixtures.
    for (int b = 0x01; b <= 0x1F; ++b) {
      files["x" + std::string(1, char(b))] = "";
      files["x\xEF\x80" + std::string(1, char(0x80 + b))] = "";
    }
    files["x\\"] = "";
    files["x\xEF\x81\x9C"] = "";
    while (files.size() < 150) {
      std::string name;
      size_t count = 1 + next() % 6;
      for (size_t i = 0; i < count; ++i) name += pieces[next() % pieces.size()];
      if (name == "." || name == "..") continue;
      files[name] = "";
    }
    size_t index = 0;
    for (auto& [name, content] : files) {
      content = "file " + std::to_string(index++) + " " + randomBytes(index % 7 * 300, seed + index);
      writeFile(src + "/d/" + name, content);
    }
    ASSERT_EQ(namesIn(src + "/d").size(), files.size());

    for (const char* exe : {SNAPSHOT_EXE, SNAPSHOT_FULL_EXE}) {
      SCOPED_TRACE(exe);
      removeTree(target);
      makeDirs(target);
      RunResult s = runProgram(exe, {src + "/", set});
      ASSERT_EQ(s.exitCode, 0) << s.err;
      RunResult r = runProgram(RESTORE_EXE, {set + "/", target}, work.path());
      ASSERT_EQ(r.exitCode, 0) << readFile(work.sub("$errors"));
      std::vector<std::string> restored = namesIn(target + "/d");
      std::vector<std::string> expected;
      for (const auto& [name, content] : files) expected.push_back(name);
      EXPECT_EQ(restored, expected);
      for (const auto& [name, content] : files) {
        EXPECT_EQ(readFile(target + "/d/" + name), content) << "name of " << name.size()
                                                           << " bytes";
      }
    }
  }
}

}  // namespace

#endif
