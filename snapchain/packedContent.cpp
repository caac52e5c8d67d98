// snapchain/packedContent.cpp - frame tables on disk, and frames compressed on worker threads.
#include "snapchain/packedContent.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zstd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "snapchain/console.h"
#include "snapchain/fileCalls.h"
#include "snapchain/fsutil.h"

namespace snapchain {

// Cuts content into frames, compresses them in parallel and keeps a table of where each lies in
// the content file. A writer gathers bytes in a batch of slots, threads compress the slots, and
// one thread writes them in order where the table ends. The bytes come from a finished file or, on
// a background thread, from one that is still growing. Frames are synced before the table is
// replaced, and the table is cut before the file, so that the table on disk lists no frame the
// file lacks. Recovery cuts both to the length the manifest commits.
const char* compressionName(Compression level) {
  switch (level) {
    case Compression::off: return "off";
    case Compression::fast: return "fast";
    case Compression::standard: return "default";
    case Compression::max: return "max";
  }
  return "default";
}

// Compares against compressionName(), so that reading and writing share one set of names. Unknown
// text leaves `level` as it was.
bool parseCompression(const std::string& text, Compression& level) {
  for (Compression c : {Compression::off, Compression::fast, Compression::standard, Compression::max}) {
    if (text == compressionName(c)) {
      level = c;
      return true;
    }
  }
  return false;
}

// The 0 for off never reaches zstd, which would take it as its default level; FrameWriter tests
// for it and stores the frames uncompressed.
int zstdLevel(Compression level) {
  // Measured on the bench corpus (README, "Compression"): level 3 compresses within a few per
  // cent of level 9 at several times its speed; 19 is for archives that are written once.
  switch (level) {
    case Compression::off: return 0;
    case Compression::fast: return 1;
    case Compression::standard: return 3;
    case Compression::max: return 19;
  }
  return 3;
}

// The error texts start with "its" because callers put them behind a phrase that names the
// repository.
bool loadFrameTable(const std::string& path, fmt::FrameTable& table, std::string& error) {
  std::string bytes;
  if (!readWhole(path, bytes)) {
    error = "its frame table " + path + " cannot be read";
    return false;
  }
  const char* problem = nullptr;
  if (!table.parse(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), problem)) {
    error = "its frame table " + path + " is damaged: " + problem;
    return false;
  }
  return true;
}

// The new table is written and synced under a temporary name and then renamed over the old one, so
// an interruption leaves either the old table or the new one whole. Syncing the directory makes
// the rename itself last.
bool storeFrameTable(const std::string& path, const fmt::FrameTable& table) {
  std::vector<uint8_t> bytes = table.serialize();
  std::string temp = path + ".new";
  if (!writeFileSynced(temp, std::string(bytes.begin(), bytes.end()))) return false;
  if (sys::rename(temp.c_str(), path.c_str()) != 0) return failErrno("cannot rename %s", temp.c_str());
  return syncPath(dirName(path));
}

unsigned FrameWriter::workerCount() {
  unsigned cores = std::thread::hardware_concurrency();
  // hardware_concurrency() may return 0 when the count is unknown; the clamp makes that one
  // worker.
  return std::clamp(cores, 1u, 8u);
}

FrameWriter::FrameWriter(int fd, const std::string& path, fmt::FrameTable& table,
                         Compression level)
    : fd_(fd), path_(path), table_(table), level_(zstdLevel(level)), workers_(workerCount()) {
  // Two frames per worker keep the threads busy when some frames take longer than others: 8
  // workers get 16 slots. Without compression the slots only collect bytes for writing.
  size_t batch = level_ == 0 ? 4 : size_t(workers_) * 2;
  plain_.resize(batch);
  packed_.resize(batch);
  plainFill_.assign(batch, 0);
  packedSize_.assign(batch, 0);
  contexts_.assign(level_ == 0 ? 0 : workers_, nullptr);
}

FrameWriter::~FrameWriter() {
  for (void* c : contexts_) {
    if (c) ZSTD_freeCCtx(static_cast<ZSTD_CCtx*>(c));
  }
}

