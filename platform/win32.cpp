// platform/win32.cpp - the Windows backend of platform/os.h (native, or cross-compiled with
// mingw-w64 and run under Wine).
//
// Each operation is one Win32 call with the flags and share modes the programs are defined with;
// the layer only translates types (char16_t <-> WCHAR, FILETIME <-> uint64_t, HANDLE <-> File)
// and turns the thread's last error into an Outcome. Nothing here buffers or retries, and memory
// is allocated only when asked for (allocateLarge).
//
// The native code of the last failure is kept per thread (lastError()), because a later call
// that succeeds may change GetLastError() (CreateFile with CREATE_ALWAYS sets
// ERROR_ALREADY_EXISTS on success, for one).
//
// Restore's file creation goes beyond one call on purpose: a file is made with CREATE_NEW, and an
// existing one is deleted and made anew rather than truncated (CREATE_ALWAYS would write through
// a hard link); its attributes are set through its handle. keepFile and openDirectory compare
// file identities and attributes through GetFileInformationByHandle.
//
// Confinement (rootLength) does not apply here: restore refuses names with separators, "." and
// "..", and Windows has no symbolic links that restore could create, so a path built from the
// target and checked names cannot leave the target.
#if !defined(_WIN32)
#error "platform/win32.cpp is the Windows backend; POSIX builds compile platform/posix.cpp"
#endif

#include "platform/os.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#include <intrin.h>

#include <cstring>

