// tests/e2e/threadSupport.h - running the real programs with a chosen number of worker threads,
// and the parts of their results that must not depend on it: the files of a set, the steady
// part of the console output, and a restored tree with all of its metadata.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "support/testSupport.h"

namespace thread_support {

/// The thread counts every result is compared across; 1 gives the reference.
inline const std::vector<int>& parallelCounts() {
  static const std::vector<int> counts = {2, 3, 8, 64};
  return counts;
}

/// Runs `exe` with SNAPSHOT_THREADS=`threads` and SNAPSHOT_FAULT=`faults` (unset when empty) for
/// this one run. `prefix` goes in front of the program (e.g. setpriv and its options).
inline testing_support::RunResult runWithThreads(const std::string& exe,
                                                 const std::vector<std::string>& args, int threads,
                                                 const std::string& faults = "",
                                                 const std::string& cwd = "",
                                                 const std::vector<std::string>& prefix = {}) {
  const char* outer = getenv("SNAPSHOT_THREADS");  // a suite may set one for every run
  const std::string before = outer ? outer : "";
  setenv("SNAPSHOT_THREADS", std::to_string(threads).c_str(), 1);
  if (!faults.empty()) setenv("SNAPSHOT_FAULT", faults.c_str(), 1);
  testing_support::RunResult r;
  if (prefix.empty()) {
    r = testing_support::runProgram(exe, args, cwd);
  } else {
    std::vector<std::string> all(prefix.begin() + 1, prefix.end());
    all.push_back(exe);
    all.insert(all.end(), args.begin(), args.end());
    r = testing_support::runProgram(prefix[0], all, cwd);
  }
  unsetenv("SNAPSHOT_FAULT");
  if (outer) {
    setenv("SNAPSHOT_THREADS", before.c_str(), 1);
  } else {
    unsetenv("SNAPSHOT_THREADS");
  }
  return r;
}

/// Standard output without what depends on the clock: the progress line is redrawn (ending in
/// '\r') as often as time allows and carries a speed. Every redraw is dropped but the last, whose
/// speed is masked and whose padding is cut; it is appended after the rest.
inline std::string steadyConsole(const std::string& out) {
  std::string rest, last;
  size_t pos = 0;
  while (pos < out.size()) {
    size_t start = out.find("dirs=", pos);
    size_t cr = start == std::string::npos ? std::string::npos : out.find('\r', start);
    if (cr == std::string::npos) {
      rest.append(out, pos, std::string::npos);
      break;
    }
    rest.append(out, pos, start - pos);
    last = out.substr(start, cr - start);
    pos = cr + 1;
  }
  size_t speed = last.find("speed=");
  if (speed != std::string::npos) last = last.substr(0, speed) + "speed=#";
  return rest + "[last progress: " + last + "]";
}

/// The whole file (empty when it cannot be read), in one allocation: the trees and sets
/// compared here are read many times.
inline std::string readWhole(const std::string& path) {
  std::string bytes;
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return bytes;
  struct stat st;
  if (fstat(fd, &st) == 0 && st.st_size > 0) bytes.resize(size_t(st.st_size));
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = read(fd, &bytes[done], bytes.size() - done);
    if (n <= 0) break;
    done += size_t(n);
  }
  bytes.resize(done);
  char more[65536];  // a file that grew since fstat
  for (ssize_t n; (n = read(fd, more, sizeof more)) > 0;) bytes.append(more, size_t(n));
  close(fd);
  return bytes;
}

/// Where two byte strings first differ, for a readable failure message.
inline std::string firstDifference(const std::string& a, const std::string& b) {
  size_t i = 0;
  while (i < a.size() && i < b.size() && a[i] == b[i]) ++i;
  return "sizes " + std::to_string(a.size()) + " and " + std::to_string(b.size()) +
         ", first difference at byte " + std::to_string(i);
}

using testing_support::printable;

