// snapchain/prune.cpp - forgetting sets and pruning the content no listed set refers to.
//
// The content of a repository is the concatenation of chunks, each described by one record of
// the hash list (its length; the chunk of record k starts at the sum of the lengths before
// it). Every extent of a set covers whole chunks (the creators cut a file into chunks and merge
// placements that lie back to back), but nothing here relies on that: a chunk is kept when any
// extent of a listed set overlaps it, and an extent only ever lies inside one maximal run of
// kept chunks. A prune
//   1. marks the chunks the listed sets' extents touch (9 bytes of memory per chunk);
//   2. copies the runs of kept chunks, in their order, into tmp/prune/content (each kept byte
//      once, with copy_file_range where the system has it);
//   3. writes the kept records of the hash list, in order, to tmp/prune/hash, which so
//      describes the new content exactly, chunk by chunk (the next backup's $fshash_0);
//   4. writes every listed set's $fstruct with each extent's offset mapped through its run
//      (old offset - run's old start + run's new start) to tmp/prune/sets/<n>/$fstruct;
//   5. syncs all of it and commits a manifest with the new lengths and the prune-pending mark;
//   6. renames the new streams into place, syncs, and writes the manifest without the mark.
// A prune killed before the rename in 5 leaves the old repository (the next run removes tmp/);
// one killed after it leaves a committed repository whose next opening completes step 6.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "platform/os.h"
#include "restore/contentSource.h"
#include "snapchain/fileCalls.h"
#include "snapchain/fsutil.h"
#include "snapchain/packedContent.h"
#include "snapchain/repository.h"
#include "snapchain/setMetadata.h"

namespace snapchain {

namespace {

uint64_t readLe(const unsigned char* p, int bytes) {
  uint64_t v = 0;
  for (int i = bytes; i-- > 0;) v = v << 8 | p[i];
  return v;
}

void writeLe(unsigned char* p, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i, v >>= 8) p[i] = static_cast<unsigned char>(v);
}

// Reads whole records of `size` bytes from the first `limit` bytes of a file (all of it when
// limit is UINT64_MAX) and calls each(record); the file must hold at least `limit` bytes.
template <typename Each>
bool readRecords(const std::string& path, size_t size, uint64_t limit, Each each) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return failErrno("cannot open %s", path.c_str());
  std::unique_ptr<unsigned char[]> buffer(new unsigned char[size * 65536]);
  uint64_t done = 0;
  size_t fill = 0;
  bool ok = true;
  while (ok && done < limit) {
    size_t want = size * 65536 - fill;
    if (limit != UINT64_MAX && want > limit - done) want = size_t(limit - done);
    ssize_t n = read(fd, buffer.get() + fill, want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ok = failErrno("cannot read %s", path.c_str());
      break;
    }
    if (n == 0) {
      if (limit != UINT64_MAX)
        ok = fail("the repository is damaged: %s ends after %llu of %llu bytes", path.c_str(),
                  (unsigned long long)done, (unsigned long long)limit);
      break;
    }
    done += uint64_t(n);
    fill += size_t(n);
    size_t whole = fill - fill % size;
    for (size_t at = 0; ok && at < whole; at += size) ok = each(buffer.get() + at);
    std::memmove(buffer.get(), buffer.get() + whole, fill - whole);
    fill -= whole;
  }
  close(fd);
  return ok;
}

// Collects output in a buffer and writes it to a file in large pieces.
class Writer {
 public:
  explicit Writer(std::string path) : path_(std::move(path)), buffer_(new unsigned char[kSize]) {}
  ~Writer() {
    if (fd_ >= 0) close(fd_);
  }
  bool open() {
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    return fd_ >= 0 || failErrno("cannot create %s", path_.c_str());
  }
  bool put(const unsigned char* data, size_t size) {
    if (fill_ + size > kSize && !flush()) return false;
    std::memcpy(buffer_.get() + fill_, data, size);
    fill_ += size;
    return true;
  }
  bool flush() {
    bool ok = writeAll(fd_, buffer_.get(), fill_, path_);
    fill_ = 0;
    return ok;
  }
  // Flushes, syncs and closes.
  bool finish() {
    bool ok = flush() && (sys::fsync(fd_) == 0 || failErrno("cannot sync %s", path_.c_str()));
    if (close(fd_) != 0 && ok) ok = failErrno("cannot close %s", path_.c_str());
    fd_ = -1;
    return ok;
  }
  int fd() const { return fd_; }

