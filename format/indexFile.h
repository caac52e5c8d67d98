// format/indexFile.h - layout of the chunk index file kept beside a chain ($fsindex_0).
//
// The file lets a run look chunks of the chain up without reading $fshash_0 into memory: it is
// mapped, and a lookup touches a bucket head and a few entries. It holds, for the chunks of
// $fshash_0 numbered 0..N-1 in their order there, the chains of the in-memory index: bucket
// heads (1-based number of the newest chunk of each bucket) and per chunk its crc1 and the
// 1-based number of the next older chunk of its bucket. A filter over the chunks' crc1 (a
// Bloom filter of 64-bit words over the CRC pairs, four bits per chunk in one word) lets a run tell most keys the
// chain does not hold without touching the heads or the entries: a run copies it into memory
// and a chunk new to the chain then costs a look at one word there, not two or three random
// pages of a file of gigabytes. Keys (crc0, length) are not copied:
// they are read from $fshash_0 itself, mapped beside it, so a lookup can only ever answer with a
// record that really has the key. Offsets are kept once per group of 64 chunks; a chunk's
// offset is its group's plus the lengths of the records before it in the group. Each group's
// offset carries a check tied to the group's number, and must lead, with the group's lengths,
// to the next group's offset: a damaged offset makes its chunks unknown, never misplaced.
//
// Heads written by extensions go to a log beside the table instead of into it: each run that
// adds chunks appends one segment, a list of (bucket, newest, oldest) for every bucket its new
// chunks fall in, sorted by bucket. The new chunks' chains then run only over the run's own
// chunks, and end (next 0) at the oldest of them; a lookup takes the segments from the newest
// to the oldest and ends at the table, whose chains cover the chunks before the first segment.
// Each segment has a filter of its own over its run's chunks (32 bits per chunk, four in one
// word, as the table's filter), kept apart from the table's filter, which covers only the chunks
// before the first segment: a key passes when the table's filter or a segment's lets it through.
// An extension so writes what its run added (entries, one segment and its small filter) and
// never the table or its filter. When the log is full (too many segments, or no room for the
// next segment or its filter), it is merged into the table: the oldest chunk of each segment's
// chain is linked to the bucket's head before it, the table takes the newest heads, and the
// table's filter takes the segments' chunks.
//
// Little endian throughout:
//   header   4,096 bytes (384 used, the rest zero)
//     0  magic "SNPINDX\0"        8  version (3)        12 state (1 complete, 2 being written)
//     16 bucket bits (heads = 2^bits)                    20 segments in the log (S, at most 16)
//     24 chunk count N            32 bytes of $fshash_0 covered (N * 10)
//     40 content total (sum of the N lengths)            48 hash of the last records
//     56 16 x (u32 first chunk of the segment's run, u32 end of its entries in the log)
//     184 16 x u32 end of each segment's filter in the area of segment filters, in words
//     248 16 x u64 hash of each segment's filter (indexWordsHash)
//     376 hash of header bytes 0..375
//   heads    2^bits x u32, from byte 4,096: the chains of chunks 0..first[0]-1 (all N without
//            segments)
//   filter   indexFilterBytes(bits) bytes (two bytes per head, at most 64 MiB), right after
//            the heads: 64-bit words; chunk k of the table (below first[0], all N without
//            segments) sets the bits indexFilterBits(h) of word h & (words - 1),
//            h = indexFilterHash(crc1, crc0)
//   log      indexLogEntries(bits) x 12 bytes, right after the filter: (u32 bucket, u32 newest,
//            u32 oldest), 1-based chunk numbers; segment s holds entries end[s-1]..end[s]-1
//            (from 0 for the first) and the chains of chunks first[s]..first[s+1]-1 (..N-1 for
//            the last); the rest of the area is unused
//   segment filters  indexSegmentFilterRoom(bits) x 8 bytes, right after the log: segment s's
//            filter holds words fend[s-1]..fend[s]-1 (from 0 for the first), as many as
//            indexSegmentFilterWords(chunks of its run); a chunk of the run sets the bits
//            indexFilterBits(h) of its word indexSegmentFilterWord(h, words); the rest unused
//   groups   ceil(N / 64) x 528 bytes, right after the segment filters:
//            u64 offset of the group's first chunk, u64 check of that offset (indexGroupCheck),
//            then 64 x (u32 crc1, u32 next)
//
// "The last records" are the final min(N, 4,096) records of $fshash_0; their hash ties the
// index to that exact chunk list, so an index of another chain, or of this chain before a
// prune rewrote it, is recognised as foreign even when the lengths agree. The state field is
// set to "being written" before an index is changed in place and back to "complete" after, so
// an index left half-changed by a killed run is never used.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "format/indexFilter.h"

