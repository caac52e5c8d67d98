// fuzz/fuzzSupport.cpp - splitter, scratch directories and tree listings for the harnesses.
#include "fuzz/fuzzSupport.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace fuzz {

// The returned views point into `data`, so the input must outlive them. With count 3,
// "a@@SPLIT@@b" gives "a", "b" and an empty view.
std::vector<std::string_view> splitStreams(const uint8_t* data, size_t size, size_t count,
                                           size_t headerSize, uint8_t* header) {
  // An input shorter than the header is used up by it, which leaves the streams empty.
  size_t skip = size < headerSize ? size : headerSize;
  if (header) {
    std::memset(header, 0, headerSize);
    if (skip) std::memcpy(header, data, skip);
  }
  std::string_view rest(reinterpret_cast<const char*>(data) + skip, size - skip);
  std::vector<std::string_view> parts;
  // Stopping one short of count leaves later separators in the last stream: with count 2,
  // "a@@SPLIT@@b@@SPLIT@@c" gives "a" and "b@@SPLIT@@c".
  while (parts.size() + 1 < count) {
    size_t at = rest.find(separator);
    if (at == std::string_view::npos) break;
    parts.push_back(rest.substr(0, at));
    rest.remove_prefix(at + separator.size());
  }
  parts.push_back(rest);
  while (parts.size() < count) parts.push_back(std::string_view());
  return parts;
}

// Splitting gives the same streams back only if the header has exactly the headerSize passed there
// and no stream but the last contains the separator.
std::string joinStreams(const std::vector<std::string>& streams, const std::string& header) {
  std::string out = header;
  for (size_t i = 0; i < streams.size(); ++i) {
    if (i > 0) out += separator;
    out += streams[i];
  }
  return out;
}

void fail(const char* file, int line, const std::string& message) {
  std::fprintf(stderr, "FUZZ CHECK FAILED at %s:%d: %s\n", file, line, message.c_str());
  std::fflush(stderr);
  // abort runs no exit handlers, so the scratch directories stay on disk after a failed check.
  std::abort();
}

namespace {

// Allocated on first use and never deleted, so the list still exists when the exit handler walks
// it.
std::vector<std::string>* scratchDirs = nullptr;

/// Removes a tree without following links, as far as it can; for the exit handler.
void removeQuietly(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return;
  if (S_ISDIR(st.st_mode)) {
    // A directory without owner permissions could be neither listed nor emptied.
    chmod(path.c_str(), 0700);
    if (DIR* dir = opendir(path.c_str())) {
      std::vector<std::string> names;
      while (dirent* e = readdir(dir)) {
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) {
          names.push_back(e->d_name);
        }
      }
      // Names are collected and the directory closed before recursing, so nothing is deleted
      // during the listing and depth costs no open descriptors.
      closedir(dir);
      for (const std::string& name : names) removeQuietly(path + "/" + name);
    }
    rmdir(path.c_str());
  } else {
    unlink(path.c_str());
  }
}

void removeScratchDirs() {
  if (scratchDirs) {
    for (const std::string& dir : *scratchDirs) removeQuietly(dir);
  }
}

}  // namespace

std::string makeScratch(const char* tag) {
  const char* base = std::getenv("SNAPSHOT_FUZZ_TMP");
  struct stat st;
  // An unset and an empty variable both select the default. A given path must already exist,
  // because mkdtemp creates only the last component.
  if (!base || !*base) base = stat("/dev/shm", &st) == 0 && S_ISDIR(st.st_mode) ? "/dev/shm" : "/tmp";
  std::string pattern = std::string(base) + "/snapshot-fuzz-" + tag + "-XXXXXX";
  // mkdtemp replaces the XXXXXX in place and therefore needs a writable, zero-terminated copy.
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back(0);
  if (!mkdtemp(buffer.data())) fail(__FILE__, __LINE__, "mkdtemp " + pattern + ": " + std::strerror(errno));
  // Removed when the process exits normally; a crash leaves it for inspection.
  if (!scratchDirs) {
    scratchDirs = new std::vector<std::string>;
    // Registered once, with the first directory; later calls only extend the list that the handler
    // reads.
    std::atexit(removeScratchDirs);
  }
  scratchDirs->push_back(buffer.data());
  return std::string(buffer.data());
}

void makeDir(const std::string& path) {
  if (mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) {
    fail(__FILE__, __LINE__, "mkdir " + path + ": " + std::strerror(errno));
  }
}

void writeWhole(const std::string& path, std::string_view bytes) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) fail(__FILE__, __LINE__, "create " + path + ": " + std::strerror(errno));
  size_t done = 0;
  while (done < bytes.size()) {
    // write may accept only part of the bytes, so the loop continues from `done`. A result of 0
    // counts as failure, as it would otherwise repeat without progress.
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) fail(__FILE__, __LINE__, "write " + path + ": " + std::strerror(errno));
    done += size_t(n);
  }
  ::close(fd);
}

std::string readWhole(const std::string& path) {
  std::string out;
  // O_NOFOLLOW makes a path that is itself a link read as "".
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return out;
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    out.append(buffer, size_t(n));
  }
  ::close(fd);
  return out;
}

