// progress/progress.cpp - the throttled progress line.
//
// A poll below the cycle mark costs one counter read and one comparison; only past the mark is
// the millisecond tick consulted, and only past the due tick (or when forced) is the line
// formatted and printed. The figures are read when the line is printed, never copied earlier.
#include "progress/progress.h"

#include <cinttypes>

#include "platform/os.h"

namespace fmt {

namespace {
constexpr uint64_t cycleSpan = 100000000;  // counter units between two tick readings
constexpr uint64_t cycleSlack = 100;       // added to the reading that becomes the new mark
constexpr uint32_t printSpacing = 500;     // ms after a print before the next one is due
}  // namespace

void ProgressLine::start(const ProgressFigures& figures, std::FILE* out, TickFn tick,
                         CycleFn cycles) {
  figures_ = figures;
  out_ = out ? out : stdout;
  tick_ = tick ? tick : &os::tickCount;
  cycles_ = cycles ? cycles : &os::cycleCounter;
  startTick_ = tick_();
  dueTick_ = startTick_;
  lastTick_ = startTick_;
  cycleMark_ = 0;
}

void ProgressLine::poll(bool force) {
  const uint64_t reading = cycles_();
  if (reading > cycleMark_ + cycleSpan) {
    cycleMark_ = reading + cycleSlack;
    lastTick_ = tick_();
    if (lastTick_ > dueTick_) {
      dueTick_ = lastTick_ + printSpacing;
      print();
      return;
    }
  }
  if (force) print();
}

uint32_t ProgressLine::speed(uint64_t outbytes, uint32_t startTick, uint32_t lastTick) {
  const uint32_t elapsed = lastTick - startTick + 1000;  // wraps like the tick count
  if (elapsed == 0) return 0;  // only 49.7 days after start, for one millisecond
  return uint32_t(outbytes * 1000 / uint64_t(elapsed));
}

void ProgressLine::print() {
  // The figures print as signed decimals ("%i", "%I64i" in the original texts), so values past
  // the signed range show negative; the casts keep exactly that text.
  const uint64_t outbytes = figures_.outbytes ? *figures_.outbytes : 0;
  const int32_t dirs = int32_t(figures_.dirs ? *figures_.dirs : 0);
  const int32_t files = int32_t(figures_.files ? *figures_.files : 0);
  const int32_t spd = int32_t(speed(outbytes, startTick_, lastTick_));
  if (figures_.bytes) {
    std::snprintf(text_, sizeof text_,
                  "dirs=%" PRId32 " files=%" PRId32 " bytes=%" PRId64 " outbytes=%" PRId64
                  " speed=%" PRId32,
                  dirs, files, int64_t(*figures_.bytes), int64_t(outbytes), spd);
  } else {
    std::snprintf(text_, sizeof text_,
                  "dirs=%" PRId32 " files=%" PRId32 " outbytes=%" PRId64 " speed=%" PRId32, dirs,
                  files, int64_t(outbytes), spd);
  }
  std::fprintf(out_, "%-78s\r", text_);
  std::fflush(out_);  // the line carries no line feed, so a line-buffered stream would hold it
}

}  // namespace fmt