 private:
  static constexpr size_t kSize = 1 << 20;
  std::string path_;
  std::unique_ptr<unsigned char[]> buffer_;
  size_t fill_ = 0;
  int fd_ = -1;
};

// Copies `length` bytes at `from` of `in` to the end of `out` (written sequentially).
bool copyRange(int in, uint64_t from, int out, uint64_t length, const std::string& inPath,
               const std::string& outPath) {
#if defined(__linux__)
  static bool kernelCopy = true;
  while (kernelCopy && length > 0) {
    off_t at = off_t(from);
    size_t want = length > (1u << 30) ? (1u << 30) : size_t(length);
    ssize_t n = sys::copyFileRange(in, &at, out, want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == ENOSYS || errno == EXDEV || errno == EINVAL || errno == EOPNOTSUPP)) {
      kernelCopy = false;
      break;
    }
    if (n < 0) return failErrno("cannot copy from %s to %s", inPath.c_str(), outPath.c_str());
    if (n == 0) return fail("%s ended early", inPath.c_str());
    from += uint64_t(n);
    length -= uint64_t(n);
  }
#endif
  static char buffer[1 << 20];
  while (length > 0) {
    size_t want = length > sizeof buffer ? sizeof buffer : size_t(length);
    ssize_t n = pread(in, buffer, want, off_t(from));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return failErrno("cannot read %s", inPath.c_str());
    if (n == 0) return fail("%s ended early", inPath.c_str());
    if (!writeAll(out, buffer, size_t(n), outPath)) return false;
    from += uint64_t(n);
    length -= uint64_t(n);
  }
  return true;
}

// A maximal run of kept chunks: old and new offset of its first byte, and its length.
struct KeptRun {
  uint64_t oldStart;
  uint64_t newStart;
  uint64_t length;
};

// Writes the kept runs of a compressed content to scratch/content as new frames, each set's
// new range (up to its new contentEnd) ending on a frame boundary and compressed as the set
// says, and their table to scratch/frames. The old frames are read (decoded) through the
// content reader that restore uses.
bool writePackedContent(const Repository& repo, const std::string& scratch,
                        const std::vector<KeptRun>& runs, const std::vector<SetEntry>& sets,
                        uint64_t kept) {
  std::string inPath = repo.contentPath(), outPath = scratch + "/content";
  os::File in;
  if (os::openStream(inPath.c_str(), os::StreamMode::openExisting, in) != os::Outcome::ok ||
      !in.valid()) {
    errno = int(os::lastError());
    return failErrno("cannot open %s", inPath.c_str());
  }
  restore::ContentSource source;
  source.attach(in, &repo.frames());
  int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (out < 0) {
    os::close(in);
    return failErrno("cannot create %s", outPath.c_str());
  }
  uint8_t header[fmt::packedHeaderSize];
  fmt::storePackedHeader(header);
  bool ok = pwriteAll(out, header, sizeof header, 0, outPath);
  fmt::FrameTable table;
  std::vector<uint8_t> buffer(size_t(4) << 20);
  size_t set = 0, run = 0;
  uint64_t runDone = 0, written = 0;
  bool halfPending = true;
  while (ok && set < sets.size()) {
    // One writer per set: its own compression setting, and its range ends a frame.
    Compression level = Compression::standard;
    parseCompression(sets[set].compression, level);
    FrameWriter writer(out, outPath, table, level);
    while (ok && written < sets[set].contentEnd) {
      uint64_t want = std::min<uint64_t>({buffer.size(), runs[run].length - runDone,
                                          sets[set].contentEnd - written});
      uint32_t got = 0;
      restore::ContentSource::Status status =
          source.read(runs[run].oldStart + runDone, buffer.data(), uint32_t(want), got);
      if (status != restore::ContentSource::Status::ok) {
        ok = fail("the repository %s is damaged: its content cannot be read at byte %llu (%s); "
                  "nothing was pruned",
                  repo.root().c_str(), (unsigned long long)(runs[run].oldStart + runDone + got),
                  status == restore::ContentSource::Status::damaged ? "a compressed frame cannot be decoded"
                                                                    : "the read failed or ended");
        break;
      }
      ok = writer.put(buffer.data(), got);
      runDone += got;
      written += got;
      if (runDone == runs[run].length) {
        ++run;
        runDone = 0;
      }
      if (ok && halfPending && written >= kept / 2) {
        halfPending = false;
        testPoint("prune-content-half");
      }
    }
    ok = ok && writer.endRange();
    ++set;
  }
  os::close(in);
  if (ok && sys::fsync(out) != 0) ok = failErrno("cannot sync %s", outPath.c_str());
  if (close(out) != 0 && ok) ok = failErrno("cannot close %s", outPath.c_str());
  return ok && storeFrameTable(scratch + "/frames", table);
}

