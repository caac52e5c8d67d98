// restore/posixApply.h - owner, mode, extended attributes and hard links from $fsposix.
//
// A set made on POSIX holds $fsposix and $fsxattr beside the five streams (format/
// posixRecords.h). When both are there, the header is right and $fsposix holds exactly one record
// per $fsnodes record, restore applies them through the handle of the entry it made:
//   - files are created accessible to their owner only (0600; directories 0700) and get their
//     final mode after their content (directories: after their entries), so nothing is readable
//     by others on the way;
//   - owner and group when the process may give files away (root); otherwise the restoring user
//     keeps them, without an error;
//   - the extended attributes (ACLs and capabilities among them), one $errors line for each that
//     cannot be set; a user other than root skips the privileged namespaces (security., trusted.)
//     silently when the system refuses them, as it skips owners;
//   - the full mode, set-user-id, set-group-id and sticky bits only where the owner was restored;
//   - regular files of the set that share device and inode numbers (link count above 1) become
//     hard links to the first of them restored in this run; the link is made beneath the target
//     and only to the file this run created there.
// A record with mode 0 means "nothing known" (a node replayed from a set without metadata): that
// entry is restored as without $fsposix. Metadata that does not match the set gets one $errors
// line and is not used at all; without $fsposix restore does exactly what it did before.
#pragma once

#include <cstdint>

#include "format/posixRecords.h"
#include "format/records.h"
#include "platform/os.h"
#include "restore/errorLog.h"

namespace restore {

class PosixApply {
 public:
  static constexpr uint32_t batchRecords = 4096;
  /// Largest attribute block of one node that is read ($fsxattr allows more; such a node gets
  /// one $errors line).
  static constexpr uint32_t maxNodeAttributes = 16u << 20;

  PosixApply() = default;
  ~PosixApply();
  PosixApply(const PosixApply&) = delete;
  PosixApply& operator=(const PosixApply&) = delete;

  /// Opens `<base>$fsposix` and `<base>$fsxattr` (`base` is zero-terminated and `baseUnits`
  /// long; `scratch` is a buffer of `scratchUnits` for the paths) and checks them against the
  /// open $fsnodes, whose position is left at its start.
  void load(const char16_t* base, uint32_t baseUnits, char16_t* scratch, uint32_t scratchUnits,
            os::File nodes, ErrorLog* log);
  bool active() const { return active_; }

  /// What a worker thread needs to apply owners, modes and extended attributes as this object
  /// does: taken on this object's thread, with a $fsxattr handle of the worker's own.
  struct Shared {
    bool active = false;
    bool mayChangeOwner = false;
    uint32_t creationMask = 0777;
    uint64_t xattrSize = 0;
    os::File xattr;
  };
  /// Fills `out` (`base` as for load()); false when $fsxattr cannot be opened again.
  bool share(const char16_t* base, uint32_t baseUnits, char16_t* scratch, uint32_t scratchUnits,
             Shared& out) const;
  /// Makes this object, on a worker thread, apply metadata with what share() gave (its
  /// $fsxattr handle is closed by this object) and lines to `log`. Only apply() and
  /// creationMode() are used on it; records and hard links stay with the object shared.
  void useShared(const Shared& shared, ErrorLog* log);

  /// The record of node `index` (0-based in $fsnodes) for an entry of file type `type`
  /// (fmt::modeRegular, modeDirectory, modeLink); false when there is none, it says nothing
  /// (mode 0), or it is of another type (one $errors line about the entry at `path`).
  bool record(uint32_t index, uint32_t type, const char16_t* path, uint32_t units, uint16_t attr,
              uint64_t size, fmt::PosixRecord& out);

  /// True when record() for node `index` and file type `type` would write no line to $errors
  /// (and so may be called ahead of making the entry); it writes none itself.
  bool recordIsQuiet(uint32_t index, uint32_t type);

