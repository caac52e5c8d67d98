// tests/reference/creatorReference.h - an independent model of what a creator run writes,
// built from the format's definitions and written apart from the program's code: the reference
// CRC of tests/reference, chunk boundaries recomputed from the last 12 bytes at every position,
// a map-based chunk index with the same lookup order, extent runs, and the POSIX name and
// attribute mapping. It also reads the entries of a real tree (lstat/statx) the way the
// platform layer presents them.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <dirent.h>
#include <functional>
#include <algorithm>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "reference/crcReference.h"
#include "support/testSupport.h"

namespace creator_ref {

using testing_support::le16;
using testing_support::le32;
using testing_support::le64;

using reference::crc32;

/// Chunk lengths of one file's bytes.
inline std::vector<uint32_t> chunkLengths(const std::string& bytes) {
  std::vector<uint32_t> out;
  uint32_t length = 0;
  size_t start = 0;
  const uint8_t* p = reinterpret_cast<const uint8_t*>(bytes.data());
  for (size_t i = 0; i < bytes.size(); ++i) {
    ++length;
    if (length < 100) continue;
    bool cut = length >= 65535;
    if (!cut) {
      uint8_t w[12];
      for (int k = 0; k < 12; ++k) {
        size_t back = size_t(11 - k);
        w[k] = i - start >= back ? p[i - back] : 0;
      }
      cut = crc32(w, 12) < 0x01A16D3Fu;
    }
    if (cut) {
      out.push_back(length);
      length = 0;
      start = i + 1;
    }
  }
  if (length) out.push_back(length);
  return out;
}

/// The chunk index: equal keys resolve to the newest entry, except when the entry right after
/// the last match has the key (the prediction).
struct Index {
  struct Entry {
    uint32_t crc1, crc0, length;
    uint64_t offset;
  };
  std::vector<Entry> entries;
  std::map<std::tuple<uint32_t, uint32_t, uint32_t>, size_t> newest;
  size_t lastMatch = 0;  // 1-based
  uint64_t total = 0;
  size_t preloaded = 0;

  void add(uint32_t crc1, uint32_t crc0, uint32_t length) {
    entries.push_back({crc1, crc0, length, total});
    newest[{crc1, crc0, length}] = entries.size() - 1;
    total += length;
  }
  void preload(const std::string& hash) {
    for (size_t i = 0; i + 10 <= hash.size(); i += 10) {
      auto u32 = [&](size_t at) {
        uint32_t v;
        std::memcpy(&v, hash.data() + at, 4);
        return v;
      };
      uint16_t len;
      std::memcpy(&len, hash.data() + i + 8, 2);
      add(u32(i), u32(i + 4), len);
    }
    preloaded = entries.size();
  }
  /// Entry number or -1.
  long find(uint32_t crc1, uint32_t crc0, uint32_t length) {
    if (lastMatch != 0 && lastMatch < entries.size()) {
      const Entry& e = entries[lastMatch];
      if (e.crc1 == crc1 && e.crc0 == crc0 && e.length == length) return long(lastMatch++);
    }
    auto it = newest.find({crc1, crc0, length});
    if (it == newest.end()) {
      lastMatch = 0;
      return -1;
    }
    lastMatch = it->second + 1;
    return long(it->second);
  }
};

/// Everything a run writes for file content.
struct Model {
  Index index;
  std::string content, hash, structure;
  uint64_t runEnd = 0;
  uint32_t runLength = 0;

