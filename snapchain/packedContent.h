// snapchain/packedContent.h - writing a repository's content as compressed frames.
//
// A compressed repository keeps its content as frames (format/frames.h): the file `content`
// holds the frames, the file `frames` their table. Each set's new content starts a new frame,
// so every committed content length is a frame boundary, and appending a set only appends
// frames. The table is replaced as a whole (written beside, synced, renamed) after the frames
// are synced and before the manifest that lists the set; a table that lists frames beyond the
// committed content is cut back by the next run's repair, like the content itself.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "format/frames.h"

namespace snapchain {

/// How hard a set's content is compressed.
enum class Compression { off, fast, standard, max };
/// "off", "fast", "default", "max".
const char* compressionName(Compression level);
bool parseCompression(const std::string& text, Compression& level);
/// The zstd level of a setting (0 for off: frames are stored as they are).
int zstdLevel(Compression level);

/// Reads a frame table file; false with `error` set when it cannot be read or is damaged.
bool loadFrameTable(const std::string& path, fmt::FrameTable& table, std::string& error);
/// Replaces the table file at `path` with `table`: writes path.new, syncs it, renames it over
/// `path` and syncs the directory.
bool storeFrameTable(const std::string& path, const fmt::FrameTable& table);

/// Cuts plain bytes into frames, compresses them on worker threads and writes them in order to
/// `fd` from the table's packed length on, adding each frame to the table.
class FrameWriter {
 public:
  FrameWriter(int fd, const std::string& path, fmt::FrameTable& table, Compression level);
  FrameWriter(const FrameWriter&) = delete;
  FrameWriter& operator=(const FrameWriter&) = delete;
  ~FrameWriter();

  bool put(const uint8_t* data, size_t size);
  /// Ends the current frame (a range, such as a set's content, ends on a frame boundary) and
  /// writes everything held.
  bool endRange();
  /// Writes the full frames held now rather than once a batch is complete; the frame being
  /// filled stays (a writer that has caught up with its source need not hold frames back).
  bool flushFull();
  /// Worker threads used for compression.
  static unsigned workerCount();

 private:
  bool flushBatch();

  int fd_;
  std::string path_;
  fmt::FrameTable& table_;
  int level_;
  unsigned workers_;
  std::vector<std::vector<uint8_t>> plain_;   ///< frames waiting; the last one may be filling
  std::vector<std::vector<uint8_t>> packed_;  ///< their compressed form
  std::vector<size_t> plainFill_;
  std::vector<size_t> packedSize_;            ///< 0: store the frame as it is
  std::vector<void*> contexts_;               ///< one ZSTD_CCtx per worker
  size_t ready_ = 0;                          ///< frames in plain_ that are full
  bool failed_ = false;
};

/// Compresses a set's new content while the creator is still writing it. A thread follows the
/// scratch `$content` as it grows (the creator only ever appends to it, so a byte once below the
/// file's size never changes) and writes its frames into the repository's `content` behind the
/// committed frames, exactly as compressing the whole file after the run would: the frames are
/// cut at the same plain offsets and compressed alike, so the bytes and the table are the same.
/// Only bytes below the size the file has reached are read. Memory stays at one batch of frames
/// (FrameWriter) and one read buffer. Until the table is stored, the frames written lie beyond
/// the committed content, where a failed or killed run leaves nothing that counts: the next
/// run's repair cuts them off.
class FramePacker {
 public:
  /// Follows `growing` and appends to the repository content `content` behind the frames of
  /// `committed`.
  FramePacker(const std::string& growing, const std::string& content,
              const fmt::FrameTable& committed, Compression level);
  FramePacker(const FramePacker&) = delete;
  FramePacker& operator=(const FramePacker&) = delete;
  /// Stops the thread (as cancel()) unless finish() has ended it.
  ~FramePacker();

  /// Starts the thread; the creator may not have created the file yet. False (with a message
  /// printed) when the repository content cannot be opened.
  bool start();
  /// The creator has ended and its `$content` holds `length` bytes: compresses the rest, ends
  /// the last frame and syncs the content. False (with a message printed) when the content
  /// could not be read, written or synced; the frames are then not to be used.
  bool finish(uint64_t length);
  /// Stops following without finishing; what was written is left for the caller to cut off.
  void cancel();
  /// The committed table with this set's frames added (complete once finish() succeeded).
  const fmt::FrameTable& table() const { return table_; }
 private:
  void follow();
  /// Waits until the creator's file may have grown (or finish() or cancel() was called).
  void pause();

  std::string growingPath_;
  std::string contentPath_;
  fmt::FrameTable table_;
  Compression level_;
  int fd_ = -1;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool finishing_ = false;  ///< the creator has ended; `length_` is final
  bool stopping_ = false;   ///< cancel(): end without finishing
  bool ok_ = true;          ///< no read, write or sync failed
  uint64_t length_ = 0;
};

}  // namespace snapchain
