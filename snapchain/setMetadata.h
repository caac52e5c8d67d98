// snapchain/setMetadata.h - a set's metadata streams stored compressed against a newer set.
//
// In a compressed repository the newest set of each source keeps its metadata streams
// ($fsnames, $fsnodes, $fstruct, $fsposix, $fsxattr) plain, so that the next backup gets them
// as its _0 streams and `restore REPO/sets/N/` reads them. When a newer set of the same source
// is committed, each stream of the set before it is replaced by `<stream>.zd`: a 32-byte header
// and one zstd frame, compressed with the newer set's same stream as prefix (a reverse delta:
// two backups of an unchanged tree differ in a few bytes, and the delta is a few kilobytes where
// the stream is tens of megabytes). The header:
//   "snpMetD1"                 magic
//   base set number   (u64)   0 when the frame is independent (compressed without a prefix)
//   base length       (u64)   the plain length of the base set's same stream
//   plain length      (u64)   the length of this stream
// all little endian. The frame carries zstd's content checksum, so a stream decoded against the
// wrong bytes, or from a damaged file, is an error and never wrong bytes.
//
// Reading a set's stream follows the bases towards newer sets until a plain or an independent
// stream; at most `maxDeltaRun` frames are decoded, because a set is stored independently
// whenever its delta would make a longer run.
//
// Every change of form is crash-safe: the new file is written beside (`.zd.new` or `.new`),
// synced, renamed into place and the directory synced before the old form is removed. When both
// a plain stream and its `.zd` exist, the plain one is read (it is whole: it was renamed into
// place only after its sync), and tidySets() removes the other form later.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace snapchain {

class Repository;

/// The metadata streams a set directory may hold; the first three every set has.
inline const char* const metadataStreams[] = {"$fsnames", "$fsnodes", "$fstruct", "$fsposix",
                                              "$fsxattr"};
/// A stream is stored independently when a delta would make a run of more frames to decode.
constexpr unsigned maxDeltaRun = 16;

struct PackedHeader {
  uint64_t base = 0;        ///< set whose same stream is the prefix; 0 for none
  uint64_t baseLength = 0;  ///< plain length of that stream
  uint64_t length = 0;      ///< plain length of this stream
};
constexpr size_t packedHeaderSize = 32;

enum class StreamForm { missing, plain, packed };
/// How the set in `setDir` holds stream `name` (plain wins over packed).
StreamForm streamForm(const std::string& setDir, const char* name);
/// Plain length of a stream, plain or packed (from the header); -1 when it is missing or its
/// header cannot be read.
int64_t metadataSize(const std::string& setDir, const char* name);
/// Reads the header of `<setDir>/<name>.zd`.
bool readPackedHeader(const std::string& setDir, const char* name, PackedHeader& header,
                      std::string& error);

/// The plain bytes of stream `name` of the set in `setDir` (a directory in REPO/sets, whose
/// bases are its siblings). False with `error` set (no message printed) when the stream is
/// missing, cannot be read or cannot be decoded.
bool readMetadata(const std::string& setDir, const char* name, std::string& out,
                  std::string& error);

/// A directory in which the metadata streams of a set are plain files: the set's own directory
/// when they are plain there, else a private scratch directory (in TMPDIR) with links to the
/// plain streams and the decoded ones written out, removed again by the destructor.
class SetView {
 public:
  SetView() = default;
  SetView(const SetView&) = delete;
  SetView& operator=(const SetView&) = delete;
  ~SetView();
  /// Places the streams of `setDir` (only `only` when given); false with `error` set.
  bool open(const std::string& setDir, std::string& error, const char* only = nullptr);
  const std::string& dir() const { return dir_; }

 private:
  std::string dir_, scratch_;
};

/// Writes every metadata stream of `setDir` that it has into `toDir`: plain ones as symbolic
/// links, packed ones decoded. False with `error` set.
bool placeMetadata(const std::string& setDir, const std::string& toDir, std::string& error,
                   const char* only = nullptr);

/// True when the regular files `a` and `b` hold the same bytes (false when one cannot be read).
bool sameBytes(const std::string& a, const std::string& b);

/// Packs plain stream `name` of `setDir`, byte for byte the plain one of the next set `baseDir`
/// (often the same file under a second name), as a delta on it without searching for matches,
/// checks it by decoding, and removes the plain stream. 1 done; 0 when the two differ or cannot
/// be read (nothing was changed: the caller packs the stream the general way); -1 failed after a
/// message.
int packSameAsBase(const std::string& setDir, const char* name, const std::string& baseDir,
                   uint64_t baseNumber);

/// Replaces plain stream `name` of `setDir` (whose bytes are `plain`) by its packed form,
/// compressed against `base` (the stream of set `baseNumber`) or independently when `base` is
/// null or the delta is not clearly smaller. The packed file is decoded again and compared
/// before the plain one is removed. False after a message.
bool packStream(const std::string& setDir, const char* name, const std::string& plain,
                const std::string* base, uint64_t baseNumber, int level);
/// Replaces packed stream `name` of `setDir` by its plain form. False after a message.
bool unpackStream(const std::string& setDir, const char* name);

/// Removes what an interrupted change of form left in the set directories of `repo`.
bool tidySets(const Repository& repo);
/// Packs the metadata of every set of a compressed repository that is not the newest of its
/// source, against the next newer set of the same source, and makes the newest plain. Sets
/// stored with compression `off` stay plain. False after a message (the repository stays
/// readable whatever happens).
bool packOlderSets(const Repository& repo);
/// Before the sets `forgotten` leave the manifest: every kept set whose packed stream needs one
/// of them, and the newest kept set of each source, get plain streams. False after a message.
bool unpackBeforeForget(const Repository& repo, const std::vector<uint64_t>& forgotten);

}  // namespace snapchain
