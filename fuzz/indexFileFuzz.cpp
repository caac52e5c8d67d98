// fuzz/indexFileFuzz.cpp - the chain's index file ($fsindex_0): reading it, looking chunks up
// through it, and extending it.
//
// Input: a 2-byte header (bucket bits of a new index, edit mode), then two streams: the
// $fshash_0 bytes, and edits applied to the index that runs write for that chunk list (5 bytes
// each: a 32-bit position taken modulo the file size and the byte stored there; bit 0 of the
// edit mode set cuts the file at the first position instead). Bits 1-2 of the edit mode split
// the list into up to four parts: a run writes the index of the first, and each later part is
// a run that looks its records up and extends the index by those it did not find (a segment of
// the log of heads each, or a merge of the log). Checked:
//   - the index of an unedited list is used, and every lookup through it answers exactly as
//     the preloaded index does (found or not, offset, prediction state);
//   - an edited index is used or not, but never answers with a chunk of another key or an
//     offset where no record of that key lies, and never reads outside the file (sanitizers);
//   - an index edited only inside its segments' filters answers exactly as the preload does
//     (a segment filter whose hash does not fit rules nothing out);
//   - the index a run writes, and the unedited index extended by the run's new chunks, hold every
//     chunk on its chain and in the filter (PersistentIndex::verify);
//   - extending the index by two new chunks leaves one that the next run can use, or none.
#include <map>
#include <memory>
#include <set>
#include <string>
#include <tuple>

#include "creator/chunkIndex.h"
#include "creator/persistentIndex.h"
#include "creator/sink.h"
#include "format/indexFile.h"
#include "format/records.h"
#include "fuzz/fuzzSupport.h"
#include "platform/os.h"

namespace {

std::string* dir = nullptr;
using Key = std::tuple<uint32_t, uint32_t, uint32_t>;

uint32_t le(const uint8_t* p, int n) {
  uint32_t v = 0;
  for (int i = n - 1; i >= 0; --i) v = v << 8 | p[i];
  return v;
}

/// A run's chunk index over `dir`: the index file when `mapped` and usable, else the preload.
struct Side {
  creator::OutputSink sink;
  creator::PersistentIndex chain;
  std::unique_ptr<creator::ChunkIndex> index = std::make_unique<creator::ChunkIndex>();

  explicit Side(bool mapped) {
    std::string hashPath = *dir + "/$fshash_0", indexPath = *dir + "/$fsindex_0";
    os::File out;
    FUZZ_CHECK(os::openStream((*dir + "/$fshash").c_str(), os::StreamMode::createTruncate, out) ==
                   os::Outcome::ok, "cannot create $fshash");
    sink.attach(creator::Stream::hash, out);
    if (mapped) chain.open(indexPath.c_str(), hashPath.c_str());
    if (chain.usable()) {
      FUZZ_CHECK(index->initIndex(&sink, &chain), "set-up with the index file failed");
    } else {
      os::File previous;
      FUZZ_CHECK(os::openStream(hashPath.c_str(), os::StreamMode::openExisting, previous) ==
                     os::Outcome::ok, "cannot open $fshash_0");
      FUZZ_CHECK(index->initIndex(&sink, previous), "preload failed");
      os::close(previous);
    }
  }
  ~Side() { sink.closeAll(); }
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  dir = new std::string(fuzz::makeScratch("index"));
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (!dir) LLVMFuzzerInitialize(nullptr, nullptr);
  uint8_t header[2];
  auto parts = fuzz::splitStreams(data, size, 2, sizeof header, header);
  const std::string_view input = parts[0], edits = parts[1];
  if (input.size() > 200000) return 0;
  const size_t runs = input.size() % 10 == 0 ? 1 + (header[1] >> 1) % 4 : 1;
  const size_t firstRecords = input.size() / 10 / runs;
  const size_t firstBytes = runs == 1 ? input.size() : firstRecords * 10;
  fuzz::writeWhole(*dir + "/$fshash_0", input.substr(0, firstBytes));
  fuzz::writeWhole(*dir + "/$fsindex_0", "");
  const std::string indexPath = *dir + "/$fsindex_0";