std::string plural(uint64_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

}  // namespace

// ------------------------------------------------------------------------------------------
// Forget
// ------------------------------------------------------------------------------------------

bool Repository::forgetSets(const std::vector<uint64_t>& numbers) {
  Manifest next = manifest_;
  next.nextSet = manifest_.nextNumber();
  next.sets.clear();
  for (const SetEntry& e : manifest_.sets) {
    if (std::find(numbers.begin(), numbers.end(), e.number) == numbers.end()) next.sets.push_back(e);
  }
  if (next.sets.size() == manifest_.sets.size()) return true;
  // Compressed metadata that needs a forgotten set, and the set that becomes the newest of
  // its source, are made plain before the manifest drops the sets.
  if (!unpackBeforeForget(*this, numbers)) return fail("nothing was forgotten");
  bool renamed = false;
  if (!writeManifest(next, &renamed)) {
    if (!renamed) {
      removeTree(root_ + "/manifest.new");
      return fail("nothing was forgotten");
    }
    // Committed, but a crash could still bring the old manifest back: its sets stay on disk
    // until a later run (whose repair removes what its manifest does not list).
    manifest_ = next;
    return fail("the sets are forgotten but that is not yet known to be durable; their "
                "directories are left for the next run to remove");
  }
  manifest_ = next;
  testPoint("forget-committed");
  // The directories of the forgotten sets go now. So does the content beyond the newest kept
  // set when the newest sets were forgotten: no older set refers to it. Not under a running
  // restore or list that started before the forget and still reads them.
  if (!lockReaders(LOCK_EX)) return false;
  for (uint64_t n : numbers) {
    if (!removeTree(setDirectory(n))) {
      lockReaders(LOCK_UN);
      return false;
    }
  }
  if (packed_ && !cutFrames(next.contentLength())) {
    lockReaders(LOCK_UN);
    return false;
  }
  for (const char* name : {"content", "hash"}) {
    if (packed_ && std::strcmp(name, "content") == 0) continue;  // cut frame by frame above
    std::string path = root_ + "/" + name;
    uint64_t length = std::strcmp(name, "content") == 0 ? next.contentLength() : next.hashLength();
    int64_t size = fileSize(path);
    if (size > int64_t(length) &&
        (truncate(path.c_str(), off_t(length)) != 0 || !syncPath(path))) {
      failErrno("cannot truncate %s", path.c_str());
      lockReaders(LOCK_UN);
      return false;
    }
  }
  // Sets that were made plain are compressed against their new neighbours.
  if (!packOlderSets(*this))
    fail("warning: the metadata of the older sets is not all compressed; the next run does it");
  lockReaders(LOCK_UN);
  return true;
}

// ------------------------------------------------------------------------------------------
// Completing a committed prune
// ------------------------------------------------------------------------------------------

bool Repository::lockReaders(int operation) {
  if (operation == LOCK_UN) {
    if (readersFd_ >= 0) close(readersFd_);
    readersFd_ = -1;
    return true;
  }
  if (readersFd_ < 0) {
    std::string path = root_ + "/readers";
    readersFd_ = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    // A repository that this user may not change: read it without the lock (nobody who could
    // prune it meanwhile could be stopped by this user's lock file anyway).
    if (readersFd_ < 0) readersFd_ = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (readersFd_ < 0) return true;
  }
  if (operation == LOCK_EX && flock(readersFd_, LOCK_EX | LOCK_NB) == 0) return true;
  if (operation == LOCK_EX)
    std::printf("snapchain: waiting for the runs that read the repository to finish\n");
  std::fflush(stdout);
  while (flock(readersFd_, operation) != 0) {
    if (errno != EINTR) return failErrno("cannot lock %s/readers", root_.c_str());
    if (interruptSignal() != 0) {
      return fail("interrupted while waiting for the runs that read %s", root_.c_str());
    }
  }
  return true;
}

