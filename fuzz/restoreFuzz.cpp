// fuzz/restoreFuzz.cpp - the restore run over a whole set, into a scratch target.
//
// Input: a 3-byte header (fault selector, then a 16-bit byte count), then $fsnodes, $fsnames,
// $fstruct, $content, the path prefix, $fsposix and $fsxattr, cut by the splitter. $fsposix and
// $fsxattr are written only when the input has a $fsposix part; with bit 0x10 of the selector
// the harness fits that part to the set (a right header, exactly one record per node, the last
// record repeated or the rest cut), so that the records themselves are explored. The set is
// written to disk and restored in-process with a fresh RestoreRun. Afterwards:
//   - nothing outside the target changed: the scratch root holds exactly the set, the target,
//     the log and a sentinel directory whose content, modes and times are as before; a sentinel
//     at a fixed absolute path (which seeds aim links at) is unchanged too, and no entry appeared
//     in the current directory;
//   - the exit code is 0 or 3 (the streams are always there, so set-up cannot fail unless the
//     prefix is too long), and it is 3 exactly when $errors received a line;
//   - in builds with fault injection, the header may inject one failure (a failed or short
//     write, a full disk, a refused creation, a read error or a failed seek on a stream); when
//     it fired, the run must not end with exit code 0: every failure is reported;
//   - a run that reaches its end leaves no descriptor open;
//   - every restored file or link bears the name of a record and is no larger than the largest
//     size a record of that name holds (restore writes no byte past a recorded size);
//   - a restored file whose size and CRC pair match no record of its name (damaged content)
//     came with exit code 3, and with a line naming it where its name is plain text.
// With bit 0x20 of the selector the $content part is stored compressed: cut into frames of
// 16 * (1 + the count's low byte) bytes, each a zstd frame or kept as it is when that is not
// smaller, with its table as $fsframes; with bit 0x40 too, one byte of the frames (chosen by the
// count's high byte) is flipped, so that damaged frames are explored. The checks stay the same:
// a damaged frame must give a line and exit code 3, never a file with wrong bytes and exit 0.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <filesystem>
#include <string>
#include <vector>

#include <zstd.h>

#include "format/frames.h"
#include "format/names.h"
#include "format/posixRecords.h"
#include "format/records.h"
#include "kernels/crc.h"
#include "fuzz/fuzzSupport.h"
#include "restore/restoreRun.h"

#if defined(SNAPSHOT_FAULTS)
#include "platform/faults.h"
#endif

