// snapchain/setMetadata.cpp - packed metadata streams (see setMetadata.h).
#include "snapchain/setMetadata.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#define ZSTD_STATIC_LINKING_ONLY  // ZSTD_compressSequences: a frame made from known matches
#include <zstd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <vector>

#include "snapchain/fileCalls.h"
#include "snapchain/fsutil.h"
#include "snapchain/packedContent.h"
#include "snapchain/repository.h"

namespace snapchain {

namespace {

constexpr char packedMagic[8] = {'s', 'n', 'p', 'M', 'e', 't', 'D', '1'};
constexpr const char* packedSuffix = ".zd";
// A decode that follows more bases than this has met a cycle (a damaged header).
constexpr unsigned deepestChain = 4 * maxDeltaRun + 64;
// zstd's bounds of a frame's window (2 GiB on 64-bit systems); a delta refers back over the
// whole base, so base and stream together must fit in it.
constexpr int windowLogMin = 10;
constexpr int windowLogMax = sizeof(size_t) == 4 ? 30 : 31;

std::string plainPath(const std::string& dir, const char* name) { return dir + "/" + name; }
std::string packedPath(const std::string& dir, const char* name) {
  return dir + "/" + name + packedSuffix;
}

uint64_t loadLe64(const unsigned char* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = v << 8 | p[i];
  return v;
}
void storeLe64(unsigned char* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}

// The whole file without printing anything; false with `error` set.
bool readQuietly(const std::string& path, std::string& out, std::string& error) {
  out.clear();
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    error = path + " cannot be opened: " + std::strerror(errno);
    return false;
  }
  // Read straight into the string: the streams are tens of megabytes, and a caller that reads
  // one stream after another into the same string reuses its memory (fresh pages are costly).
  struct stat st;
  size_t got = 0;
  out.resize(fstat(fd, &st) == 0 && st.st_size > 0 ? size_t(st.st_size) + 1 : 65536);
  for (;;) {
    if (got == out.size()) out.resize(out.size() * 2);
    ssize_t n = read(fd, &out[got], out.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error = path + " cannot be read: " + std::strerror(errno);
      close(fd);
      return false;
    }
    if (n == 0) break;
    got += size_t(n);
  }
  out.resize(got);
  close(fd);
  return true;
}

bool parseHeader(const std::string& bytes, PackedHeader& header, std::string& error) {
  if (bytes.size() < packedHeaderSize ||
      std::memcmp(bytes.data(), packedMagic, sizeof packedMagic) != 0) {
    error = "its header is damaged";
    return false;
  }
  const unsigned char* p = reinterpret_cast<const unsigned char*>(bytes.data());
  header.base = loadLe64(p + 8);
  header.baseLength = loadLe64(p + 16);
  header.length = loadLe64(p + 24);
  return true;
}

std::string setNumberText(const std::string& setDir) {
  size_t slash = setDir.find_last_of('/');
  return slash == std::string::npos ? setDir : setDir.substr(slash + 1);
}

bool readAt(const std::string& setDir, const char* name, std::string& out, std::string& error,
            unsigned depth);

// `depth` of a decode that must not fall back to the plain stream.
constexpr unsigned noPlainRetry = ~0u;

// Decodes `<setDir>/<name>.zd`, whatever the plain stream beside it.
bool decodePacked(const std::string& setDir, const char* name, std::string& out,
                  std::string& error, unsigned depth, const std::string* knownBase = nullptr,
                  uint64_t knownBaseNumber = 0) {
  std::string packedFile = packedPath(setDir, name), packed;
  if (access(packedFile.c_str(), F_OK) != 0) {
    // A forget may just have made it plain again (the plain file is in place before the
    // packed one goes).
    if (depth != noPlainRetry && readQuietly(plainPath(setDir, name), out, error)) return true;
    error = std::string(name) + " of set " + setNumberText(setDir) + " is missing";
    return false;
  }
  PackedHeader header;
  std::string why;
  if (!readQuietly(packedFile, packed, why) || !parseHeader(packed, header, why)) {
    error = packedFile + " cannot be decoded: " + why;
    return false;
  }
  std::string ownBase;
  const std::string* basePointer = &ownBase;
  if (header.base != 0 && knownBase && header.base == knownBaseNumber) {
    basePointer = knownBase;  // the caller has it already
  } else if (header.base != 0) {
    std::string& base = ownBase;
    std::string baseDir = dirName(setDir) + "/" + std::to_string(header.base);
    if (depth >= deepestChain && depth != noPlainRetry) {
      error = packedFile + " cannot be decoded: its chain of bases does not end";
      return false;
    }
    if (!readAt(baseDir, name, base, why, depth == noPlainRetry ? 1 : depth + 1)) {
      error = packedFile + " cannot be decoded: its base, " + std::string(name) + " of set " +
              std::to_string(header.base) + ", cannot be read (" + why + ")";
      return false;
    }
  }
  if (header.base != 0) {
    const std::string& base = *basePointer;
    if (base.size() != header.baseLength) {
      error = packedFile + " cannot be decoded: its base, " + std::string(name) + " of set " +
              std::to_string(header.base) + ", holds " + std::to_string(base.size()) +
              " bytes, not " + std::to_string(header.baseLength);
      return false;
    }
  }
  const char* frame = packed.data() + packedHeaderSize;
  size_t frameSize = packed.size() - packedHeaderSize;
  unsigned long long declared = ZSTD_getFrameContentSize(frame, frameSize);
  if (declared != header.length || ZSTD_findFrameCompressedSize(frame, frameSize) != frameSize) {
    error = packedFile + " cannot be decoded: its frame is damaged or cut short";
    return false;
  }
  ZSTD_DCtx* context = ZSTD_createDCtx();
  if (!context) {
    error = packedFile + " cannot be decoded: out of memory";
    return false;
  }
  ZSTD_DCtx_setParameter(context, ZSTD_d_windowLogMax, windowLogMax);
  if (!basePointer->empty()) ZSTD_DCtx_refPrefix(context, basePointer->data(), basePointer->size());
  out.resize(size_t(header.length));
  size_t made = ZSTD_decompressDCtx(context, &out[0], out.size(), frame, frameSize);
  ZSTD_freeDCtx(context);
  if (ZSTD_isError(made) || made != header.length) {
    out.clear();
    error = packedFile + " cannot be decoded: " +
            (ZSTD_isError(made) ? std::string(ZSTD_getErrorName(made)) : "it is cut short");
    return false;
  }
  return true;
}

bool readAt(const std::string& setDir, const char* name, std::string& out, std::string& error,
            unsigned depth) {
  std::string path = plainPath(setDir, name);
  if (access(path.c_str(), F_OK) == 0) {
    if (readQuietly(path, out, error)) return true;
    // A concurrent change of form may have just removed it in favour of the packed file.
    if (access(path.c_str(), F_OK) == 0) return false;
  }
  return decodePacked(setDir, name, out, error, depth);
}

// Memory kept from one stream to the next (not initialised: only the bytes written are touched).
struct Buffer {
  std::unique_ptr<char[]> data;
  size_t capacity = 0;
  char* get(size_t size) {
    if (size > capacity) {
      data.reset(new char[size]);
      capacity = size;
    }
    return data.get();
  }
};

// One zstd frame of `plain` into `out`, with `base` as prefix when given; its size, 0 on failure.
size_t compressFrame(const char* plain, size_t plainSize, const char* base, size_t baseSize,
                     bool hasBase, int level, Buffer& out) {
  ZSTD_CCtx* context = ZSTD_createCCtx();
  if (!context) return 0;
  // A stream equal to its base (the usual case: a backup of an unchanged tree) is one long match
  // against the prefix, which long-distance matching finds at the fastest level as well; the
  // chosen level would spend most of its time on tables that find nothing more. (Without
  // long-distance matching the fastest level's small table loses the start of a large base, and
  // the frame comes out as large as one without a base.)
  const bool same =
      hasBase && baseSize == plainSize && std::memcmp(base, plain, plainSize) == 0;
  ZSTD_CCtx_setParameter(context, ZSTD_c_compressionLevel, same ? 1 : level);
  ZSTD_CCtx_setParameter(context, ZSTD_c_checksumFlag, 1);
  ZSTD_CCtx_setParameter(context, ZSTD_c_contentSizeFlag, 1);
  if (hasBase) {
    // The window covers the prefix and the stream, so that every byte of the base can be
    // referred to; long-distance matching finds the long runs two backups share.
    uint64_t span = uint64_t(baseSize) + plainSize;
    int windowLog = windowLogMin;
    while (windowLog < windowLogMax && (uint64_t(1) << windowLog) < span) ++windowLog;
    ZSTD_CCtx_setParameter(context, ZSTD_c_windowLog, windowLog);
    ZSTD_CCtx_setParameter(context, ZSTD_c_enableLongDistanceMatching, 1);
    ZSTD_CCtx_refPrefix(context, base, baseSize);
  }
  size_t bound = ZSTD_compressBound(plainSize);
  size_t made = ZSTD_compress2(context, out.get(bound), bound, plain, plainSize);
  ZSTD_freeCCtx(context);
  return ZSTD_isError(made) ? 0 : made;
}

size_t compressFrame(const std::string& plain, const std::string* base, int level, Buffer& out) {
  return compressFrame(plain.data(), plain.size(), base ? base->data() : nullptr,
                       base ? base->size() : 0, base != nullptr, level, out);
}

/// A whole file mapped read-only, its pages brought in by the one call: reading a large stream
/// into fresh memory costs a page fault for every page first touched, which is most of the
/// time of compressing metadata on some virtual machines.
struct MappedFile {
  const char* data = nullptr;
  size_t size = 0;
  bool open(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st;
    bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    if (ok && st.st_size > 0) {
      int flags = MAP_PRIVATE;
#if defined(MAP_POPULATE)
      flags |= MAP_POPULATE;
#endif
      void* view = mmap(nullptr, size_t(st.st_size), PROT_READ, flags, fd, 0);
      ok = view != MAP_FAILED;
      if (ok) {
        data = static_cast<const char*>(view);
        size = size_t(st.st_size);
      }
    }
    close(fd);
    return ok && size > 0;
  }
  ~MappedFile() {
    if (size) munmap(const_cast<char*>(data), size);
  }
};

/// Anonymous memory for decoded streams, kept from one stream to the next and grown when a
/// stream needs more: a first touch of a page is what a decode costs most on some virtual
/// machines, so the streams of a run share the pages, in huge pages where the system has them.
struct DecodeBlock {
  char* data = nullptr;
  size_t capacity = 0;
  bool reserve(size_t bytes) {
    if (bytes <= capacity) return true;
    if (capacity) munmap(data, capacity);
    data = nullptr;
    capacity = 0;
    size_t rounded = (bytes + (size_t(2) << 20) - 1) & ~((size_t(2) << 20) - 1);
    void* block = mmap(nullptr, rounded, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (block == MAP_FAILED) return false;
#if defined(MADV_HUGEPAGE)
    madvise(block, rounded, MADV_HUGEPAGE);
#endif
    data = static_cast<char*>(block);
    capacity = rounded;
    return true;
  }
};
DecodeBlock decodeBlock;

/// A frame of the `size` bytes of `plain` as a copy of a prefix holding the same bytes, made from the matches it
/// consists of instead of searching for them: every block of the frame is one match that copies
/// the prefix's bytes at the same position (a tail shorter than a match is literal). The frame
/// carries the content checksum like every other. Its size, 0 on failure.
size_t copyFrame(const char* plain, size_t size, Buffer& out) {
  constexpr size_t block = ZSTD_BLOCKSIZE_MAX;
  constexpr unsigned shortestMatch = ZSTD_MINMATCH_MIN;
  std::vector<ZSTD_Sequence> sequences;
  sequences.reserve(2 * (size / block + 1));
  for (size_t at = 0; at < size; at += block) {
    size_t length = std::min(block, size - at);
    ZSTD_Sequence match{}, end{};
    if (length >= shortestMatch) {
      match.offset = unsigned(size);
      match.matchLength = unsigned(length);
      sequences.push_back(match);
    } else {
      end.litLength = unsigned(length);
    }
    sequences.push_back(end);  // offset and match length 0: the end of the block
  }
  ZSTD_CCtx* context = ZSTD_createCCtx();
  if (!context) return 0;
  int windowLog = windowLogMin;
  while (windowLog < windowLogMax && (uint64_t(1) << windowLog) < uint64_t(size) * 2) ++windowLog;
  ZSTD_CCtx_setParameter(context, ZSTD_c_compressionLevel, 1);
  ZSTD_CCtx_setParameter(context, ZSTD_c_checksumFlag, 1);
  ZSTD_CCtx_setParameter(context, ZSTD_c_contentSizeFlag, 1);
  ZSTD_CCtx_setParameter(context, ZSTD_c_windowLog, windowLog);
  ZSTD_CCtx_setParameter(context, ZSTD_c_minMatch, int(shortestMatch));
  ZSTD_CCtx_setParameter(context, ZSTD_c_blockDelimiters, ZSTD_sf_explicitBlockDelimiters);
  // The prefix is not given to the compressor: with the matches known it would only fill the
  // match finder's tables from it, and the frame comes out the same without.
  size_t bound = ZSTD_compressBound(sequences.size() * 16) + 1024;
  size_t made = ZSTD_compressSequences(context, out.get(bound), bound, sequences.data(),
                                       sequences.size(), plain, size);
  ZSTD_freeCCtx(context);
  return ZSTD_isError(made) ? 0 : made;
}

void packTestPoint(const char* name) { testPoint(name); }

}  // namespace

namespace {
// `size` bytes at `offset`, read quietly; false on an error or an early end.
bool readExactly(int fd, char* into, size_t size, uint64_t offset) {
  while (size > 0) {
    ssize_t n = pread(fd, into, size, off_t(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    into += n;
    size -= size_t(n);
    offset += uint64_t(n);
  }
  return true;
}
}  // namespace

bool sameBytes(const std::string& a, const std::string& b) {
  int64_t size = fileSize(a);
  if (size < 0 || size != fileSize(b)) return false;
  // Read a piece at a time into two buffers used over and over: mapping two large files costs
  // more than copying them on some virtual machines.
  constexpr size_t piece = size_t(1) << 20;
  static std::unique_ptr<char[]> one(new char[piece]), other(new char[piece]);
  int first = open(a.c_str(), O_RDONLY | O_CLOEXEC);
  int second = first < 0 ? -1 : open(b.c_str(), O_RDONLY | O_CLOEXEC);
  bool same = first >= 0 && second >= 0;
  for (uint64_t at = 0; same && at < uint64_t(size);) {
    size_t want = size_t(std::min<uint64_t>(piece, uint64_t(size) - at));
    same = readExactly(first, one.get(), want, at) && readExactly(second, other.get(), want, at) &&
           std::memcmp(one.get(), other.get(), want) == 0;
    at += want;
  }
  if (first >= 0) close(first);
  if (second >= 0) close(second);
  return same;
}

StreamForm streamForm(const std::string& setDir, const char* name) {
  if (access(plainPath(setDir, name).c_str(), F_OK) == 0) return StreamForm::plain;
  if (access(packedPath(setDir, name).c_str(), F_OK) == 0) return StreamForm::packed;
  return StreamForm::missing;
}

bool readPackedHeader(const std::string& setDir, const char* name, PackedHeader& header,
                      std::string& error) {
  std::string path = packedPath(setDir, name);
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    error = path + " cannot be opened: " + std::strerror(errno);
    return false;
  }
  std::string bytes(packedHeaderSize, '\0');
  ssize_t n = pread(fd, &bytes[0], packedHeaderSize, 0);
  close(fd);
  if (n != ssize_t(packedHeaderSize)) bytes.resize(n > 0 ? size_t(n) : 0);
  if (!parseHeader(bytes, header, error)) {
    error = path + ": " + error;
    return false;
  }
  return true;
}

int64_t metadataSize(const std::string& setDir, const char* name) {
  int64_t size = fileSize(plainPath(setDir, name));
  if (size >= 0) return size;
  PackedHeader header;
  std::string error;
  if (!readPackedHeader(setDir, name, header, error)) return -1;
  return int64_t(header.length);
}

bool readMetadata(const std::string& setDir, const char* name, std::string& out,
                  std::string& error) {
  return readAt(setDir, name, out, error, 0);
}

bool placeMetadata(const std::string& setDir, const std::string& toDir, std::string& error,
                   const char* only) {
  for (const char* name : metadataStreams) {
    if (only && std::strcmp(only, name) != 0) continue;
    std::string to = plainPath(toDir, name);
    StreamForm form = streamForm(setDir, name);
    if (form == StreamForm::missing) continue;
    if (form == StreamForm::plain) {
      if (symlink(plainPath(setDir, name).c_str(), to.c_str()) == 0) continue;
      error = "cannot link " + to + ": " + std::strerror(errno);
      return false;
    }
    std::string bytes;
    if (!readMetadata(setDir, name, bytes, error)) return false;
    int fd = open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
      error = "cannot create " + to + ": " + std::strerror(errno);
      return false;
    }
    bool ok = writeAll(fd, bytes.data(), bytes.size(), to);
    close(fd);
    if (!ok) {
      error = "cannot write " + to;
      return false;
    }
  }
  return true;
}

SetView::~SetView() {
  if (!scratch_.empty()) removeTree(scratch_);
}

bool SetView::open(const std::string& setDir, std::string& error, const char* only) {
  bool packed = false;
  for (const char* name : metadataStreams) {
    if (only && std::strcmp(only, name) != 0) continue;
    packed = packed || streamForm(setDir, name) == StreamForm::packed;
  }
  if (!packed) {
    dir_ = setDir;
    return true;
  }
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/snapchain-set.XXXXXX";
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (!mkdtemp(buffer.data())) {
    error = "cannot create a scratch directory " + pattern + ": " + std::strerror(errno);
    return false;
  }
  scratch_ = dir_ = buffer.data();
  return placeMetadata(setDir, dir_, error, only);
}

namespace {

/// Writes `<setDir>/<name>.zd` from its header values and frame: a new file beside, synced, then
/// renamed into place and the directory synced. False after a message.
bool storePacked(const std::string& setDir, const char* name, uint64_t baseNumber,
                 uint64_t baseLength, uint64_t length, const char* frame, size_t frameSize);

}  // namespace

bool packStream(const std::string& setDir, const char* name, const std::string& plain,
                const std::string* base, uint64_t baseNumber, int level) {
  static Buffer deltaFrame, aloneFrame;
  static std::string check;
  Buffer* frame = &deltaFrame;
  size_t frameSize = 0;
  bool delta = base != nullptr && uint64_t(base->size()) + plain.size() <
                                      (uint64_t(1) << windowLogMax);
  if (delta) {
    frameSize = compressFrame(plain, base, level, deltaFrame);
    // A delta that is not clearly smaller than the stream on its own (the tree changed
    // through and through) only lengthens the chain: compare it with an independent frame.
    if (frameSize != 0 && frameSize > plain.size() / 16) {
      size_t alone = compressFrame(plain, nullptr, level, aloneFrame);
      if (alone != 0 && alone * 10 <= frameSize * 11) {
        frame = &aloneFrame;
        frameSize = alone;
        delta = false;
      }
    }
  } else {
    frameSize = compressFrame(plain, nullptr, level, deltaFrame);
  }
  if (frameSize == 0) return fail("cannot compress %s", plainPath(setDir, name).c_str());
  if (!storePacked(setDir, name, delta ? baseNumber : 0, delta ? base->size() : 0, plain.size(),
                   frame->data.get(), frameSize))
    return false;
  // The plain stream goes only once its packed form is known to give it back.
  std::string error;
  std::string plainFile = plainPath(setDir, name), final = packedPath(setDir, name);
  if (!decodePacked(setDir, name, check, error, noPlainRetry, base, baseNumber) || check != plain) {
    unlink(final.c_str());
    syncPath(setDir);
    return fail("the compressed form of %s does not give it back (%s); it is kept plain",
                plainFile.c_str(), error.empty() ? "other bytes" : error.c_str());
  }
  if (unlink(plainFile.c_str()) != 0 && errno != ENOENT)
    return failErrno("cannot remove %s", plainFile.c_str());
  return syncPath(setDir);
}

namespace {

bool storePacked(const std::string& setDir, const char* name, uint64_t baseNumber,
                 uint64_t baseLength, uint64_t length, const char* frame, size_t frameSize) {
  std::string final = packedPath(setDir, name), temp = final + ".new";
  unsigned char header[packedHeaderSize];
  std::memcpy(header, packedMagic, sizeof packedMagic);
  storeLe64(header + 8, baseNumber);
  storeLe64(header + 16, baseLength);
  storeLe64(header + 24, length);

  int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0444);
  if (fd < 0) return failErrno("cannot create %s", temp.c_str());
  bool ok = writeAll(fd, header, sizeof header, temp) && writeAll(fd, frame, frameSize, temp);
  if (ok && sys::fsync(fd) != 0) ok = failErrno("cannot sync %s", temp.c_str());
  if (close(fd) != 0 && ok) ok = failErrno("cannot close %s", temp.c_str());
  if (!ok) {
    unlink(temp.c_str());
    return false;
  }
  packTestPoint("metadata-packed");
  if (sys::rename(temp.c_str(), final.c_str()) != 0) {
    failErrno("cannot rename %s", temp.c_str());
    unlink(temp.c_str());
    return false;
  }
  if (!syncPath(setDir)) return false;
  packTestPoint("metadata-renamed");
  return true;
}

}  // namespace

