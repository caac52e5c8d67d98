// tests/snapchain/packedContentTests.cpp - compressed content written by the frame writer and
// read back through the content reader that restore, check and prune use: any byte range at
// every setting gives exactly the plain bytes, and damaged frames give damage, never bytes.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <zstd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "format/frames.h"
#include "format/records.h"
#include "platform/os.h"
#include "restore/contentSource.h"
#include "snapchain/packedContent.h"
#include "snapchainTestSupport.h"

namespace snapchain_test {
namespace {

using restore::ContentSource;
using restore::FrameCache;
using testing_support::randomBytes;
using testing_support::readFile;
using testing_support::writeFile;

// Text that compresses, with a stretch of random bytes that does not (stored plain).
std::string samplePlain() {
  std::string text;
  for (int i = 0; text.size() < 700000; ++i) {
    text += "line " + std::to_string(i * 7919 % 100003) + " of some header text, repeated\n";
  }
  text.resize(700000);
  return text + randomBytes(300000, 77);
}

struct Packed {
  std::string plain;
  fmt::FrameTable table;
};

// Writes `ranges` as frames (each range ends a frame) to `path`, as a backup does.
// With `flushEachPiece`, the frames held are written after every piece, as a backup does when
// it has caught up with the creator.
Packed writePacked(const std::string& path, const std::vector<std::string>& ranges,
                   snapchain::Compression level, bool flushEachPiece = false) {
  Packed p;
  uint8_t header[fmt::packedHeaderSize];
  fmt::storePackedHeader(header);
  writeFile(path, std::string(reinterpret_cast<char*>(header), sizeof header));
  int fd = open(path.c_str(), O_WRONLY);
  EXPECT_GE(fd, 0);
  {
    snapchain::FrameWriter writer(fd, path, p.table, level);
    for (const std::string& r : ranges) {
      // In uneven pieces, as the reads of a file come.
      for (size_t at = 0; at < r.size(); at += 100003) {
        size_t n = std::min<size_t>(100003, r.size() - at);
        EXPECT_TRUE(writer.put(reinterpret_cast<const uint8_t*>(r.data() + at), n));
        if (flushEachPiece) {
          EXPECT_TRUE(writer.flushFull());
        }
      }
      EXPECT_TRUE(writer.endRange());
      p.plain += r;
    }
  }
  close(fd);
  return p;
}

class Reader {
 public:
  Reader(const std::string& path, const fmt::FrameTable* table, FrameCache* shared = nullptr) {
    EXPECT_EQ(os::openStream(path.c_str(), os::StreamMode::openExisting, file_), os::Outcome::ok);
    source_.attach(file_, table, shared);
  }
  ~Reader() { os::close(file_); }
  ContentSource::Status read(uint64_t offset, uint32_t length, std::string& out) {
    out.assign(length, '\0');
    uint32_t got = 0;
    ContentSource::Status status = source_.read(offset, out.data(), length, got);
    out.resize(got);
    return status;
  }