namespace os {

static_assert(sizeof(wchar_t) == sizeof(char16_t), "WCHAR must be a UTF-16 unit");
static_assert(sizeof(HANDLE) == sizeof(intptr_t), "a HANDLE must fit a File");

namespace {

thread_local uint32_t savedError = 0;

const WCHAR* wide(const char16_t* text) { return reinterpret_cast<const WCHAR*>(text); }
WCHAR* wide(char16_t* text) { return reinterpret_cast<WCHAR*>(text); }

HANDLE handleOf(File file) { return reinterpret_cast<HANDLE>(file.value); }

// Not in every SDK's headers.
constexpr DWORD errorDiskQuotaExceeded = 1295;

constexpr DWORD shareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

Outcome outcomeOf(DWORD code) {
  switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME:
    case ERROR_BAD_PATHNAME:
      return Outcome::notFound;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_WRITE_PROTECT:
      return Outcome::accessDenied;
    case ERROR_ALREADY_EXISTS:
    case ERROR_FILE_EXISTS:
      return Outcome::exists;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
    case errorDiskQuotaExceeded:
      return Outcome::diskFull;
    case ERROR_NO_MORE_FILES:
    case ERROR_HANDLE_EOF:
      return Outcome::endOfData;
    default:
      return Outcome::other;
  }
}

/// Records the calling thread's last error and tells its outcome.
Outcome fail() {
  DWORD code = GetLastError();
  savedError = code;
  return outcomeOf(code);
}

/// Records a failure that has no system call behind it.
Outcome failWith(DWORD code) {
  savedError = code;
  SetLastError(code);
  return outcomeOf(code);
}

/// CreateFile gives INVALID_HANDLE_VALUE on failure; a null handle counts as a failure too.
Outcome opened(HANDLE h, File& out) {
  if (h == INVALID_HANDLE_VALUE) return fail();
  if (h == nullptr) return failWith(ERROR_INVALID_HANDLE);
  out.value = reinterpret_cast<intptr_t>(h);
  return Outcome::ok;
}

uint64_t fromFiletime(const FILETIME& t) {
  return (uint64_t(t.dwHighDateTime) << 32) | t.dwLowDateTime;
}

FILETIME toFiletime(uint64_t v) {
  FILETIME t;
  t.dwLowDateTime = DWORD(v);
  t.dwHighDateTime = DWORD(v >> 32);
  return t;
}

void copyFindData(const WIN32_FIND_DATAW& in, FindData& out) {
  out.attributes = in.dwFileAttributes;
  out.creationTime = fromFiletime(in.ftCreationTime);
  out.lastAccessTime = fromFiletime(in.ftLastAccessTime);
  out.lastWriteTime = fromFiletime(in.ftLastWriteTime);
  out.size = (uint64_t(in.nFileSizeHigh) << 32) | in.nFileSizeLow;
  static_assert(sizeof(in.cFileName) / sizeof(in.cFileName[0]) == maxNameUnits + 1);
  uint32_t i = 0;
  for (; i < maxNameUnits && in.cFileName[i]; ++i) out.name[i] = char16_t(in.cFileName[i]);
  out.name[i] = 0;
}

/// True when the last component of a pattern holds a wildcard (then "no match" is an empty
/// listing, not a missing entry).
bool lastComponentHasWildcard(const char16_t* pattern) {
  bool wild = false;
  for (const char16_t* p = pattern; *p; ++p) {
    if (*p == u'\\' || *p == u'/') wild = false;
    else if (*p == u'*' || *p == u'?') wild = true;
  }
  return wild;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Files
// ---------------------------------------------------------------------------------------------

Outcome openStream(const char* path, StreamMode mode, File& out) {
  // The narrow path is UTF-8 (takeArguments); the file system gets it in UTF-16.
  thread_local WCHAR widePath[32768];
  if (MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path, -1, widePath, 32768) <= 0) {
    return fail();
  }
  if (mode == StreamMode::openReadWrite) {
    HANDLE h = CreateFileW(widePath, GENERIC_READ | GENERIC_WRITE, shareAll, nullptr, OPEN_ALWAYS,
                           0, nullptr);
    return opened(h, out);
  }
  bool create = mode == StreamMode::createTruncate;
  HANDLE h = CreateFileW(widePath, create ? GENERIC_WRITE : GENERIC_READ, shareAll, nullptr,
                         create ? CREATE_ALWAYS : OPEN_EXISTING, 0, nullptr);
  return opened(h, out);
}

Outcome openRead(const char16_t* path, File& out) {
  HANDLE h = CreateFileW(wide(path), GENERIC_READ, shareAll, nullptr, OPEN_EXISTING, 0, nullptr);
  return opened(h, out);
}

// Windows keeps the path-based calls that the programs are defined with; the enumeration handle
// is not used to resolve the path.
Outcome openReadIn(Find, const char16_t* path, File& out) { return openRead(path, out); }

Outcome examineIn(Find, const char16_t*, FindData&) { return failWith(ERROR_NOT_SUPPORTED); }

Outcome openStreamWide(const char16_t* path, File& out) {
  HANDLE h = CreateFileW(wide(path), GENERIC_READ, shareAll, nullptr, OPEN_EXISTING, 0, nullptr);
  return opened(h, out);
}

Outcome read(File file, void* buffer, uint32_t count, uint32_t& got) {
  DWORD n = 0;
  BOOL ok = ReadFile(handleOf(file), buffer, count, &n, nullptr);
  got = n;
  if (!ok) {
    Outcome o = fail();
    // A pipe whose writer has gone reports its end as an error.
    return o == Outcome::endOfData || savedError == ERROR_BROKEN_PIPE ? Outcome::endOfData : o;
  }
  return n == 0 && count > 0 ? Outcome::endOfData : Outcome::ok;
}

Outcome write(File file, const void* buffer, uint32_t count, uint32_t& put) {
  put = 0;
  const char* from = static_cast<const char*>(buffer);
  // One WriteFile moves everything to a disk file; the loop only matters for pipes.
  while (put < count) {
    DWORD n = 0;
    if (!WriteFile(handleOf(file), from + put, count - put, &n, nullptr)) {
      put += n;
      return fail();
    }
    if (n == 0) return failWith(ERROR_WRITE_FAULT);
    put += n;
  }
  return Outcome::ok;
}

Outcome readAt(File file, uint64_t offset, void* buffer, uint32_t count, uint32_t& got) {
  // A synchronous handle reads at the offset the OVERLAPPED names (and moves its position).
  OVERLAPPED at = {};
  at.Offset = DWORD(offset);
  at.OffsetHigh = DWORD(offset >> 32);
  DWORD n = 0;
  BOOL ok = ReadFile(handleOf(file), buffer, count, &n, &at);
  got = n;
  if (!ok) return fail();  // the end of the file is endOfData
  return n == 0 && count > 0 ? Outcome::endOfData : Outcome::ok;
}

Outcome seek(File file, uint64_t offset) {
  LONG high = LONG(offset >> 32);
  SetLastError(NO_ERROR);
  DWORD low = SetFilePointer(handleOf(file), LONG(DWORD(offset)), &high, FILE_BEGIN);
  if (low == INVALID_SET_FILE_POINTER && GetLastError() != NO_ERROR) return fail();
  return Outcome::ok;
}

Outcome setFileSize(File file, uint64_t bytes) {
  LARGE_INTEGER at;
  at.QuadPart = LONGLONG(bytes);
  if (!SetFilePointerEx(handleOf(file), at, nullptr, FILE_BEGIN)) return fail();
  if (!SetEndOfFile(handleOf(file))) return fail();
  return Outcome::ok;
}

Outcome mapFile(File file, uint64_t bytes, bool writable, void*& view) {
  view = nullptr;
  if (bytes == 0) return Outcome::ok;
  HANDLE section = CreateFileMappingW(handleOf(file), nullptr,
                                      writable ? PAGE_READWRITE : PAGE_READONLY,
                                      DWORD(bytes >> 32), DWORD(bytes), nullptr);
  if (!section) return fail();
  // The view keeps the section alive; its handle is not needed any more.
  void* mapped = MapViewOfFile(section, writable ? FILE_MAP_WRITE : FILE_MAP_READ, 0, 0,
                               SIZE_T(bytes));
  Outcome o = mapped ? Outcome::ok : fail();
  CloseHandle(section);
  view = mapped;
  return o;
}

void unmapFile(void* view, uint64_t bytes) {
  (void)bytes;
  if (view) UnmapViewOfFile(view);
}

Outcome seekEnd(File file, uint64_t& size) {
  LONG high = 0;
  SetLastError(NO_ERROR);
  DWORD low = SetFilePointer(handleOf(file), 0, &high, FILE_END);
  if (low == INVALID_SET_FILE_POINTER && GetLastError() != NO_ERROR) return fail();
  size = (uint64_t(DWORD(high)) << 32) | low;
  return Outcome::ok;
}

void close(File file) {
  if (file.valid()) CloseHandle(handleOf(file));
}

// ---------------------------------------------------------------------------------------------
// Enumeration
// ---------------------------------------------------------------------------------------------

Outcome findFirst(const char16_t* pattern, Find& out, FindData& data) {
  WIN32_FIND_DATAW fd;
  HANDLE h = FindFirstFileW(wide(pattern), &fd);
  if (h == INVALID_HANDLE_VALUE) {
    Outcome o = fail();
    if (o == Outcome::notFound && savedError == ERROR_FILE_NOT_FOUND &&
        lastComponentHasWildcard(pattern)) {
      return Outcome::endOfData;
    }
    return o;
  }
  out.value = reinterpret_cast<intptr_t>(h);
  copyFindData(fd, data);
  return Outcome::ok;
}

Outcome findFirstIn(Find, const char16_t* pattern, Find& out, FindData& data) {
  return findFirst(pattern, out, data);
}

Outcome findNext(Find find, FindData& data) {
  WIN32_FIND_DATAW fd;
  if (!FindNextFileW(reinterpret_cast<HANDLE>(find.value), &fd)) {
    // ERROR_NO_MORE_FILES is the end; anything else is a listing that failed part-way.
    return fail();
  }
  copyFindData(fd, data);
  return Outcome::ok;
}

void findClose(Find find) {
  if (find.valid()) FindClose(reinterpret_cast<HANDLE>(find.value));
}

void examineAheadOnThisThread(uint32_t) {}
void examineAttributesAhead(bool) {}

// ---------------------------------------------------------------------------------------------
// Paths and code pages
// ---------------------------------------------------------------------------------------------

Outcome fullPath(const char16_t* path, char16_t* out, uint32_t capacity, uint32_t& length) {
  DWORD n = GetFullPathNameW(wide(path), capacity, wide(out), nullptr);
  if (n == 0) return fail();
  // Too small a buffer: the result is the size needed, terminator included.
  if (n >= capacity) return failWith(ERROR_INSUFFICIENT_BUFFER);
  length = n;
  return Outcome::ok;
}

Outcome probeDirectory(const char16_t* path) {
  DWORD attributes = GetFileAttributesW(wide(path));
  if (attributes == INVALID_FILE_ATTRIBUTES) return fail();
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    failWith(ERROR_DIRECTORY);
    return Outcome::exists;
  }
  return Outcome::ok;
}

