// fuzz/hashPreloadFuzz.cpp - the preload of $fshash_0 into the chunk index, and the hash stream
// of the chunks a run adds after it.
//
// Input: a 3-byte header (fault selector, then a 16-bit byte count), then the $fshash_0 bytes.
// Checked after initIndex:
//   - every whole record became one entry, in order, at the sum of the lengths before it; the
//     trailing partial record is ignored; the content total is the sum of all lengths;
//   - every preloaded key is found again, at the offset of a record with that key;
//   - two chunks added afterwards get the next offsets, and writeHashStream writes exactly
//     their two records to $fshash;
//   - with fault injection: a read error part-way through ends the run (initIndex false, the
//     sink names $fshash_0) instead of numbering new content from a short total; a read that
//     merely ends early (indistinguishable from the end of the file) keeps the records before.
#include <cerrno>
#include <map>
#include <set>
#include <string>
#include <tuple>

#include "creator/chunkIndex.h"
#include "creator/sink.h"
#include "format/records.h"
#include "fuzz/fuzzSupport.h"
#include "platform/os.h"

#if defined(SNAPSHOT_FAULTS)
#include "platform/faults.h"
#endif

namespace {

creator::ChunkIndex* index = nullptr;
std::string* previousPath = nullptr;
std::string* hashPath = nullptr;

using Key = std::tuple<uint32_t, uint32_t, uint32_t>;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  index = new creator::ChunkIndex;
  std::string dir = fuzz::makeScratch("hash");
  previousPath = new std::string(dir + "/$fshash_0");
  hashPath = new std::string(dir + "/$fshash");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (!index) LLVMFuzzerInitialize(nullptr, nullptr);
  uint8_t header[3];
  auto parts = fuzz::splitStreams(data, size, 1, sizeof header, header);
  const std::string_view stream = parts[0];
  fuzz::writeWhole(*previousPath, stream);

  // What the stream holds, decoded here from the bytes.
  const size_t records = stream.size() / fmt::hashRecordSize;
  std::vector<uint64_t> offsets;
  std::map<Key, std::set<uint64_t>> offsetsOfKey;
  uint64_t total = 0;
  const uint8_t* bytes = reinterpret_cast<const uint8_t*>(stream.data());
  auto le = [](const uint8_t* p, int n) {
    uint32_t v = 0;
    for (int i = n - 1; i >= 0; --i) v = v << 8 | p[i];
    return v;
  };
  for (size_t k = 0; k < records; ++k) {
    const uint8_t* r = bytes + k * fmt::hashRecordSize;
    Key key{le(r, 4), le(r + 4, 4), le(r + 8, 2)};
    offsets.push_back(total);
    offsetsOfKey[key].insert(total);
    total += std::get<2>(key);
  }

  // The fault, if any: a read error or an early end after `after` bytes of $fshash_0.
  bool readError = false, readEnds = false;
  uint64_t after = uint64_t(header[1] | header[2] << 8);
#if defined(SNAPSHOT_FAULTS)
  if (header[0] % 4 == 1) readError = os::faults::set(os::faults::Call::read, EIO, "$fshash_0", after);
  if (header[0] % 4 == 2) readEnds = os::faults::set(os::faults::Call::read, 0, "$fshash_0", after);
#endif
  // Only a fault that cuts into the stream changes anything. A read error at exactly the end
  // still fires: the preload asks for more until it sees the end, and gets the error instead.
  const bool cut = (readError && after <= stream.size()) || (readEnds && after < stream.size());
  const size_t expectedRecords = cut ? size_t(after) / fmt::hashRecordSize : records;

  creator::OutputSink sink;
  os::File hashOut, previous;
  FUZZ_CHECK(os::openStream(hashPath->c_str(), os::StreamMode::createTruncate, hashOut) ==
                 os::Outcome::ok, "cannot create $fshash");
  sink.attach(creator::Stream::hash, hashOut);
  FUZZ_CHECK(os::openStream(previousPath->c_str(), os::StreamMode::openExisting, previous) ==
                 os::Outcome::ok, "cannot open $fshash_0");
  const bool loaded = index->initIndex(&sink, previous);
  os::close(previous);
#if defined(SNAPSHOT_FAULTS)
  os::faults::clear();
#endif