  /// For a regular file whose inode was restored before in this run: makes `path` a hard link
  /// to it. True when the link was made; false when the file is to be created as usual (no
  /// earlier name, or the link failed: then one $errors line says so).
  /// Only a name whose record has the first name's size and checksums is linked: two records
  /// of one inode with different content (a file changed during the snapshot, a damaged set)
  /// are restored each with its own.
  bool linkToFirst(const fmt::PosixRecord& meta, const fmt::NodeRecord& node,
                   const char16_t* path, uint32_t units, uint32_t rootLength);
  /// Remembers the file just made at `path` (`handle` still open) as the first name of its
  /// inode, when the record says it has more.
  void noteFirst(const fmt::PosixRecord& meta, const fmt::NodeRecord& node, const char16_t* path,
                 uint32_t units, os::File handle);
  /// True when a file of record `meta` made now would become the first name of its inode
  /// (noteFirst would remember it).
  bool wantsFirst(const fmt::PosixRecord& meta);
  /// noteFirst for a file whose identity (`madeDev`, `madeIno`) was taken while it was open.
  void noteMade(const fmt::PosixRecord& meta, const fmt::NodeRecord& node, const char16_t* path,
                uint32_t units, uint64_t madeDev, uint64_t madeIno);

  /// The permission a new file of record `meta` is created with: its final mode where that
  /// shows nothing more than the finished file will (readable by everyone, writable by its
  /// owner alone, no special bits, no extended attributes, untouched by the umask), else
  /// 0600, open to its owner only until apply() sets the mode.
  uint32_t creationMode(const fmt::PosixRecord& meta) const;

  /// Owner, extended attributes and mode, through `handle`. `createdMode` is the permission
  /// the entry was created with (creationMode); the mode is not set again when it is the final
  /// one already.
  void apply(const fmt::PosixRecord& meta, os::File handle, const char16_t* path, uint32_t units,
             uint16_t attr, uint64_t size, uint32_t createdMode = noCreatedMode);
  static constexpr uint32_t noCreatedMode = 0xFFFFFFFFu;
  /// Owner and group of a symbolic link (nothing else of a link can be set).
  void applyToLink(const fmt::PosixRecord& meta, const char16_t* path, uint32_t units,
                   uint32_t rootLength, uint16_t attr, uint64_t size);

  void close();

 private:
  struct FirstName {
    uint64_t dev = 0, ino = 0;            ///< as recorded in the set
    uint64_t madeDev = 0, madeIno = 0;    ///< of the file this run made
    uint64_t pathOffset = 0;              ///< in names_
    uint32_t pathUnits = 0;
    uint64_t size = 0;                    ///< the first name's size and checksums
    uint32_t crc0 = 0, crc1 = 0;
    bool used = false;
  };

  bool fetch(uint32_t index);
  FirstName* findFirst(uint64_t dev, uint64_t ino, bool insert);
  bool growTable();
  void applyAttributes(const fmt::PosixRecord& meta, os::File handle, const char16_t* path,
                     uint32_t units, uint16_t attr, uint64_t size);

  ErrorLog* log_ = nullptr;
  bool active_ = false;
  bool mayChangeOwner_ = false;
  uint32_t creationMask_ = 0777;  ///< the process's umask (all bits: nothing created as is)
  os::File posix_;
  os::File xattr_;
  uint64_t xattrSize_ = 0;
  uint32_t records_ = 0;
  uint32_t batchStart_ = 0;
  uint32_t batchCount_ = 0;
  uint8_t batch_[batchRecords * fmt::posixRecordSize] = {};
  uint8_t* attributes_ = nullptr;
  uint32_t attributesCapacity_ = 0;

  FirstName* table_ = nullptr;
  uint32_t tableSlots_ = 0;
  uint32_t tableUsed_ = 0;
  char16_t* names_ = nullptr;
  uint64_t namesUsed_ = 0;
  uint64_t namesCapacity_ = 0;
  char16_t linkPath_[32768 + 8] = {};
};

}  // namespace restore
