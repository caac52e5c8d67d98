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

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

#include "format/frames.h"
#include "platform/os.h"

namespace restore {

/// Decoded frames shared by the threads of one restore. Neighbouring files of a set usually lie
/// in the same frame and go to different workers; with a cache each, every worker would decode
/// that frame again. Here a frame is decoded once, by the first thread that needs it, while the
/// others that need it meanwhile wait for it instead of decoding it too; the least recently used
/// frame that no thread is reading goes first. Every member function may be called from any
/// thread. A thread pins at most one slot at a time, so a cache with more slots than threads
/// always has one to give.
class FrameCache {
 public:
  /// `slots` frames of up to `frameBytes` each (their memory is taken as they are first used).
  FrameCache(uint32_t slots, uint32_t frameBytes);
  FrameCache(const FrameCache&) = delete;
  FrameCache& operator=(const FrameCache&) = delete;

  /// The slot of `frame`, pinned for the caller. With `mustFill` set, nobody has it: the slot
  /// is reserved and the caller decodes into bytes() and calls filled(); others that ask for the
  /// frame wait until then. Without, bytes() holds the frame decoded.
  uint32_t acquire(uint64_t frame, bool& mustFill);
  uint8_t* bytes(uint32_t slot) { return slots_[slot].bytes.data(); }
  /// The reserved slot is decoded (`ok`), or could not be: then it is free again and whoever
  /// waits for the frame tries it itself (and meets the same damage).
  void filled(uint32_t slot, bool ok);
  /// Unpins a slot that acquire() gave.
  void release(uint32_t slot);

  /// Frames decoded into the cache so far (for tests and benchmarks).
  uint64_t decodes() const;

 private:
  struct Slot {
    std::vector<uint8_t> bytes;
    uint64_t frame = UINT64_MAX;  ///< UINT64_MAX: empty
    uint64_t used = 0;            ///< the cache's clock at its last use
    uint32_t pins = 0;
    bool filling = false;
  };
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Slot> slots_;
  uint32_t frameBytes_;
  uint64_t clock_ = 0;
  uint64_t decodes_ = 0;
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

  /// Decoded frames kept (8 MiB at 256 KiB a frame). A first restore of the bench tree (2,078
  /// frames, chunks that recur reach back anywhere) decodes 7,235 frames with 4 slots, 5,146
  /// with 32 and 4,023 with 128.
  static constexpr uint32_t cacheSlots = 32;

 private:
  Status readFile(uint64_t offset, void* into, uint32_t count, uint32_t& got);
  /// The cache slot holding frame `frame` decoded; -1 when it could not be had (status says).
  int frameSlot(size_t frame, Status& status);
  /// Reads frame `frame` from the file and decodes it into `into` (its plain size).
  Status decode(size_t frame, uint8_t* into);

  os::File content_;
  const fmt::FrameTable* frames_ = nullptr;
  FrameCache* shared_ = nullptr;
  uint64_t position_ = UINT64_MAX;  ///< where the file stands; UINT64_MAX when unknown
  bool headerChecked_ = false;      ///< the compressed file's header was found right
  uint32_t error_ = 0;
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