  if (readError && cut) {
    FUZZ_CHECK(!loaded && sink.failed(), "a read error inside $fshash_0 did not end the run");
    FUZZ_CHECK(std::string(sink.failureText()).find("$fshash_0") != std::string::npos,
               std::string("the failure does not name $fshash_0: ") + sink.failureText());
    sink.closeAll();
    return 0;
  }
  FUZZ_CHECK(loaded && !sink.failed(), std::string("preload failed: ") + sink.failureText());
  FUZZ_CHECK(index->entryCount() == expectedRecords && index->preloadedCount() == expectedRecords,
             "preloaded " + std::to_string(index->entryCount()) + " entries, expected " +
                 std::to_string(expectedRecords));
  const uint64_t expectedTotal =
      expectedRecords == records ? total
      : expectedRecords == 0     ? 0
                                 : offsets[expectedRecords - 1] +
                                       le(bytes + (expectedRecords - 1) * 10 + 8, 2);
  FUZZ_CHECK(index->contentTotal() == expectedTotal, "content total differs from the lengths");
  for (size_t k = 0; k < expectedRecords; ++k) {
    const creator::ChunkEntry& e = index->entry(uint32_t(k));
    const uint8_t* r = bytes + k * fmt::hashRecordSize;
    FUZZ_CHECK(e.crc1 == le(r, 4) && e.crc0 == le(r + 4, 4) && e.length == le(r + 8, 2),
               "entry " + std::to_string(k) + " does not hold its record");
    FUZZ_CHECK(e.offset() == offsets[k], "entry " + std::to_string(k) + " has a wrong offset");
  }
  if (expectedRecords == records) {
    for (size_t k = 0; k < records; ++k) {
      const uint8_t* r = bytes + k * fmt::hashRecordSize;
      creator::ChunkKey key{le(r, 4), le(r + 4, 4), le(r + 8, 2)};
      const creator::ChunkEntry* found = index->findChunk(key);
      FUZZ_CHECK(found, "preloaded record " + std::to_string(k) + " is not found");
      FUZZ_CHECK(found->crc1 == key.crc1 && found->crc0 == key.crc0 && found->length == key.length,
                 "lookup returned another key");
      FUZZ_CHECK((offsetsOfKey[Key{key.crc1, key.crc0, key.length}].count(found->offset()) == 1),
                 "lookup returned an offset of no record with this key");
    }
  }

  // Two new chunks follow the preloaded content and are all that $fshash receives.
  const creator::ChunkKey added[2] = {{0x12345678u, 0x9ABCDEF0u, 300}, {0x0BADF00Du, 7u, 1}};
  std::string expectedHash;
  for (const creator::ChunkKey& key : added) {
    uint64_t at = index->contentTotal();
    FUZZ_CHECK(index->addChunk(key), "adding a chunk failed");
    FUZZ_CHECK(index->entry(index->entryCount() - 1).offset() == at,
               "a new chunk is not placed at the content total");
    // An equal key among the preloaded records may be found instead; both are the same chunk.
    const creator::ChunkEntry* found = index->findChunk(key);
    FUZZ_CHECK((found && found->crc1 == key.crc1 && found->length == key.length),
               "a new chunk is not found");
    uint8_t record[fmt::hashRecordSize];
    fmt::HashRecord hash;
    hash.crc1 = key.crc1;
    hash.crc0 = key.crc0;
    hash.length = uint16_t(key.length);
    fmt::storeHash(hash, record);
    expectedHash.append(reinterpret_cast<const char*>(record), sizeof record);
  }
  FUZZ_CHECK(index->contentTotal() == expectedTotal + 301, "new chunks were numbered wrongly");
  FUZZ_CHECK(index->writeHashStream(), "writing $fshash failed");
  sink.closeAll();
  FUZZ_CHECK(fuzz::readWhole(*hashPath) == expectedHash,
             "$fshash does not hold exactly the chunks added in the run");
  return 0;
}