namespace fmt {

inline constexpr char indexMagic[8] = {'S', 'N', 'P', 'I', 'N', 'D', 'X', '\0'};
/// Version 1 had no filter, version 2 no log of heads, version 3 one filter for the table and
/// the log together; their files are not read (a run writes the index anew).
inline constexpr uint32_t indexVersion = 4;
inline constexpr uint32_t indexComplete = 1;
inline constexpr uint32_t indexBeingWritten = 2;
inline constexpr uint64_t indexHeaderBytes = 4096;
inline constexpr uint32_t indexGroupChunks = 64;
inline constexpr uint64_t indexGroupBytes = 16 + uint64_t(indexGroupChunks) * 8;
/// Offset of the first entry (crc1, next) inside a group.
inline constexpr uint64_t indexGroupEntries = 16;
inline constexpr uint32_t indexMinBucketBits = 4;
inline constexpr uint32_t indexMaxBucketBits = 31;
/// Records of $fshash_0 whose bytes the header's tail hash covers.
inline constexpr uint64_t indexTailRecords = 4096;
inline constexpr const char* indexStream = "$fsindex_0";
/// Segments the log holds at most; header bytes used, and where the header's own hash lies.
inline constexpr uint32_t indexMaxSegments = 16;
inline constexpr uint64_t indexSegmentFilterEndAt = 56 + indexMaxSegments * 8;
inline constexpr uint64_t indexSegmentFilterHashAt = indexSegmentFilterEndAt + indexMaxSegments * 4;
inline constexpr uint64_t indexHeaderHashAt = indexSegmentFilterHashAt + indexMaxSegments * 8;
inline constexpr uint64_t indexHeaderUsed = indexHeaderHashAt + 8;
inline constexpr uint64_t indexLogEntryBytes = 12;

struct IndexHeader {
  uint32_t version = indexVersion;
  uint32_t state = indexComplete;
  uint32_t bucketBits = 0;
  uint64_t count = 0;
  uint64_t hashLength = 0;
  uint64_t contentTotal = 0;
  uint64_t tailHash = 0;
  uint32_t segments = 0;
  uint32_t segmentFirst[indexMaxSegments] = {};  ///< first chunk (0-based) of each segment's run
  uint32_t segmentEnd[indexMaxSegments] = {};    ///< end of each segment's entries in the log
  uint32_t filterEnd[indexMaxSegments] = {};     ///< end of each segment's filter, in words
  uint64_t filterHash[indexMaxSegments] = {};    ///< hash of each segment's filter
  /// Chunks whose chains the table of heads holds: those before the first segment.
  uint64_t tableCount() const { return segments ? segmentFirst[0] : count; }
  /// Entries of the log in use.
  uint64_t logUsed() const { return segments ? segmentEnd[segments - 1] : 0; }
  /// Words of the area of segment filters in use.
  uint64_t filterWordsUsed() const { return segments ? filterEnd[segments - 1] : 0; }
  /// Chunks of segment s's run.
  uint64_t segmentChunks(uint32_t s) const {
    return (s + 1 < segments ? segmentFirst[s + 1] : count) - segmentFirst[s];
  }
};

/// 64-bit FNV-1a, continued from `h`.
inline uint64_t indexHash(const uint8_t* p, size_t n, uint64_t h = 0xCBF29CE484222325ull) {
  for (size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 0x100000001B3ull;
  return h;
}

inline uint64_t indexLoad64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = v << 8 | p[i];
  return v;
}
inline uint32_t indexLoad32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
inline void indexStore64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = uint8_t(v >> (8 * i));
}
inline void indexStore32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}

