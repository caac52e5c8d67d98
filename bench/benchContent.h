// bench/benchContent.h - the test content the benchmarks share: 256 MiB of random bytes
// and up to 256 MiB of real files (the regular files under /usr/include and /usr/lib
// concatenated), each built once per process.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace bench {

constexpr size_t bigSize = size_t(256) << 20;

inline std::vector<uint8_t> randomData(size_t count, uint64_t seed = 0x9E3779B97F4A7C15ull) {
  std::vector<uint8_t> v(count);
  uint64_t x = seed;
  for (auto& b : v) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    b = static_cast<uint8_t>(x >> 56);
  }
  return v;
}

inline std::vector<uint8_t> realFiles(size_t limit) {
  std::vector<uint8_t> all;
  all.reserve(limit);
  for (const char* root : {"/usr/include", "/usr/lib"}) {
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(
             root, std::filesystem::directory_options::skip_permission_denied, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      if (all.size() >= limit) return all;
      std::error_code typeError;
      if (!it->is_regular_file(typeError) || it->is_symlink(typeError)) continue;
      std::ifstream in(it->path(), std::ios::binary);
      std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      const size_t take = std::min(bytes.size(), limit - all.size());
      all.insert(all.end(), bytes.begin(), bytes.begin() + static_cast<ptrdiff_t>(take));
    }
  }
  return all;
}

/// "random" or "files", built on first use.
inline const std::vector<uint8_t>& content(const std::string& name) {
  static std::vector<uint8_t> random;
  static std::vector<uint8_t> files;
  std::vector<uint8_t>& v = name == "random" ? random : files;
  if (v.empty()) v = name == "random" ? randomData(bigSize) : realFiles(bigSize);
  return v;
}

}  // namespace bench