// The C runtime's own splitter of the wide command line, the one that runs before wmain
// (msvcrt.dll exports it on every Windows and in Wine).
struct CrtStartupInfo {
  int newMode;
};
extern "C" __attribute__((dllimport)) int __cdecl __wgetmainargs(int* argc, wchar_t*** argv,
                                                                   wchar_t*** env,
                                                                   int expandWildcards,
                                                                   CrtStartupInfo* info);

void takeArguments(int& argc, char**& argv) {
  int count = 0;
  wchar_t** wideArgs = nullptr;
  wchar_t** environment = nullptr;
  CrtStartupInfo info = {0};
  if (__wgetmainargs(&count, &wideArgs, &environment, 0, &info) != 0 || !wideArgs || count < 0) {
    return;  // keep what main was given
  }
  char** args =
      static_cast<char**>(HeapAlloc(GetProcessHeap(), 0, sizeof(char*) * (size_t(count) + 1)));
  if (!args) return;
  for (int i = 0; i < count; ++i) {
    int bytes = WideCharToMultiByte(CP_UTF8, 0, wideArgs[i], -1, nullptr, 0, nullptr, nullptr);
    char* arg =
        bytes > 0 ? static_cast<char*>(HeapAlloc(GetProcessHeap(), 0, SIZE_T(bytes))) : nullptr;
    if (!arg ||
        WideCharToMultiByte(CP_UTF8, 0, wideArgs[i], -1, arg, bytes, nullptr, nullptr) <= 0) {
      return;  // no memory: keep what main was given
    }
    args[i] = arg;
  }
  args[count] = nullptr;
  argc = count;
  argv = args;
}

