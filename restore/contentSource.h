// restore/contentSource.h - reads plain content bytes at any offset, from plain or compressed
// $content.
//
// The one place where content is read: the content copier reads its blocks here, and
// snapchain's check and prune read the repository's content here too. A plain $content is read
// as it is. A compressed one (format/frames.h) is read through its frame table: the frames a
// read touches are decoded into a small cache (least recently used goes first), so that the
// run of small reads a restore makes decodes each frame once; frames stored plain are read
// straight from the file. Everything (cache, buffers, decoder) belongs to the object: one
// object per thread needs no locks. The table is only read, so objects may share one.
//
// A frame that cannot be had as the table says (a read that comes back short or fails, a zstd
// frame that does not decode to exactly its plain size or carries no checksum, a checksum that
// does not match) is
// damage: the read stops there and says so; no byte of such a frame is handed out.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "format/frames.h"
#include "platform/os.h"

namespace restore {

class ContentSource;

/// Decoded frames shared by the threads of one restore. Neighbouring files of a set usually lie
/// in the same frame and go to different workers; with a cache each, every worker would decode
/// that frame again. Here a frame is decoded once, by the first thread that needs it, while the
/// others that need it meanwhile wait for it instead of decoding it too. Every member function
/// may be called from any thread. A thread pins at most one slot at a time, so a cache with more
/// slots than threads always has one to give.
///
/// Which frame goes when a slot is needed: without a plan, the least recently used one that no
/// thread is reading. With a plan (the order in which the set's extents need the frames, read
/// from $fstruct), the one needed again latest, or never: the readers
/// say which extent they copy (at()), and the slowest of them marks where the set is. Chunks that
/// recur reach back to frames far behind; those are kept when they are needed soon, not merely
/// because they were used recently. A first restore of the bench tree (2,078 frames, 168,750
/// changes of frame along its extents) with four threads decodes 3,050 to 3,250 frames when the
/// least recently used goes and 2,630 to 2,850 with the plan.
///
/// With the plan, threads of the cache's own (startAhead) decode the frames the readers will need
/// next before they ask, so that the workers find them decoded instead of each waiting for one
/// decode after another. They stay at most a bounded number of frames ahead, and only take a slot
/// whose frame is needed later than the one they decode. A reader that would wait for a frame
/// another thread is decoding decodes the next planned frame the same way meanwhile: when all
/// the workers reach the same frame at once, as neighbouring files make them do, they no longer
/// wait for one decode after another but decode the frames after it side by side. A frame that
/// fails to decode there is simply not kept: the reader that needs it decodes it itself and
/// meets the damage. The plan may be read while the readers already work (restore reads it on
/// the decode-ahead thread while the first directories are made); it takes effect whole.
class FrameCache {
 public:
  /// `slots` frames of up to `frameBytes` each (the system commits their memory as they are
  /// first filled).
  FrameCache(uint32_t slots, uint32_t frameBytes);
  FrameCache(const FrameCache&) = delete;
  FrameCache& operator=(const FrameCache&) = delete;
  /// Stops the decode-ahead threads.
  ~FrameCache();

  /// Reads the extent list `extents` ($fstruct, from its start) and notes, extent by extent,
  /// which compressed frames of `table` the readers will need. False when the list cannot be
  /// read (the cache then goes on without a plan). May be called while readers use the cache:
  /// the plan takes effect once it is read whole.
  bool plan(os::File extents, const fmt::FrameTable& table);
  /// Changes of frame along the extents that the plan holds (for tests and benchmarks).
  size_t planSteps() const;

  /// A number for a reader that tells where it is (each ContentSource attached takes one).
  uint32_t join();
  /// Reader `reader` now copies extent `extent` (the record's number in $fstruct) of a file
  /// whose extents end with `last`, or, with `idle`, none (it is between files).
  void at(uint32_t reader, uint64_t extent, uint64_t last);
  static constexpr uint64_t idle = UINT64_MAX;

  /// Starts `count` threads that decode the planned frames ahead of the readers, each reading
  /// $content through one of `contents` (the cache closes them when it stops). With `extents`
  /// (the extent list, closed by the cache too) the first of them reads the plan first, so that
  /// the readers need not wait for it; without, only when plan() has been read.
  void startAhead(const os::File* contents, uint32_t count, const fmt::FrameTable* table,
                  os::File extents = os::File());
  /// Ends the decode-ahead threads (waiting for the decode each may be in) and closes their files.
  void stopAhead();

