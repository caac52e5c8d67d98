// snapchain/check.cpp - `snapchain check` (see check.h).
//
// The check runs in up to three passes, each reading its files front to back:
//   1. structure: manifest, stream lengths, hash records per set, and each selected set's
//      streams; it also collects every offset where an extent begins or ends;
//   2. content (--read-data): the content and the hash records side by side, each chunk's CRC
//      pair and length against its record, and the CRC pair of the content from offset 0 up to
//      each collected offset;
//   3. files (--read-data): each file's CRC pair, put together from those prefix values with
//      the CRC combination rule (no second read of the content), against its node record, and
//      each file that uses a damaged chunk.
// CRC-32 is linear: for content A followed by B, crc(AB) = crc(A)·x^(8|B|) mod P xor crc(B).
// So the CRC of the bytes [a, b) is prefix(b) xor prefix(a)·x^(8(b-a)), and a file's CRC is the
// same rule applied to its extents one after the other; both flavours of the pair (the bytes,
// and the bytes each + 1) obey it with the same polynomial.
#include "snapchain/check.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <unordered_set>
#include <vector>

#include "creator/persistentIndex.h"
#include "format/records.h"
#include "kernels/crc.h"
#include "kernels/crcCombine.h"
#include "platform/os.h"
#include "restore/contentSource.h"
#include "snapchain/fsutil.h"
#include "snapchain/repository.h"
#include "snapchain/setMetadata.h"

namespace snapchain {

namespace {

// ------------------------------------------------------------------------------------------
// Findings
// ------------------------------------------------------------------------------------------

class Report {
 public:
  /// Prints one finding; damage counts toward the exit code.
  void damage(const char* format, ...) __attribute__((format(printf, 2, 3)));
  void note(const char* format, ...) __attribute__((format(printf, 2, 3)));
  uint64_t damageCount() const { return damage_; }

 private:
  uint64_t damage_ = 0;
};

void Report::damage(const char* format, ...) {
  ++damage_;
  std::fputs("damage: ", stdout);
  va_list args;
  va_start(args, format);
  std::vprintf(format, args);
  va_end(args);
  std::fputc('\n', stdout);
}

void Report::note(const char* format, ...) {
  std::fputs("note: ", stdout);
  va_list args;
  va_start(args, format);
  std::vprintf(format, args);
  va_end(args);
  std::fputc('\n', stdout);
}

// A path for messages: control bytes and '%' written as %XX.
std::string printable(const std::string& text) { return escapePath(text); }

// Progress on a terminal: one line on standard error, redrawn at most twice a second.
class Progress {
 public:
  explicit Progress(uint64_t total) : total_(total), enabled_(isatty(2) == 1) {
    start_ = monotonicSeconds();
    last_ = start_;
  }
  void update(uint64_t done) {
    if (!enabled_) return;
    double t = monotonicSeconds();
    if (t - last_ < 0.5) return;
    last_ = t;
    double rate = double(done) / (t - start_ + 1e-9) / 1e6;
    std::fprintf(stderr, "\rchecking content: %llu of %llu MB (%d%%), %.0f MB/s   ",
                 (unsigned long long)(done >> 20), (unsigned long long)(total_ >> 20),
                 total_ ? int(done * 100 / total_) : 100, rate);
    std::fflush(stderr);
    shown_ = true;
  }
  ~Progress() {
    if (shown_) std::fprintf(stderr, "\r%-78s\r", "");
  }

 private:
  uint64_t total_;
  bool enabled_;
  bool shown_ = false;
  double start_ = 0, last_ = 0;
};

// ------------------------------------------------------------------------------------------
// Reading a set's streams node by node
// ------------------------------------------------------------------------------------------

// Lines of a file, read through a bounded buffer. A line longer than `maxLine` is cut there.
class LineReader {
 public:
  bool open(const std::string& path) { return reader_.open(path, 1); }
  /// The next line without its line feed; false at the end. `complete` tells whether it ended
  /// with a line feed.
  bool next(std::string& line, bool& complete) {
    line.clear();
    for (;;) {
      if (at_ == count_) {
        if (!reader_.next(data_, count_)) {
          count_ = at_ = 0;
          complete = false;
          return !line.empty();
        }
        at_ = 0;
      }
      const void* end = std::memchr(data_ + at_, '\n', count_ - at_);
      size_t stop = end ? size_t(static_cast<const unsigned char*>(end) - data_) : count_;
      if (line.size() < maxLine)
        line.append(reinterpret_cast<const char*>(data_ + at_),
                    std::min(stop - at_, maxLine - line.size()));
      at_ = stop;
      if (end) {
        ++at_;
        complete = true;
        return true;
      }
    }
  }
  bool failed() const { return reader_.failed(); }