 private:
  os::File file_;
  ContentSource source_;
};

TEST(PackedContent, AnyRangeReadsAsThePlainBytesWithEverySetting) {
  testing_support::TempDir dir;
  const std::string first = samplePlain(), second = first.substr(1000, 123457);
  const uint64_t whole = first.size() + second.size();
  const uint64_t frame = fmt::frameSize;
  struct Case {
    const char* what;
    uint64_t offset;
    uint32_t length;
  };
  const Case cases[] = {
      {"nothing", 0, 0},
      {"nothing, inside", 5000, 0},
      {"everything", 0, uint32_t(whole)},
      {"across the first boundary", frame - 1, 2},
      {"exactly one frame", frame, uint32_t(frame)},
      {"from compressed into stored frames", 600000, 300000},
      {"across the end of the first range", first.size() - 3, 7},
      {"the second range", first.size(), uint32_t(second.size())},
      {"the last byte", whole - 1, 1},
      {"back to the start", 1, 100},
      {"past the end", whole - 10, 100},
      {"at the end", whole, 10},
      {"beyond the end", whole + 5, 1},
  };
  for (snapchain::Compression level : {snapchain::Compression::off, snapchain::Compression::fast,
                                       snapchain::Compression::standard,
                                       snapchain::Compression::max}) {
    SCOPED_TRACE(snapchain::compressionName(level));
    std::string path = dir.sub(std::string("content-") + snapchain::compressionName(level));
    Packed p = writePacked(path, {first, second}, level);
    ASSERT_EQ(p.table.plainLength(), whole);
    EXPECT_EQ(readFile(path).size(), p.table.packedLength());
    // Frames written as soon as they are full are the same frames.
    Packed early = writePacked(path + "-early", {first, second}, level, true);
    EXPECT_TRUE(early.table.serialize() == p.table.serialize());
    EXPECT_TRUE(readFile(path + "-early") == readFile(path));
    // Each range ends a frame; full frames hold the nominal size.
    EXPECT_TRUE(p.table.find(first.size()) < p.table.frames() &&
                p.table.plainStart(p.table.find(first.size())) == first.size());
    EXPECT_EQ(p.table.plainSize(0), frame);
    size_t stored = 0;
    for (size_t i = 0; i < p.table.frames(); ++i) stored += p.table.storedPlain(i);
    if (level == snapchain::Compression::off) {
      EXPECT_EQ(stored, p.table.frames());
    } else {
      // The random stretch stays as it is, the text is compressed.
      EXPECT_GT(stored, 0u);
      EXPECT_LT(stored, p.table.frames());
      EXPECT_LT(p.table.packedLength(), 300000u + 200000u);
    }
    Reader reader(path, &p.table);
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      std::string out;
      ContentSource::Status status = reader.read(c.offset, c.length, out);
      std::string expected = c.offset < whole ? p.plain.substr(size_t(c.offset), c.length) : "";
      EXPECT_EQ(status, expected.size() == c.length ? ContentSource::Status::ok
                                                    : ContentSource::Status::end);
      EXPECT_TRUE(out == expected) << out.size() << " bytes, expected " << expected.size();
    }
  }
}

TEST(PackedContent, ADamagedFrameGivesDamageAndTheOthersStillRead) {
  testing_support::TempDir dir;
  std::string path = dir.sub("content");
  const std::string text = samplePlain().substr(0, 700000);
  Packed p = writePacked(path, {text}, snapchain::Compression::standard);
  ASSERT_GE(p.table.frames(), 3u);
  ASSERT_FALSE(p.table.storedPlain(0));
  const std::string good = readFile(path);
  const size_t last = p.table.frames() - 1;

  struct Case {
    const char* what;
    std::string content;       ///< the file as damaged
    fmt::FrameTable table;     ///< the table as damaged
    uint64_t badOffset;        ///< a plain offset inside the damaged frame
  };
  std::vector<Case> cases;
  {
    std::string flipped = good;
    flipped[size_t(p.table.packedStart(0) + p.table.packedSize(0) / 2)] ^= 0x20;
    cases.push_back({"a flipped byte", flipped, p.table, 10});
  }
  {
    std::string cut = good.substr(0, size_t(p.table.packedStart(last) + p.table.packedSize(last) / 2));
    cases.push_back({"a truncated frame", cut, p.table, p.table.plainStart(last) + 1});
  }
  {
    fmt::FrameTable longer = p.table;
    longer.append(1000, 400);
    cases.push_back({"a table entry past the file", good, longer, p.table.plainLength() + 3});
  }
  {
    // The same packed frames, cut into plain sizes they do not decode to.
    fmt::FrameTable shifted;
    shifted.append(p.table.plainSize(0) - 1, p.table.packedSize(0));
    for (size_t i = 1; i < p.table.frames(); ++i) {
      shifted.append(p.table.plainSize(i) + (i == 1 ? 1 : 0), p.table.packedSize(i));
    }
    cases.push_back({"frames that decode to another size", good, shifted, 0});
  }
  {
    // The first frame again as a zstd frame without its checksum: a flipped byte in it could
    // decode to wrong bytes unseen, so no reader takes such a frame.
    std::vector<char> out(ZSTD_compressBound(p.table.plainSize(0)));
    size_t made = ZSTD_compress(out.data(), out.size(), p.plain.data(), p.table.plainSize(0), 3);
    ASSERT_FALSE(ZSTD_isError(made));
    std::string content = good.substr(0, fmt::packedHeaderSize) + std::string(out.data(), made) +
                          good.substr(size_t(p.table.packedStart(1)));
    fmt::FrameTable table;
    table.append(p.table.plainSize(0), uint32_t(made));
    for (size_t i = 1; i < p.table.frames(); ++i) table.append(p.table.plainSize(i), p.table.packedSize(i));
    cases.push_back({"a frame without its checksum", content, table, 10});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string damagedPath = dir.sub("damaged");
    writeFile(damagedPath, c.content);
    Reader reader(damagedPath, &c.table);
    std::string out;
    EXPECT_EQ(reader.read(c.badOffset, 10, out), ContentSource::Status::damaged);
    EXPECT_EQ(out.size(), 0u);
    // A read that starts in a sound frame hands out its bytes up to the damaged one only.
    uint64_t before = c.table.plainStart(c.table.find(c.badOffset));
    if (before > 0) {
      EXPECT_EQ(reader.read(before - 5, 10, out), ContentSource::Status::damaged);
      EXPECT_EQ(out, p.plain.substr(size_t(before - 5), 5));
    }
    // Every frame other than the damaged one still reads exactly.
    for (size_t i = 0; i < p.table.frames(); ++i) {
      if (c.table.find(c.badOffset) == i || std::string(c.what) == "frames that decode to another size")
        continue;
      ContentSource::Status status = reader.read(p.table.plainStart(i), p.table.plainSize(i), out);
      EXPECT_EQ(status, ContentSource::Status::ok) << "frame " << i;
      EXPECT_TRUE(out == p.plain.substr(size_t(p.table.plainStart(i)), p.table.plainSize(i)))
          << "frame " << i;
    }
  }
}

// Restore's worker threads share one cache of decoded frames. Each case runs its threads at
// once over one table: every read gives the plain bytes, a frame is decoded once however many
// threads want it at the same time (as long as the cache holds it), and a damaged frame gives
// every thread damage without leaving the others waiting for it.
TEST(SharedFrameCache, ThreadsGetThePlainBytesAndDecodeEachFrameOnce) {
  testing_support::TempDir dir;
  std::string path = dir.sub("content");
  std::string text = samplePlain();
  Packed p = writePacked(path, {text + text.substr(0, 700000) + text}, snapchain::Compression::fast);
  size_t compressed = 0;
  for (size_t i = 0; i < p.table.frames(); ++i) compressed += !p.table.storedPlain(i);
  ASSERT_GT(compressed, 4u);
  const std::string good = readFile(path);
  std::string flipped = good;
  flipped[size_t(p.table.packedStart(1) + p.table.packedSize(1) / 2)] ^= 0x20;
  ASSERT_FALSE(p.table.storedPlain(1));

  constexpr int threads = 6;
  struct Case {
    const char* what;
    const std::string* content;
    uint32_t slots;      ///< fewer than the frames: slots are taken back while others read
    bool sameOrder;      ///< every thread reads the frames in the same order, 64 KiB at a time
    uint64_t decodes;    ///< expected, when known (0: not checked)
  };
  const Case cases[] = {
      {"every thread reads the same frames at once", &good, uint32_t(p.table.frames() + threads),
       true, compressed},
      {"random ranges through a cache smaller than the content", &good, threads + 2, false, 0},
      {"one frame is damaged", &flipped, threads + 2, true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    writeFile(path, *c.content);
    FrameCache cache(c.slots, p.table.largestFrame());
    std::atomic<int> wrong{0}, damaged{0};
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
      pool.emplace_back([&, t] {
        Reader reader(path, &p.table, &cache);
        uint64_t seed = uint64_t(t) * 2654435761u + 1;
        for (int i = 0; i < 150; ++i) {
          uint64_t offset;
          uint32_t length;
          if (c.sameOrder) {
            offset = uint64_t(i) * 65536 % p.plain.size();
            length = 65536;
          } else {
            seed = seed * 6364136223846793005u + 1442695040888963407u;
            offset = (seed >> 20) % p.plain.size();
            length = uint32_t((seed >> 8) % 300000);
          }
          std::string out;
          ContentSource::Status status = reader.read(offset, length, out);
          if (status == ContentSource::Status::damaged) {
            ++damaged;
            continue;
          }
          if (out != p.plain.substr(size_t(offset), length)) ++wrong;
        }
      });
    }
    for (std::thread& t : pool) t.join();
    EXPECT_EQ(wrong.load(), 0);
    if (c.content == &flipped) {
      // Each thread passes the damaged frame several times and meets the damage every time.
      EXPECT_GE(damaged.load(), threads);
    } else {
      EXPECT_EQ(damaged.load(), 0);
    }
    if (c.decodes != 0) {
      EXPECT_EQ(cache.decodes(), c.decodes);
    }
  }
}

// Text in which every 256 KiB frame differs from the others, so each compresses on its own.
std::string framesOfText(size_t frames) {
  std::string text;
  for (int i = 0; text.size() < frames * fmt::frameSize; ++i) {
    text += "entry " + std::to_string(i) + " of frame " +
            std::to_string(text.size() / fmt::frameSize) + " in a header\n";
  }
  text.resize(frames * fmt::frameSize);
  return text;
}

struct Extent {
  uint64_t offset;
  uint32_t length;
};

// An extent list ($fstruct) naming `extents` in order, and `tail` bytes more.
void writeExtents(const std::string& path, const std::vector<Extent>& extents,
                  const std::string& tail = "") {
  std::string bytes;
  for (const Extent& e : extents) {
    uint8_t record[fmt::extentRecordSize];
    fmt::ExtentRecord r;
    r.length = e.length;
    r.offset = e.offset;
    fmt::storeExtent(r, record);
    bytes.append(reinterpret_cast<char*>(record), sizeof record);
  }
  writeFile(path, bytes + tail);
}

// Reads each extent as a file of its own, telling the cache where it is as the copier does;
// counts the extents that gave damage and those that gave wrong bytes.
// Reads `length` bytes at `offset` through view(), frame by frame, as the copier does (every
// frame compressed: a frame stored plain counts as a failure here).
ContentSource::Status viewInto(ContentSource& source, uint64_t offset, uint32_t length,
                               std::string& out) {
  out.clear();
  while (length > 0) {
    const uint8_t* bytes = nullptr;
    uint32_t got = 0;
    ContentSource::Status status = source.view(offset, length, bytes, got);
    if (status != ContentSource::Status::ok) return status;
    if (!bytes || got == 0) return ContentSource::Status::readFailed;
    out.append(reinterpret_cast<const char*>(bytes), got);
    offset += got;
    length -= got;
  }
  return ContentSource::Status::ok;
}

// With `viaView`, through view() instead of read().
void readExtents(const std::string& path, const Packed& p, FrameCache& cache,
                 const std::vector<Extent>& extents, int& damaged, int& wrong,
                 bool viaView = false) {
  os::File file;
  ASSERT_EQ(os::openStream(path.c_str(), os::StreamMode::openExisting, file), os::Outcome::ok);
  ContentSource source;
  source.attach(file, &p.table, &cache);
  std::string out;
  for (size_t i = 0; i < extents.size(); ++i) {
    const Extent& e = extents[i];
    source.at(i, i);
    ContentSource::Status status;
    if (viaView) {
      status = viewInto(source, e.offset, e.length, out);
    } else {
      out.assign(e.length, '\0');
      uint32_t got = 0;
      status = source.read(e.offset, out.data(), e.length, got);
    }
    source.at(FrameCache::idle, FrameCache::idle);
    if (status == ContentSource::Status::damaged) {
      ++damaged;
    } else if (status != ContentSource::Status::ok || out != p.plain.substr(e.offset, e.length)) {
      ++wrong;
    }
  }
  os::close(file);
}

// With the order in which the extents need the frames, the cache drops the frame needed again
// latest (or never) instead of the least recently used, and reading the list works out which
// frames the extents touch: only compressed ones, each change of frame once.
TEST(FramePlan, TheFramesNeededAgainStayAndTheOthersGo) {
  testing_support::TempDir dir;
  const std::string path = dir.sub("content"), list = dir.sub("extents");
  // Frames 0-5 text, frame 6 random bytes (stored plain).
  Packed p = writePacked(path, {framesOfText(6) + randomBytes(fmt::frameSize, 5)},
                         snapchain::Compression::fast);
  ASSERT_EQ(p.table.frames(), 7u);
  ASSERT_TRUE(p.table.storedPlain(6));
  auto in = [](uint64_t frame, uint32_t at = 1000) {
    return Extent{frame * fmt::frameSize + at, 100};
  };
  struct Case {
    const char* what;
    std::vector<Extent> extents;
    std::string tail;       ///< bytes after the last whole record
    uint32_t slots;
    size_t steps;           ///< changes of frame the plan holds
    uint64_t withPlan;      ///< decodes
    uint64_t withoutPlan;
  };
  const Case cases[] = {
      {"a frame that comes back stays while frames used once go",
       {in(0), in(1), in(2), in(3), in(0), in(4), in(5), in(0)}, "", 3, 8, 6, 7},
      {"two frames that alternate with a run of others",
       {in(0), in(1), in(2), in(0), in(3), in(1), in(4), in(0), in(1)}, "", 3, 9, 5, 7},
      {"every frame fits: each is decoded once either way",
       {in(0), in(1), in(2), in(0), in(3), in(1), in(4), in(0), in(1)}, "", 8, 9, 5, 5},
      {"an extent across three frames, and reads of the same frame in a row",
       {{fmt::frameSize - 10, fmt::frameSize + 20}, in(2, 50), in(2, 90), in(0)}, "", 2, 4, 3, 4},
      {"stored frames, an extent past the content and a cut record are not planned",
       {in(0), in(6), in(1), {7 * uint64_t(fmt::frameSize) + 5, 10}, in(0)}, "abcd", 2, 3, 2, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    writeExtents(list, c.extents, c.tail);
    for (bool planned : {true, false}) {
      SCOPED_TRACE(planned ? "with the plan" : "without");
      FrameCache cache(c.slots, p.table.largestFrame());
      if (planned) {
        os::File file;
        ASSERT_EQ(os::openStream(list.c_str(), os::StreamMode::openExisting, file),
                  os::Outcome::ok);
        EXPECT_TRUE(cache.plan(file, p.table));
        os::close(file);
        EXPECT_EQ(cache.planSteps(), c.steps);
      }
      int damaged = 0, wrong = 0;
      std::vector<Extent> readable;
      for (const Extent& e : c.extents) {
        if (e.offset + e.length <= p.plain.size()) readable.push_back(e);
      }
      readExtents(path, p, cache, readable, damaged, wrong);
      EXPECT_EQ(damaged, 0);
      EXPECT_EQ(wrong, 0);
      EXPECT_EQ(cache.decodes(), planned ? c.withPlan : c.withoutPlan);
    }
  }
}

// The decode-ahead threads decode the planned frames before the readers ask, the readers then
// decode none of them again; a frame that fails to decode ahead is not kept, and every reader
// that needs it meets the damage itself, whether it waits for the threads or races them.
TEST(FrameCacheAhead, FramesAreReadyBeforeTheReadersAskAndDamageStillReachesThem) {
  testing_support::TempDir dir;
  const std::string path = dir.sub("content"), list = dir.sub("extents");
  constexpr size_t frames = 10;
  Packed p = writePacked(path, {framesOfText(frames)}, snapchain::Compression::fast);
  ASSERT_EQ(p.table.frames(), frames);
  const std::string good = readFile(path);
  std::string flipped = good;
  flipped[size_t(p.table.packedStart(4) + p.table.packedSize(4) / 2)] ^= 0x10;
  // Whole frames in order, then back to the first few.
  std::vector<Extent> extents;
  for (size_t f = 0; f < frames; ++f) extents.push_back({f * fmt::frameSize, fmt::frameSize});
  for (size_t f = 0; f < 4; ++f) extents.push_back({f * fmt::frameSize + 7, 300});
  writeExtents(list, extents);

  struct Case {
    const char* what;
    const std::string* content;
    uint32_t aheadThreads;
    bool waitForAhead;  ///< the readers start once the threads have decoded all they can
  };
  const Case cases[] = {
      {"one thread ahead, readers wait", &good, 1, true},
      {"two threads ahead, readers wait", &good, 2, true},
      {"a damaged frame, readers wait", &flipped, 1, true},
      {"readers race the threads", &good, 2, false},
      {"a damaged frame, readers race the threads", &flipped, 2, false},
  };
  constexpr int readers = 3;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    writeFile(path, *c.content);
    const bool damagedContent = c.content == &flipped;
    FrameCache cache(16 + readers + c.aheadThreads, p.table.largestFrame());
    os::File file;
    ASSERT_EQ(os::openStream(list.c_str(), os::StreamMode::openExisting, file), os::Outcome::ok);
    ASSERT_TRUE(cache.plan(file, p.table));
    os::close(file);
    std::vector<os::File> contents(c.aheadThreads);
    for (os::File& f : contents) {
      ASSERT_EQ(os::openStream(path.c_str(), os::StreamMode::openExisting, f), os::Outcome::ok);
    }
    cache.startAhead(contents.data(), c.aheadThreads, &p.table);
    const uint64_t decodable = damagedContent ? frames - 1 : frames;
    if (c.waitForAhead) {
      for (int i = 0; i < 10000 && cache.decodesAhead() < decodable; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      ASSERT_EQ(cache.decodesAhead(), decodable);
    }
    std::atomic<int> damaged{0}, wrong{0};
    std::vector<std::thread> pool;
    for (int t = 0; t < readers; ++t) {
      pool.emplace_back([&] {
        int d = 0, w = 0;
        readExtents(path, p, cache, extents, d, w);
        damaged += d;
        wrong += w;
      });
    }
    for (std::thread& t : pool) t.join();
    cache.stopAhead();
    EXPECT_EQ(wrong.load(), 0);
    // Only the whole-frame extent of the damaged frame touches it.
    EXPECT_EQ(damaged.load(), damagedContent ? readers : 0);
    // Nothing the threads decoded had to be decoded again.
    if (c.waitForAhead) {
      EXPECT_EQ(cache.decodes(), decodable);
    }
  }
}

// A reader that finds the frame it needs being decoded by another thread decodes the frames
// the plan needs next meanwhile instead of waiting idle. A frame that fails to decode that way
// is not kept: the reader that needs it meets the damage itself, never the bytes of a decode
// that failed half way. Through read() and through view(), with and without a damaged frame.
TEST(FrameCacheAhead, AWaitingReaderDecodesThePlannedFramesAheadAndDamageIsNotKept) {
  testing_support::TempDir dir;
  const std::string path = dir.sub("content"), list = dir.sub("extents");
  constexpr size_t frames = 8;
  Packed p = writePacked(path, {framesOfText(frames)}, snapchain::Compression::fast);
  ASSERT_EQ(p.table.frames(), frames);
  const std::string good = readFile(path);
  std::string flipped = good;
  flipped[size_t(p.table.packedStart(3) + p.table.packedSize(3) / 2)] ^= 0x40;
  std::vector<Extent> extents;
  for (size_t f = 0; f < frames; ++f) extents.push_back({f * fmt::frameSize + 11, 5000});
  writeExtents(list, extents);

  struct Case {
    const char* what;
    const std::string* content;
    bool viaView;
  };
  const Case cases[] = {
      {"read", &good, false},
      {"view", &good, true},
      {"read, a damaged frame among those decoded ahead", &flipped, false},
      {"view, a damaged frame among those decoded ahead", &flipped, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    writeFile(path, *c.content);
    const bool damagedContent = c.content == &flipped;
    const uint64_t decodable = damagedContent ? frames - 1 : frames;
    FrameCache cache(frames + 4, p.table.largestFrame());
    os::File file;
    ASSERT_EQ(os::openStream(list.c_str(), os::StreamMode::openExisting, file), os::Outcome::ok);
    ASSERT_TRUE(cache.plan(file, p.table));
    os::close(file);
    // This thread takes the first frame to decode it and holds it back: the reader waits for it.
    bool mustFill = false;
    const uint32_t first = cache.acquire(0, mustFill);
    ASSERT_TRUE(mustFill);
    int damaged = 0, wrong = 0;
    std::thread reader([&] { readExtents(path, p, cache, extents, damaged, wrong, c.viaView); });
    // Meanwhile the reader decodes every other frame that can be decoded.
    for (int i = 0; i < 10000 && cache.decodesAhead() < decodable - 1; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(cache.decodesAhead(), decodable - 1);
    os::File content;
    ASSERT_EQ(os::openStream(path.c_str(), os::StreamMode::openExisting, content),
              os::Outcome::ok);
    ContentSource decoder;
    decoder.attach(content, &p.table);
    const bool ok = decoder.decodeFrame(0, cache.bytes(first)) == ContentSource::Status::ok;
    EXPECT_TRUE(ok);
    cache.filled(first, ok);
    cache.release(first);
    reader.join();
    os::close(content);
    EXPECT_EQ(wrong, 0);
    EXPECT_EQ(damaged, damagedContent ? 1 : 0);
    // No frame was decoded twice, and nothing stays pinned.
    EXPECT_EQ(cache.decodes(), decodable);
    EXPECT_EQ(cache.pinned(), 0u);
  }
}

// view() hands out the decoded bytes where they lie, keeping their frame pinned until the next
// frame, a read(), the end of the file or endView(); a frame that cannot be decoded gives
// damage, no bytes and no pin. The same with the reader's own cache.
TEST(PackedContent, AViewGivesTheFramesBytesAndHoldsOnePinAtMost) {
  testing_support::TempDir dir;
  const std::string path = dir.sub("content");
  Packed p = writePacked(path, {samplePlain()}, snapchain::Compression::fast);
  // Frames 0-1 text, 2 text and random bytes, 3 random bytes (stored plain).
  ASSERT_EQ(p.table.frames(), 4u);
  ASSERT_FALSE(p.table.storedPlain(1));
  ASSERT_TRUE(p.table.storedPlain(3));
  std::string flipped = readFile(path);
  flipped[size_t(p.table.packedStart(1) + p.table.packedSize(1) / 2)] ^= 0x04;
  writeFile(path, flipped);
  const uint64_t frame = fmt::frameSize, whole = p.plain.size();

  enum class Then { nothing, endView, idle, read };
  struct Step {
    const char* what;
    uint64_t offset;
    uint32_t count;
    ContentSource::Status status;
    uint32_t got;    ///< bytes handed out (0: none, `bytes` null)
    Then then;
    uint32_t pins;   ///< pins held afterwards (shared cache)
  };
  const Step steps[] = {
      {"inside the first frame", 100, 50, ContentSource::Status::ok, 50, Then::nothing, 1},
      {"the same frame again", 200, 70000, ContentSource::Status::ok, 70000, Then::nothing, 1},
      {"up to the frame's end only", frame - 10, 100, ContentSource::Status::ok, 10,
       Then::nothing, 1},
      {"the next frame", 2 * frame + 3, 20, ContentSource::Status::ok, 20, Then::nothing, 1},
      {"a read gives the pin back", 2 * frame, 8, ContentSource::Status::ok, 8, Then::read, 0},
      {"the first frame again", 5, 5, ContentSource::Status::ok, 5, Then::idle, 0},
      {"a stored frame is left to read()", 3 * frame + 1, 9, ContentSource::Status::ok, 0,
       Then::nothing, 0},
      {"held, then a damaged frame", 7, 7, ContentSource::Status::ok, 7, Then::nothing, 1},
      {"the damaged frame", frame + 1, 10, ContentSource::Status::damaged, 0, Then::nothing, 0},
      {"past the end", whole, 1, ContentSource::Status::end, 0, Then::nothing, 0},
      {"nothing asked", 5, 0, ContentSource::Status::ok, 0, Then::nothing, 0},
      {"given back", 2 * frame + 9, 1, ContentSource::Status::ok, 1, Then::endView, 0},
  };
  for (bool shared : {true, false}) {
    SCOPED_TRACE(shared ? "shared cache" : "own cache");
    FrameCache cache(3, p.table.largestFrame());
    os::File file;
    ASSERT_EQ(os::openStream(path.c_str(), os::StreamMode::openExisting, file), os::Outcome::ok);
    {
      ContentSource source;
      source.attach(file, &p.table, shared ? &cache : nullptr);
      for (const Step& s : steps) {
        SCOPED_TRACE(s.what);
        const uint8_t* bytes = nullptr;
        uint32_t got = 0;
        source.at(0, 0);
        EXPECT_EQ(source.view(s.offset, s.count, bytes, got), s.status);
        EXPECT_EQ(got, s.got);
        EXPECT_EQ(bytes != nullptr, s.got > 0);
        if (bytes) {
          EXPECT_TRUE(std::string(reinterpret_cast<const char*>(bytes), got) ==
                      p.plain.substr(size_t(s.offset), got));
        }
        if (s.then == Then::endView) source.endView();
        if (s.then == Then::idle) source.at(FrameCache::idle, FrameCache::idle);
        if (s.then == Then::read) {
          std::string out(s.count, '\0');
          uint32_t read = 0;
          EXPECT_EQ(source.read(s.offset, out.data(), s.count, read), ContentSource::Status::ok);
          EXPECT_TRUE(out == p.plain.substr(size_t(s.offset), s.count));
        }
        EXPECT_EQ(cache.pinned(), shared ? s.pins : 0u);
      }
    }
    os::close(file);
  }
}

// The plan may arrive while the readers are already at work (restore reads it on the decode-ahead
// thread while the first files are made): it takes effect whole, and the readers' bytes stay
// right before and after it.
TEST(FramePlan, APlanReadWhileReadersWorkTakesEffectBetweenTheirReads) {
  testing_support::TempDir dir;
  const std::string path = dir.sub("content"), list = dir.sub("extents");
  constexpr size_t frames = 6;
  Packed p = writePacked(path, {framesOfText(frames)}, snapchain::Compression::fast);
  std::vector<Extent> extents;
  for (int round = 0; round < 20; ++round) {
    for (size_t f = 0; f < frames; ++f) extents.push_back({f * fmt::frameSize + round, 3000});
  }
  writeExtents(list, extents);
  FrameCache cache(3 + 3, p.table.largestFrame());
  std::atomic<int> wrong{0}, damaged{0};
  std::vector<std::thread> pool;
  for (int t = 0; t < 3; ++t) {
    pool.emplace_back([&] {
      int d = 0, w = 0;
      readExtents(path, p, cache, extents, d, w, true);
      damaged += d;
      wrong += w;
    });
  }
  os::File file;
  ASSERT_EQ(os::openStream(list.c_str(), os::StreamMode::openExisting, file), os::Outcome::ok);
  EXPECT_TRUE(cache.plan(file, p.table));
  os::close(file);
  for (std::thread& t : pool) t.join();
  EXPECT_EQ(cache.planSteps(), extents.size());
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(damaged.load(), 0);
  EXPECT_EQ(cache.pinned(), 0u);
}

}  // namespace
}  // namespace snapchain_test
