// snapchain/setReader.cpp - reading a set's entries and comparing two sets.
#include "snapchain/setReader.h"

#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "format/names.h"
#include "format/records.h"
#include "platform/os.h"
#include "snapchain/fsutil.h"
#include "snapchain/setMetadata.h"

namespace snapchain {

// Walks the two streams in step, record i with name line i, and clears `nodes` first, so an
// unreadable stream leaves it empty. An incomplete record at the end is dropped by the integer
// division.
bool readSet(const std::string& setDir, std::vector<SetNode>& nodes) {
  nodes.clear();
  std::string names, records, error;
  if (!readMetadata(setDir, fmt::namesStream, names, error) ||
      !readMetadata(setDir, fmt::nodesStream, records, error))
    return fail("%s", error.c_str());
  size_t count = records.size() / fmt::nodeRecordSize;
  nodes.reserve(count);
  // Works as a stack with one entry per open directory plus the last node. After "a" (level 0) and
  // "a/b" (level 1) it holds 1, 3; a next node "c" of level 1 cuts it to 1, takes "a" from the
  // previous path and becomes "a/c".
  std::vector<size_t> parentLength;  // path length of the directory at each level
  std::vector<char> line(4096);
  std::vector<char16_t> wide(4096);
  std::vector<char> native(3 * 4096 + 4);
  size_t at = 0;
  bool warned = false;
  for (size_t i = 0; i < count; ++i) {
    size_t end = names.find('\n', at);
    // A last name without its line feed counts as missing too. The nodes read so far are kept and
    // the result is still true.
    if (end == std::string::npos) {
      fail("warning: %s has fewer names than nodes; entries from node %zu on are left out",
           setDir.c_str(), i + 1);
      break;
    }
    size_t length = end - at;
    // One extra element holds the terminating zero; a UTF-16 unit needs at most three bytes in
    // UTF-8, hence the factor for `native`.
    if (line.size() < length + 1) {
      line.resize(length + 1);
      wide.resize(length + 1);
      native.resize(3 * length + 4);
    }
    std::memcpy(line.data(), names.data() + at, length);
    line[length] = '\0';
    at = end + 1;

    SetNode node;
    fmt::NodeRecord r =
        fmt::loadNode(reinterpret_cast<const uint8_t*>(records.data()) + i * fmt::nodeRecordSize);
    node.size = r.size();
    node.writeTime = r.t_wr;
    node.crc0 = r.crc0;
    node.crc1 = r.crc1;
    node.extents = r.slen / 10;
    node.attr = r.attr;
    node.level = r.level;

    size_t units = 0;
    fmt::decodeName(line.data(), wide.data(), wide.size(), units);
    uint32_t bytes = units == 0 ? 0
                                : os::wideToNative(wide.data(), uint32_t(units), native.data(),
                                                   uint32_t(native.size()));
    // A name that decodes or converts to nothing keeps its raw stream bytes.
    std::string name = bytes > 0 ? std::string(native.data(), bytes) : std::string(line.data(), length);

    size_t level = r.level;
    if (level > parentLength.size()) {
      if (!warned)
        fail("warning: %s jumps from level %zu to %zu at node %zu; such entries are shown one "
             "level up",
             setDir.c_str(), parentLength.size(), level, i + 1);
      warned = true;
      // With one open level, a record of level 3 is placed as level 1. `node.level` still holds
      // the recorded 3.
      level = parentLength.size();
    }
    parentLength.resize(level);
    if (level == 0) {
      node.path = name;
    } else {
      // The previous node's path starts with the path of every directory still on the stack, so
      // its prefix is the parent. A level above 0 here means a node was already pushed, so back()
      // is valid.
      const std::string& parent = nodes.back().path;
      node.path.reserve(parentLength[level - 1] + 1 + name.size());
      node.path.assign(parent, 0, parentLength[level - 1]);
      node.path += '/';
      node.path += name;
    }
    parentLength.push_back(node.path.size());
    nodes.push_back(std::move(node));
  }
  return true;
}

std::string isoTime(uint64_t filetime, bool fraction) {
  const int64_t epochDifference = 116444736000000000LL;
  int64_t ticks = int64_t(filetime) - epochDifference;
  int64_t seconds = ticks / 10000000, rest = ticks % 10000000;
  // Division truncates towards zero, so times before 1970 need a borrow: -1 tick gives 0 seconds
  // and rest -1, which becomes -1 second and 9999999.
  if (rest < 0) {
    rest += 10000000;
    seconds -= 1;
  }
  time_t t = time_t(seconds);
  struct tm local;
  char text[64];
  if (!localtime_r(&t, &local) || strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &local) == 0)
    return "?";
  std::string out = text;
  if (fraction) {
    std::snprintf(text, sizeof text, ".%07lld", (long long)rest);
    out += text;
  }
  return out;
}