uint32_t argToWide(const char* bytes, uint32_t count, char16_t* out, uint32_t capacity) {
  int n = MultiByteToWideChar(CP_UTF8, 0, bytes, int(count), wide(out), int(capacity));
  if (n <= 0) {
    fail();
    return 0;
  }
  return uint32_t(n);
}

uint32_t wideToUtf8(const char16_t* units, uint32_t count, char* out, uint32_t capacity) {
  int n = WideCharToMultiByte(CP_UTF8, 0, wide(units), int(count), out, int(capacity), nullptr,
                              nullptr);
  if (n <= 0) {
    fail();
    return 0;
  }
  return uint32_t(n);
}

uint32_t wideToNative(const char16_t* units, uint32_t count, char* out, uint32_t capacity) {
  // Windows file systems store UTF-16; their byte form here is UTF-8.
  return wideToUtf8(units, count, out, capacity);
}

// ---------------------------------------------------------------------------------------------
// Creating entries and setting their metadata
// ---------------------------------------------------------------------------------------------

Outcome createDirectory(const char16_t* path, uint32_t /*rootLength*/, uint32_t /*mode*/) {
  if (!CreateDirectoryW(wide(path), nullptr)) return fail();
  return Outcome::ok;
}

namespace {

// The file that keepFile named: its volume and file index, valid when keepSet.
bool keepSet = false;
DWORD keepVolume = 0;
DWORD keepIndexHigh = 0;
DWORD keepIndexLow = 0;

/// True when `path` names the file that keepFile named.
bool isKept(const char16_t* path) {
  if (!keepSet) return false;
  HANDLE h = CreateFileW(wide(path), FILE_READ_ATTRIBUTES, shareAll, nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  BY_HANDLE_FILE_INFORMATION info;
  bool same = GetFileInformationByHandle(h, &info) && info.dwVolumeSerialNumber == keepVolume &&
              info.nFileIndexHigh == keepIndexHigh && info.nFileIndexLow == keepIndexLow;
  CloseHandle(h);
  return same;
}

}  // namespace

Outcome holdRoot(const char16_t*, uint32_t) { return Outcome::ok; }

void releaseRoot() {}

Outcome keepFile(const char* path) {
  keepSet = false;
  if (!path || !*path) return Outcome::ok;
  // The narrow path is UTF-8, as for openStream.
  static WCHAR widePath[32768];
  if (MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path, -1, widePath, 32768) <= 0) {
    return fail();
  }
  HANDLE h = CreateFileW(widePath, FILE_READ_ATTRIBUTES, shareAll, nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return fail();
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(h, &info)) {
    Outcome o = fail();
    CloseHandle(h);
    return o;
  }
  CloseHandle(h);
  keepVolume = info.dwVolumeSerialNumber;
  keepIndexHigh = info.nFileIndexHigh;
  keepIndexLow = info.nFileIndexLow;
  keepSet = true;
  return Outcome::ok;
}