int packSameAsBase(const std::string& setDir, const char* name, const std::string& baseDir,
                   uint64_t baseNumber) {
  // The two names are often one file: a backup that found the stream unchanged linked the newer
  // set's to it.
  struct stat one, other;
  bool oneFile = stat(plainPath(setDir, name).c_str(), &one) == 0 &&
                 stat(plainPath(baseDir, name).c_str(), &other) == 0 &&
                 one.st_dev == other.st_dev && one.st_ino == other.st_ino;
  MappedFile plainMap, baseMap;
  if (!plainMap.open(plainPath(setDir, name)) ||
      (!oneFile && !baseMap.open(plainPath(baseDir, name))))
    return 0;
  const MappedFile& plain = plainMap;
  const MappedFile& base = oneFile ? plainMap : baseMap;
  if (plain.size != base.size || uint64_t(base.size) + plain.size >= (uint64_t(1) << windowLogMax) ||
      (!oneFile && std::memcmp(plain.data, base.data, plain.size) != 0)) {
    return 0;
  }
  static Buffer frame;
  size_t frameSize = copyFrame(plain.data, plain.size, frame);
  if (frameSize == 0) {
    fail("cannot compress %s", plainPath(setDir, name).c_str());
    return -1;
  }
  if (!storePacked(setDir, name, baseNumber, base.size, plain.size, frame.data.get(), frameSize))
    return -1;
  // The plain stream goes only once the packed file, read back, is known to give it back.
  std::string final = packedPath(setDir, name), plainFile = plainPath(setDir, name);
  std::string packed, why;
  PackedHeader header;
  DecodeBlock& check = decodeBlock;
  bool back = readQuietly(final, packed, why) && parseHeader(packed, header, why) &&
              header.base == baseNumber && header.baseLength == base.size &&
              header.length == plain.size && check.reserve(plain.size);
  if (back) {
    ZSTD_DCtx* context = ZSTD_createDCtx();
    back = context != nullptr;
    if (back) {
      ZSTD_DCtx_setParameter(context, ZSTD_d_windowLogMax, windowLogMax);
      ZSTD_DCtx_refPrefix(context, base.data, base.size);
      size_t made = ZSTD_decompressDCtx(context, check.data, plain.size,
                                        packed.data() + packedHeaderSize,
                                        packed.size() - packedHeaderSize);
      ZSTD_freeDCtx(context);
      back = !ZSTD_isError(made) && made == plain.size &&
             std::memcmp(check.data, plain.data, plain.size) == 0;
    }
  }
  if (!back) {
    unlink(final.c_str());
    syncPath(setDir);
    fail("the compressed form of %s does not give it back (%s); it is kept plain",
         plainFile.c_str(), why.empty() ? "other bytes" : why.c_str());
    return -1;
  }
  if (unlink(plainFile.c_str()) != 0 && errno != ENOENT) {
    failErrno("cannot remove %s", plainFile.c_str());
    return -1;
  }
  return syncPath(setDir) ? 1 : -1;
}


