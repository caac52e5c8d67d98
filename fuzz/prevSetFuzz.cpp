// fuzz/prevSetFuzz.cpp - the previous-set loader and the inheritance step, through a whole
// snapshot run over a small fixed tree with fuzzed previous streams.
//
// Input: a 3-byte header (fault selector, then a 16-bit byte count), then $fsnames_0,
// $fsnodes_0, $fstruct_0 and $fshash_0 (left out when empty), cut by the splitter. The fixed
// tree gets the same content and times before every run, so that a previous set made from it
// (the seeds) is taken over entry by entry and directory by directory. Checked on the new set:
//   - the run ends with exit code 0 (1 only when an injected read error in $fshash_0 must end
//     it, see below);
//   - $fsnames has exactly one complete line per record of $fsnodes; the levels start at 0 and
//     never jump by more than one;
//   - every file record's extent range lies inside $fstruct and is whole records;
//   - every extent written points inside the content: into this run's new content (at or above
//     the preloaded total, below it plus the length of $content), into preloaded chunks (below
//     the total), or it is a record copied from the extents of $fstruct_0 that exist; an extent
//     made of bytes that were never read fails;
//   - every file record read in this run has extents adding up to its size;
//   - $fshash lists exactly the new content: its lengths add up to the length of $content.
// With fault injection the header can make a read of one previous stream fail part-way: for
// $fshash_0 the run must end with exit code 1, for the other three it may inherit less but the
// set must pass every check above.
//
// With SNAPSHOT_FUZZ_SEED_OUT=<dir> in the environment, the harness instead writes seeds made by
// real runs over the fixed tree into <dir> and exits (fuzz/makeSeeds.py uses this).
#include <sys/stat.h>
#include <unistd.h>
#include <fcntl.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <set>
#include <string>
#include <vector>

#include "creator/creatorRun.h"
#include "format/records.h"
#include "fuzz/fuzzSupport.h"

#if defined(SNAPSHOT_FAULTS)
#include "platform/faults.h"
#endif

namespace {

std::string* root = nullptr;

std::string src() { return *root + "/src"; }
std::string out() { return *root + "/out"; }

struct Entry {
  const char* path;
  char kind;  // 'd' directory, 'f' file, 'l' link
  std::string content;
};

std::vector<Entry> fixedTree() {
  std::string rnd;
  for (int i = 0; i < 1500; ++i) rnd.push_back(char((i * 131 + 7 * (i >> 5)) & 0xFF));
  std::string hello;
  for (int i = 0; i < 3; ++i) hello += "hello, world\n";
  return {
      {"a", 'd', ""},
      {"a/b.txt", 'f', hello},
      {"a/empty", 'f', ""},
      {"a/link", 'l', "b.txt"},
      {"d", 'd', ""},
      {"d/e", 'd', ""},
      {"d/e/f", 'd', ""},
      {"d/e/f/rand.bin", 'f', rnd + rnd.substr(0, 700)},
      {"d/\xC3\xA9\xE2\x82\xAC.txt", 'f', "caf\xC3\xA9\n"},
      {"d/same.bin", 'f', rnd.substr(0, 1200)},
      {"top.txt", 'f', "top\n"},
  };
}

/// Puts every entry's times back (listing a directory moves its access time), deepest first.
void resetTimes() {
  auto tree = fixedTree();
  for (auto it = tree.rbegin(); it != tree.rend(); ++it) {
    decltype(::stat::st_mtim) times[2];
    times[0].tv_sec = it->kind == 'd' ? 1500000000 : 1400000000;  // access
    times[0].tv_nsec = 0;
    times[1].tv_sec = 1300000000;  // modification
    times[1].tv_nsec = 123456700;
    std::string path = src() + "/" + it->path;
    FUZZ_CHECK(utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) == 0,
               "cannot set the times of " + path);
  }
}

void buildTree() {
  fuzz::makeDir(src());
  fuzz::makeDir(out());
  for (const Entry& e : fixedTree()) {
    std::string path = src() + "/" + e.path;
    if (e.kind == 'd') fuzz::makeDir(path);
    if (e.kind == 'f') fuzz::writeWhole(path, e.content);
    if (e.kind == 'l') FUZZ_CHECK(symlink(e.content.c_str(), path.c_str()) == 0, "symlink");
  }
  resetTimes();
}