Outcome createFile(const char16_t* path, uint32_t /*rootLength*/, File& out, uint32_t /*mode*/) {
  // A new file; an existing one is deleted first rather than truncated, so that a hard link
  // does not carry the new bytes to its other names.
  HANDLE h = CreateFileW(wide(path), GENERIC_WRITE, shareAll, nullptr, CREATE_NEW, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE && GetLastError() == ERROR_FILE_EXISTS) {
    if (isKept(path)) return failWith(ERROR_FILE_EXISTS);
    if (!DeleteFileW(wide(path))) return fail();
    h = CreateFileW(wide(path), GENERIC_WRITE, shareAll, nullptr, CREATE_NEW, 0, nullptr);
  }
  return opened(h, out);
}

Outcome openDirectory(const char16_t* path, uint32_t /*rootLength*/, File& out) {
  HANDLE h = CreateFileW(wide(path), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                         OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE || h == nullptr) return opened(h, out);
  // Backup semantics open files too: anything but a directory is refused.
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(h, &info)) {
    Outcome o = fail();
    CloseHandle(h);
    return o;
  }
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    CloseHandle(h);
    return failWith(ERROR_DIRECTORY);
  }
  return opened(h, out);
}

Outcome createOpenDirectory(const char16_t* path, uint32_t rootLength, uint32_t mode,
                            File& out) {
  Outcome made = createDirectory(path, rootLength, mode);
  if (made != Outcome::ok) return made;
  return openDirectory(path, rootLength, out);
}

Outcome createSymlink(const char16_t*, uint32_t, const char*, uint32_t) {
  return failWith(ERROR_NOT_SUPPORTED);
}

Outcome setAttributes(const char16_t* path, uint32_t /*rootLength*/, uint32_t attributes) {
  if (!SetFileAttributesW(wide(path), attributes)) return fail();
  return Outcome::ok;
}

Outcome setAttributes(File file, uint32_t attributes) {
  // The bits that can be set on a file or directory; none of them means "normal" (a zero word
  // would leave the attributes as they are).
  constexpr DWORD settable = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN |
                             FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE |
                             FILE_ATTRIBUTE_TEMPORARY | FILE_ATTRIBUTE_OFFLINE |
                             FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;
  FILE_BASIC_INFO info;
  std::memset(&info, 0, sizeof info);  // zero times: left as they are
  info.FileAttributes = attributes & settable;
  if (info.FileAttributes == 0) info.FileAttributes = FILE_ATTRIBUTE_NORMAL;
  if (!SetFileInformationByHandle(handleOf(file), FileBasicInfo, &info, sizeof info)) {
    return fail();
  }
  return Outcome::ok;
}

Outcome setTimes(File file, uint64_t creationTime, uint64_t lastAccessTime,
                 uint64_t lastWriteTime) {
  FILETIME cr = toFiletime(creationTime), ac = toFiletime(lastAccessTime),
           wr = toFiletime(lastWriteTime);
  if (!SetFileTime(handleOf(file), &cr, &ac, &wr)) return fail();
  return Outcome::ok;
}