std::string attributeLetters(uint16_t attr) {
  // The table's order is the order of the letters: 0x21 gives "-r--a-".
  const struct {
    uint16_t bit;
    char letter;
  } bits[] = {{0x10, 'd'}, {0x01, 'r'}, {0x02, 'h'}, {0x04, 's'}, {0x20, 'a'}, {0x400, 'l'}};
  std::string out;
  for (const auto& b : bits) out += (attr & b.bit) ? b.letter : '-';
  return out;
}

std::string displayPath(const std::string& path) {
  std::string out;
  out.reserve(path.size());
  for (char ch : path) {
    // Where char is signed, bytes from 0x80 up would be negative and pass the test below, so UTF-8
    // names would be escaped.
    unsigned char c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7F) {
      char e[8];
      std::snprintf(e, sizeof e, "\\x%02x", c);
      out += e;
    } else {
      out += char(c);
    }
  }
  return out;
}

namespace {

// An empty result means unchanged. When one side is a directory, size, time and content are not
// compared.
std::string changes(const SetNode& a, const SetNode& b) {
  std::string what;
  auto add = [&](const char* w) {
    if (!what.empty()) what += ',';
    what += w;
  };
  if (a.type() != b.type()) add("type");
  if (!a.isDirectory() && !b.isDirectory()) {
    if (a.size != b.size) add("size");
    if (a.writeTime != b.writeTime) add("time");
    if (a.crc0 != b.crc0 || a.crc1 != b.crc1) add("content");
  }
  // The type is derived from the attributes, so a type change already covers them.
  if (a.attr != b.attr && a.type() == b.type()) add("attributes");
  return what;
}

}  // namespace

// The items point into `before` and `after`, so both vectors must outlive the result and stay
// unmodified.
SetDifference compareSets(const std::vector<SetNode>& before, const std::vector<SetNode>& after) {
  SetDifference d;
  std::unordered_map<std::string, const SetNode*> old;
  old.reserve(before.size());
  for (const SetNode& n : before) old.emplace(n.path, &n);
  for (const SetNode& n : after) {
    auto it = old.find(n.path);
    if (it == old.end()) {
      d.items.push_back({SetDifference::added, nullptr, &n, ""});
      d.filesAdded += !n.isDirectory();
      continue;
    }
    const SetNode& o = *it->second;
    // What stays in the map after this loop has no partner in `after` and is listed as removed.
    // `o` refers to the node in `before`, not to the map entry, so it survives the erase.
    old.erase(it);
    std::string what = changes(o, n);
    if (what.empty()) {
      d.unchanged += 1;
      d.filesUnchanged += !n.isDirectory();
    } else {
      d.items.push_back({SetDifference::changed, &o, &n, what});
      // A file that became a directory (or back) counts as removed and added.
      if (!o.isDirectory() && !n.isDirectory()) d.filesChanged += 1;
      else {
        // Each bool adds 0 or 1: a file that became a directory adds one to filesRemoved and
        // nothing to filesAdded.
        d.filesRemoved += !o.isDirectory();
        d.filesAdded += !n.isDirectory();
      }
    }
  }
  for (const SetNode& n : before) {
    if (old.count(n.path)) {
      d.items.push_back({SetDifference::removed, &n, nullptr, ""});
      d.filesRemoved += !n.isDirectory();
    }
  }
  std::sort(d.items.begin(), d.items.end(), [](const SetDifference::Item& a, const SetDifference::Item& b) {
    // An added item has no `before` and a removed one no `after`; for a changed item both paths
    // are equal.
    const std::string& pa = (a.after ? a.after : a.before)->path;
    const std::string& pb = (b.after ? b.after : b.before)->path;
    return pa < pb;
  });
  return d;
}

}  // namespace snapchain