namespace {

// Takes over dirFd: fdopendir adopts it and closedir closes it. `shown` serves only the error
// messages.
void emptyAt(int dirFd, const std::string& shown) {
  DIR* dir = fdopendir(dirFd);
  if (!dir) fail(__FILE__, __LINE__, "fdopendir " + shown + ": " + std::strerror(errno));
  std::vector<std::string> names;
  while (dirent* e = readdir(dir)) {
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) {
      names.push_back(e->d_name);
    }
  }
  // Everything below is addressed relative to this descriptor, so the directory stays open until
  // the loop ends, with one descriptor held per level of depth.
  int fd = dirfd(dir);
  for (const std::string& name : names) {
    struct stat st;
    // An entry that can no longer be examined, such as one that has vanished since the listing, is
    // skipped.
    if (fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      // Permissions are widened first, since opening and emptying the subdirectory would otherwise
      // fail for an unprivileged user.
      fchmodat(fd, name.c_str(), 0700, 0);
      int sub = openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub < 0) fail(__FILE__, __LINE__, "open " + shown + "/" + name + ": " + std::strerror(errno));
      emptyAt(sub, shown + "/" + name);
      if (unlinkat(fd, name.c_str(), AT_REMOVEDIR) != 0) {
        fail(__FILE__, __LINE__, "rmdir " + shown + "/" + name + ": " + std::strerror(errno));
      }
    } else if (unlinkat(fd, name.c_str(), 0) != 0) {
      fail(__FILE__, __LINE__, "unlink " + shown + "/" + name + ": " + std::strerror(errno));
    }
  }
  closedir(dir);
}

void listAt(const std::string& root, const std::string& relative,
            std::map<std::string, std::string>& out) {
  std::string path = relative.empty() ? root : root + "/" + relative;
  DIR* dir = opendir(path.c_str());
  // A directory that cannot be opened adds nothing below it, but its own entry was already
  // recorded by the calling level.
  if (!dir) return;
  std::vector<std::string> names;
  while (dirent* e = readdir(dir)) {
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) {
      names.push_back(e->d_name);
    }
  }
  closedir(dir);
  for (const std::string& name : names) {
    std::string rel = relative.empty() ? name : relative + "/" + name;
    std::string full = root + "/" + rel;
    struct stat st;
    if (lstat(full.c_str(), &st) != 0) continue;
    char head[128];
    // The mode is the full st_mode in octal, so it shows the file type too: a 3-byte file may give
    // "mode=100644 size=3 mtime=5.000000007 " followed by its content.
    std::snprintf(head, sizeof head, "mode=%o size=%lld mtime=%lld.%09ld ", unsigned(st.st_mode),
                  static_cast<long long>(st.st_size), static_cast<long long>(st.st_mtim.tv_sec),
                  st.st_mtim.tv_nsec);
    std::string value = head;
    if (S_ISREG(st.st_mode)) {
      value += readWhole(full);
    } else if (S_ISLNK(st.st_mode)) {
      char target[4096];
      // readlink adds no terminating zero, so only the n bytes it reports are appended.
      ssize_t n = readlink(full.c_str(), target, sizeof target);
      if (n > 0) value.append(target, size_t(n));
    }
    out[rel] = value;
    if (S_ISDIR(st.st_mode)) listAt(root, rel, out);
  }
}

}  // namespace

void emptyDir(const std::string& dir) {
  // Fails when `dir` is itself a link. The descriptor passes to emptyAt, which closes it.
  int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) fail(__FILE__, __LINE__, "open " + dir + ": " + std::strerror(errno));
  emptyAt(fd, dir);
}

std::map<std::string, std::string> listTree(const std::string& root) {
  std::map<std::string, std::string> out;
  listAt(root, "", out);
  return out;
}

std::vector<std::string> namesIn(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) {
        names.push_back(e->d_name);
      }
    }
    closedir(d);
  }
  // readdir promises no order; sorting makes results comparable between runs.
  std::sort(names.begin(), names.end());
  return names;
}

std::vector<int> openDescriptors() {
  std::vector<int> fds;
  DIR* dir = opendir("/proc/self/fd");
  if (!dir) return fds;
  // Listing the directory opens a descriptor that shows up in its own listing. It is left out
  // because it is closed before the caller sees the result.
  int own = dirfd(dir);
  while (dirent* e = readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    int fd = std::atoi(e->d_name);
    if (fd != own) fds.push_back(fd);
  }
  closedir(dir);
  std::sort(fds.begin(), fds.end());
  return fds;
}

// `before` must be ascending for the binary search, as openDescriptors returns it. With {0, 1, 2}
// before and {0, 1, 2, 5, 7} now, 5 and 7 are closed and 2 is returned. Only numbers are compared,
// so a number closed and reused in between counts as old.
int closeDescriptorsSince(const std::vector<int>& before) {
  int closed = 0;
  for (int fd : openDescriptors()) {
    if (!std::binary_search(before.begin(), before.end(), fd)) {
      ::close(fd);
      ++closed;
    }
  }
  return closed;
}

}  // namespace fuzz