 private:
  static constexpr size_t maxLine = 65536;
  RecordReader reader_;
  const unsigned char* data_ = nullptr;
  size_t count_ = 0, at_ = 0;
};

struct Extent {
  uint64_t offset;
  uint64_t length;
};

// What a pass over one set sees of a file node.
struct FileView {
  uint64_t index = 0;
  fmt::NodeRecord node;
  std::vector<Extent> extents;  ///< empty when the node's extents are not usable
  bool extentsValid = false;    ///< every extent inside the chain, adding up to the size
  const std::vector<std::string>* names = nullptr;  ///< names by level, up to node.level
  std::string path() const {
    std::string p;
    for (size_t i = 0; i <= node.level && i < names->size(); ++i) {
      if (i) p += '/';
      p += (*names)[i];
    }
    return printable(p);
  }
};

class SetScanner {
 public:
  SetScanner(const Repository& repo, const SetEntry& set, Report* report)
      : repo_(repo), set_(set), report_(report) {}

  /// Reads the set's streams, checks them when `report_` is set, and calls `onFile` for every
  /// file node. False when the set's streams cannot be read at all (reported).
  template <typename OnFile>
  bool scan(OnFile onFile);

 private:
  // Reports damage of this set; after `limit` findings the rest are only counted.
  void damage(const char* format, ...) __attribute__((format(printf, 2, 3))) {
    if (!report_) return;
    if (++found_ > limit) {
      report_->damage("set %llu: (further damage of this set not listed)",
                      (unsigned long long)set_.number);
      return;
    }
    char text[1024];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    report_->damage("set %llu: %s", (unsigned long long)set_.number, text);
  }
  static constexpr uint64_t limit = 20;

