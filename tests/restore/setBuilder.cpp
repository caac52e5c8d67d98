// tests/restore/setBuilder.cpp - tree listings and console parsing for the restore tests.
#include "restore/setBuilder.h"

#include <unistd.h>

#include <sstream>

namespace restore_test {

// Keys are relative paths, so listings taken before and after a run compare directly. A
// directory's entry has no modification time; a file added to it shows as a key of its own.
std::map<std::string, std::string> listTree(const std::string& root, const std::string& skip) {
  std::map<std::string, std::string> out;
  testing_support::walkTree(root, [&](const std::string& rel, const struct stat& st) {
    // Not even looked into: reading the files there would change their access times.
    if (!skip.empty() && rel == skip) return false;
    const std::string perms = std::to_string(st.st_mode & 07777);
    std::string desc;
    if (S_ISLNK(st.st_mode)) {
      char target[4096];
      // readlink adds no terminator, so the target is cut by the returned count; a failure (-1)
      // gives an empty target.
      const ssize_t n = readlink((root + "/" + rel).c_str(), target, sizeof target);
      desc = "link -> " + std::string(target, n > 0 ? size_t(n) : 0);
    } else if (S_ISDIR(st.st_mode)) {
      desc = "dir " + perms;
    } else {
      const int64_t mtimeNs = int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
      desc = "file " + perms + " " + std::to_string(mtimeNs) + " " +
             testing_support::readFile(root + "/" + rel);
    }
    out[rel] = desc;
    return true;
  });
  return out;
}

// Without any line feed there is no basepath line, and the result keeps its defaults.
ConsoleLines parseConsole(const std::string& out) {
  ConsoleLines c;
  size_t first = out.find('\n');
  if (first == std::string::npos) return c;
  c.basepath = out.substr(0, first);
  c.endsWithLineFeed = !out.empty() && out.back() == '\n';
  size_t at = first + 1;
  while (at < out.size()) {
    size_t feed = out.find('\n', at);
    if (feed == std::string::npos) feed = out.size();
    std::string line = out.substr(at, feed - at);
    // Text up to a carriage return is progress: "10%\r20%\rf 0" counts 2 and leaves "f 0".
    for (size_t cr; (cr = line.find('\r')) != std::string::npos;) {
      ++c.progressLines;
      line.erase(0, cr + 1);
    }
    // A line that held nothing but progress leaves no entry.
    if (!line.empty()) c.entries += line + "\n";
    at = feed + 1;
  }
  return c;
}

// A final line feed adds no empty line, and empty text gives no lines.
std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

}  // namespace restore_test