bool unpackStream(const std::string& setDir, const char* name) {
  std::string plain, error;
  if (!readMetadata(setDir, name, plain, error)) return fail("%s", error.c_str());
  std::string final = plainPath(setDir, name), temp = final + ".new";
  int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0444);
  if (fd < 0) return failErrno("cannot create %s", temp.c_str());
  bool ok = writeAll(fd, plain.data(), plain.size(), temp);
  if (ok && sys::fsync(fd) != 0) ok = failErrno("cannot sync %s", temp.c_str());
  if (close(fd) != 0 && ok) ok = failErrno("cannot close %s", temp.c_str());
  if (!ok) {
    unlink(temp.c_str());
    return false;
  }
  if (sys::rename(temp.c_str(), final.c_str()) != 0) {
    failErrno("cannot rename %s", temp.c_str());
    unlink(temp.c_str());
    return false;
  }
  if (!syncPath(setDir)) return false;
  packTestPoint("metadata-unpacked");
  std::string packedFile = packedPath(setDir, name);
  if (unlink(packedFile.c_str()) != 0 && errno != ENOENT)
    return failErrno("cannot remove %s", packedFile.c_str());
  return syncPath(setDir);
}

bool tidySets(const Repository& repo) {
  for (const SetEntry& e : repo.manifest().sets) {
    std::string dir = repo.setDirectory(e.number);
    bool removed = false;
    for (const char* name : metadataStreams) {
      for (const std::string& leftover :
           {packedPath(dir, name) + ".new", plainPath(dir, name) + ".new"}) {
        if (unlink(leftover.c_str()) == 0) removed = true;
      }
      if (streamForm(dir, name) == StreamForm::plain && unlink(packedPath(dir, name).c_str()) == 0)
        removed = true;
    }
    if (removed && !syncPath(dir)) return false;
  }
  return true;
}

