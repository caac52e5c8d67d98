// tests/support/testSupport.h - helpers shared by the test suites: scratch directories, whole
// files as byte strings, and running a program with its output captured.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#ifndef _WIN32
#include <sys/stat.h>
#endif

namespace testing_support {

/// A fresh directory under the system's temporary directory, removed with everything in it
/// (read-only entries included) when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  /// path() + separator + name.
  std::string sub(const std::string& name) const;

 private:
  std::string path_;
};

/// Removes a tree, making entries writable first. Missing paths are ignored.
void removeTree(const std::string& path);
/// Creates a directory and its missing parents.
void makeDirs(const std::string& path);
void writeFile(const std::string& path, const std::string& bytes);
/// The whole file; an empty string when it cannot be read (see fileExists).
std::string readFile(const std::string& path);
bool fileExists(const std::string& path);

/// Printable form of bytes such as a relative path: control and non-ASCII bytes as \xNN.
std::string printable(const std::string& bytes);

struct RunResult {
  int exitCode = -1;  ///< exit code, or 128 + signal number when killed by a signal
  std::string out;    ///< standard output, bytes as written
  std::string err;    ///< standard error
};

/// Runs `exe` with `args` (argv[1..]) in directory `cwd` (the current one when empty), with no
/// standard input, and waits for it.
RunResult runProgram(const std::string& exe, const std::vector<std::string>& args,
                     const std::string& cwd = "");

#ifndef _WIN32
/// Starts `exe` with `args` in directory `cwd` (the current one when empty), with no standard
/// input and its standard output and error going to the files `outPath` and `errPath`; returns
/// the child's process id without waiting for it.
int startProgram(const std::string& exe, const std::vector<std::string>& args,
                 const std::string& outPath, const std::string& errPath,
                 const std::string& cwd = "");

/// The names in directory `dir`, "." and ".." left out, sorted; empty when it cannot be listed.
std::vector<std::string> namesIn(const std::string& dir);

/// Visits every entry below `root` (not `root` itself) depth first, names sorted, with its path
/// relative to `root` ('/'-joined) and its lstat data; goes into a directory when `visit`
/// returns true. An entry that vanishes between listing and lstat is left out. Listing a
/// directory may move its access time: take times before contents where they matter.
void walkTree(const std::string& root,
              const std::function<bool(const std::string& relative, const struct stat& st)>& visit);
#endif

/// Bytes from a fixed-seed generator (xorshift), for reproducible content.
std::string randomBytes(size_t count, uint64_t seed);

/// `out` with every "\r\n" turned into "\n": console output of Windows programs in text mode,
/// compared with the texts the programs print on POSIX.
std::string withoutCrBeforeLf(const std::string& out);

/// Little-endian helpers for building expected records independently of the code under test.
std::string le16(uint16_t v);
std::string le32(uint32_t v);
std::string le64(uint64_t v);

}  // namespace testing_support