/// Everything a restore puts on one entry: type, mode, owner, both times, content or link
/// text, extended attributes, and which other names share its inode (hard links).
struct EntryState {
  std::string describe;  ///< type, mode, owner, times and link count in one line
  std::string data;      ///< file content or link text
  std::string xattrs;    ///< name=value pairs, sorted
  std::string sharesWith;  ///< the first path (in sorted order) with the same inode
};
using TreeSnapshot = std::map<std::string, EntryState>;

inline std::string xattrsOf(const std::string& path) {
  char names[65536];
  ssize_t n = llistxattr(path.c_str(), names, sizeof names);
  std::vector<std::string> pairs;
  for (ssize_t at = 0; n > 0 && at < n;) {
    std::string name(names + at);
    at += ssize_t(name.size()) + 1;
    char value[65536];
    ssize_t v = lgetxattr(path.c_str(), name.c_str(), value, sizeof value);
    pairs.push_back(name + "=" + std::string(value, v > 0 ? size_t(v) : 0));
  }
  std::sort(pairs.begin(), pairs.end());
  std::string all;
  for (const std::string& p : pairs) all += p + ";";
  return all;
}

/// Every entry below `root`. The metadata of an entry is taken before its directory is listed
/// and before any content is read, so reading does not move the times compared.
inline TreeSnapshot captureTree(const std::string& root) {
  TreeSnapshot tree;
  std::map<std::pair<dev_t, ino_t>, std::string> firstName;
  std::vector<std::pair<std::string, char>> order;
  testing_support::walkTree(root, [&](const std::string& rel, const struct stat& st) {
    EntryState e;
    char type = S_ISDIR(st.st_mode) ? 'd' : S_ISLNK(st.st_mode) ? 'l' : S_ISREG(st.st_mode) ? 'f' : '?';
    e.describe = std::string(1, type) + " mode=" + std::to_string(st.st_mode & 07777) +
                 " owner=" + std::to_string(st.st_uid) + ":" + std::to_string(st.st_gid) +
                 " mtime=" + std::to_string(st.st_mtim.tv_sec) + "." +
                 std::to_string(st.st_mtim.tv_nsec) + " atime=" +
                 std::to_string(st.st_atim.tv_sec) + "." + std::to_string(st.st_atim.tv_nsec) +
                 " links=" + std::to_string(type == 'd' ? 0 : st.st_nlink);
    if (type == 'f') {
      auto key = std::make_pair(st.st_dev, st.st_ino);
      if (!firstName.count(key)) firstName[key] = rel;
      e.sharesWith = firstName[key];
    }
    tree[rel] = e;
    order.push_back({rel, type});
    return true;
  });
  for (const auto& [rel, type] : order) {
    std::string path = root + "/" + rel;
    EntryState& e = tree[rel];
    if (type == 'f') e.data = readWhole(path);
    if (type == 'l') {
      char buf[4096];
      ssize_t n = readlink(path.c_str(), buf, sizeof buf);
      e.data.assign(buf, n > 0 ? size_t(n) : 0);
    }
    e.xattrs = xattrsOf(path);
  }
  return tree;
}

/// Compares two captured trees entry by entry; names the entries and the fields that differ.
inline void expectSameTree(const TreeSnapshot& want, const TreeSnapshot& got) {
  for (const auto& [rel, w] : want) {
    auto it = got.find(rel);
    if (it == got.end()) {
      ADD_FAILURE() << "missing: " << printable(rel);
      continue;
    }
    const EntryState& g = it->second;
    EXPECT_EQ(g.describe, w.describe) << printable(rel);
    EXPECT_TRUE(g.data == w.data) << printable(rel) << " content: " << firstDifference(w.data, g.data);
    EXPECT_EQ(g.xattrs, w.xattrs) << printable(rel);
    EXPECT_EQ(g.sharesWith, w.sharesWith) << printable(rel) << " hard links";
  }
  for (const auto& [rel, g] : got) {
    if (!want.count(rel)) ADD_FAILURE() << "extra: " << printable(rel);
  }
}

}  // namespace thread_support