namespace {

// The sets of each source in manifest order (oldest first).
std::map<std::string, std::vector<const SetEntry*>> setsBySource(const Repository& repo) {
  std::map<std::string, std::vector<const SetEntry*>> out;
  for (const SetEntry& e : repo.manifest().sets) out[e.source].push_back(&e);
  return out;
}

// zstd level of a set's metadata: its content's setting, with `max` held at 9 (level 19 costs
// tens of seconds on the metadata of a million files after every backup, for a few per cent).
int metadataLevel(const SetEntry& e) {
  Compression level = Compression::standard;
  parseCompression(e.compression, level);
  return level == Compression::max ? 9 : zstdLevel(level);
}

bool isDeltaOn(const std::string& setDir, const char* name, uint64_t base) {
  if (streamForm(setDir, name) != StreamForm::packed) return false;
  PackedHeader header;
  std::string error;
  return readPackedHeader(setDir, name, header, error) && header.base == base && base != 0;
}

// The longest run of deltas: maxDeltaRun, or in a test build SNAPCHAIN_TEST_DELTA_RUN.
unsigned deltaRunLimit() {
#if defined(SNAPSHOT_FAULTS)
  const char* text = std::getenv("SNAPCHAIN_TEST_DELTA_RUN");
  uint64_t value = 0;
  if (text && parseU64(text, value) && value >= 1 && value <= maxDeltaRun) return unsigned(value);
#endif
  return maxDeltaRun;
}

// Frames of deltas read from set `number` towards newer sets before a plain or independent one.
unsigned deltasAhead(const Repository& repo, uint64_t number, const char* name) {
  unsigned count = 0;
  while (count <= deltaRunLimit()) {
    std::string dir = repo.setDirectory(number);
    PackedHeader header;
    std::string error;
    if (streamForm(dir, name) != StreamForm::packed || !readPackedHeader(dir, name, header, error) ||
        header.base == 0)
      break;
    ++count;
    number = header.base;
  }
  return count;
}

}  // namespace