/// One snapshot run in-process over the fixed tree into out(); returns the exit code.
int runSnapshot() {
  resetTimes();
  std::string source = src() + "/";
  std::string output = out();
  char program[] = "snapshot";
  char* argv[] = {program, source.data(), output.data(), nullptr};
  // A fresh run object each time, in the same warm storage (it holds several MiB).
  alignas(creator::CreatorRun) static unsigned char storage[sizeof(creator::CreatorRun)];
  auto* run = new (storage) creator::CreatorRun();
  int code = run->main(3, argv, creator::Variant::snapshot);
  run->~CreatorRun();
  std::fflush(stdout);
  return code;
}

std::string stream(const char* name) { return fuzz::readWhole(out() + "/" + name); }

void placePrevious(std::string_view names, std::string_view nodes, std::string_view extents,
                   std::string_view hash) {
  fuzz::writeWhole(out() + "/$fsnames_0", names);
  fuzz::writeWhole(out() + "/$fsnodes_0", nodes);
  fuzz::writeWhole(out() + "/$fstruct_0", extents);
  std::string hashPath = out() + "/$fshash_0";
  if (hash.empty()) {
    unlink(hashPath.c_str());
  } else {
    fuzz::writeWhole(hashPath, hash);
  }
}

void writeSeeds(const char* dir) {
  fuzz::makeDir(dir);
  const std::string header("\0\0\0", 3);
  placePrevious("", "", "", "");
  for (const char* n : {"$fsnames_0", "$fsnodes_0", "$fstruct_0"}) unlink((out() + "/" + n).c_str());
  FUZZ_CHECK(runSnapshot() == 0, "the first run over the fixed tree failed");
  std::vector<std::string> first = {stream("$fsnames"), stream("$fsnodes"), stream("$fstruct"),
                                    stream("$fshash")};
  fuzz::writeWhole(std::string(dir) + "/previous-fixed-tree", fuzz::joinStreams(first, header));
  fuzz::writeWhole(std::string(dir) + "/previous-without-hash",
                   fuzz::joinStreams({first[0], first[1], first[2]}, header));
  // A second generation: everything taken over from the first.
  placePrevious(first[0], first[1], first[2], first[3]);
  FUZZ_CHECK(runSnapshot() == 0, "the second run over the fixed tree failed");
  fuzz::writeWhole(std::string(dir) + "/previous-second-generation",
                   fuzz::joinStreams({stream("$fsnames"), stream("$fsnodes"), stream("$fstruct"),
                                      first[3] + stream("$fshash")},
                                     header));
  // Read errors part-way through each previous stream (fault builds).
  const char* faults[] = {"\x01\x20\x00", "\x02\x60\x00", "\x03\x1e\x00", "\x04\x0a\x00"};
  const char* names[] = {"fault-fsnames", "fault-fsnodes", "fault-fstruct", "fault-fshash"};
  for (int i = 0; i < 4; ++i) {
    fuzz::writeWhole(std::string(dir) + "/previous-" + names[i],
                     fuzz::joinStreams(first, std::string(faults[i], 3)));
  }
}

