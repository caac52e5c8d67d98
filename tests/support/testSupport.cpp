// tests/support/testSupport.cpp - the shared test helpers: a Windows implementation (Win32
// wide calls; paths in std::string are UTF-8) and a POSIX one.
#include "support/testSupport.h"

#ifdef _WIN32

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cwchar>

namespace testing_support {

namespace {

// Calls the conversion twice: the first call, with no output buffer, returns the number of wide
// characters needed, and the second fills a string of that size. The explicit input length keeps a
// terminator out of the count. Empty input returns early because the API rejects a zero length.
std::wstring toWide(const std::string& utf8) {
  if (utf8.empty()) return std::wstring();
  int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), int(utf8.size()), nullptr, 0);
  std::wstring w(size_t(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), int(utf8.size()), w.data(), n);
  return w;
}

std::string toUtf8(const std::wstring& w) {
  if (w.empty()) return std::string();
  int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), int(w.size()), nullptr, 0, nullptr, nullptr);
  std::string s(size_t(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w.data(), int(w.size()), s.data(), n, nullptr, nullptr);
  return s;
}

/// The path as the wide file calls take it: absolute, and with the long-path prefix so that
/// deep test trees work on Windows too (Wine does not need it).
std::wstring native(const std::string& path) {
  std::wstring w = toWide(path);
  if (w.rfind(L"\\\\", 0) == 0) return w;  // already prefixed, or a network path
  // With no buffer, the call returns the size including the terminator; the second call returns
  // the length without it, so the resize drops the spare null. For "C:\a" the two results are 5
  // and 4.
  DWORD n = GetFullPathNameW(w.c_str(), 0, nullptr, nullptr);
  if (n == 0) return w;
  std::wstring full(size_t(n), L'\0');
  n = GetFullPathNameW(w.c_str(), n, full.data(), nullptr);
  full.resize(n);
  // Windows does not normalise a prefixed path, so forward slashes, "." and ".." have to be
  // resolved by GetFullPathNameW before the prefix goes on.
  return L"\\\\?\\" + full;
}

// Reads the thread's last error, so call it directly after the failing function, before another
// API call can overwrite the code. The abort runs no destructors.
[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "%s failed: error %lu\n", what, GetLastError());
  std::abort();
}

// Depth-first removal that ignores failures: whatever cannot be deleted stays behind without a
// report. A missing path is a no-op.
void removeNative(const std::wstring& path) {
  DWORD attr = GetFileAttributesW(path.c_str());
  if (attr == INVALID_FILE_ATTRIBUTES) return;
  // A read-only attribute would make the deletion below fail.
  SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL);
  // Reparse points are not descended into, so the contents of a linked directory elsewhere are
  // left alone.
  if ((attr & FILE_ATTRIBUTE_DIRECTORY) && !(attr & FILE_ATTRIBUTE_REPARSE_POINT)) {
    WIN32_FIND_DATAW fd;
    HANDLE h = FindFirstFileW((path + L"\\*").c_str(), &fd);
    if (h != INVALID_HANDLE_VALUE) {
      do {
        std::wstring name = fd.cFileName;
        // In a do-while, continue still evaluates the condition, so the search moves on to the
        // next entry.
        if (name == L"." || name == L"..") continue;
        removeNative(path + L"\\" + name);
      } while (FindNextFileW(h, &fd));
      // The search handle must be closed before the directory is removed, as an open one keeps the
      // directory in use.
      FindClose(h);
    }
    RemoveDirectoryW(path.c_str());
  } else {
    DeleteFileW(path.c_str());
  }
}

/// One argument quoted so that the C runtime's command-line parser gives it back unchanged.
std::wstring quoteArg(const std::wstring& arg) {
  // An empty argument must still be quoted, otherwise it would vanish from the command line.
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) return arg;
  std::wstring q = L"\"";
  size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    // Backslashes are special to the parser only in front of a quote. There the run is doubled and
    // one more added to escape the quote: a\"b is written with three backslashes before the quote.
    // Before any other character the run is copied as it stands.
    if (c == L'"') q.append(backslashes * 2 + 1, L'\\');
    else q.append(backslashes, L'\\');
    backslashes = 0;
    q += c;
  }
  q.append(backslashes * 2, L'\\');
  q += L'"';
  return q;
}

}  // namespace