bool Repository::waitForPendingPrune() {
  if (!manifest_.prunePending) return true;
  // A prune holds the locks until it has moved its new streams into place. Wait for them, read
  // the manifest again, and complete a prune that was interrupted after its commit, so that a
  // reader never sees a new manifest with the old streams.
  lockReaders(LOCK_UN);
  if (!lock(true)) {
    return fail("the repository %s holds a committed prune that is not complete; a snapchain "
                "run that may change the repository completes it (for example 'snapchain "
                "prune %s')",
                root_.c_str(), root_.c_str());
  }
  bool ok = lockReaders(LOCK_EX) && readManifest() && (!manifest_.prunePending || finishPrune()) &&
            lockReaders(LOCK_SH);
  close(lockFd_);
  lockFd_ = -1;
  return ok;
}

bool Repository::finishPrune() {
  std::string scratch = root_ + "/tmp/prune";
  // Each rename is done at most once: a stream no longer in the scratch area is in place.
  auto moveIn = [&](const std::string& from, const std::string& to) {
    if (!exists(from)) return true;
    return sys::rename(from.c_str(), to.c_str()) == 0 || failErrno("cannot rename %s", from.c_str());
  };
  bool first = true;
  for (const SetEntry& e : manifest_.sets) {
    std::string dir = setDirectory(e.number);
    // Every set's extents are new and plain: a compressed form of the old ones (compressed
    // against another set's old extents, perhaps) is removed.
    std::string packed = dir + "/$fstruct.zd";
    if (!moveIn(scratch + "/sets/" + std::to_string(e.number) + "/$fstruct", dir + "/$fstruct") ||
        (exists(dir + "/$fstruct") && exists(packed) && unlink(packed.c_str()) != 0 &&
         !failErrno("cannot remove %s", packed.c_str())) ||
        !syncPath(dir))
      return false;
    if (first) testPoint("prune-moving");
    first = false;
  }
  if (!moveIn(scratch + "/hash", root_ + "/hash") ||
      !moveIn(scratch + "/content", root_ + "/content") ||
      !moveIn(scratch + "/frames", framesPath()) || !syncPath(root_) || !loadFrames())
    return false;
  // The new streams have exactly the committed lengths, and the old ones are longer: a stream
  // of another length means that the new one went missing, and the old one must stay as it is.
  // (A compressed content: its table ends at the committed length and the file with its last
  // frame.)
  int64_t content = fileSize(root_ + "/content"), hash = fileSize(root_ + "/hash");
  if (packed_)
    content = content == int64_t(frames_.packedLength()) ? int64_t(frames_.plainLength()) : -1;
  if (content != int64_t(manifest_.contentLength()) || hash != int64_t(manifest_.hashLength()))
    return fail("the repository %s is damaged: a prune was committed, but its new streams are "
                "missing from %s (content %lld bytes, hash %lld bytes; the manifest says %llu "
                "and %llu)",
                root_.c_str(), scratch.c_str(), (long long)content, (long long)hash,
                (unsigned long long)manifest_.contentLength(),
                (unsigned long long)manifest_.hashLength());
  testPoint("prune-moved");
  Manifest done = manifest_;
  done.prunePending = false;
  if (!writeManifest(done, nullptr, "prune-final-temp")) return false;
  manifest_ = done;
  testPoint("prune-finished");
  return removeTree(scratch);
}

// ------------------------------------------------------------------------------------------
// Prune
// ------------------------------------------------------------------------------------------