  /// The slot of `frame`, pinned for the caller. With `mustFill` set, nobody has it: the slot
  /// is reserved and the caller decodes into bytes() and calls filled(); others that ask for the
  /// frame wait until then. Without, bytes() holds the frame decoded.
  /// With `helper` (the caller's own source) and a plan, a caller that would wait for a frame
  /// another thread is decoding decodes a frame the plan needs soon meanwhile, through `helper`,
  /// as the decode-ahead threads do.
  uint32_t acquire(uint64_t frame, bool& mustFill, ContentSource* helper = nullptr);
  uint8_t* bytes(uint32_t slot) { return memory_.get() + size_t(slot) * frameBytes_; }
  /// The reserved slot is decoded (`ok`), or could not be: then it is free again and whoever
  /// waits for the frame tries it itself (and meets the same damage).
  void filled(uint32_t slot, bool ok);
  /// Unpins a slot that acquire() gave.
  void release(uint32_t slot);

  /// Frames decoded into the cache so far, and of them by the decode-ahead threads (for tests
  /// and benchmarks).
  uint64_t decodes() const;
  uint64_t decodesAhead() const;
  /// Pins held on the slots now (for tests).
  uint32_t pinned() const;

  /// Frames the decode-ahead threads may have decoded for steps the readers have not reached.
  static constexpr uint32_t aheadLimit = 24;

 private:
  struct Slot {
    uint64_t frame = UINT64_MAX;  ///< UINT64_MAX: empty
    uint64_t used = 0;            ///< the cache's clock at its last use
    uint32_t pins = 0;
    bool filling = false;
  };
  /// The plan steps of the file a reader is in: [from, to).
  struct Window {
    uint32_t from, to;
  };
  static constexpr uint32_t noStep = UINT32_MAX;
  static constexpr uint32_t maxReaders = 320;
  /// The first plan step at or after extent `extent`.
  uint32_t stepOf(uint64_t extent) const;
  /// Notes where the readers are (front_, windows_) and returns the furthest one's step
  /// (noStep without a plan). Under the lock, as are the three that follow.
  uint32_t look();
  /// The plan step at which `slot`'s frame is needed next as look() last saw the readers;
  /// noStep: never.
  uint32_t nextUse(const Slot& slot) const;
  /// The slot to fill next (UINT32_MAX: every slot is pinned); `next` is its frame's next use.
  uint32_t victim(uint32_t& next) const;
  /// Takes slot `i` for `frame`, pinned and to be filled by the caller. Under the lock.
  void reserve(uint32_t i, uint64_t frame);
  /// Under the lock: reserves a slot for the next planned frame worth decoding ahead and gives
  /// it with its plan step in `step`; UINT32_MAX when there is none now (`done`: nor will there
  /// be, every planned frame has been looked at, or there is no plan).
  uint32_t pickAhead(uint32_t& step, bool& done);
  /// Decodes the frame of slot `chosen` (from pickAhead) outside the lock, which `hold` holds
  /// on entry and on return. A frame that does not decode is not kept.
  void decodeAhead(std::unique_lock<std::mutex>& hold, uint32_t chosen, uint32_t step,
                   ContentSource& source);
  void runAhead(ContentSource& source);

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Slot> slots_;
  uint32_t frameBytes_;
  std::unique_ptr<uint8_t[]> memory_;  ///< every slot's bytes, one after another
  uint64_t clock_ = 0;
  uint64_t decodes_ = 0;
  uint64_t decodesAhead_ = 0;

  // The plan: step i is extent stepExtent_[i] needing frame stepFrame_[i]; the steps of frame f
  // are frameSteps_[frameFirst_[f]..frameFirst_[f + 1]).
  std::vector<uint32_t> stepExtent_;
  std::vector<uint32_t> stepFrame_;
  std::vector<uint32_t> frameFirst_;
  std::vector<uint32_t> frameSteps_;
  std::atomic<uint32_t> readers_{0};
  std::atomic<uint64_t> positions_[maxReaders];  ///< the extent each reader copies, or idle
  std::atomic<uint64_t> lasts_[maxReaders];      ///< the last extent of its file
  uint64_t lastFront_ = 0;      ///< where the furthest reader was when one last was busy
  uint32_t front_ = noStep;     ///< as look() last saw them: the furthest reader's step...
  std::vector<Window> windows_;  ///< ...and the files the busy readers are in
  uint32_t cursor_ = 0;         ///< the next step the decode-ahead threads look at
  /// The steps of the frames decoded ahead, in order, while the readers have not reached them.
  std::deque<uint32_t> aheadSteps_;
  bool stopping_ = false;
  uint32_t waiting_ = 0;  ///< threads waiting on changed_: only then is anyone woken
  std::vector<std::thread> aheadThreads_;
  std::vector<std::unique_ptr<ContentSource>> aheadSources_;
  std::vector<os::File> aheadFiles_;
};

class ContentSource {
 public:
  enum class Status { ok, end, readFailed, damaged };