  void writeRun() {
    uint64_t off = runEnd - runLength;
    structure += le32(runLength) + le32(uint32_t(off)) + le16(uint16_t(off >> 32));
  }
  void extent(uint64_t offset, uint32_t length) {
    if (uint64_t(runLength) + length <= 0xFFFFFFFFu && runEnd == offset) {
      runEnd += length;
      runLength += length;
      return;
    }
    if (runLength) writeRun();
    runLength = length;
    runEnd = offset + length;
  }
  /// One file's content; fills crc0, crc1, sofs, slen.
  void file(const std::string& bytes, uint32_t& crc0, uint32_t& crc1, uint32_t& sofs,
            uint32_t& slen) {
    crc0 = bytes.empty() ? 0 : crc32(bytes);
    crc1 = bytes.empty() ? 0 : crc32(bytes, 1);
    sofs = uint32_t(structure.size());
    size_t pos = 0;
    for (uint32_t len : chunkLengths(bytes)) {
      std::string chunk = bytes.substr(pos, len);
      pos += len;
      uint32_t c0 = crc32(chunk), c1 = crc32(chunk, 1);
      long k = index.find(c1, c0, len);
      if (k >= 0) {
        extent(index.entries[size_t(k)].offset, len);
      } else {
        extent(index.total, len);
        index.add(c1, c0, len);
        content += chunk;
        hash += le32(c1) + le32(c0) + le16(uint16_t(len));
      }
    }
    if (runLength) writeRun();
    runLength = 0;
    runEnd = 0;
    slen = uint32_t(structure.size()) - sofs;
  }
};

// ---- names and entries as the POSIX platform layer presents them -------------------------

/// Native name bytes to UTF-16: valid UTF-8 (RFC 3629) decoded, any other byte b to U+DC00+b,
/// '\' to U+F05C, control bytes 0x01..0x1F to U+F001..U+F01F.
inline std::u16string nameUnits(const std::string& name) {
  std::u16string u;
  const uint8_t* p = reinterpret_cast<const uint8_t*>(name.data());
  size_t n = name.size(), i = 0;
  auto cont = [&](size_t at) { return at < n && (p[at] & 0xC0) == 0x80; };
  while (i < n) {
    uint8_t b = p[i];
    if (b < 0x80) {
      if (b == '\\') u += char16_t(0xF05C);
      else if (b >= 0x01 && b <= 0x1F) u += char16_t(0xF000 + b);
      else u += char16_t(b);
      ++i;
      continue;
    }
    uint32_t cp = 0;
    size_t len = 0;
    if (b >= 0xC2 && b <= 0xDF && cont(i + 1)) {
      cp = ((b & 0x1F) << 6) | (p[i + 1] & 0x3F);
      len = 2;
    } else if (b >= 0xE0 && b <= 0xEF && cont(i + 1) && cont(i + 2)) {
      uint8_t b1 = p[i + 1];
      bool ok = (b == 0xE0) ? b1 >= 0xA0 : (b == 0xED) ? b1 <= 0x9F : true;
      if (ok) {
        cp = ((b & 0x0F) << 12) | ((b1 & 0x3F) << 6) | (p[i + 2] & 0x3F);
        len = 3;
      }
    } else if (b >= 0xF0 && b <= 0xF4 && cont(i + 1) && cont(i + 2) && cont(i + 3)) {
      uint8_t b1 = p[i + 1];
      bool ok = (b == 0xF0) ? b1 >= 0x90 : (b == 0xF4) ? b1 <= 0x8F : true;
      if (ok) {
        cp = ((b & 0x07) << 18) | ((b1 & 0x3F) << 12) | ((p[i + 2] & 0x3F) << 6) |
             (p[i + 3] & 0x3F);
        len = 4;
      }
    }
    if (len == 0) {
      u += char16_t(0xDC00 + b);
      ++i;
    } else if (cp >= 0x10000) {
      cp -= 0x10000;
      u += char16_t(0xD800 + (cp >> 10));
      u += char16_t(0xDC00 + (cp & 0x3FF));
      i += len;
    } else {
      u += char16_t(cp);
      i += len;
    }
  }
  return u;
}

/// The names-stream encoder: every unit on its own in 1, 2 or 3 bytes.
inline std::string encodeUnits(const std::u16string& u) {
  std::string s;
  for (char16_t c : u) {
    if (c < 0x80) {
      s += char(c);
    } else if (c < 0x800) {
      s += char(0xC0 + (c >> 6));
      s += char(0x80 + (c & 0x3F));
    } else {
      s += char(0xE0 + (c >> 12));
      s += char(0x80 + ((c >> 6) & 0x3F));
      s += char(0x80 + (c & 0x3F));
    }
  }
  return s;
}

inline std::string nameLine(const std::string& nativeName) {
  return encodeUnits(nameUnits(nativeName)) + "\n";
}

inline uint64_t fileTime(int64_t sec, int64_t nsec) {
  int64_t ns100 = sec * 10000000 + nsec / 100;
  if (nsec < 0 && nsec % 100) --ns100;
  return uint64_t(ns100 + 116444736000000000LL);
}

/// What the platform layer reports for one entry (lstat, birth time from statx when known).
struct EntryInfo {
  bool ok = false;
  bool isDir = false;
  bool isLink = false;
  uint32_t attr = 0;
  uint64_t size = 0;
  uint64_t tCr = 0, tWr = 0, tAc = 0;
};

inline EntryInfo entryInfo(const std::string& path) {
  EntryInfo e;
  struct statx sx;
  if (statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS | STATX_BTIME, &sx) != 0)
    return e;
  e.ok = true;
  e.isDir = S_ISDIR(sx.stx_mode);
  e.isLink = S_ISLNK(sx.stx_mode);
  std::string leaf = path.substr(path.rfind('/') + 1);
  uint32_t a = 0;
  if (e.isDir) a |= 0x10;
  if (!(sx.stx_mode & S_IWUSR)) a |= 0x01;
  if (!leaf.empty() && leaf[0] == '.') a |= 0x02;
  if (S_ISREG(sx.stx_mode) && (sx.stx_mode & S_IXUSR)) a |= 0x20;
  if (e.isLink) a |= 0x400;
  if (S_ISREG(sx.stx_mode) && a == 0) a = 0x80;
  e.attr = a;
  e.size = e.isDir ? 0 : sx.stx_size;
  e.tWr = fileTime(sx.stx_mtime.tv_sec, sx.stx_mtime.tv_nsec);
  e.tAc = fileTime(sx.stx_atime.tv_sec, sx.stx_atime.tv_nsec);
  e.tCr = (sx.stx_mask & STATX_BTIME) ? fileTime(sx.stx_btime.tv_sec, sx.stx_btime.tv_nsec)
                                      : e.tWr;
  return e;
}