  const Repository& repo_;
  const SetEntry& set_;
  Report* report_;
  uint64_t found_ = 0;
};

template <typename OnFile>
bool SetScanner::scan(OnFile onFile) {
  // Streams stored compressed are decoded (zstd checks each against its checksum); one that
  // cannot be, or whose base set cannot be, makes the set unreadable.
  SetView streams;
  std::string error;
  if (!streams.open(repo_.setDirectory(set_.number), error)) {
    damage("%s", error.c_str());
    return false;
  }
  const std::string& dir = streams.dir();
  std::string namesPath = dir + "/" + fmt::namesStream, nodesPath = dir + "/" + fmt::nodesStream,
              structPath = dir + "/" + fmt::structStream;
  int64_t nodeBytes = fileSize(nodesPath), structBytes = fileSize(structPath);
  if (nodeBytes < 0 || structBytes < 0 || fileSize(namesPath) < 0) {
    damage("a stream is missing in %s", dir.c_str());
    return false;
  }
  if (uint64_t(nodeBytes) % fmt::nodeRecordSize != 0)
    damage("$fsnodes holds %lld bytes, not whole records of 48", (long long)nodeBytes);
  if (uint64_t(nodeBytes) / fmt::nodeRecordSize != set_.nodes)
    damage("$fsnodes holds %llu nodes, but the manifest says %llu",
           (unsigned long long)(uint64_t(nodeBytes) / fmt::nodeRecordSize),
           (unsigned long long)set_.nodes);
  if (uint64_t(structBytes) % fmt::extentRecordSize != 0)
    damage("$fstruct holds %lld bytes, not whole records of 10", (long long)structBytes);
  std::string extents;
  if (!readWhole(structPath, extents)) {
    damage("$fstruct cannot be read");
    return false;
  }
  LineReader names;
  if (!names.open(namesPath)) {
    damage("$fsnames cannot be read");
    return false;
  }
  std::vector<std::string> byLevel;
  FileView view;
  view.names = &byLevel;
  uint64_t index = 0, nameLines = 0;
  bool namesEnded = false, lastComplete = true, prevDirectory = false;
  int prevLevel = -1;
  std::string line;
  bool ok = forEachRecord(nodesPath, fmt::nodeRecordSize, [&](const unsigned char* r) {
    fmt::NodeRecord node = fmt::loadNode(r);
    std::string name = "?";
    if (!namesEnded) {
      bool complete = false;
      if (names.next(line, complete)) {
        ++nameLines;
        lastComplete = complete;
        name = line;
      } else {
        namesEnded = true;
      }
    }
    int level = node.level;
    // Levels form a tree in pre-order: the first node is at level 0, and a node is at most one
    // level below the one before it, and only when that one is a directory.
    if ((index == 0 && level != 0) || (index > 0 && level > prevLevel + 1) ||
        (index > 0 && level == prevLevel + 1 && !prevDirectory)) {
      damage("node %llu has level %d after level %d%s", (unsigned long long)index, level,
             prevLevel, level == prevLevel + 1 ? " (below a file)" : "");
      if (level > prevLevel + 1) level = prevLevel + 1;
    }
    byLevel.resize(size_t(level) + 1);
    byLevel[size_t(level)] = name;
    prevLevel = level;
    prevDirectory = node.isDirectory();
    view.index = index++;
    view.node = node;
    view.extents.clear();
    view.extentsValid = false;
    if (node.isDirectory()) return true;
    // The file's extents lie in $fstruct and inside the content of the set's chain, and add
    // up to its size.
    bool valid = true;
    if (node.slen % fmt::extentRecordSize != 0 || uint64_t(node.sofs) + node.slen > extents.size()) {
      damage("file %s: its extent records (offset %u, %u bytes) lie outside $fstruct (%zu bytes)",
             view.path().c_str(), node.sofs, node.slen, extents.size());
      valid = false;
    } else {
      uint64_t sum = 0;
      for (uint32_t at = 0; at < node.slen; at += fmt::extentRecordSize) {
        fmt::ExtentRecord e = fmt::loadExtent(
            reinterpret_cast<const uint8_t*>(extents.data()) + node.sofs + at);
        if (e.length == 0 || e.offset + e.length > set_.contentEnd) {
          damage("file %s: extent %u (content bytes %llu..%llu) lies outside the %llu bytes of "
                 "content of its chain",
                 view.path().c_str(), at / 10, (unsigned long long)e.offset,
                 (unsigned long long)(e.offset + e.length), (unsigned long long)set_.contentEnd);
          valid = false;
        }
        sum += e.length;
        view.extents.push_back(Extent{e.offset, e.length});
      }
      if (valid && sum != node.size()) {
        damage("file %s: its extents hold %llu bytes, but its size is %llu",
               view.path().c_str(), (unsigned long long)sum, (unsigned long long)node.size());
        valid = false;
      }
    }
    view.extentsValid = valid;
    onFile(view);
    return true;
  });
  if (!ok || names.failed()) {
    damage("its streams cannot be read");
    return false;
  }
  // Names left over after the last node.
  if (!namesEnded) {
    bool complete = false;
    while (names.next(line, complete)) {
      ++nameLines;
      lastComplete = complete;
    }
  }
  if (nameLines != index || !lastComplete)
    damage("$fsnames has %llu name lines%s for %llu nodes", (unsigned long long)nameLines,
           lastComplete ? "" : " (the last one unfinished)", (unsigned long long)index);
  return true;
}

// ------------------------------------------------------------------------------------------
// The content pass
// ------------------------------------------------------------------------------------------

// Reads the content front to back and keeps the CRC pair of everything read so far, noting
// it at each of the collected offsets.
class ContentStream {
 public:
  ContentStream(const std::vector<uint64_t>& marks, std::vector<fmt::CrcPair>& prefixAt)
      : marks_(marks), prefixAt_(prefixAt) {}
  ~ContentStream() {
    if (file_.valid()) os::close(file_);
  }
  /// The content at `path`, read up to `end`; with `frames`, compressed as the table says.
  bool open(const std::string& path, uint64_t end, const fmt::FrameTable* frames) {
    path_ = path;
    end_ = end;
    if (os::openStream(path.c_str(), os::StreamMode::openExisting, file_) != os::Outcome::ok ||
        !file_.valid()) {
      errno = int(os::lastError());
      return failErrno("cannot open %s", path.c_str());
    }
    source_.attach(file_, frames);
    buffer_.reset(new unsigned char[bufferSize]);
    noteMarks();
    return true;
  }
  /// Set when the content ended at a compressed frame that could not be decoded.
  bool damagedFrame() const { return damagedFrame_; }
  uint64_t position() const { return pos_; }
  /// Passes the CRC pairs of the next `count` bytes to `piece(pair, size)`, in one or more
  /// pieces (split where the buffer or a collected offset ends). False when the content ends
  /// first or cannot be read.
  template <typename Piece>
  bool consume(uint64_t count, Piece piece);
  /// Consumes the bytes up to `offset`.
  bool skipTo(uint64_t offset) {
    return offset <= pos_ || consume(offset - pos_, [](fmt::CrcPair, uint64_t) {});
  }
  /// Number of marks whose prefix value is known.
  size_t marksKnown() const { return nextMark_; }