/// Hash of `words` 64-bit little-endian words (a segment's filter): every word changes it.
inline uint64_t indexWordsHash(const uint8_t* p, uint64_t words) {
  uint64_t h = 0x6A09E667F3BCC909ull ^ words;
  for (uint64_t i = 0; i < words; ++i) {
    h = (h ^ indexLoad64(p + i * 8)) * 0x9E3779B97F4A7C15ull;
    h ^= h >> 29;
  }
  return h;
}

/// The check stored after the offset of group `group`.
inline uint64_t indexGroupCheck(uint64_t group, uint64_t offset) {
  uint8_t bytes[16];
  for (int i = 0; i < 8; ++i) {
    bytes[i] = uint8_t(group >> (8 * i));
    bytes[8 + i] = uint8_t(offset >> (8 * i));
  }
  return indexHash(bytes, sizeof bytes);
}

/// Largest filter: 64 MiB (at 2^25 heads and more; 8 bits per chunk at 67 M chunks, 2.7 at
/// 201 M), which bounds the memory a run spends on it. Below, 16 bits per head: 8 to 32 bits
/// per chunk over the life of a table (it holds from half as many to twice as many chunks as
/// heads). A run reads it in but never writes it back (only a merge of the log or a rewrite
/// does). 128 MiB let a sixth as many new keys through to a read of the file (0.5 % against
/// 3.4 %), but zeroing and filling the extra memory cost as much as those reads saved.
inline constexpr uint64_t indexFilterMaxBytes = uint64_t(64) << 20;
/// Bytes of the filter of a table of 2^bucketBits heads (a multiple of 8).
inline uint64_t indexFilterBytes(uint32_t bucketBits) {
  const uint64_t bytes = uint64_t(2) << bucketBits;
  return bytes < indexFilterMaxBytes ? bytes : indexFilterMaxBytes;
}
/// Entries the log has room for: a sixteenth of the heads, at least 64 and at most 4 M (which
/// bounds what a run reads and keeps of it: 48 MiB in the file, 32 MiB in memory).
inline uint64_t indexLogEntries(uint32_t bucketBits) {
  const uint64_t entries = (uint64_t(1) << bucketBits) / 16;
  return entries < 64 ? 64 : entries > (uint64_t(1) << 22) ? uint64_t(1) << 22 : entries;
}
/// Words of the filter of a segment of `chunks` chunks: 32 bits per chunk, so that even 16
/// segments let few keys through together (each about 0.04 % of new keys).
inline uint64_t indexSegmentFilterWords(uint64_t chunks) { return chunks / 2 + 1; }
/// Word of a segment filter of `words` words that the filter hash `h` falls in.
inline uint64_t indexSegmentFilterWord(uint64_t h, uint64_t words) {
  return (h & 0xFFFFFFFFull) * words >> 32;
}
/// Words the area of segment filters has room for: as many as the log has entries (the log
/// is merged when its runs' chunks reach about twice that; 32 MiB at most).
inline uint64_t indexSegmentFilterRoom(uint32_t bucketBits) { return indexLogEntries(bucketBits); }
/// Byte offsets of the filter (right after the heads), the log, the segment filters and the
/// groups.
inline uint64_t indexFilterAt(uint32_t bucketBits) {
  return indexHeaderBytes + (uint64_t(4) << bucketBits);
}
inline uint64_t indexLogAt(uint32_t bucketBits) {
  return indexFilterAt(bucketBits) + indexFilterBytes(bucketBits);
}
inline uint64_t indexSegmentFiltersAt(uint32_t bucketBits) {
  return indexLogAt(bucketBits) + indexLogEntries(bucketBits) * indexLogEntryBytes;
}
inline uint64_t indexGroupsAt(uint32_t bucketBits) {
  return indexSegmentFiltersAt(bucketBits) + indexSegmentFilterRoom(bucketBits) * 8;
}
/// Size of a complete index of `count` chunks.
inline uint64_t indexFileBytes(uint32_t bucketBits, uint64_t count) {
  return indexGroupsAt(bucketBits) +
         (count + indexGroupChunks - 1) / indexGroupChunks * indexGroupBytes;
}