// Copies `data` into the slot at `ready_`, which counts the full slots before it. Filling the last
// slot writes out the whole batch and starts again at slot 0, so outside this loop there is always
// a slot left to fill. Bytes may stay buffered on return; only endRange() pushes out an incomplete
// frame.
bool FrameWriter::put(const uint8_t* data, size_t size) {
  while (size > 0 && !failed_) {
    std::vector<uint8_t>& frame = plain_[ready_];
    if (frame.size() < fmt::frameSize) frame.resize(fmt::frameSize);
    size_t take = std::min(size, fmt::frameSize - plainFill_[ready_]);
    std::memcpy(frame.data() + plainFill_[ready_], data, take);
    plainFill_[ready_] += take;
    data += take;
    size -= take;
    if (plainFill_[ready_] == fmt::frameSize && ++ready_ == plain_.size()) flushBatch();
  }
  return !failed_;
}

// Closes the frame being filled even if it is short, so that the range ends on a frame boundary.
// rollBackFrames() and cutFrames() depend on that, as they can cut the table only between frames.
// The destructor writes nothing, so leaving out this call loses the buffered tail.
bool FrameWriter::endRange() {
  if (!failed_ && plainFill_[ready_] > 0) ++ready_;
  if (!failed_ && ready_ > 0) flushBatch();
  return !failed_;
}

bool FrameWriter::flushFull() {
  if (failed_ || ready_ == 0) return !failed_;
  // Saved first because flushBatch() sets all fill counts to zero. With three full frames and 1000
  // bytes in the fourth, slots 0 to 2 are written, the fourth buffer becomes slot 0, and the next
  // put() goes on at byte 1000.
  const size_t filling = ready_, partial = plainFill_[filling];
  flushBatch();
  // The frame being filled moves to the front, where the next frame starts.
  std::swap(plain_[0], plain_[filling]);
  plainFill_[0] = partial;
  return !failed_;
}

// Compresses the first `ready_` slots in parallel, then writes them one after the other on the
// calling thread. Frames may be finished in any order, but they reach the file and the table in
// the order of the content.
bool FrameWriter::flushBatch() {
  size_t count = ready_;
  ready_ = 0;
  if (level_ != 0) {
    // Each worker takes the next frame that nobody has taken; every frame is one independent
    // zstd frame with its own checksum, so a reader can decode any one of them alone.
    std::atomic<size_t> next{0};
    auto work = [&](size_t worker) {
      // Each worker has a context of its own, as a zstd context cannot serve two threads at once.
      // It is created on first use and kept for later batches.
      auto*& context = reinterpret_cast<ZSTD_CCtx*&>(contexts_[worker]);
      if (!context) {
        context = ZSTD_createCCtx();
        if (!context) return;
      }
      for (size_t i = next++; i < count; i = next++) {
        ZSTD_CCtx_reset(context, ZSTD_reset_session_and_parameters);
        ZSTD_CCtx_setParameter(context, ZSTD_c_compressionLevel, level_);
        ZSTD_CCtx_setParameter(context, ZSTD_c_checksumFlag, 1);
        ZSTD_CCtx_setPledgedSrcSize(context, plainFill_[i]);
        // The bound is the largest size zstd can need for this input, so the output cannot run out
        // of room.
        size_t bound = ZSTD_compressBound(plainFill_[i]);
        if (packed_[i].size() < bound) packed_[i].resize(bound);
        size_t made = ZSTD_compress2(context, packed_[i].data(), packed_[i].size(),
                                     plain_[i].data(), plainFill_[i]);
        // Stored as it is when compression does not make it smaller (or failed).
        packedSize_[i] = ZSTD_isError(made) || made >= plainFill_[i] ? 0 : made;
      }
    };
    size_t threads = std::min<size_t>(workers_, count);
    std::vector<std::thread> pool;
    // The calling thread acts as worker 0, so a batch of one frame starts no thread.
    for (size_t t = 1; t < threads; ++t) pool.emplace_back(work, t);
    work(0);
    for (std::thread& t : pool) t.join();
  } else {
    std::fill(packedSize_.begin(), packedSize_.end(), 0);
  }
  for (size_t i = 0; i < count && !failed_; ++i) {
    // A size of 0 marks a frame to be stored plain. Compressed frames are strictly smaller than
    // their content, so equal lengths in a table entry occur only for stored frames.
    bool stored = packedSize_[i] == 0;
    const uint8_t* bytes = stored ? plain_[i].data() : packed_[i].data();
    size_t size = stored ? plainFill_[i] : packedSize_[i];
    // The table's packed length is the offset to write at, and the entry is added only once the
    // bytes are written. After a failed write the table therefore ends with the last complete
    // frame.
    if (!pwriteAll(fd_, bytes, size, table_.packedLength(), path_)) {
      failed_ = true;
      break;
    }
    table_.append(uint32_t(plainFill_[i]), uint32_t(size));
  }
  std::fill(plainFill_.begin(), plainFill_.end(), 0);
  return !failed_;
}

}  // namespace snapchain