/// Content as the creator reads it: a regular file's bytes, a link's target text.
inline std::string entryContent(const std::string& path, const EntryInfo& e) {
  if (e.isLink) {
    char buf[4096];
    ssize_t n = readlink(path.c_str(), buf, sizeof buf);
    return n > 0 ? std::string(buf, size_t(n)) : std::string();
  }
  return testing_support::readFile(path);
}

inline std::string nodeBytes(uint64_t size, uint8_t level, uint16_t attr, uint64_t tCr,
                             uint64_t tWr, uint64_t tAc, uint32_t crc0, uint32_t crc1,
                             uint32_t sofs, uint32_t slen) {
  std::string s = le32(uint32_t(size));
  s += char(uint8_t(size >> 32));
  s += char(level);
  s += le16(attr) + le64(tCr) + le64(tWr) + le64(tAc) + le32(crc0) + le32(crc1) + le32(sofs) +
       le32(slen);
  return s;
}

/// The records of a set as (level, name line) pairs, read from its $fsnodes and $fsnames.
struct SetEntry {
  uint8_t level;
  std::string line;    // with its line feed
  std::string record;  // 48 bytes
};

inline std::vector<SetEntry> readSet(const std::string& dir) {
  std::string nodes = testing_support::readFile(dir + "/$fsnodes");
  std::string names = testing_support::readFile(dir + "/$fsnames");
  std::vector<SetEntry> v;
  size_t pos = 0;
  for (size_t i = 0; i + 48 <= nodes.size(); i += 48) {
    size_t lf = names.find('\n', pos);
    std::string line = lf == std::string::npos ? names.substr(pos) : names.substr(pos, lf + 1 - pos);
    pos = lf == std::string::npos ? names.size() : lf + 1;
    v.push_back({uint8_t(nodes[i + 5]), line, nodes.substr(i, 48)});
  }
  return v;
}


// ---- trees and sets ------------------------------------------------------------------------

/// Names of a directory's entries (without "." and "..").
inline std::vector<std::string> listDir(const std::string& dir) {
  std::vector<std::string> v;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") v.push_back(n);
    }
    closedir(d);
  }
  return v;
}

