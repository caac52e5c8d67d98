// tests/restore/setBuilder.cpp - tree listings and console parsing for the restore tests.
#include "restore/setBuilder.h"

#include <filesystem>
#include <sstream>
#include <system_error>

namespace restore_test {

namespace fs = std::filesystem;

std::map<std::string, std::string> listTree(const std::string& root, const std::string& skip) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root, fs::directory_options::none, ec), end;
       !ec && it != end; it.increment(ec)) {
    const fs::path& p = it->path();
    fs::file_status st = fs::symlink_status(p, ec);
    std::string rel = p.lexically_relative(root).generic_string();
    if (!skip.empty() && rel == skip) {
      // Not even looked into: reading the files there would change their access times.
      if (fs::is_directory(st)) it.disable_recursion_pending();
      continue;
    }
    std::string desc;
    auto perms = unsigned(st.permissions()) & 07777;
    if (fs::is_symlink(st)) {
      desc = "link -> " + fs::read_symlink(p, ec).string();
    } else if (fs::is_directory(st)) {
      desc = "dir " + std::to_string(perms);
    } else {
      auto mtime = fs::last_write_time(p, ec).time_since_epoch().count();
      desc = "file " + std::to_string(perms) + " " + std::to_string(mtime) + " " +
             testing_support::readFile(p.string());
    }
    out[rel] = desc;
  }
  return out;
}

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
    for (size_t cr; (cr = line.find('\r')) != std::string::npos;) {
      ++c.progressLines;
      line.erase(0, cr + 1);
    }
    if (!line.empty()) c.entries += line + "\n";
    at = feed + 1;
  }
  return c;
}

std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

}  // namespace restore_test