int Repository::prune(bool dryRun) {
  const uint64_t contentLength = manifest_.contentLength();
  const uint64_t chunks = manifest_.hashLength() / 10;
  const std::string hashPath = root_ + "/hash", contentPath = root_ + "/content";

  // Where each chunk starts (starts[chunks] is the end of the content).
  std::vector<uint64_t> starts;
  starts.reserve(size_t(chunks) + 1);
  uint64_t at = 0;
  if (!readRecords(hashPath, 10, chunks * 10, [&](const unsigned char* r) {
        starts.push_back(at);
        at += readLe(r + 8, 2);
        return true;
      }))
    return 1;
  starts.push_back(at);
  if (at != contentLength) {
    fail("the repository %s is damaged: its hash list describes %llu bytes of content, its "
         "manifest %llu",
         root_.c_str(), (unsigned long long)at, (unsigned long long)contentLength);
    return 1;
  }
  for (const SetEntry& e : manifest_.sets) {
    if (starts[size_t(e.hashEnd / 10)] != e.contentEnd) {
      fail("the repository %s is damaged: the hash list does not end a chunk where set %llu "
           "ends",
           root_.c_str(), (unsigned long long)e.number);
      return 1;
    }
  }

  // Mark every chunk that an extent of a listed set overlaps.
  std::vector<unsigned char> live(size_t(chunks), 0);
  for (const SetEntry& e : manifest_.sets) {
    SetView view;
    std::string error;
    if (!view.open(setDirectory(e.number), error, "$fstruct")) {
      fail("the repository %s is damaged: %s; nothing was pruned", root_.c_str(), error.c_str());
      return 1;
    }
    std::string path = view.dir() + "/$fstruct";
    uint64_t bad = 0;
    if (!readRecords(path, 10, UINT64_MAX, [&](const unsigned char* r) {
          uint64_t length = readLe(r, 4), offset = readLe(r + 4, 6);
          if (length == 0 || offset + length > e.contentEnd) {
            ++bad;
            return true;
          }
          size_t i = size_t(std::upper_bound(starts.begin(), starts.end(), offset) - starts.begin()) - 1;
          for (; starts[i] < offset + length; ++i) live[i] = 1;
          return true;
        }))
      return 1;
    if (bad) {
      fail("the repository %s is damaged: set %llu has %llu extents outside its content; "
           "nothing was pruned",
           root_.c_str(), (unsigned long long)e.number, (unsigned long long)bad);
      return 1;
    }
  }
  testPoint("prune-marked");

  // Runs of kept chunks, and the new lengths at each set's end.
  std::vector<KeptRun> runs;
  std::vector<SetEntry> sets = manifest_.sets;
  uint64_t kept = 0, keptChunks = 0;
  size_t nextSet = 0;
  for (size_t i = 0; i <= chunks; ++i) {
    for (; nextSet < sets.size() && sets[nextSet].hashEnd / 10 == i; ++nextSet) {
      SetEntry& e = sets[nextSet];
      uint64_t before = nextSet == 0 ? 0 : sets[nextSet - 1].contentEnd;
      e.contentEnd = kept;
      e.hashEnd = keptChunks * 10;
      e.newBytes = kept - before;
    }
    if (i == chunks || !live[i]) continue;
    uint64_t length = starts[i + 1] - starts[i];
    if (!runs.empty() && runs.back().oldStart + runs.back().length == starts[i])
      runs.back().length += length;
    else
      runs.push_back({starts[i], kept, length});
    kept += length;
    ++keptChunks;
  }
  std::vector<uint64_t>().swap(starts);

  uint64_t removed = contentLength - kept, removedChunks = chunks - keptChunks;
  std::printf("snapchain: %s of content in %s are still referred to by %s; %s in %s are not\n",
              plural(kept, "byte", "bytes").c_str(), plural(keptChunks, "chunk", "chunks").c_str(),
              plural(sets.size(), "set", "sets").c_str(), plural(removed, "byte", "bytes").c_str(),
              plural(removedChunks, "chunk", "chunks").c_str());
  if (removedChunks == 0) {
    std::printf("snapchain: nothing to prune\n");
    return 0;
  }
  if (dryRun) {
    std::printf("snapchain: a prune would remove %s (dry run: nothing was changed)\n",
                plural(removed, "byte", "bytes").c_str());
    return 0;
  }

  // The new streams, in the scratch area.
  std::string tmp = root_ + "/tmp", scratch = tmp + "/prune";
  if (!removeTree(scratch)) return 1;
  if ((mkdir(tmp.c_str(), 0755) != 0 && errno != EEXIST) ||
      mkdir(scratch.c_str(), 0755) != 0 || mkdir((scratch + "/sets").c_str(), 0755) != 0) {
    failErrno("cannot create %s", scratch.c_str());
    return 1;
  }
  bool ok = true;
  if (packed_) {
    ok = writePackedContent(*this, scratch, runs, sets, kept);
  } else {
    Writer out(scratch + "/content");
    int in = open(contentPath.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) ok = failErrno("cannot open %s", contentPath.c_str());
    ok = ok && out.open();
    uint64_t copied = 0;
    bool halfPending = true;
    for (size_t r = 0; ok && r < runs.size(); ++r) {
      ok = copyRange(in, runs[r].oldStart, out.fd(), runs[r].length, contentPath, scratch + "/content");
      copied += runs[r].length;
      if (ok && halfPending && copied >= kept / 2) {
        halfPending = false;
        testPoint("prune-content-half");
      }
    }
    if (in >= 0) close(in);
    ok = ok && out.finish();
  }
  if (ok) testPoint("prune-content");
  if (ok) {
    Writer out(scratch + "/hash");
    size_t i = 0;
    ok = out.open() && readRecords(hashPath, 10, chunks * 10, [&](const unsigned char* r) {
           return !live[i++] || out.put(r, 10);
         }) && out.finish();
  }
  std::vector<unsigned char>().swap(live);
  if (ok) testPoint("prune-hash");
  for (size_t s = 0; ok && s < sets.size(); ++s) {
    std::string dir = scratch + "/sets/" + std::to_string(sets[s].number);
    SetView view;
    std::string error;
    ok = view.open(setDirectory(sets[s].number), error, "$fstruct") || fail("%s", error.c_str());
    std::string from = view.dir() + "/$fstruct";
    ok = ok && (mkdir(dir.c_str(), 0755) == 0 || failErrno("cannot create %s", dir.c_str()));
    Writer out(dir + "/$fstruct");
    ok = ok && out.open() && readRecords(from, 10, UINT64_MAX, [&](const unsigned char* r) {
           uint64_t length = readLe(r, 4), offset = readLe(r + 4, 6);
           auto run = std::upper_bound(runs.begin(), runs.end(), offset,
                                       [](uint64_t o, const KeptRun& k) { return o < k.oldStart; });
           --run;  // the first chunk of every extent is kept, so a run starts at or before it
           if (offset + length > run->oldStart + run->length)
             return fail("internal error: an extent of set %llu lies across dropped content",
                         (unsigned long long)sets[s].number);
           unsigned char record[10];
           std::memcpy(record, r, 4);
           writeLe(record + 4, offset - run->oldStart + run->newStart, 6);
           return out.put(record, 10);
         }) && out.finish();
    ok = ok && syncPath(dir);
    if (ok) chmod((dir + "/$fstruct").c_str(), 0444);
  }
  ok = ok && syncPath(scratch + "/sets") && syncPath(scratch) && syncPath(tmp);
  if (ok) testPoint("prune-sets");
  if (!ok) {
    removeTree(scratch);
    return 1;
  }

  Manifest next = manifest_;
  next.nextSet = manifest_.nextNumber();
  next.sets = sets;
  next.prunePending = true;
  // From the commit until the new streams are in place, no reader may open the streams.
  bool renamed = false;
  if (!lockReaders(LOCK_EX) || !writeManifest(next, &renamed, "prune-manifest-temp")) {
    if (renamed) {
      // Committed: the new streams in tmp/prune are what the manifest lists now, so they stay
      // for the next run that opens the repository to move into place.
      manifest_ = next;
      fail("the prune is committed but not yet known to be durable; the next snapchain run "
           "completes it");
      return 1;
    }
    removeTree(root_ + "/manifest.new");
    removeTree(scratch);
    return 1;
  }
  manifest_ = next;
  testPoint("prune-committed");
  if (!finishPrune()) return 1;
  // Every kept set's extents are plain now; the older sets' are compressed again.
  if (!packOlderSets(*this))
    fail("warning: the metadata of the older sets is not all compressed; the next run does it");
  lockReaders(LOCK_UN);
  std::printf("snapchain: pruned %s in %s; the content now holds %s\n",
              plural(removed, "byte", "bytes").c_str(),
              plural(removedChunks, "chunk", "chunks").c_str(), plural(kept, "byte", "bytes").c_str());
  return 0;
}

}  // namespace snapchain
