// bench/frameSizeBench.cpp - how the frame size and the zstd level of compressed content trade
// repository size against speed: compresses a plain content file (a repository's `content`
// made with --compression off, or any file) in independent frames of 64 KiB to 1 MiB at the
// levels behind --compression fast/default/max and a few between, on one thread, and prints the
// compressed size (frames stored as they are when compression does not make them smaller),
// the compression speed, and the speed of decoding every frame again.
// Usage: frameSizeBench FILE [max-MiB]
#include <zstd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: frameSizeBench FILE [max-MiB]\n");
    return 1;
  }
  std::FILE* f = std::fopen(argv[1], "rb");
  if (!f) {
    std::perror(argv[1]);
    return 1;
  }
  size_t limit = (argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 256) << 20;
  std::vector<char> plain(limit);
  plain.resize(std::fread(plain.data(), 1, limit, f));
  std::fclose(f);
  std::printf("%zu bytes of %s\n", plain.size(), argv[1]);
  std::printf("%-8s %-6s %12s %8s %10s %10s\n", "frame", "level", "packed", "ratio", "MB/s in",
              "MB/s out");
  using Clock = std::chrono::steady_clock;
  ZSTD_CCtx* c = ZSTD_createCCtx();
  ZSTD_DCtx* d = ZSTD_createDCtx();
  for (size_t frame : {size_t(65536), size_t(131072), size_t(262144), size_t(524288), size_t(1048576)}) {
    for (int level : {1, 3, 6, 9, 19}) {
      if (level == 19 && frame != 262144) continue;  // slow: one frame size is enough
      std::vector<char> out(ZSTD_compressBound(frame));
      std::vector<std::vector<char>> frames;
      size_t packed = 0;
      auto t0 = Clock::now();
      for (size_t at = 0; at < plain.size(); at += frame) {
        size_t n = std::min(frame, plain.size() - at);
        ZSTD_CCtx_reset(c, ZSTD_reset_session_and_parameters);
        ZSTD_CCtx_setParameter(c, ZSTD_c_compressionLevel, level);
        ZSTD_CCtx_setParameter(c, ZSTD_c_checksumFlag, 1);
        size_t made = ZSTD_compress2(c, out.data(), out.size(), plain.data() + at, n);
        bool stored = ZSTD_isError(made) || made >= n;
        packed += stored ? n : made;
        frames.emplace_back(stored ? std::vector<char>() : std::vector<char>(out.begin(), out.begin() + long(made)));
      }
      double in = std::chrono::duration<double>(Clock::now() - t0).count();
      std::vector<char> back(frame);
      t0 = Clock::now();
      for (const auto& fr : frames) {
        if (!fr.empty()) ZSTD_decompressDCtx(d, back.data(), back.size(), fr.data(), fr.size());
      }
      double decode = std::chrono::duration<double>(Clock::now() - t0).count();
      std::printf("%-8zu %-6d %12zu %8.3f %10.1f %10.1f\n", frame / 1024, level, packed,
                  double(plain.size()) / double(packed), double(plain.size()) / in / 1e6,
                  double(plain.size()) / decode / 1e6);
      std::fflush(stdout);
    }
  }
  ZSTD_freeCCtx(c);
  ZSTD_freeDCtx(d);
  return 0;
}