 private:
  static constexpr size_t bufferSize = size_t(4) << 20;
  void noteMarks() {
    while (nextMark_ < marks_.size() && marks_[nextMark_] == pos_) prefixAt_[nextMark_++] = prefix_;
  }
  bool fill() {
    uint64_t want = std::min<uint64_t>(bufferSize, end_ - pos_);
    uint32_t got = 0;
    restore::ContentSource::Status status =
        source_.read(pos_, buffer_.get(), uint32_t(want), got);
    if (status == restore::ContentSource::Status::readFailed) {
      errno = int(source_.lastError());
      return failErrno("cannot read %s", path_.c_str());
    }
    // The bytes before a damaged frame still count; the content ends at the frame.
    if (status == restore::ContentSource::Status::damaged) damagedFrame_ = true;
    bufStart_ = pos_;
    bufLength_ = got;
    return got > 0;
  }

  const std::vector<uint64_t>& marks_;
  std::vector<fmt::CrcPair>& prefixAt_;
  std::string path_;
  std::unique_ptr<unsigned char[]> buffer_;
  os::File file_;
  restore::ContentSource source_;
  bool damagedFrame_ = false;
  uint64_t end_ = 0, pos_ = 0, bufStart_ = 0, bufLength_ = 0;
  size_t nextMark_ = 0;
  fmt::CrcPair prefix_;
};

template <typename Piece>
bool ContentStream::consume(uint64_t count, Piece piece) {
  while (count > 0) {
    if (pos_ >= bufStart_ + bufLength_ && !fill()) return false;
    uint64_t take = std::min<uint64_t>(count, bufStart_ + bufLength_ - pos_);
    if (nextMark_ < marks_.size()) take = std::min<uint64_t>(take, marks_[nextMark_] - pos_);
    const uint8_t* data = buffer_.get() + (pos_ - bufStart_);
    fmt::CrcPair own = fmt::crcPairUpdate(fmt::CrcPair{}, data, size_t(take));
    piece(own, take);
    prefix_ = fmt::crcPairCombine(prefix_, own, take);
    pos_ += take;
    count -= take;
    noteMarks();
  }
  return true;
}

struct DamagedChunk {
  uint64_t number;  ///< 1-based, over the whole hash stream
  uint64_t offset;
  uint64_t length;
};

// ------------------------------------------------------------------------------------------
// The check
// ------------------------------------------------------------------------------------------

class Checker {
 public:
  Checker(const Repository& repo, const CheckOptions& options)
      : repo_(repo), options_(options), sets_(repo.manifest().sets) {}
  int run();

 private:
  void checkStreams();
  void checkHashSums();
  void checkIndex();
  void checkSets();
  void readContent();
  void checkFiles();
  bool selected(const SetEntry& e) const {
    return options_.onlySet == 0 || e.number == options_.onlySet;
  }