// ------------------------------------------------------------------------------------------
// The repository's compressed content
// ------------------------------------------------------------------------------------------

#include "snapchain/repository.h"

namespace snapchain {

// ------------------------------------------------------------------------------------------
// Frames compressed while the creator writes
// ------------------------------------------------------------------------------------------

FramePacker::FramePacker(const std::string& growing, const std::string& content,
                         const fmt::FrameTable& committed, Compression level)
    : growingPath_(growing), contentPath_(content), table_(committed), level_(level) {}

// The thread uses this object and writes to `fd_`, so it has to be joined before the descriptor is
// closed.
FramePacker::~FramePacker() {
  cancel();
  if (fd_ >= 0) close(fd_);
}

// Opens without O_CREAT: the content file must exist already, as makePacked() leaves it. Opening
// it here lets the caller see the failure before a thread is running.
bool FramePacker::start() {
  fd_ = open(contentPath_.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd_ < 0) return failErrno("cannot open %s", contentPath_.c_str());
  thread_ = std::thread([this] { follow(); });
  return true;
}

// Tells the thread to give up and waits for it. Frames already written stay in the file;
// dropUncommittedFrames() cuts them off. A second call, or one after finish(), finds nothing to
// join.
void FramePacker::cancel() {
  {
    std::lock_guard<std::mutex> hold(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

// `length` is the final size of the growing file, so the creator must be done with it. The thread
// packs the rest and ends, and only after the join are `ok_` and the table read. The sync comes
// before success is reported because finishFrames() then stores a table that refers to these
// frames.
bool FramePacker::finish(uint64_t length) {
  if (!thread_.joinable()) return fail("the content of the new set was not compressed");
  {
    std::lock_guard<std::mutex> hold(mutex_);
    finishing_ = true;
    length_ = length;
  }
  wake_.notify_all();
  thread_.join();
  if (!ok_) return false;
  if (sys::fsync(fd_) != 0) return failErrno("cannot sync %s", contentPath_.c_str());
  int fd = fd_;
  // Cleared before the close, so that the destructor does not close the same descriptor again if
  // this close reports an error.
  fd_ = -1;
  if (close(fd) != 0) return failErrno("cannot close %s", contentPath_.c_str());
  return true;
}

void FramePacker::pause() {
  // The creator writes its content in pieces of a few hundred kilobytes; a look every 20 ms
  // keeps the frames close behind it without spinning.
  std::unique_lock<std::mutex> hold(mutex_);
  wake_.wait_for(hold, std::chrono::milliseconds(20), [this] { return finishing_ || stopping_; });
}

// Runs on the thread: packs what the growing file holds so far, writes out the full frames
// whenever it has caught up, and sleeps briefly. Once finish() has set the final length it reads
// up to exactly that length and closes the last frame.
void FramePacker::follow() {
  const size_t committedFrames = table_.frames();
  FrameWriter writer(fd_, contentPath_, table_, level_);
  std::vector<uint8_t> buffer(size_t(4) << 20);
  int in = -1;
  uint64_t done = 0;
  bool ok = true, ended = false, overlapPointPending = true, halfPointPending = true;
  while (ok) {
    bool finishing;
    uint64_t length;
    {
      // Both values are copied under one lock, so `length` is the final one whenever `finishing`
      // is true; until then it is not used.
      std::lock_guard<std::mutex> hold(mutex_);
      if (stopping_) break;
      finishing = finishing_;
      length = length_;
    }
    if (in < 0) {
      in = open(growingPath_.c_str(), O_RDONLY | O_CLOEXEC);
      if (in < 0) {
        // The creator may not have made the file yet, so its absence is waited out. Once the
        // creator is done, a missing file is an error.
        if (errno == ENOENT && !finishing) {
          pause();
          continue;
        }
        ok = failErrno("cannot open %s", growingPath_.c_str());
        break;
      }
    }
    // Only bytes below the size the file has reached are read: those are written for good.
    uint64_t reached = length;
    if (!finishing) {
      struct stat st;
      if (fstat(in, &st) != 0) {
        ok = failErrno("cannot examine %s", growingPath_.c_str());
        break;
      }
      reached = uint64_t(st.st_size);
    } else {
      // Bytes beyond the final length may already be in written frames and cannot be taken back,
      // so the run fails.
      if (done > length) {
        ok = fail("%s holds more than the %llu bytes its hash records describe",
                  growingPath_.c_str(), (unsigned long long)length);
        break;
      }
      if (halfPointPending && done >= length / 2) {
        halfPointPending = false;
        testPoint("content-half");
      }
      if (interruptSignal() != 0) {
        ok = fail("interrupted by signal %d", interruptSignal());
        break;
      }
    }
    if (done < reached) {
      size_t want = size_t(std::min<uint64_t>(buffer.size(), reached - done));
      ssize_t n = pread(in, buffer.data(), want, off_t(done));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        ok = n < 0 ? failErrno("cannot read %s", growingPath_.c_str())
                   : fail("%s ended before %llu bytes", growingPath_.c_str(),
                          (unsigned long long)reached);
        break;
      }
      ok = writer.put(buffer.data(), size_t(n));
      done += uint64_t(n);
      if (ok && overlapPointPending && table_.frames() > committedFrames) {
        overlapPointPending = false;
        testPoint("frames-overlap");
      }
      continue;
    }
    if (finishing) {
      ok = writer.endRange();
      ended = true;
      break;
    }
    // Caught up with the creator: the full frames go out now, while it writes more.
    ok = writer.flushFull();
    // Checked here as well as after put(), since the first new frame may leave the writer through
    // either call; the flag lets the test point fire once.
    if (ok && overlapPointPending && table_.frames() > committedFrames) {
      overlapPointPending = false;
      testPoint("frames-overlap");
    }
    pause();
  }
  if (in >= 0) close(in);
  std::lock_guard<std::mutex> hold(mutex_);
  // Leaving the loop through cancel() keeps `ok` true, so success also needs `ended`, which is set
  // only at the closing of the range.
  ok_ = ok && ended;
}

// The order matters: frames synced, then the table on disk, then the copy in memory. If the run
// stops after the table is stored but before the manifest lists the set, rollBackFrames() removes
// the surplus frames.
bool Repository::finishFrames(FramePacker& packer, uint64_t length) {
  if (!packer.finish(length)) return false;
  testPoint("content");
  if (!storeFrameTable(framesPath(), packer.table())) return false;
  frames_ = packer.table();
  testPoint("frames");
  return true;
}

// Cuts at the packed length of the table in memory, which finishFrames() and appendFrames()
// replace only after storing the new one. A failure is reported but not returned; a plain
// repository is left alone.
void Repository::dropUncommittedFrames() {
  // Frames that a run wrote behind the committed ones before it failed: nothing refers to them.
  std::string path = contentPath();
  if (packed_ && truncate(path.c_str(), off_t(frames_.packedLength())) != 0)
    failErrno("cannot truncate %s", path.c_str());
}

// The presence of the table file alone decides whether the repository counts as compressed. A
// plain one gets an empty table and succeeds.
bool Repository::loadFrames() {
  packed_ = exists(framesPath());
  frames_.clear();
  if (!packed_) return true;
  std::string error;
  if (!loadFrameTable(framesPath(), frames_, error))
    return fail("the repository %s is damaged: %s", root_.c_str(), error.c_str());
  return true;
}

// For a compressed repository this counts plain bytes, not the file's size, and only frames that
// lie wholly in the file. If two frames end at packed offsets 500 and 900 and the file has 700
// bytes, the result is the plain length of the first.
int64_t Repository::contentBytes() const {
  int64_t size = fileSize(contentPath());
  if (!packed_ || size < 0) return size;
  // The last frame that lies inside the file.
  size_t frame = frames_.frames();
  while (frame > 0 && frames_.packedStart(frame) > uint64_t(size)) --frame;
  return int64_t(frames_.plainStart(frame));
}

// O_TRUNC discards what the content file held, so this may run only while no set has committed
// content.
bool Repository::makePacked() {
  // The content header first, the table last: the table's rename makes the repository a
  // compressed one, and one interrupted before it is still an empty plain repository.
  uint8_t header[fmt::packedHeaderSize];
  fmt::storePackedHeader(header);
  std::string path = contentPath();
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return failErrno("cannot create %s", path.c_str());
  bool ok = pwriteAll(fd, header, sizeof header, 0, path);
  if (ok && sys::fsync(fd) != 0) ok = failErrno("cannot sync %s", path.c_str());
  close(fd);
  fmt::FrameTable empty;
  if (!ok || !storeFrameTable(framesPath(), empty)) return false;
  packed_ = true;
  frames_ = empty;
  return true;
}

// Brings table and file back to the length the manifest commits. With 5000 bytes committed and
// frames ending at 3000, 5000 and 7000, the last frame goes. If they ended at 3000 and 7000, no
// cut would fit and the repository is reported as damaged.
bool Repository::rollBackFrames() {
  if (!loadFrames()) return false;
  uint64_t length = manifest_.contentLength();
  if (frames_.plainLength() < length)
    return fail("the repository %s is damaged: its frame table lists %llu bytes of content, but "
                "its sets need %llu; nothing was backed up",
                root_.c_str(), (unsigned long long)frames_.plainLength(),
                (unsigned long long)length);
  if (frames_.plainLength() > length) {
    if (!frames_.truncate(length))
      return fail("the repository %s is damaged: its frame table has no frame boundary where "
                  "its committed content ends (%llu bytes)",
                  root_.c_str(), (unsigned long long)length);
    std::fprintf(stderr, "snapchain: removing frames of content left over from an interrupted run\n");
    // Stored before the file is cut. If the run stops in between, the file merely has surplus
    // bytes, which the next call removes even though the table already fits.
    if (!storeFrameTable(framesPath(), frames_)) return false;
  }
  int64_t size = fileSize(contentPath());
  if (length == 0 && size < int64_t(fmt::packedHeaderSize)) {
    // Only the header was lost (a repository whose creation was interrupted): write it again.
    return makePacked();
  }
  return truncateStream("content", frames_.packedLength());
}

// Shortens the content to `length` plain bytes, which must be a frame boundary; content that is
// already that short is left as it is. The table goes first here too, so it never lists frames
// that the file has lost.
bool Repository::cutFrames(uint64_t length) {
  if (frames_.plainLength() <= length) return true;
  if (!frames_.truncate(length))
    return fail("the repository %s is damaged: its frame table has no frame boundary where "
                "its committed content ends (%llu bytes)",
                root_.c_str(), (unsigned long long)length);
  if (!storeFrameTable(framesPath(), frames_)) return false;
  std::string path = contentPath();
  if (truncate(path.c_str(), off_t(frames_.packedLength())) != 0)
    return failErrno("cannot truncate %s", path.c_str());
  return syncPath(path);
}

namespace {
void contentHalfPoint() { testPoint("content-half"); }
}  // namespace

// Packs the first `length` bytes of a finished file behind the existing frames, without a
// background thread. A longer file is not an error, a shorter one is.
bool Repository::appendFrames(const std::string& from, uint64_t length, Compression level) {
  std::string path = contentPath();
  int in = open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return failErrno("cannot open %s", from.c_str());
  int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) {
    close(in);
    return failErrno("cannot open %s", path.c_str());
  }
  // The writer extends a copy. If anything fails, `frames_` still describes the old content and
  // gives dropUncommittedFrames() the place to cut.
  fmt::FrameTable table = frames_;
  bool ok = true;
  {
    FrameWriter writer(fd, path, table, level);
    std::vector<uint8_t> buffer(size_t(4) << 20);
    uint64_t done = 0;
    bool halfPending = true;
    while (ok && done < length) {
      size_t want = size_t(std::min<uint64_t>(buffer.size(), length - done));
      ssize_t n = read(in, buffer.data(), want);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        ok = n < 0 ? failErrno("cannot read %s", from.c_str())
                   : fail("%s ended before %llu bytes", from.c_str(), (unsigned long long)length);
        break;
      }
      ok = writer.put(buffer.data(), size_t(n));
      done += uint64_t(n);
      if (ok && halfPending && done >= length / 2) {
        halfPending = false;
        contentHalfPoint();
      }
      // Looked at after each piece of at most 4 MiB, so a signal stops even a long copy soon.
      if (interruptSignal() != 0) ok = fail("interrupted by signal %d", interruptSignal());
    }
    ok = ok && writer.endRange();
  }
  close(in);
  if (ok && sys::fsync(fd) != 0) ok = failErrno("cannot sync %s", path.c_str());
  // The descriptor is closed in any case, but a close error is reported only if nothing failed
  // before it.
  if (close(fd) != 0 && ok) ok = failErrno("cannot close %s", path.c_str());
  if (!ok) return false;
  testPoint("content");
  if (!storeFrameTable(framesPath(), table)) return false;
  frames_ = table;
  testPoint("frames");
  return true;
}

}  // namespace snapchain