/// A tree as the creator should see it: every entry's info and content, taken before a run.
struct TreeState {
  std::map<std::string, EntryInfo> info;          // by path
  std::map<std::string, std::string> content;     // files and links, by path
  std::map<std::string, std::vector<std::string>> children;  // directory path -> names
};

inline TreeState captureTree(const std::string& root) {
  TreeState t;
  std::function<void(const std::string&)> visit = [&](const std::string& path) {
    EntryInfo e = entryInfo(path);
    if (e.isDir) {
      t.children[path] = listDir(path);
      for (const std::string& n : t.children[path]) visit(path + "/" + n);
    } else {
      t.content[path] = entryContent(path, e);
    }
  };
  visit(root);
  // Infos last: reading contents and listing directories may have moved access times.
  std::function<void(const std::string&)> stat = [&](const std::string& path) {
    t.info[path] = entryInfo(path);
    if (t.children.count(path))
      for (const std::string& n : t.children[path]) stat(path + "/" + n);
  };
  stat(root);
  return t;
}

/// One node record's fields.
struct NodeFields {
  uint64_t size = 0;
  uint8_t level = 0;
  uint16_t attr = 0;
  uint64_t tCr = 0, tWr = 0, tAc = 0;
  uint32_t crc0 = 0, crc1 = 0, sofs = 0, slen = 0;
  bool isDir() const { return attr & 0x10; }
};

inline NodeFields parseNode(const std::string& r) {
  auto u = [&](size_t at, int n) {
    uint64_t v = 0;
    for (int i = n - 1; i >= 0; --i) v = (v << 8) | uint8_t(r[at + size_t(i)]);
    return v;
  };
  NodeFields f;
  f.size = u(0, 5);
  f.level = uint8_t(r[5]);
  f.attr = uint16_t(u(6, 2));
  f.tCr = u(8, 8);
  f.tWr = u(16, 8);
  f.tAc = u(24, 8);
  f.crc0 = uint32_t(u(32, 4));
  f.crc1 = uint32_t(u(36, 4));
  f.sofs = uint32_t(u(40, 4));
  f.slen = uint32_t(u(44, 4));
  return f;
}

/// A set's nodes with their relative paths ("\a\b", from the name lines, joined with '\').
struct SetNode {
  std::string path;
  NodeFields f;
  std::string record;
};

/// Parses a set; `ok` is false when the levels do not form a pre-order walk or the name and
/// record counts differ.
inline std::vector<SetNode> parseSet(const std::string& dir, bool& ok) {
  std::vector<SetEntry> entries = readSet(dir);
  std::string names = testing_support::readFile(dir + "/$fsnames");
  size_t lines = size_t(std::count(names.begin(), names.end(), '\n'));
  ok = lines == entries.size() && testing_support::readFile(dir + "/$fsnodes").size() % 48 == 0;
  std::vector<SetNode> v;
  std::vector<std::string> stack;
  for (const SetEntry& e : entries) {
    if (e.level > stack.size()) {
      ok = false;
      break;
    }
    stack.resize(e.level);
    std::string path = (e.level ? stack.back() : std::string()) + "\\" +
                       e.line.substr(0, e.line.size() - 1);
    NodeFields f = parseNode(e.record);
    v.push_back({path, f, e.record});
    stack.push_back(path);
  }
  return v;
}

/// A file's content rebuilt from its extents; `ok` false when an extent lies outside $fstruct
/// or outside the chain's content.
inline std::string contentOf(const NodeFields& f, const std::string& structure,
                             const std::string& chainContent, bool& ok) {
  std::string out;
  ok = f.slen % 10 == 0 && uint64_t(f.sofs) + f.slen <= structure.size();
  if (!ok) return out;
  for (uint32_t i = f.sofs; i < f.sofs + f.slen; i += 10) {
    uint32_t len;
    uint32_t lo;
    uint16_t hi;
    std::memcpy(&len, structure.data() + i, 4);
    std::memcpy(&lo, structure.data() + i + 4, 4);
    std::memcpy(&hi, structure.data() + i + 8, 2);
    uint64_t off = (uint64_t(hi) << 32) | lo;
    if (len == 0 || off + len > chainContent.size()) {
      ok = false;
      return out;
    }
    out.append(chainContent, size_t(off), len);
  }
  return out;
}

}  // namespace creator_ref