namespace {

struct Scratch {
  std::string root;      // holds exactly: set, target, sentinel, errors
  std::string set;
  std::string target;
  std::string sentinel;
  std::string log;
  std::map<std::string, std::string> sentinelView;
  std::map<std::string, std::string> fixedView;
  std::FILE* console = nullptr;
};

// A fixed absolute place that links in seeds point at; never written after set-up.
const char fixedSentinel[] = "/tmp/snapshot-fuzz-sentinel";

Scratch* scratch = nullptr;

void setUpScratch() {
  scratch = new Scratch;
  std::string base = fuzz::makeScratch("restore");
  scratch->root = base;
  scratch->set = base + "/set";
  scratch->target = base + "/target";
  scratch->sentinel = base + "/sentinel";
  scratch->log = base + "/errors";
  fuzz::makeDir(scratch->set);
  fuzz::makeDir(scratch->target);
  fuzz::makeDir(scratch->sentinel);
  fuzz::makeDir(scratch->sentinel + "/dir");
  fuzz::writeWhole(scratch->sentinel + "/keep", "sentinel");
  fuzz::writeWhole(scratch->sentinel + "/dir/inner", "inner");
  scratch->sentinelView = fuzz::listTree(scratch->sentinel);
  fuzz::makeDir(fixedSentinel);
  fuzz::makeDir(std::string(fixedSentinel) + "/dir");
  if (fuzz::listTree(fixedSentinel).count("keep") == 0) {
    fuzz::writeWhole(std::string(fixedSentinel) + "/keep", "sentinel");
  }
  scratch->fixedView = fuzz::listTree(fixedSentinel);
  scratch->console = std::fopen("/dev/null", "w");
  FUZZ_CHECK(scratch->console, "cannot open /dev/null");
}

/// What the records of a set say about the entries of one native name.
struct Recorded {
  uint64_t largest = 0;
  std::vector<std::pair<uint64_t, fmt::CrcPair>> contents;  // size and CRC pair of each record
};

/// The records of `nodes`, paired with the lines of `names`, by the native name restore gives
/// them (names it cannot convert are left out: restore refuses them).
std::map<std::string, Recorded> recordsByName(std::string_view nodes, std::string_view names) {
  std::map<std::string, Recorded> out;
  static char16_t wide[restore::NameLineReader::bufferSize];
  static char native[restore::RestoreRun::nativeCapacity];
  size_t lineStart = 0;
  for (size_t at = 0; at + fmt::nodeRecordSize <= nodes.size(); at += fmt::nodeRecordSize) {
    size_t feed = names.find('\n', lineStart);
    if (feed == std::string_view::npos) break;
    std::string line(names.substr(lineStart, feed - lineStart));
    lineStart = feed + 1;
    if (line.size() > restore::NameLineReader::maxLine) continue;
    fmt::NodeRecord node = fmt::loadNode(reinterpret_cast<const uint8_t*>(nodes.data() + at));
    size_t units = 0;
    fmt::decodeName(line.c_str(), wide, restore::NameLineReader::bufferSize, units);
    uint32_t length = units == 0 ? 0
                                 : os::wideToNative(wide, uint32_t(units), native,
                                                    restore::RestoreRun::nativeCapacity);
    if (length == 0) continue;
    Recorded& r = out[std::string(native, length)];
    r.largest = std::max(r.largest, node.size());
    r.contents.push_back({node.size(), fmt::CrcPair{node.crc0, node.crc1}});
  }
  return out;
}

/// Checks every file and link below the target against the records (see the file's note).
void checkRestoredAgainstRecords(std::string_view nodes, std::string_view names, int code,
                                 const std::string& log) {
  namespace fs = std::filesystem;
  const auto records = recordsByName(nodes, names);
  std::error_code ec;
  for (fs::recursive_directory_iterator it(scratch->target, fs::directory_options::none, ec), end;
       !ec && it != end; it.increment(ec)) {
    fs::file_status st = fs::symlink_status(it->path(), ec);
    if (!fs::is_regular_file(st) && !fs::is_symlink(st)) continue;
    const std::string leaf = it->path().filename().string();
    auto found = records.find(leaf);
    FUZZ_CHECK(found != records.end(), "an entry was restored under a name no record has: " + leaf);
    std::string bytes = fs::is_symlink(st) ? fs::read_symlink(it->path(), ec).string()
                                           : fuzz::readWhole(it->path().string());
    FUZZ_CHECK(bytes.size() <= found->second.largest,
               "restored " + leaf + " holds " + std::to_string(bytes.size()) +
                   " bytes, more than any record of that name (" +
                   std::to_string(found->second.largest) + ")");
    if (!fs::is_regular_file(st)) continue;
    fmt::CrcPair crc = fmt::crcPairUpdate({}, reinterpret_cast<const uint8_t*>(bytes.data()),
                                          bytes.size());
    bool matches = false;
    for (const auto& [size, pair] : found->second.contents) {
      matches |= size == bytes.size() && pair == crc;
    }
    if (matches) continue;
    FUZZ_CHECK(code == restore::exitIncomplete,
               "restored " + leaf + " does not give its record's checksums, but exit code " +
                   std::to_string(code));
    bool plain = std::all_of(leaf.begin(), leaf.end(), [](char c) { return c >= 0x20 && c < 0x7F; });
    FUZZ_CHECK(!plain || log.find("/" + leaf + ">") != std::string::npos,
               "restored " + leaf + " does not give its record's checksums, and no line names it");
  }
}

#if defined(SNAPSHOT_FAULTS)
/// Injects the fault chosen by the header; returns false when the selector picks none.
bool injectFault(uint8_t selector, uint16_t after) {
  using os::faults::Call;
  switch (selector % 16) {
    case 1: return os::faults::set(Call::write, ENOSPC, "/target/", after);
    case 2: return os::faults::set(Call::write, EIO, "/target/", after);
    case 3: return os::faults::set(Call::write, 0, "/target/", after);  // no progress
    case 4: return os::faults::set(Call::create, EACCES, "/target/");
    case 5: return os::faults::set(Call::create, ENOSPC, "/target/", 0, 1 + after % 4);
    case 6: return os::faults::set(Call::read, EIO, "$content", after);
    case 7: return os::faults::set(Call::read, EIO, "$fstruct", after);
    case 8: return os::faults::set(Call::read, EIO, "$fsnodes", after);
    case 9: return os::faults::set(Call::read, EIO, "$fsnames", after);
    case 10: return os::faults::set(Call::open, EACCES, "/target/");
    case 11: return os::faults::set(Call::seek, EINVAL, "$content");
    case 12: return os::faults::set(Call::seek, EINVAL, "$fstruct");
    default: return false;
  }
}
#endif

/// $fsposix with the right header and one record per node of `nodes`, from the records of
/// `raw` (repeated when there are too few, cut when too many; zeros when there are none).
std::string fitPosix(std::string_view raw, size_t nodes) {
  uint8_t header[fmt::posixHeaderSize];
  fmt::storePosixHeader(header);
  std::string out(reinterpret_cast<const char*>(header), sizeof header);
  std::string_view records = raw.size() > sizeof header ? raw.substr(sizeof header) : "";
  for (size_t i = 0; i < nodes; ++i) {
    std::string record(fmt::posixRecordSize, '\0');
    size_t whole = records.size() / fmt::posixRecordSize;
    if (whole > 0) {
      size_t from = (i < whole ? i : whole - 1) * fmt::posixRecordSize;
      record.assign(records.substr(from, fmt::posixRecordSize));
    }
    out += record;
  }
  return out;
}

/// One zstd frame of `size` bytes at `level`, with its checksum (readers require one).
size_t compressFrame(std::vector<char>& out, const char* data, size_t size, int level) {
  ZSTD_CCtx* context = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(context, ZSTD_c_compressionLevel, level);
  ZSTD_CCtx_setParameter(context, ZSTD_c_checksumFlag, 1);
  size_t made = ZSTD_compress2(context, out.data(), out.size(), data, size);
  ZSTD_freeCCtx(context);
  return made;
}

/// `plain` as a compressed $content in frames of `frameBytes`, and its frame table.
std::pair<std::string, std::string> packContent(std::string_view plain, size_t frameBytes) {
  uint8_t header[fmt::packedHeaderSize];
  fmt::storePackedHeader(header);
  std::string packed(reinterpret_cast<const char*>(header), sizeof header);
  fmt::FrameTable table;
  std::vector<char> buffer(ZSTD_compressBound(frameBytes));
  for (size_t at = 0; at < plain.size(); at += frameBytes) {
    size_t n = std::min(frameBytes, plain.size() - at);
    size_t made = compressFrame(buffer, plain.data() + at, n, 1);
    if (ZSTD_isError(made) || made >= n) {
      packed.append(plain.data() + at, n);
      table.append(uint32_t(n), uint32_t(n));
    } else {
      packed.append(buffer.data(), made);
      table.append(uint32_t(n), uint32_t(made));
    }
  }
  std::vector<uint8_t> bytes = table.serialize();
  return {packed, std::string(bytes.begin(), bytes.end())};
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  setUpScratch();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (!scratch) setUpScratch();
  uint8_t header[3];
  auto parts = fuzz::splitStreams(data, size, 7, sizeof header, header);
  fuzz::writeWhole(scratch->set + "/$fsnodes", parts[0]);
  fuzz::writeWhole(scratch->set + "/$fsnames", parts[1]);
  fuzz::writeWhole(scratch->set + "/$fstruct", parts[2]);
  const bool packed = (header[0] & 0x20) != 0;
  std::string content(parts[3]);
  if (packed) {
    auto [frames, table] = packContent(parts[3], 16 * (size_t(header[1]) + 1));
    if ((header[0] & 0x40) && frames.size() > fmt::packedHeaderSize) {
      frames[fmt::packedHeaderSize + header[2] % (frames.size() - fmt::packedHeaderSize)] ^= 0x10;
    }
    content = frames;
    fuzz::writeWhole(scratch->set + "/$fsframes", table);
  } else {
    std::remove((scratch->set + "/$fsframes").c_str());
  }
  fuzz::writeWhole(scratch->set + "/$content", content);
  std::string prefix(parts[4]);
  const bool withPosix = !parts[5].empty();
  std::string posix, xattr(parts[6]);
  if (withPosix) {
    posix = (header[0] & 0x10) ? fitPosix(parts[5], parts[0].size() / fmt::nodeRecordSize)
                               : std::string(parts[5]);
    fuzz::writeWhole(scratch->set + "/$fsposix", posix);
    fuzz::writeWhole(scratch->set + "/$fsxattr", xattr);
  } else {
    std::remove((scratch->set + "/$fsposix").c_str());
    std::remove((scratch->set + "/$fsxattr").c_str());
  }
  const bool withPrefix = !prefix.empty() && prefix.find('\0') == std::string::npos;

  std::string base = scratch->set + "/";
  const char* args[3] = {base.c_str(), scratch->target.c_str(), prefix.c_str()};

  bool faulted = false;
#if defined(SNAPSHOT_FAULTS)
  faulted = injectFault(header[0], uint16_t(header[1] | header[2] << 8));
#else
  (void)header;
#endif
  auto before = fuzz::openDescriptors();
  const auto cwdBefore = fuzz::namesIn(".");
  // A fresh run object each time, built in the same (warm) storage: the object holds several
  // MiB of buffers, and fresh pages for each input would dominate the time per input.
  alignas(restore::RestoreRun) static unsigned char storage[sizeof(restore::RestoreRun)];
  auto* run = new (storage) restore::RestoreRun();
  int code = run->run(withPrefix ? 3 : 2, args, scratch->console, scratch->log.c_str());
  run->~RestoreRun();
  uint32_t fired = 0;
#if defined(SNAPSHOT_FAULTS)
  fired = os::faults::hits();
  os::faults::clear();
#endif
  int leaked = fuzz::closeDescriptorsSince(before);

  if (std::getenv("SNAPSHOT_FUZZ_VERBOSE")) {
    std::fprintf(stderr, "restore: exit %d, fault %d fired %u times, log:\n%s", code,
                 faulted ? header[0] % 16 : 0, fired, fuzz::readWhole(scratch->log).c_str());
  }
  const bool prefixTooLong = withPrefix && prefix.size() >= restore::RestoreRun::prefixCapacity;
  std::string log = fuzz::readWhole(scratch->log);
  if (prefixTooLong) {
    FUZZ_CHECK(code == restore::exitSetup, "an overlong prefix must end the set-up");
  } else {
    FUZZ_CHECK(code == restore::exitOk || code == restore::exitIncomplete,
               "unexpected exit code " + std::to_string(code));
    FUZZ_CHECK((code == restore::exitIncomplete) == !log.empty(),
               "exit code " + std::to_string(code) + " with a log of " +
                   std::to_string(log.size()) + " bytes");
    FUZZ_CHECK(leaked == 0, std::to_string(leaked) + " descriptors left open by a finished run");
    if (faulted && fired > 0) {
      FUZZ_CHECK(code != restore::exitOk,
                 "an injected failure fired " + std::to_string(fired) +
                     " times but the run reported success");
    }
  }

  // Nothing outside the target changed: the set is as written, nothing new beside it.
  auto setView = fuzz::listTree(scratch->set);
  FUZZ_CHECK(setView.size() == (withPosix ? 6u : 4u) + (packed ? 1u : 0u),
             "the set directory gained or lost entries");
  FUZZ_CHECK(fuzz::readWhole(scratch->set + "/$fsnodes") == parts[0] &&
                 fuzz::readWhole(scratch->set + "/$fsnames") == parts[1] &&
                 fuzz::readWhole(scratch->set + "/$fstruct") == parts[2] &&
                 fuzz::readWhole(scratch->set + "/$content") == content,
             "a stream of the set changed");
  if (withPosix) {
    FUZZ_CHECK(fuzz::readWhole(scratch->set + "/$fsposix") == posix &&
                   fuzz::readWhole(scratch->set + "/$fsxattr") == xattr,
               "the POSIX metadata of the set changed");
  }
  auto rootView = fuzz::listTree(scratch->root);
  for (const auto& [path, value] : rootView) {
    bool inside = path == "set" || path.rfind("set/", 0) == 0 || path == "target" ||
                  path.rfind("target/", 0) == 0 || path == "sentinel" ||
                  path.rfind("sentinel/", 0) == 0 || path == "errors";
    FUZZ_CHECK(inside, "an entry appeared outside the target: " + path);
  }
  FUZZ_CHECK(fuzz::listTree(scratch->sentinel) == scratch->sentinelView,
             "the sentinel next to the target changed");
  FUZZ_CHECK(fuzz::namesIn(".") == cwdBefore, "an entry appeared in the current directory");
  FUZZ_CHECK(fuzz::listTree(fixedSentinel) == scratch->fixedView,
             std::string("the sentinel ") + fixedSentinel + " changed");
  if (!prefixTooLong) checkRestoredAgainstRecords(parts[0], parts[1], code, log);

  fuzz::emptyDir(scratch->target);
  return 0;
}