TempDir::TempDir() {
  WCHAR base[MAX_PATH + 1];
  DWORD n = GetTempPathW(MAX_PATH + 1, base);
  if (n == 0 || n > MAX_PATH) die("GetTempPathW");
  // Shared by all objects in the process, so two directories made within the same clock tick still
  // get different names.
  static unsigned counter = 0;
  for (int attempt = 0; attempt < 1000; ++attempt) {
    WCHAR name[64];
    swprintf(name, 64, L"snaptest.%lu.%lu.%u", GetCurrentProcessId(), GetTickCount(),
             counter++);
    std::wstring dir = std::wstring(base) + name;
    if (CreateDirectoryW(dir.c_str(), nullptr)) {
      // The temporary directory may be given in 8.3 form; tests compare full paths.
      WCHAR longer[4096];
      DWORD m = GetLongPathNameW(dir.c_str(), longer, 4096);
      // A result of 4096 or more means the buffer was too small and holds no path; the name as
      // created is used then.
      path_ = toUtf8(m > 0 && m < 4096 ? std::wstring(longer, m) : dir);
      return;
    }
    // Only a name collision is worth another attempt; other errors would repeat, so they end the
    // run at once.
    if (GetLastError() != ERROR_ALREADY_EXISTS) die("CreateDirectoryW");
  }
  die("TempDir");
}

// The directory goes with the object, so paths obtained from sub() are of no use after its
// lifetime.
TempDir::~TempDir() { removeTree(path_); }

std::string TempDir::sub(const std::string& name) const { return path_ + "\\" + name; }

void removeTree(const std::string& path) { removeNative(native(path)); }

void makeDirs(const std::string& path) {
  std::wstring w = native(path);
  // Skip "\\?\C:\" (or "\\?\UNC\server\share\"): nothing there can be created.
  size_t start = 4;
  if (w.compare(4, 4, L"UNC\\") == 0) {
    start = w.find(L'\\', 8);
    start = start == std::wstring::npos ? w.size() : w.find(L'\\', start + 1);
  } else {
    start = w.find(L'\\', 4);
  }
  if (start == std::wstring::npos) return;
  // Creates each prefix that ends at a separator or at the end of the path. For "\\?\C:\a\b" start
  // is 6, so "\\?\C:\a" is made first, then "\\?\C:\a\b". Failures are ignored, which lets
  // existing directories pass.
  for (size_t i = start + 1; i <= w.size(); ++i) {
    if (i == w.size() || w[i] == L'\\') CreateDirectoryW(w.substr(0, i).c_str(), nullptr);
  }
}