Outcome setLinkTimes(const char16_t*, uint32_t, uint64_t, uint64_t) {
  return failWith(ERROR_NOT_SUPPORTED);
}

// ---------------------------------------------------------------------------------------------
// POSIX metadata: not kept on Windows (posixMetadata is false, the programs never call these)
// ---------------------------------------------------------------------------------------------

Outcome listExtendedAttributes(Find, const char16_t*, char*, uint32_t, uint32_t&) {
  return failWith(ERROR_NOT_SUPPORTED);
}
Outcome readExtendedAttribute(Find, const char16_t*, const char*, void*, uint32_t,
                              uint32_t&) {
  return failWith(ERROR_NOT_SUPPORTED);
}
// A file on Windows carries no attribute list the programs keep: an empty one.
Outcome listExtendedAttributes(File, char*, uint32_t, uint32_t& length) {
  length = 0;
  return Outcome::ok;
}
Outcome readExtendedAttribute(File, const char*, void*, uint32_t, uint32_t&) {
  return failWith(ERROR_NOT_SUPPORTED);
}
bool mayChangeOwner() { return false; }
uint32_t creationMask() { return 0; }
Outcome setOwner(File, uint32_t, uint32_t) { return failWith(ERROR_NOT_SUPPORTED); }
Outcome setLinkOwner(const char16_t*, uint32_t, uint32_t, uint32_t) {
  return failWith(ERROR_NOT_SUPPORTED);
}
Outcome setMode(File, uint32_t) { return failWith(ERROR_NOT_SUPPORTED); }
Outcome setExtendedAttribute(File, const char*, const void*, uint32_t) {
  return failWith(ERROR_NOT_SUPPORTED);
}
Outcome fileIdentity(File, uint64_t&, uint64_t&) { return failWith(ERROR_NOT_SUPPORTED); }
Outcome createHardLink(const char16_t*, const char16_t*, uint32_t, uint64_t, uint64_t) {
  return failWith(ERROR_NOT_SUPPORTED);
}

// ---------------------------------------------------------------------------------------------
// Errors and clocks
// ---------------------------------------------------------------------------------------------

uint32_t lastError() { return savedError; }

uint32_t errorText(uint32_t code, char* out, uint32_t capacity) {
  if (capacity == 0) return 0;
  DWORD keep = GetLastError();
  WCHAR* text = nullptr;
  DWORD units = FormatMessageW(
      FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_ALLOCATE_BUFFER,
      nullptr, code, 0x0400, reinterpret_cast<WCHAR*>(&text), 0, nullptr);
  int n = 0;
  if (units != 0 && text) {
    n = WideCharToMultiByte(CP_OEMCP, 0, text, -1, out, int(capacity), nullptr, nullptr);
  }
  if (text) LocalFree(text);
  SetLastError(keep);
  if (n > 0) return uint32_t(n - 1);  // the terminator was converted too
  // No text (or no room for it): the code in digits.
  char digits[12];
  int d = 0;
  do {
    digits[d++] = char('0' + code % 10);
    code /= 10;
  } while (code);
  uint32_t i = 0;
  while (d > 0 && i + 1 < capacity) out[i++] = digits[--d];
  out[i] = 0;
  return 0;
}

void* allocateLarge(size_t bytes) {
  // Committed at once; the system still supplies the zeroed pages on first touch.
  void* block = VirtualAlloc(nullptr, bytes, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
  if (!block) savedError = GetLastError();
  return block;
}

void freeLarge(void* block, size_t bytes) {
  (void)bytes;
  if (block) VirtualFree(block, 0, MEM_RELEASE);
}

uint32_t usableProcessors() {
  DWORD_PTR process = 0;
  DWORD_PTR system = 0;
  if (!GetProcessAffinityMask(GetCurrentProcess(), &process, &system) || process == 0) return 1;
  uint32_t n = 0;
  for (; process; process &= process - 1) ++n;
  return n;
}

uint32_t tickCount() { return GetTickCount(); }

uint64_t cycleCounter() { return __rdtsc(); }

}  // namespace os