  ContentSource() = default;
  ContentSource(const ContentSource&) = delete;
  ContentSource& operator=(const ContentSource&) = delete;
  ~ContentSource();

  /// Plain content in `content`; with `frames`, `content` is compressed and the table (which
  /// must outlive the object's use) says where its frames are. With `shared`, decoded frames
  /// are kept there (shared with other threads' sources) instead of in the object's own cache.
  void attach(os::File content, const fmt::FrameTable* frames, FrameCache* shared = nullptr);

  /// Reads up to `count` plain bytes at `offset` into `into`; `got` says how many arrived.
  /// ok: all of them; end: the content ends first; readFailed: a read of the file failed
  /// (lastError() holds the system's code); damaged: a frame could not be decoded.
  Status read(uint64_t offset, void* into, uint32_t count, uint32_t& got);
  uint32_t lastError() const { return error_; }
  /// Points `bytes` at the plain bytes at `offset` inside their decoded frame, which is kept for
  /// the caller: `got` of them, up to `count` and at most to the frame's end, so that they are
  /// copied once, to where they go, instead of into a buffer first. ok with `bytes` null (and
  /// `got` 0) when $content is plain or the frame is stored plain in the file: read() those
  /// bytes. end, readFailed and damaged as for read(). The bytes stay valid until the next
  /// view(), read(), endView() or at() with FrameCache::idle; a view of the same frame as the
  /// last one costs no lookup.
  Status view(uint64_t offset, uint32_t count, const uint8_t*& bytes, uint32_t& got);
  /// Gives back the frame the last view() kept.
  void endView();
  /// Tells the shared cache (if any) which extent the reads that follow are for, and the last
  /// extent of the file; FrameCache::idle when the file is done (which also ends a view: a
  /// frame is not kept from use between files).
  void at(uint64_t extent, uint64_t last) {
    if (extent == FrameCache::idle) endView();
    if (shared_ && reader_ != UINT32_MAX) shared_->at(reader_, extent, last);
  }
  /// Decodes compressed frame `frame` into `into` (its plain size), checking the file's header
  /// first: the decode-ahead threads' way in.
  Status decodeFrame(size_t frame, uint8_t* into);

  /// Decoded frames kept (8 MiB at 256 KiB a frame). A first restore of the bench tree (2,078
  /// frames, chunks that recur reach back anywhere) decodes 7,235 frames with 4 slots, 5,146
  /// with 32 and 4,023 with 128.
  static constexpr uint32_t cacheSlots = 32;

 private:
  Status readFile(uint64_t offset, void* into, uint32_t count, uint32_t& got);
  /// Reads the compressed file's header; ok when it is right.
  Status checkHeader();
  /// The cache slot holding frame `frame` decoded; -1 when it could not be had (status says).
  int frameSlot(size_t frame, Status& status);
  /// Reads frame `frame` from the file and decodes it into `into` (its plain size).
  Status decode(size_t frame, uint8_t* into);
  /// The shared cache's slot of frame `frame`, pinned and decoded (by this thread if no other
  /// has); on a failed decode nothing stays pinned.
  Status sharedSlot(size_t frame, uint32_t& slot);

  os::File content_;
  const fmt::FrameTable* frames_ = nullptr;
  FrameCache* shared_ = nullptr;
  uint32_t reader_ = UINT32_MAX;    ///< the number the shared cache gave
  uint64_t position_ = UINT64_MAX;  ///< where the file stands; UINT64_MAX when unknown
  bool headerChecked_ = false;      ///< the compressed file's header was found right
  uint32_t error_ = 0;
  size_t viewFrame_ = SIZE_MAX;      ///< the frame view() keeps (SIZE_MAX: none)
  uint32_t viewSlot_ = 0;            ///< its slot, pinned in the shared cache
  const uint8_t* viewBytes_ = nullptr;
  void* decoder_ = nullptr;         ///< ZSTD_DCtx, made on first use
  std::vector<uint8_t> packed_;     ///< one frame as stored
  std::vector<uint8_t> slots_[cacheSlots];
  size_t slotFrame_[cacheSlots] = {};
  uint64_t slotUsed_[cacheSlots] = {};
  uint64_t useClock_ = 0;
};

/// How $content is to be read: as it is, or through the frame table.
enum class ContentForm { plain, packed, failed };
/// With a table file `frames` (an invalid File when the set has none), $content is compressed:
/// the table is loaded into `table` (packed). Without one it is plain. failed: the table could
/// not be read (`error`: the system's code) or is damaged (`problem` says how). $content itself
/// is not read here: a compressed one whose header is wrong reads as damaged.
ContentForm loadContentForm(os::File frames, fmt::FrameTable& table, const char*& problem,
                            uint32_t& error);

}  // namespace restore