void writeFile(const std::string& path, const std::string& bytes) {
  HANDLE h = CreateFileW(native(path).c_str(), GENERIC_WRITE,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         CREATE_ALWAYS, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return;
  size_t done = 0;
  while (done < bytes.size()) {
    // WriteFile takes a 32-bit count, so large data goes out in pieces of at most 16 MiB. Stopping
    // when nothing was written prevents an endless loop.
    DWORD piece = DWORD(std::min<size_t>(bytes.size() - done, 1u << 24)), put = 0;
    if (!WriteFile(h, bytes.data() + done, piece, &put, nullptr) || put == 0) break;
    done += put;
  }
  CloseHandle(h);
}

// A file that cannot be opened reads as an empty string, just like an empty file; fileExists tells
// them apart. The share flags allow reading while another handle still has the file open for
// writing.
std::string readFile(const std::string& path) {
  HANDLE h = CreateFileW(native(path).c_str(), GENERIC_READ,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return std::string();
  std::string s;
  char buf[65536];
  DWORD got = 0;
  while (ReadFile(h, buf, sizeof buf, &got, nullptr) && got > 0) s.append(buf, got);
  CloseHandle(h);
  return s;
}

bool fileExists(const std::string& path) {
  return GetFileAttributesW(native(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

RunResult runProgram(const std::string& exe, const std::vector<std::string>& args,
                     const std::string& cwd) {
  // Output goes to files rather than pipes, so a child that writes a lot can't block on a full
  // pipe while the parent waits. The directory outlives both reads at the end.
  TempDir capture;
  // The TRUE makes the handles inheritable; the child gets them only because CreateProcessW is
  // also told to inherit.
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  const DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
  std::string outPath = capture.sub("out"), errPath = capture.sub("err");
  HANDLE in = CreateFileW(L"NUL", GENERIC_READ, share, &inherit, OPEN_EXISTING, 0, nullptr);
  HANDLE out = CreateFileW(native(outPath).c_str(), GENERIC_WRITE, share, &inherit,
                           CREATE_ALWAYS, 0, nullptr);
  HANDLE err = CreateFileW(native(errPath).c_str(), GENERIC_WRITE, share, &inherit,
                           CREATE_ALWAYS, 0, nullptr);
  if (in == INVALID_HANDLE_VALUE || out == INVALID_HANDLE_VALUE || err == INVALID_HANDLE_VALUE) {
    die("CreateFileW for runProgram");
  }

  std::wstring app = toWide(exe);
  std::wstring commandLine = quoteArg(app);
  for (const std::string& a : args) commandLine += L" " + quoteArg(toWide(a));
  std::wstring dir = toWide(cwd);

  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = in;
  si.hStdOutput = out;
  si.hStdError = err;
  PROCESS_INFORMATION pi{};
  RunResult result;
  // CreateProcessW may modify the command line, hence the writable buffer. Passing the program
  // separately avoids guessing where its name ends.
  BOOL started = CreateProcessW(app.c_str(), commandLine.data(), nullptr, nullptr, TRUE,
                                CREATE_NO_WINDOW, nullptr, cwd.empty() ? nullptr : dir.c_str(),
                                &si, &pi);
  // The child has its own copies. Closing these before the early return also lets the capture
  // directory be removed when the start fails.
  CloseHandle(in);
  CloseHandle(out);
  CloseHandle(err);
  if (!started) {
    // The same code that the POSIX child exits with when execv fails.
    result.exitCode = 127;
    return result;
  }
  WaitForSingleObject(pi.hProcess, INFINITE);
  DWORD code = 0;
  GetExitCodeProcess(pi.hProcess, &code);
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  result.exitCode = int(code);
  result.out = readFile(outPath);
  result.err = readFile(errPath);
  return result;
}

}  // namespace testing_support

#else  // POSIX

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace testing_support {

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string templ = std::string(base && *base ? base : "/tmp") + "/snaptest.XXXXXX";
  // mkdtemp replaces the X characters in place, so it needs a writable, null-terminated copy.
  std::vector<char> buf(templ.begin(), templ.end());
  buf.push_back('\0');
  if (!mkdtemp(buf.data())) {
    std::perror("mkdtemp");
    std::abort();
  }
  path_ = buf.data();
}

TempDir::~TempDir() { removeTree(path_); }

std::string TempDir::sub(const std::string& name) const { return path_ + "/" + name; }

// Sorted because readdir promises no order. The list is complete and the directory closed before
// the caller acts, so removeTree can delete entries while looping over it. An unreadable directory
// gives an empty list.
std::vector<std::string> namesIn(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
      names.push_back(e->d_name);
    }
    closedir(d);
  }
  std::sort(names.begin(), names.end());
  return names;
}

namespace {

// Visits a directory before its contents; returning false from visit skips what is below it.
// Symbolic links are reported but not followed, because lstat describes the link itself.
void walkBelow(const std::string& root, const std::string& relative,
               const std::function<bool(const std::string&, const struct stat&)>& visit) {
  for (const std::string& name : namesIn(relative.empty() ? root : root + "/" + relative)) {
    const std::string rel = relative.empty() ? name : relative + "/" + name;
    struct stat st;
    if (lstat((root + "/" + rel).c_str(), &st) != 0) continue;
    if (visit(rel, st) && S_ISDIR(st.st_mode)) walkBelow(root, rel, visit);
  }
}

}  // namespace

void walkTree(const std::string& root,
              const std::function<bool(const std::string& relative, const struct stat& st)>& visit) {
  walkBelow(root, "", visit);
}

void removeTree(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return;
  if (S_ISDIR(st.st_mode)) {
    // Without owner permissions the directory could be neither listed nor emptied.
    chmod(path.c_str(), 0700);
    for (const std::string& name : namesIn(path)) removeTree(path + "/" + name);
    rmdir(path.c_str());
  } else {
    unlink(path.c_str());
  }
}

void makeDirs(const std::string& path) {
  // Starting at 1 avoids an empty prefix for absolute paths: "/a/b" makes "/a", then "/a/b".
  // Errors, including an existing directory, are ignored.
  for (size_t i = 1; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == '/') mkdir(path.substr(0, i).c_str(), 0755);
  }
}

void writeFile(const std::string& path, const std::string& bytes) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(bytes.data(), std::streamsize(bytes.size()));
}