bool packOlderSets(const Repository& repo) {
  if (!repo.packed()) return true;
  if (!tidySets(repo)) return false;
  for (const auto& source : setsBySource(repo)) {
    const std::vector<const SetEntry*>& sets = source.second;
    std::string newest = repo.setDirectory(sets.back()->number);
    for (const char* name : metadataStreams) {
      if (streamForm(newest, name) == StreamForm::packed && !unpackStream(newest, name)) return false;
    }
    for (size_t i = 0; i + 1 < sets.size(); ++i) {
      const SetEntry& set = *sets[i];
      if (set.compression == "off") continue;
      std::string dir = repo.setDirectory(set.number);
      const SetEntry& next = *sets[i + 1];
      std::string nextDir = repo.setDirectory(next.number);
      std::string plain, base, error;  // reused: fresh pages cost more than the copies
      for (const char* name : metadataStreams) {
        // A stream no larger than a header (an empty $fsxattr) stays as it is.
        if (streamForm(dir, name) != StreamForm::plain ||
            metadataSize(dir, name) <= int64_t(packedHeaderSize) + 16)
          continue;
        // The run of deltas this one would join: older sets that lead into it, itself, and
        // the deltas from the next set on.
        unsigned run = 1;
        for (size_t j = i; j-- > 0 && isDeltaOn(repo.setDirectory(sets[j]->number), name,
                                                 sets[j + 1]->number);)
          ++run;
        bool delta = streamForm(nextDir, name) != StreamForm::missing &&
                     run + deltasAhead(repo, next.number, name) < deltaRunLimit();
        // A stream the same as the next set's (a backup of an unchanged tree) is packed from
        // the files as they lie, without reading either into memory.
        if (delta && streamForm(nextDir, name) == StreamForm::plain) {
          int same = packSameAsBase(dir, name, nextDir, next.number);
          if (same < 0) return false;
          if (same > 0) continue;
        }
        if (!readMetadata(dir, name, plain, error)) return fail("%s", error.c_str());
        if (delta && !readMetadata(nextDir, name, base, error)) delta = false;
        if (!packStream(dir, name, plain, delta ? &base : nullptr, next.number,
                        metadataLevel(set)))
          return false;
      }
    }
  }
  return true;
}

bool unpackBeforeForget(const Repository& repo, const std::vector<uint64_t>& forgotten) {
  if (!repo.packed()) return true;
  auto isForgotten = [&](uint64_t n) {
    return std::find(forgotten.begin(), forgotten.end(), n) != forgotten.end();
  };
  std::map<std::string, uint64_t> newestKept;
  for (const SetEntry& e : repo.manifest().sets) {
    if (!isForgotten(e.number)) newestKept[e.source] = e.number;
  }
  for (const SetEntry& e : repo.manifest().sets) {
    if (isForgotten(e.number)) continue;
    std::string dir = repo.setDirectory(e.number);
    bool newest = newestKept[e.source] == e.number;
    for (const char* name : metadataStreams) {
      if (streamForm(dir, name) != StreamForm::packed) continue;
      PackedHeader header;
      std::string error;
      if (!readPackedHeader(dir, name, header, error)) return fail("%s", error.c_str());
      if ((newest || (header.base != 0 && isForgotten(header.base))) && !unpackStream(dir, name))
        return false;
    }
  }
  return true;
}

}  // namespace snapchain
