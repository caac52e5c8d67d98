// platform/os.h - the operating-system seam of the four programs.
//
// The core (format/, creator/, restore/, nodedump/) learns about the system only through this
// header. Each operation is the one thing some part of the programs needs; one backend per
// system implements it (posix.cpp, win32.cpp) and CMake compiles exactly one of them.
//
// Error contract: every operation that can fail returns an Outcome. Out-parameters are defined
// only when the result is Outcome::ok. The backend keeps the native error code of the last
// failure (errno or GetLastError) so that lastError()/errorText() can report it; callers compare
// outcomes and codes, never message texts, because texts differ between systems.
//
// Text: paths and names are UTF-16 (char16_t) inside the core, as the Win32 wide API has them.
// The POSIX backend maps native byte names to UTF-16 and back so that every name round-trips:
// valid UTF-8 becomes its UTF-16 form, each byte that is not valid UTF-8 becomes one of the lone
// surrogates U+DC80..U+DCFF, and in names read from the file system '\' becomes U+F05C and each
// control byte 0x01..0x1F becomes U+F001..U+F01F. The UTF-8 form of one of those private-use
// characters is kept as its three bytes (three lone surrogates), so no two names map alike. The
// reverse mapping is applied to every path handed to the system.
#pragma once

#include <cstddef>
#include <cstdint>