std::string readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

bool fileExists(const std::string& path) {
  struct stat st;
  // lstat makes a dangling symbolic link count as existing.
  return lstat(path.c_str(), &st) == 0;
}

// Returns the child's process id without waiting; the caller has to reap it with waitpid.
int startProgram(const std::string& exe, const std::vector<std::string>& args,
                 const std::string& outPath, const std::string& errPath,
                 const std::string& cwd) {
  pid_t pid = fork();
  if (pid == 0) {
    int in = open("/dev/null", O_RDONLY);
    int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    // The output files are already open, so relative output paths resolve against the parent's
    // directory, while a relative exe resolves against cwd. _exit skips the exit handlers and
    // buffered output inherited from the parent.
    if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(126);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(exe.c_str()));
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(exe.c_str(), argv.data());
    _exit(127);
  }
  return pid;
}

RunResult runProgram(const std::string& exe, const std::vector<std::string>& args,
                     const std::string& cwd) {
  TempDir capture;
  std::string outPath = capture.sub("out"), errPath = capture.sub("err");
  pid_t pid = startProgram(exe, args, outPath, errPath, cwd);
  RunResult result;
  int status = 0;
  // A signal handled in the parent can interrupt the wait, which is then simply repeated.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) result.exitCode = WEXITSTATUS(status);
  else if (WIFSIGNALED(status)) result.exitCode = 128 + WTERMSIG(status);
  result.out = readFile(outPath);
  result.err = readFile(errPath);
  return result;
}

}  // namespace testing_support

#endif

namespace testing_support {

std::string randomBytes(size_t count, uint64_t seed) {
  std::string s(count, '\0');
  // A zero state would stay zero through every shift and xor, so seed 0 is replaced. The same seed
  // gives the same bytes, and a longer result begins with the shorter one.
  uint64_t x = seed ? seed : 0x9E3779B97F4A7C15ull;
  for (size_t i = 0; i < count; ++i) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    s[i] = char(x >> 56);
  }
  return s;
}

std::string withoutCrBeforeLf(const std::string& out) {
  std::string s;
  for (size_t i = 0; i < out.size(); ++i) {
    // Only a CR directly before an LF is dropped: "a\r\r\nb" becomes "a\r\nb", and a CR at the
    // very end stays.
    if (out[i] == '\r' && i + 1 < out.size() && out[i + 1] == '\n') continue;
    s += out[i];
  }
  return s;
}

// Low byte first, whatever the host's byte order: 0x1234 gives 34 12. The wider versions put the
// low half first in turn.
std::string le16(uint16_t v) { return std::string{char(v), char(v >> 8)}; }
std::string le32(uint32_t v) { return le16(uint16_t(v)) + le16(uint16_t(v >> 16)); }
std::string le64(uint64_t v) { return le32(uint32_t(v)) + le32(uint32_t(v >> 32)); }

// Newline becomes \x0a. A backslash in the input is not escaped, so the result is for reading and
// can't be reliably converted back.
std::string printable(const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    if (c >= 0x20 && c < 0x7f) {
      out += char(c);
    } else {
      out += "\\x";
      out += digits[c >> 4];
      out += digits[c & 15];
    }
  }
  return out;
}

}  // namespace testing_support