  // The index a run writes for the first part (a run without new chunks).
  {
    Side writer(true);
    FUZZ_CHECK(!writer.chain.usable(), "an empty index file was used");
    writer.chain.setMinimumBucketBits(fmt::indexMinBucketBits + header[0] % 12);
    bool wrote = writer.chain.update(*writer.index, indexPath.c_str());
    FUZZ_CHECK(wrote == (firstBytes % 10 == 0), "the index was written for a list that does not "
                                                "end on a whole record, or not for one that does");
  }
  // The later parts: runs that extend it by the chunks they do not find.
  for (size_t r = 1; r < runs; ++r) {
    const std::string_view part =
        input.substr(r * firstRecords * 10, r + 1 == runs ? std::string_view::npos : firstRecords * 10);
    Side run(true);
    FUZZ_CHECK(run.chain.usable(), std::string("an index a run wrote was not used: ") + run.chain.reason());
    for (size_t at = 0; at + 10 <= part.size(); at += 10) {
      const uint8_t* p = reinterpret_cast<const uint8_t*>(part.data()) + at;
      creator::ChunkKey key{le(p, 4), le(p + 4, 4), le(p + 8, 2)};
      if (key.length == 0) continue;
      if (!run.index->findChunk(key)) run.index->addChunk(key);
    }
    FUZZ_CHECK(run.chain.update(*run.index, indexPath.c_str()), "extending the index failed");
    run.chain.release();
    FUZZ_CHECK(run.index->writeHashStream(), "writing $fshash failed");
    run.sink.closeAll();
    fuzz::writeWhole(*dir + "/$fshash_0",
                     fuzz::readWhole(*dir + "/$fshash_0") + fuzz::readWhole(*dir + "/$fshash"));
  }
  const std::string list = fuzz::readWhole(*dir + "/$fshash_0");
  const std::string_view hash = list;
  std::string file = fuzz::readWhole(indexPath);
  const bool edited = !edits.empty() && !file.empty();
  // Where the segments' filters lie in the unedited file (none when it is not an index).
  uint64_t filtersFrom = 0, filtersTo = 0;
  {
    fmt::IndexHeader h;
    if (fmt::loadIndexHeader(reinterpret_cast<const uint8_t*>(file.data()), file.size(), h)) {
      filtersFrom = fmt::indexSegmentFiltersAt(h.bucketBits);
      filtersTo = filtersFrom + h.filterWordsUsed() * 8;
    }
  }
  bool onlyFilters = edited && header[1] % 2 == 0;
  for (size_t at = 0; edited && at + 5 <= edits.size(); at += 5) {
    const uint8_t* e = reinterpret_cast<const uint8_t*>(edits.data()) + at;
    size_t position = le(e, 4) % file.size();
    if (header[1] % 2 == 1) {
      file.resize(position);
      break;
    }
    onlyFilters = onlyFilters && position >= filtersFrom && position < filtersTo;
    file[position] = char(e[4]);
  }
  if (edited) fuzz::writeWhole(indexPath, file);

  // What the chunk list holds.
  const uint8_t* bytes = reinterpret_cast<const uint8_t*>(hash.data());
  const size_t records = hash.size() / 10;
  std::map<Key, std::set<uint64_t>> offsetsOfKey;
  std::vector<Key> keys;
  uint64_t total = 0;
  for (size_t k = 0; k < records; ++k) {
    Key key{le(bytes + k * 10, 4), le(bytes + k * 10 + 4, 4), le(bytes + k * 10 + 8, 2)};
    keys.push_back(key);
    offsetsOfKey[key].insert(total);
    total += std::get<2>(key);
  }
  // Lookups: every record, in order (predicted) and again backwards (chain walks), and keys
  // that differ from a record in one field.
  std::vector<Key> queries = keys;
  for (size_t k = records; k-- > 0;) queries.push_back(keys[k]);
  for (size_t k = 0; k < records; k += 7) {
    queries.push_back({std::get<0>(keys[k]), std::get<1>(keys[k]) ^ 1, std::get<2>(keys[k])});
    queries.push_back({std::get<0>(keys[k]) ^ 0x100000, std::get<1>(keys[k]), std::get<2>(keys[k])});
  }

  Side preload(false), mapped(true);
  FUZZ_CHECK(edited || hash.size() % 10 != 0 || mapped.chain.usable(),
             std::string("the index of an unedited list was not used: ") + mapped.chain.reason());
  if (!edited && mapped.chain.usable()) {
    const char* problem = mapped.chain.verify();
    FUZZ_CHECK(*problem == 0, std::string("the index a run wrote does not verify: ") + problem);
  }
  for (const Key& q : queries) {
    creator::ChunkKey key{std::get<0>(q), std::get<1>(q), std::get<2>(q)};
    if (key.length == 0 || key.length > 65535) continue;
    const creator::ChunkEntry* a = preload.index->findChunk(key);
    const creator::ChunkEntry* b = mapped.index->findChunk(key);
    if (!edited || onlyFilters) {
      FUZZ_CHECK((a == nullptr) == (b == nullptr), "found with one index, not with the other");
      FUZZ_CHECK(!a || (a->offset() == b->offset() && a->length == b->length),
                 "the two indexes answer with different chunks");
      FUZZ_CHECK(preload.index->lastMatch() == mapped.index->lastMatch(), "predictions differ");
    } else if (b) {
      FUZZ_CHECK(b->crc1 == key.crc1 && b->crc0 == key.crc0 && b->length == key.length,
                 "an edited index answered with another key");
      auto it = offsetsOfKey.find(q);
      FUZZ_CHECK(it != offsetsOfKey.end() && it->second.count(b->offset()) == 1,
                 "an edited index answered with an offset where no record of the key lies");
    }
    if (!a) preload.index->addChunk(key);
    if (!b) {
      // A chunk new in this run lies where the run puts it; a later lookup may find it there.
      offsetsOfKey[q].insert(mapped.index->contentTotal());
      mapped.index->addChunk(key);
    }
  }

  // Extended by the run's new chunks, the index is one the next run can use, or it is none.
  if (mapped.chain.usable()) {
    const bool wrote = mapped.chain.update(*mapped.index, indexPath.c_str());
    mapped.chain.release();
    FUZZ_CHECK(mapped.index->writeHashStream(), "writing $fshash failed");
    mapped.sink.closeAll();
    fuzz::writeWhole(*dir + "/$fshash_0", std::string(hash) + fuzz::readWhole(*dir + "/$fshash"));
    creator::PersistentIndex next;
    next.open(indexPath.c_str(), (*dir + "/$fshash_0").c_str());
    FUZZ_CHECK(!wrote || edited || next.usable(),
               std::string("the extended index is not usable: ") + next.reason());
    if (wrote && !edited) {
      const char* problem = next.verify();
      FUZZ_CHECK(*problem == 0, std::string("the extended index does not verify: ") + problem);
    }
  }
  return 0;
}
