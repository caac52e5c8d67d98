// progress/progress.h - the throttled one-line status display of snapshot and restore.
//
// Most polls cost one read of the cycle counter: the tick count is consulted only when the
// counter has advanced by more than 100,000,000 since the last consultation, and the line is
// printed only when the tick has passed the due time (at most about twice a second), or when the
// poll is forced. The line is printed as "%-78s\r" so that it covers a longer earlier line.
#pragma once

#include <cstdint>
#include <cstdio>

namespace fmt {

/// The figures a program shows. They belong to the program; the line reads them when it prints.
/// `bytes` is null for restore, whose text has no bytes field.
struct ProgressFigures {
  const uint32_t* dirs = nullptr;
  const uint32_t* files = nullptr;
  const uint64_t* bytes = nullptr;
  const uint64_t* outbytes = nullptr;
};

class ProgressLine {
 public:
  /// Clocks, replaceable by tests.
  using TickFn = uint32_t (*)();
  using CycleFn = uint64_t (*)();

  /// Takes the start tick. Called once per run before the walk.
  void start(const ProgressFigures& figures, std::FILE* out = stdout, TickFn tick = nullptr,
             CycleFn cycles = nullptr);

  /// Prints the line when due, or always when `force` is set.
  void poll(bool force);

  /// speed = outbytes * 1000 / (lastTick - startTick + 1000), low 32 bits (exposed for tests).
  static uint32_t speed(uint64_t outbytes, uint32_t startTick, uint32_t lastTick);

 private:
  void print();

  ProgressFigures figures_;
  std::FILE* out_ = stdout;
  TickFn tick_ = nullptr;
  CycleFn cycles_ = nullptr;
  uint64_t cycleMark_ = 0;
  uint32_t dueTick_ = 0;
  uint32_t startTick_ = 0;
  uint32_t lastTick_ = 0;
  char text_[256] = {};
};

}  // namespace fmt
