// snapchain/packedContent.h - writing a repository's content as compressed frames.
//
// A compressed repository keeps its content as frames (format/frames.h): the file `content`
// holds the frames, the file `frames` their table. Each set's new content starts a new frame,
// so every committed content length is a frame boundary, and appending a set only appends
// frames. The table is replaced as a whole (written beside, synced, renamed) after the frames
// are synced and before the manifest that lists the set; a table that lists frames beyond the
// committed content is cut back by the next run's repair, like the content itself.
#pragma once

#include <cstdint>
#include <string>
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

}  // namespace snapchain