uint64_t le(const char* p, int bytes) {
  uint64_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = v << 8 | uint8_t(p[i]);
  return v;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  root = new std::string(fuzz::makeScratch("prevset"));
  buildTree();
  // Console output of the runs (progress, "inherited" lines, statistics) is not checked here.
  if (!std::getenv("SNAPSHOT_FUZZ_VERBOSE")) {
    FUZZ_CHECK(std::freopen("/dev/null", "w", stdout), "cannot silence standard output");
  }
  if (const char* seeds = std::getenv("SNAPSHOT_FUZZ_SEED_OUT")) {
    writeSeeds(seeds);
    std::exit(0);
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (!root) LLVMFuzzerInitialize(nullptr, nullptr);
  uint8_t header[3];
  auto parts = fuzz::splitStreams(data, size, 4, sizeof header, header);
  placePrevious(parts[0], parts[1], parts[2], parts[3]);

  const char* faultStream = nullptr;
  uint64_t after = uint64_t(header[1] | header[2] << 8);
#if defined(SNAPSHOT_FAULTS)
  const char* streams[] = {nullptr, "$fsnames_0", "$fsnodes_0", "$fstruct_0", "$fshash_0"};
  faultStream = streams[header[0] % 5];
  if (faultStream) os::faults::set(os::faults::Call::read, EIO, faultStream, after);
#endif
  int code = runSnapshot();
  uint32_t fired = 0;
#if defined(SNAPSHOT_FAULTS)
  fired = os::faults::hits();
  os::faults::clear();
#endif
  (void)after;

  if (faultStream && fired > 0 && std::strcmp(faultStream, "$fshash_0") == 0) {
    FUZZ_CHECK(code == creator::exitFailure,
               "a read error in $fshash_0 did not end the run (exit " + std::to_string(code) + ")");
    return 0;
  }
  FUZZ_CHECK(code == creator::exitOk, "exit code " + std::to_string(code));

  const std::string names = stream("$fsnames"), nodes = stream("$fsnodes");
  const std::string extents = stream("$fstruct"), content = stream("$content");
  const std::string hash = stream("$fshash");
  FUZZ_CHECK(nodes.size() % fmt::nodeRecordSize == 0, "$fsnodes holds a partial record");
  const size_t count = nodes.size() / fmt::nodeRecordSize;
  size_t lines = 0;
  for (char c : names) lines += c == '\n';
  FUZZ_CHECK(lines == count && (names.empty() || names.back() == '\n'),
             std::to_string(lines) + " name lines for " + std::to_string(count) + " records");
  FUZZ_CHECK(extents.size() % fmt::extentRecordSize == 0, "$fstruct holds a partial record");

  // The previous extents that a copy may come from: whole records of $fstruct_0.
  std::set<std::string> previousExtents;
  for (size_t at = 0; at + 10 <= parts[2].size(); at += 10) {
    previousExtents.insert(std::string(parts[2].substr(at, 10)));
  }
  uint64_t base = 0;
  for (size_t at = 0; at + 10 <= parts[3].size(); at += 10) base += le(parts[3].data() + at + 8, 2);
  uint64_t hashTotal = 0;
  for (size_t at = 0; at + 10 <= hash.size(); at += 10) hashTotal += le(hash.data() + at + 8, 2);
  FUZZ_CHECK(hash.size() % 10 == 0 && hashTotal == content.size(),
             "the lengths in $fshash do not add up to the length of $content");

  unsigned previousLevel = 0;
  for (size_t i = 0; i < count; ++i) {
    const char* r = nodes.data() + i * fmt::nodeRecordSize;
    unsigned level = uint8_t(r[5]);
    FUZZ_CHECK(i == 0 ? level == 0 : level <= previousLevel + 1,
               "record " + std::to_string(i) + " jumps to level " + std::to_string(level));
    previousLevel = level;
    const uint16_t attr = uint16_t(le(r + 6, 2));
    if (attr & 0x10) continue;
    const uint64_t size = le(r, 4) | le(r + 4, 1) << 32;
    const uint32_t sofs = uint32_t(le(r + 40, 4)), slen = uint32_t(le(r + 44, 4));
    FUZZ_CHECK(slen % 10 == 0 && sofs % 10 == 0 && uint64_t(sofs) + slen <= extents.size(),
               "record " + std::to_string(i) + " has extents outside $fstruct");
    uint64_t total = 0;
    bool copied = false;
    for (uint32_t at = sofs; at < sofs + slen; at += 10) {
      const char* e = extents.data() + at;
      const uint64_t length = le(e, 4), offset = le(e + 4, 4) | le(e + 8, 2) << 32;
      total += length;
      const bool inContent = offset + length <= base + content.size();
      const bool fromPrevious = previousExtents.count(std::string(e, 10)) > 0;
      copied = copied || (fromPrevious && !inContent);
      FUZZ_CHECK(inContent || fromPrevious,
                 "record " + std::to_string(i) + " has an extent that points outside the content "
                 "and is no extent of the previous set");
    }
    // Every file record, read now or taken over, must describe exactly its size in bytes: a
    // previous record whose extents do not add up to its size is no basis for taking it over.
    (void)copied;
    FUZZ_CHECK(total == size,
               "record " + std::to_string(i) + ": extents hold " + std::to_string(total) +
                   " bytes, the size is " + std::to_string(size));
  }
  return 0;
}