namespace os {

// ----------------------------------------------------------------------------------------------
// Constants
// ----------------------------------------------------------------------------------------------

#if defined(_WIN32)
/// Separator between path components in native paths.
inline constexpr char16_t pathSeparator = u'\\';
/// Prefix that lifts the path-length limit of the system (Win32 "\\?\"); empty where none.
inline constexpr char longPathPrefix[] = "\\\\?\\";
/// Narrow separator placed between the output directory and a stream name.
inline constexpr char narrowSeparator = '\\';
/// True where names are stored in the file system as bytes (POSIX): restore then prints and
/// compares relative paths in that native byte form instead of the stored UTF-8.
inline constexpr bool nativeByteNames = false;
#else
inline constexpr char16_t pathSeparator = u'/';
inline constexpr char longPathPrefix[] = "";
inline constexpr char narrowSeparator = '/';
inline constexpr bool nativeByteNames = true;
#endif

/// Length of longPathPrefix in bytes (and in UTF-16 units: it is ASCII).
inline constexpr uint32_t longPathPrefixLength = sizeof(longPathPrefix) - 1;

// Attribute bits of the Win32 attribute word that the programs look at.
inline constexpr uint32_t attrReadOnly = 0x01;
inline constexpr uint32_t attrHidden = 0x02;
inline constexpr uint32_t attrDirectory = 0x10;
inline constexpr uint32_t attrArchive = 0x20;
inline constexpr uint32_t attrNormal = 0x80;
inline constexpr uint32_t attrReparsePoint = 0x400;

/// Longest leaf name in UTF-16 units, terminator excluded (Win32 MAX_PATH - 1).
inline constexpr uint32_t maxNameUnits = 259;

// ----------------------------------------------------------------------------------------------
// Outcomes and handles
// ----------------------------------------------------------------------------------------------

enum class Outcome : uint8_t {
  ok,
  endOfData,      ///< a read at the end of the file, or an enumeration with no further entry
  notFound,       ///< the path or one of its directories does not exist
  accessDenied,   ///< permission refused, or a path that would leave a confined root
  exists,         ///< a directory or file that must be new already exists
  diskFull,       ///< no space left on the device (or a quota)
  other,          ///< any other failure; lastError() tells the native code
  listedOnly,     ///< an enumeration listed an entry whose status could not be read: its find
                  ///< data holds the name only; lastError() tells why; the enumeration goes on
};

/// An open file or directory. Opaque; value() < 0 means none.
struct File {
  intptr_t value = -1;
  bool valid() const { return value >= 0; }
};

/// An open enumeration. Opaque; value() < 0 means none.
struct Find {
  intptr_t value = -1;
  bool valid() const { return value >= 0; }
};

/// What POSIX knows of an entry beyond Win32 find data (lstat/statx, never following a link):
/// the full st_mode, owner, group, link count, device and inode numbers and the three times in
/// nanoseconds since 1970. All zero on Windows.
///
/// noAttributes is set only by the examining ahead of a thread that asked for it
/// (examineAttributesAhead): the directory or link had no extended attributes when it was
/// examined, so listing them again can be left out.
struct PosixStatus {
  uint32_t mode = 0;
  uint32_t uid = 0;
  uint32_t gid = 0;
  uint64_t nlink = 0;
  uint64_t dev = 0;
  uint64_t ino = 0;
  int64_t ctimeNs = 0;
  int64_t mtimeNs = 0;
  int64_t atimeNs = 0;
  bool noAttributes = false;
};

/// One directory entry, as Win32 find data has it.
struct FindData {
  uint32_t attributes = 0;      ///< dwFileAttributes
  uint64_t creationTime = 0;    ///< FILETIME: 100 ns units since 1601-01-01 UTC
  uint64_t lastAccessTime = 0;  ///< FILETIME
  uint64_t lastWriteTime = 0;   ///< FILETIME
  uint64_t size = 0;            ///< full 64-bit size; 0 for a directory
  char16_t name[maxNameUnits + 1] = {};  ///< leaf name, zero-terminated
  PosixStatus posix;            ///< POSIX only (see PosixStatus)
};

// ----------------------------------------------------------------------------------------------
// Files
// ----------------------------------------------------------------------------------------------

enum class StreamMode : uint8_t {
  createTruncate,  ///< write access; create, or truncate an existing file
  openExisting,    ///< read access; the file must exist
  openReadWrite,   ///< read and write access; created when missing, never truncated
};

/// Opens a stream by narrow path (the bytes of the name on POSIX; UTF-8 on Windows, as
/// takeArguments hands over the arguments), with read, write and delete sharing. The creators'
/// streams and nodedump's input go through here.
Outcome openStream(const char* path, StreamMode mode, File& out);

/// Opens a source file for reading by UTF-16 path, with full sharing. Never blocks: a FIFO or
/// device is refused. On POSIX a symbolic link is not followed: reading it yields the link's
/// target text.
Outcome openRead(const char16_t* path, File& out);

/// Opens a source file for reading as openRead does, where the file is an entry of the directory
/// that the enumeration `directory` lists and `path` is its full path. On POSIX the file is
/// opened relative to that directory, already open, by its last name only, so no link anywhere
/// on the path is followed (a directory of the path replaced by a link meanwhile cannot lead the
/// open outside). Without a valid `directory`, and on Windows, it is openRead(path).
Outcome openReadIn(Find directory, const char16_t* path, File& out);

/// Examines an entry of the directory that the enumeration `directory` lists again (`path` is its
/// full path) and fills `data` as the listing did, without following a link. On Windows, where no
/// listing gives a link count, it returns other and leaves `data` alone.
Outcome examineIn(Find directory, const char16_t* path, FindData& data);

/// Opens a set's stream for reading by UTF-16 path (restore), with full sharing.
Outcome openStreamWide(const char16_t* path, File& out);

/// Reads up to `count` bytes. `got` is less than `count` only at the end of the file or when the
/// read failed (then the outcome is not ok, and `got` tells the bytes that did arrive).
Outcome read(File file, void* buffer, uint32_t count, uint32_t& got);

/// Reads up to `count` bytes at an absolute offset, in one call where the system has one; the
/// file position afterwards may be anywhere. `got` as for read.
Outcome readAt(File file, uint64_t offset, void* buffer, uint32_t count, uint32_t& got);

/// Writes `count` bytes. `put` is less than `count` only when the write failed.
Outcome write(File file, const void* buffer, uint32_t count, uint32_t& put);

/// Moves the file position to an absolute offset from the start.
Outcome seek(File file, uint64_t offset);

/// Moves the file position to the end and tells that position (the file's size).
Outcome seekEnd(File file, uint64_t& size);

/// Closes a file. A file that is not valid is ignored.
void close(File file);

/// Sets the size of a file opened with openReadWrite: cut, or grown with zero bytes.
Outcome setFileSize(File file, uint64_t bytes);

/// Maps the first `bytes` bytes of an open file into memory (the file must be at least that
/// long; 0 bytes gives ok with a null view). Read-only for a file opened for reading; with
/// `writable` (a file opened with openReadWrite) stores through the view change the file, as
/// writes would, and stay in the file even when the process dies right after them. The view
/// stays valid after the file is closed, until unmapFile.
Outcome mapFile(File file, uint64_t bytes, bool writable, void*& view);

/// Ends a view of mapFile; `bytes` as mapped. A null view is ignored.
void unmapFile(void* view, uint64_t bytes);

// ----------------------------------------------------------------------------------------------
// Enumeration
// ----------------------------------------------------------------------------------------------

/// Starts an enumeration of `pattern` and returns its first entry. "dir/*" (dir\* on Windows)
/// lists a directory; a pattern without wildcard names one entry; a wildcard in the last
/// component filters. "." and ".." may be returned (the caller skips them). Links are never
/// followed. On POSIX, FIFOs, sockets and device nodes are left out. Returns notFound (or
/// accessDenied, other) when nothing can be listed, endOfData when there is no entry at all.
Outcome findFirst(const char16_t* pattern, Find& out, FindData& data);

/// Starts an enumeration as findFirst does, where the directory that `pattern` lists (the part
/// before its last separator) is an entry of the directory that the enumeration `parent` lists.
/// On POSIX that directory is opened relative to the parent, already open, by its last name
/// only and without following a link (a link there gives a failure, never a listing of what it
/// points to). Without a valid `parent`, and on Windows, it is findFirst(pattern).
Outcome findFirstIn(Find parent, const char16_t* pattern, Find& out, FindData& data);

/// Next entry; endOfData at the end. A listing that fails part-way returns the failure (the
/// enumeration is then over). An entry that is listed but whose status cannot be read (POSIX:
/// lstat refused) gives listedOnly with its name, and the next call goes on; an entry that
/// vanished between listing and examining is skipped. findFirst and findFirstIn return
/// listedOnly the same way, with a valid enumeration.
Outcome findNext(Find find, FindData& data);

/// Ends an enumeration. An enumeration that is not valid is ignored.
void findClose(Find find);

/// Entries listed at a time by an enumeration that examines ahead (see examineAheadOnThisThread).
constexpr uint32_t examineAheadEntries = 64;

/// From now on, the listings of enumerations that the calling thread steps through with findNext
/// (and starts with findFirst/findFirstIn) read up to examineAheadEntries names at a time and have
/// them examined by the calling thread and up to `helpers` further threads together; 0 goes back to
/// examining each entry as it is handed out. findNext still hands out the same entries with the
/// same outcomes and error codes in the same order; only the moment each entry is examined moves
/// earlier (never before its directory was listed). findClose may run on any thread. Without
/// effect on Windows, where the listing itself carries the find data.
void examineAheadOnThisThread(uint32_t helpers);

/// With `on`, the examining ahead of this thread's enumerations (see examineAheadOnThisThread)
/// also asks each directory and link for the size of its list of extended attributes and sets
/// PosixStatus::noAttributes of those that have none. Regular files are left alone (whoever
/// opens one lists its attributes through the open file). Nothing is asked while an xattr fault
/// is injected (test builds), so that every listing meets its faults. Without effect on Windows.
void examineAttributesAhead(bool on);

// ----------------------------------------------------------------------------------------------
// Paths and code pages
// ----------------------------------------------------------------------------------------------

/// Makes `path` absolute against the current directory, lexically (like GetFullPathNameW):
/// "." and ".." are folded, symbolic links are not resolved, a trailing separator is kept.
/// Writes at most `capacity` units including the terminator; `length` excludes it.
Outcome fullPath(const char16_t* path, char16_t* out, uint32_t capacity, uint32_t& length);

/// Tells what a path given by the user names, following symbolic links: ok for a directory,
/// exists (lastError() ENOTDIR, ERROR_DIRECTORY) for anything else, notFound when nothing is
/// there, another outcome when the system cannot tell.
Outcome probeDirectory(const char16_t* path);

/// Hands the program its command-line arguments as the system has them; every main calls it
/// first. POSIX: argc and argv stay as they are (the bytes are the names). Windows: they are taken
/// again as UTF-16 from the system (the wide command line, split as the C runtime splits it for
/// wmain) and converted to UTF-8, so that names in any language arrive whatever the ANSI and OEM
/// code pages are; for ASCII arguments nothing changes. The strings live as long as the process.
void takeArguments(int& argc, char**& argv);

/// Converts command-line bytes as takeArguments hands them over (UTF-8; on POSIX any bytes, see
/// above) to UTF-16. `count` bytes are converted, terminator included if counted. Returns the
/// number of units written, 0 on failure (bad input or too small an output).
uint32_t argToWide(const char* bytes, uint32_t count, char16_t* out, uint32_t capacity);

/// Converts UTF-16 to standard UTF-8, like WideCharToMultiByte(CP_UTF8). Returns the bytes
/// written, 0 on failure. On POSIX the lone surrogates U+DC80..U+DCFF become their raw bytes.
uint32_t wideToUtf8(const char16_t* units, uint32_t count, char* out, uint32_t capacity);

/// Converts a UTF-16 path to the bytes that the file system stores for it (POSIX: the reverse
/// name mapping; Windows: UTF-8). Returns the bytes written, 0 on failure.
uint32_t wideToNative(const char16_t* units, uint32_t count, char* out, uint32_t capacity);

// ----------------------------------------------------------------------------------------------
// Creating entries and setting their metadata (restore)
//
// Each takes a full path and `rootLength`: the first rootLength units of the path name a trusted
// directory (the restore target). Everything after it is resolved beneath that directory without
// following any symbolic link, so no operation can reach outside it; an attempt gives
// accessDenied. rootLength 0 means no confinement.
// ----------------------------------------------------------------------------------------------

/// Creates a directory. exists when it is already there (directory or not). On POSIX `mode` is
/// the permission the directory is created with (the umask applies); Windows ignores it.
Outcome createDirectory(const char16_t* path, uint32_t rootLength, uint32_t mode = 0777);

/// createDirectory, then openDirectory of the new directory into `out`, with the path beneath
/// the root resolved once for both (POSIX). The outcome is createDirectory's when that fails
/// (exists: nothing was made or opened), else openDirectory's.
Outcome createOpenDirectory(const char16_t* path, uint32_t rootLength, uint32_t mode, File& out);

/// Creates a new file for writing, with full sharing. An existing file of that name is replaced
/// by a new one, never opened: its name is removed first (POSIX), so a hard link that shares its
/// data with a file elsewhere keeps that data. A link, directory or special file there is
/// refused (accessDenied); the file named by keepFile is never replaced (exists). On POSIX
/// `mode` is the permission a new file is created with (the umask applies); Windows ignores it.
Outcome createFile(const char16_t* path, uint32_t rootLength, File& out, uint32_t mode = 0666);

/// Opens the trusted root of the confined operations once for a run: the first `rootLength`
/// units of `path`. Until releaseRoot(), the operations whose root is that same path use the
/// open directory instead of opening the root again on every call (POSIX; elsewhere nothing is
/// held). A root that cannot be opened is not held; each operation then reports it.
Outcome holdRoot(const char16_t* path, uint32_t rootLength);
void releaseRoot();

/// Names a file, by narrow path as for openStream, that the create operations must never
/// replace or write through (restore's own log). It is recognised by identity, so any path to it
/// counts: createFile and createSymlink give exists there. An empty path forgets it.
Outcome keepFile(const char* path);

/// Opens an existing directory so that its attributes and times can be set
/// (FILE_FLAG_BACKUP_SEMANTICS). Anything that is not a directory (a file; on POSIX also a link,
/// which gives accessDenied) is refused.
Outcome openDirectory(const char16_t* path, uint32_t rootLength, File& out);

/// Creates a symbolic link whose target text is `target` (`length` bytes, native). An existing
/// file or link of that name is replaced, a directory is not (exists), nor the file named by
/// keepFile (exists). POSIX only; other systems return other.
Outcome createSymlink(const char16_t* path, uint32_t rootLength, const char* target,
                      uint32_t length);

/// Sets an entry's attribute word (read-only, hidden, archive, ...). On POSIX: read-only clears
/// the write bits of a file; archive on a file sets the execute bits the umask allows; the
/// other bits have no effect; symbolic links are left alone.
Outcome setAttributes(const char16_t* path, uint32_t rootLength, uint32_t attributes);

/// Sets the attribute word of an open file or directory through its handle, with the meaning
/// setAttributes gives it. On POSIX this changes the mode of the entry the handle holds, never
/// one that a name points to meanwhile.
Outcome setAttributes(File file, uint32_t attributes);

/// Sets the three times of an open file or directory (FILETIME values). On POSIX the creation
/// time cannot be set and is ignored.
Outcome setTimes(File file, uint64_t creationTime, uint64_t lastAccessTime,
                 uint64_t lastWriteTime);

/// Sets the times of a symbolic link itself (POSIX); other systems return other.
Outcome setLinkTimes(const char16_t* path, uint32_t rootLength, uint64_t lastAccessTime,
                     uint64_t lastWriteTime);

// ----------------------------------------------------------------------------------------------
// POSIX metadata: owner, full mode, extended attributes, hard links
//
// Only the POSIX backend implements these; on Windows (posixMetadata false) each returns other
// and the programs never call them.
// ----------------------------------------------------------------------------------------------

/// True where the creators record, and restore applies, PosixStatus and extended attributes.
#if defined(_WIN32)
inline constexpr bool posixMetadata = false;
#else
inline constexpr bool posixMetadata = true;
#endif

/// Lists the names of the extended attributes of the entry at `path` without following a link
/// (llistxattr): zero-terminated names one after the other, `length` bytes in all. A file
/// system without extended attributes gives ok with length 0. Where `directory` is an open
/// listing (as for openReadIn), the entry is the one of that name inside it, reached without
/// following any link on the way (listxattrat from the directory's descriptor where the kernel
/// has it); otherwise `path` is resolved as it stands. The size of the list is asked first, so
/// an entry without attributes costs one call.
Outcome listExtendedAttributes(Find directory, const char16_t* path, char* out,
                               uint32_t capacity, uint32_t& length);

/// Reads the value of extended attribute `name` of the entry at `path` without following a
/// link (lgetxattr); `directory` as for listExtendedAttributes. notFound when the attribute went
/// away meanwhile.
Outcome readExtendedAttribute(Find directory, const char16_t* path, const char* name, void* out,
                              uint32_t capacity, uint32_t& length);

/// The same two for a regular file open through openRead or openReadIn: through its descriptor,
/// so that whichever thread holds the file open lists its attributes without looking its name up
/// again. (The File of a link holds the link's text, not the link: a link's attributes are
/// listed by path.)
Outcome listExtendedAttributes(File file, char* out, uint32_t capacity, uint32_t& length);
Outcome readExtendedAttribute(File file, const char* name, void* out, uint32_t capacity,
                              uint32_t& length);

/// True when the process may give files away (the effective user is root).
bool mayChangeOwner();

/// The permission bits that the system clears from the mode of every entry the process creates
/// (the umask).
uint32_t creationMask();

/// Sets owner and group of an open file or directory (fchown).
Outcome setOwner(File file, uint32_t uid, uint32_t gid);

/// Sets owner and group of the symbolic link at the confined path itself.
Outcome setLinkOwner(const char16_t* path, uint32_t rootLength, uint32_t uid, uint32_t gid);

/// Sets all twelve permission bits of an open file or directory (fchmod).
Outcome setMode(File file, uint32_t mode);

/// Sets an extended attribute of an open file or directory (fsetxattr).
Outcome setExtendedAttribute(File file, const char* name, const void* value, uint32_t length);

/// Device and inode numbers of an open file.
Outcome fileIdentity(File file, uint64_t& dev, uint64_t& ino);

/// Makes `path` a new name of the regular file or link at `existing` (linkat without following
/// a link). Both paths lie beneath the same confined root of `rootLength` units. The entry at
/// `existing` must still be the one with device and inode `dev`, `ino` (else accessDenied). An
/// entry at `path` that is not a directory is replaced.
Outcome createHardLink(const char16_t* existing, const char16_t* path, uint32_t rootLength,
                       uint64_t dev, uint64_t ino);

// ----------------------------------------------------------------------------------------------
// Memory
// ----------------------------------------------------------------------------------------------

/// Heap allocation of a large block (tables of many megabytes that live for a whole run): `bytes`
/// of zero-filled, readable and writable memory straight from the system, which it may back with
/// large pages (POSIX: an anonymous mapping, 2 MiB aligned when it is at least that large, with
/// transparent huge pages asked for; Windows: VirtualAlloc). Pages are committed on first touch
/// where the system does so. Returns null when there is no memory (lastError() tells why).
void* allocateLarge(size_t bytes);

/// Frees a block of allocateLarge; `bytes` is the size it was allocated with. Null is ignored.
void freeLarge(void* block, size_t bytes);

// ----------------------------------------------------------------------------------------------
// Threads
// ----------------------------------------------------------------------------------------------

/// Processors this process may run on (POSIX: its affinity mask; Windows: the process affinity
/// mask), at least 1.
uint32_t usableProcessors();

/// Most threads a run uses for work that can go ahead in parallel. SNAPSHOT_THREADS, when it
/// holds a whole number from 1 to maxWorkerThreads, sets it; otherwise it is usableProcessors(),
/// at most defaultThreadCap. 1 means that one thread does everything, in order.
constexpr uint32_t maxWorkerThreads = 256;
constexpr uint32_t defaultThreadCap = 16;
uint32_t workerThreads();

/// The thread count that a SNAPSHOT_THREADS value (null when unset) gives with `processors`
/// usable processors; what workerThreads() returns. Separate so that it can be tested.
uint32_t chooseWorkerThreads(const char* setting, uint32_t processors);

// ----------------------------------------------------------------------------------------------
// Errors and clocks
// ----------------------------------------------------------------------------------------------

/// Native code of the last failure of this layer on the calling thread (errno, GetLastError).
uint32_t lastError();

/// Message text of a native error code in the OEM code page (UTF-8 on POSIX), zero-terminated,
/// with any trailing line end as the system gives it. Returns the bytes written (terminator
/// excluded); 0 when the system has no text (the buffer then holds the code in digits).
uint32_t errorText(uint32_t code, char* out, uint32_t capacity);

/// Millisecond tick count, wrapping at 32 bits (GetTickCount).
uint32_t tickCount();

/// Processor cycle counter (rdtsc on x86-64; a monotonic nanosecond clock elsewhere).
uint64_t cycleCounter();

}  // namespace os