  const Repository& repo_;
  CheckOptions options_;
  const std::vector<SetEntry>& sets_;
  size_t lastSet_ = 0;  ///< index of the last set whose chain is checked
  Report report_;
  uint64_t nodes_ = 0, chunks_ = 0, contentRead_ = 0;
  std::vector<bool> setReadable_;
  std::vector<uint64_t> marks_;  ///< sorted offsets where extents begin or end
  std::vector<fmt::CrcPair> prefixAt_;
  size_t marksKnown_ = 0;
  std::vector<DamagedChunk> damaged_;
  uint64_t filesVerified_ = 0;
};

void Checker::checkStreams() {
  const Manifest& m = repo_.manifest();
  uint64_t needContent = sets_[lastSet_].contentEnd, needHash = sets_[lastSet_].hashEnd;
  struct {
    const char* name;
    std::string path;
    uint64_t committed, need;
  } streams[] = {{"content", repo_.contentPath(), m.contentLength(), needContent},
                 {"hash", repo_.hashPath(), m.hashLength(), needHash}};
  for (const auto& s : streams) {
    // A compressed content counts the plain bytes of the frames it holds.
    int64_t size = s.name[0] == 'c' ? repo_.contentBytes() : fileSize(s.path);
    if (size < 0) {
      report_.damage("the stream %s is missing", s.path.c_str());
      continue;
    }
    if (uint64_t(size) < s.need) {
      // Name the first set that needs bytes the stream does not hold.
      uint64_t first = 0;
      for (const SetEntry& e : sets_) {
        if ((s.name[0] == 'c' ? e.contentEnd : e.hashEnd) > uint64_t(size)) {
          first = e.number;
          break;
        }
      }
      report_.damage("%s holds %lld bytes, but the manifest says %llu (set %llu and later "
                     "need bytes it does not hold)",
                     s.name, (long long)size, (unsigned long long)s.committed,
                     (unsigned long long)first);
    } else if (uint64_t(size) > s.committed) {
      report_.note("%s holds %llu bytes beyond its committed length (left over from an "
                   "interrupted or running backup; the next backup removes them)",
                   s.name, (unsigned long long)(uint64_t(size) - s.committed));
    }
  }
}

void Checker::checkHashSums() {
  std::vector<uint64_t> sums;
  std::string error;
  if (!sumHashRecords(repo_.hashPath(), repo_.manifest(), sums, error)) {
    report_.damage("%s", error.c_str());
    return;
  }
  for (size_t i = 0; i <= lastSet_; ++i) {
    // Forgotten sets leave their content between two listed sets until a prune: the records
    // of a set describe all of the content since the set before.
    const SetEntry& e = sets_[i];
    uint64_t span = e.contentEnd - (i == 0 ? 0 : sets_[i - 1].contentEnd);
    if (sums[i] != span)
      report_.damage("set %llu: its hash records describe %llu bytes of content, but it ends "
                     "%llu bytes after the set before",
                     (unsigned long long)e.number, (unsigned long long)sums[i],
                     (unsigned long long)span);
  }
}

// The chunk index is derived from the hash list: one that is missing or does not fit is only
// a note (the next backup writes it anew), one that fits but is damaged inside is damage.
void Checker::checkIndex() {
  creator::PersistentIndex index;
  index.open(repo_.indexPath().c_str(), repo_.hashPath().c_str());
  if (!index.requested()) {
    report_.note("the repository has no chunk index (index); the next backup writes one");
    return;
  }
  if (!index.usable() || uint64_t(index.count()) * 10 != repo_.manifest().hashLength()) {
    report_.note("the chunk index (index) does not fit the hash list (%s); the next backup writes "
                 "it anew",
                 index.usable() ? "it covers another length" : index.reason());
    return;
  }
  const char* problem = index.verify();
  if (*problem)
    report_.damage("the chunk index (index) is damaged: %s; remove %s and the next backup "
                   "writes it anew",
                   problem, repo_.indexPath().c_str());
}

void Checker::checkSets() {
  setReadable_.assign(sets_.size(), false);
  std::vector<uint64_t> setMarks;
  for (size_t i = 0; i <= lastSet_; ++i) {
    const SetEntry& e = sets_[i];
    if (!selected(e)) continue;
    setMarks.clear();
    SetScanner scanner(repo_, e, &report_);
    setReadable_[i] = scanner.scan([&](const FileView& file) {
      if (!options_.readData || !file.extentsValid) return;
      for (const Extent& x : file.extents) {
        setMarks.push_back(x.offset);
        setMarks.push_back(x.offset + x.length);
      }
    });
    nodes_ += e.nodes;
    if (!options_.readData) continue;
    // Keep the marks sorted and unique set by set, so that memory follows the distinct
    // extents of the chain, not the sum over its sets.
    std::sort(setMarks.begin(), setMarks.end());
    setMarks.erase(std::unique(setMarks.begin(), setMarks.end()), setMarks.end());
    std::vector<uint64_t> merged;
    merged.reserve(marks_.size() + setMarks.size());
    std::merge(marks_.begin(), marks_.end(), setMarks.begin(), setMarks.end(),
               std::back_inserter(merged));
    merged.erase(std::unique(merged.begin(), merged.end()), merged.end());
    marks_.swap(merged);
  }
}

void Checker::readContent() {
  prefixAt_.assign(marks_.size(), fmt::CrcPair{});
  ContentStream content(marks_, prefixAt_);
  uint64_t end = sets_[lastSet_].contentEnd;
  if (!content.open(repo_.contentPath(), end, repo_.packed() ? &repo_.frames() : nullptr)) {
    report_.damage("the content cannot be read");
    return;
  }
  RecordReader hash;
  if (!hash.open(repo_.hashPath(), fmt::hashRecordSize, sets_[lastSet_].hashEnd)) {
    report_.damage("the hash records cannot be read");
    return;
  }
  Progress progress(end);
  const unsigned char* records = nullptr;
  size_t count = 0, at = 0;
  uint64_t chunk = 0, hashOffset = 0;
  bool contentEnded = false;
  for (size_t s = 0; s <= lastSet_ && !contentEnded; ++s) {
    const SetEntry& e = sets_[s];
    uint64_t setStart = s == 0 ? 0 : sets_[s - 1].contentEnd;
    uint64_t hashEnd = e.hashEnd;
    // Each set's chunks begin where its content does, whatever the set before held.
    if (!content.skipTo(setStart)) {
      contentEnded = true;
      break;
    }
    uint64_t offset = setStart;
    uint64_t setDamaged = 0;
    auto noteDamage = [&](uint64_t number, uint64_t off, uint64_t length, const char* what) {
      damaged_.push_back(DamagedChunk{number, off, length});
      if (++setDamaged <= 20)
        report_.damage("chunk %llu (content bytes %llu..%llu, added by set %llu): %s",
                       (unsigned long long)number, (unsigned long long)off,
                       (unsigned long long)(off + length), (unsigned long long)e.number, what);
    };
    while (hashOffset < hashEnd) {
      if (at == count) {
        if (!hash.next(records, count)) break;
        at = 0;
      }
      fmt::HashRecord record = fmt::loadHash(records + at * fmt::hashRecordSize);
      ++at;
      hashOffset += fmt::hashRecordSize;
      ++chunk;
      ++chunks_;
      uint64_t length = record.length;
      if (length == 0 || offset + length > e.contentEnd) {
        // The record's length does not fit the set's content: check what is there.
        uint64_t rest = e.contentEnd - offset;
        if (rest == 0) {
          noteDamage(chunk, offset, 0, "its record lies beyond the content the set added");
          continue;
        }
        noteDamage(chunk, offset, rest, "its length reaches past the content the set added");
        if (!content.consume(rest, [](fmt::CrcPair, uint64_t) {})) contentEnded = true;
        offset += rest;
        continue;
      }
      fmt::CrcPair pair;
      bool first = true;
      if (!content.consume(length, [&](fmt::CrcPair piece, uint64_t size) {
            pair = first ? piece : fmt::crcPairCombine(pair, piece, size);
            first = false;
          })) {
        contentEnded = true;
        break;
      }
      if (pair.crc0 != record.crc0 || pair.crc1 != record.crc1)
        noteDamage(chunk, offset, length, "its bytes do not match its hash record");
      offset += length;
      progress.update(offset);
    }
    if (setDamaged > 20)
      report_.damage("set %llu: %llu more damaged chunks not listed", (unsigned long long)e.number,
                     (unsigned long long)(setDamaged - 20));
  }
  if (contentEnded && content.damagedFrame())
    report_.damage("the compressed frame of content byte %llu cannot be decoded: the content "
                   "from there on cannot be read",
                   (unsigned long long)content.position());
  if (contentEnded || hash.failed())
    report_.damage("the content ends at %llu bytes, before the %llu its sets need",
                   (unsigned long long)content.position(), (unsigned long long)end);
  else content.skipTo(end);
  contentRead_ = content.position();
  marksKnown_ = content.marksKnown();
}

void Checker::checkFiles() {
  std::unordered_set<uint64_t> verifiedGood;
  auto markIndex = [&](uint64_t offset) -> size_t {
    return size_t(std::lower_bound(marks_.begin(), marks_.end(), offset) - marks_.begin());
  };
  for (size_t i = 0; i <= lastSet_; ++i) {
    const SetEntry& e = sets_[i];
    if (!selected(e) || !setReadable_[i]) continue;
    SetScanner scanner(repo_, e, nullptr);
    uint64_t reported = 0;
    scanner.scan([&](const FileView& file) {
      if (!file.extentsValid) return;
      // Damaged chunks the file uses (the list is in content order).
      std::vector<uint64_t> used;
      for (const Extent& x : file.extents) {
        auto it = std::lower_bound(damaged_.begin(), damaged_.end(), x.offset,
                                   [](const DamagedChunk& d, uint64_t off) {
                                     return d.offset + std::max<uint64_t>(d.length, 1) <= off;
                                   });
        for (; it != damaged_.end() && it->offset < x.offset + x.length; ++it)
          used.push_back(it->number);
      }
      // A file that an earlier set holds with the same extents and checksums (taken over
      // unchanged) was verified there already.
      uint64_t key = 0xcbf29ce484222325ull;
      auto mix = [&](uint64_t v) { key = (key ^ v) * 0x100000001b3ull; };
      mix(file.node.crc0);
      mix(file.node.crc1);
      for (const Extent& x : file.extents) {
        mix(x.offset);
        mix(x.length);
      }
      if (used.empty() && verifiedGood.count(key)) {
        ++filesVerified_;
        return;
      }
      fmt::CrcPair sum;
      bool known = true;
      for (const Extent& x : file.extents) {
        size_t a = markIndex(x.offset), b = markIndex(x.offset + x.length);
        if (a >= marksKnown_ || b >= marksKnown_) {
          known = false;
          break;
        }
        uint32_t factor = fmt::crcShiftFactor(x.length);
        uint32_t piece0 = prefixAt_[b].crc0 ^ fmt::crcMultiply(factor, prefixAt_[a].crc0);
        uint32_t piece1 = prefixAt_[b].crc1 ^ fmt::crcMultiply(factor, prefixAt_[a].crc1);
        sum.crc0 = fmt::crcMultiply(factor, sum.crc0) ^ piece0;
        sum.crc1 = fmt::crcMultiply(factor, sum.crc1) ^ piece1;
      }
      if (known) ++filesVerified_;
      bool mismatch = known && (sum.crc0 != file.node.crc0 || sum.crc1 != file.node.crc1);
      if (known && !mismatch) verifiedGood.insert(key);
      if (used.empty() && !mismatch) return;
      if (++reported > 50) {
        if (reported == 51)
          report_.damage("set %llu: further damaged files not listed", (unsigned long long)e.number);
        return;
      }
      if (!used.empty()) {
        std::sort(used.begin(), used.end());
        used.erase(std::unique(used.begin(), used.end()), used.end());
        std::string list;
        for (size_t k = 0; k < used.size() && k < 5; ++k) list += (k ? ", " : "") + std::to_string(used[k]);
        if (used.size() > 5) list += " and " + std::to_string(used.size() - 5) + " more";
        report_.damage("set %llu: file %s uses damaged chunk%s %s", (unsigned long long)e.number,
                       file.path().c_str(), used.size() == 1 ? "" : "s", list.c_str());
      } else {
        report_.damage("set %llu: file %s: its content does not give the checksums its record "
                       "holds",
                       (unsigned long long)e.number, file.path().c_str());
      }
    });
  }
}

int Checker::run() {
  if (sets_.empty()) {
    std::printf("check: %s has no sets; nothing to check\n", repo_.root().c_str());
    return 0;
  }
  lastSet_ = sets_.size() - 1;
  if (options_.onlySet != 0) {
    const SetEntry* only = repo_.manifest().find(options_.onlySet);
    if (!only) {
      fail("the repository %s has no set %llu", repo_.root().c_str(),
           (unsigned long long)options_.onlySet);
      return 1;
    }
    lastSet_ = size_t(only - sets_.data());
  }
  checkStreams();
  checkHashSums();
  checkIndex();
  checkSets();
  if (options_.readData) {
    readContent();
    checkFiles();
  }
  std::string scope = options_.onlySet ? "set " + std::to_string(options_.onlySet)
                                       : std::to_string(sets_.size()) + " sets";
  std::printf("check: %s, %llu nodes", scope.c_str(), (unsigned long long)nodes_);
  if (options_.readData)
    std::printf(", %llu bytes of content in %llu chunks read, %llu files verified",
                (unsigned long long)contentRead_, (unsigned long long)chunks_,
                (unsigned long long)filesVerified_);
  if (report_.damageCount() == 0) std::printf(": no damage found\n");
  else
    std::printf(": %llu problem%s found\n", (unsigned long long)report_.damageCount(),
                report_.damageCount() == 1 ? "" : "s");
  return report_.damageCount() == 0 ? 0 : 1;
}

const char* const usageCheck =
    "usage: snapchain check REPO [--read-data] [--set N]\n"
    "\n"
    "Looks for damage in REPO without changing it. Without --read-data it checks the structure\n"
    "of everything but the content: the manifest, the lengths of the content and hash streams,\n"
    "each set's streams (whole records, one name line per node, levels that form a tree,\n"
    "every extent inside the content of its chain, every file's extents adding up to its\n"
    "size) and the hash records (adding up to the content since the set before). With\n"
    "--read-data it"
    "also reads the whole content once and checks every chunk against its hash record and\n"
    "every file against the checksums its record holds, naming each damaged chunk and every\n"
    "set and file that uses it. --set N checks set N (and the content of its chain) only.\n"
    "\n"
    "Findings go to standard output as 'damage: ...' lines, then one summary line.\n"
    "Exit code: 0 when no damage was found, 1 when some was or the check could not run.\n";

}  // namespace

int checkRepository(const std::string& path, const CheckOptions& options) {
  Repository repo;
  if (!repo.openForReading(path)) return 1;
  Checker checker(repo, options);
  return checker.run();
}

int commandCheck(int argc, char** argv) {
  CheckOptions options;
  std::string repo;
  for (int i = 2; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::fputs(usageCheck, stdout);
      return flushStandardOutput() ? 0 : 1;
    }
  }
  for (int i = 2; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--read-data") {
      options.readData = true;
    } else if (arg == "--set") {
      if (i + 1 >= argc || !parseU64(argv[i + 1], options.onlySet) || options.onlySet == 0) {
        std::fprintf(stderr, "snapchain: --set needs a set number (see 'snapchain check --help')\n");
        return 1;
      }
      ++i;
    } else if (arg.size() > 1 && arg[0] == '-') {
      std::fprintf(stderr, "snapchain: unknown option %s (see 'snapchain check --help')\n", arg.c_str());
      return 1;
    } else if (repo.empty()) {
      repo = arg;
    } else {
      std::fprintf(stderr, "snapchain: surplus argument %s (see 'snapchain check --help')\n", arg.c_str());
      return 1;
    }
  }
  if (repo.empty()) {
    std::fprintf(stderr, "snapchain: check needs REPO (see 'snapchain check --help')\n");
    return 1;
  }
  return checkRepository(repo, options);
}

}  // namespace snapchain