/// Writes the indexHeaderUsed header bytes.
inline void storeIndexHeader(const IndexHeader& h, uint8_t out[indexHeaderUsed]) {
  std::memset(out, 0, indexHeaderUsed);
  std::memcpy(out, indexMagic, 8);
  indexStore32(out + 8, h.version);
  indexStore32(out + 12, h.state);
  indexStore32(out + 16, h.bucketBits);
  indexStore64(out + 24, h.count);
  indexStore64(out + 32, h.hashLength);
  indexStore64(out + 40, h.contentTotal);
  indexStore64(out + 48, h.tailHash);
  indexStore32(out + 20, h.segments);
  for (uint32_t s = 0; s < indexMaxSegments; ++s) {
    indexStore32(out + 56 + s * 8, h.segmentFirst[s]);
    indexStore32(out + 60 + s * 8, h.segmentEnd[s]);
    indexStore32(out + indexSegmentFilterEndAt + s * 4, h.filterEnd[s]);
    indexStore64(out + indexSegmentFilterHashAt + s * 8, h.filterHash[s]);
  }
  indexStore64(out + indexHeaderHashAt, indexHash(out, indexHeaderHashAt));
}

/// Reads the header from its first indexHeaderUsed bytes; false when it is not a complete index
/// of this version whose fields agree with each other and with `fileBytes`, the size of the file.
inline bool loadIndexHeader(const uint8_t* in, uint64_t fileBytes, IndexHeader& h) {
  if (fileBytes < indexHeaderBytes || std::memcmp(in, indexMagic, 8) != 0) return false;
  if (indexLoad32(in + 8) != indexVersion) return false;
  if (indexLoad64(in + indexHeaderHashAt) != indexHash(in, indexHeaderHashAt)) return false;
  h.version = indexLoad32(in + 8);
  h.state = indexLoad32(in + 12);
  h.bucketBits = indexLoad32(in + 16);
  h.count = indexLoad64(in + 24);
  h.hashLength = indexLoad64(in + 32);
  h.contentTotal = indexLoad64(in + 40);
  h.tailHash = indexLoad64(in + 48);
  h.segments = indexLoad32(in + 20);
  if (h.version != indexVersion || h.state != indexComplete) return false;
  if (h.bucketBits < indexMinBucketBits || h.bucketBits > indexMaxBucketBits) return false;
  if (h.count > 0xFFFFFFFFull || h.hashLength != h.count * 10) return false;
  // Segments: runs in order, each with at least one chunk and one entry, and no more entries
  // than chunks; the log within its area; unused slots zero.
  if (h.segments > indexMaxSegments) return false;
  uint64_t end = 0, filterEnd = 0;
  for (uint32_t s = 0; s < indexMaxSegments; ++s) {
    h.segmentFirst[s] = indexLoad32(in + 56 + s * 8);
    h.segmentEnd[s] = indexLoad32(in + 60 + s * 8);
    h.filterEnd[s] = indexLoad32(in + indexSegmentFilterEndAt + s * 4);
    h.filterHash[s] = indexLoad64(in + indexSegmentFilterHashAt + s * 8);
    if (s >= h.segments) {
      if (h.segmentFirst[s] != 0 || h.segmentEnd[s] != 0 || h.filterEnd[s] != 0 ||
          h.filterHash[s] != 0)
        return false;
      continue;
    }
    const uint64_t next = s + 1 < h.segments ? indexLoad32(in + 56 + (s + 1) * 8) : h.count;
    if (h.segmentFirst[s] >= next || h.segmentEnd[s] <= end ||
        h.segmentEnd[s] - end > next - h.segmentFirst[s])
      return false;
    // Each segment's filter has exactly the words its run's chunks call for.
    if (uint64_t(h.filterEnd[s]) !=
        filterEnd + indexSegmentFilterWords(next - h.segmentFirst[s]))
      return false;
    end = h.segmentEnd[s];
    filterEnd = h.filterEnd[s];
  }
  if (end > indexLogEntries(h.bucketBits)) return false;
  if (filterEnd > indexSegmentFilterRoom(h.bucketBits)) return false;
  if (h.contentTotal > (uint64_t(1) << 48) || h.contentTotal > h.count * 65535) return false;
  if (h.contentTotal < h.count) return false;  // every chunk is at least one byte long
  return fileBytes == indexFileBytes(h.bucketBits, h.count);
}

}  // namespace fmt
