// snapchain/console.cpp - reading a child's output, and snapchain's progress line.
#include "snapchain/console.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "snapchain/fsutil.h"
#include "snapchain/setReader.h"

namespace snapchain {

namespace {

// At most four drawings a second.
constexpr double drawInterval = 0.25;

}  // namespace

// Below 1024 the count is exact. Above that it is divided by 1024 until it is under 1024 and shown
// with two decimals, so 1536 gives "1.50 KiB".
std::string humanBytes(uint64_t bytes) {
  const char* units[] = {"B", "KiB", "MiB", "GiB", "TiB", "PiB"};
  char text[32];
  if (bytes < 1024) {
    std::snprintf(text, sizeof text, "%llu B", (unsigned long long)bytes);
    return text;
  }
  double value = double(bytes);
  int unit = 0;
  // The bound of 5 keeps `unit` inside the six names: the largest uint64_t stops at PiB and prints
  // as "16384.00 PiB".
  while (value >= 1024 && unit < 5) {
    value /= 1024;
    ++unit;
  }
  std::snprintf(text, sizeof text, "%.2f %s", value, units[unit]);
  return text;
}

std::string humanDuration(double seconds) {
  // Clamped before the cast below, since converting a negative double to uint64_t is undefined.
  if (seconds < 0) seconds = 0;
  uint64_t whole = uint64_t(seconds);
  char text[32];
  if (seconds < 60) {
    std::snprintf(text, sizeof text, "%.1f s", seconds);
    return text;
  }
  // Fractions of a second are dropped from here on. For 3753 s the parts are 3753 / 3600 = 1, 62 %
  // 60 = 2 and 3753 % 60 = 33, giving "1:02:33".
  if (whole >= 3600)
    std::snprintf(text, sizeof text, "%llu:%02llu:%02llu", (unsigned long long)(whole / 3600),
                  (unsigned long long)(whole / 60 % 60), (unsigned long long)(whole % 60));
  else
    std::snprintf(text, sizeof text, "%llu:%02llu", (unsigned long long)(whole / 60),
                  (unsigned long long)(whole % 60));
  return text;
}

ChildConsole::ChildConsole(Program program, Verbosity verbosity)
    : program_(program), verbosity_(verbosity), terminal_(isatty(STDOUT_FILENO) == 1) {}

double ChildConsole::elapsed() const { return monotonicSeconds() - start_; }

// Only draw() sets `drawn_`, and it does nothing off a terminal, so the escape sequence can't end
// up in redirected output.
void ChildConsole::erase() {
  if (!drawn_) return;
  std::fputs("\r\033[K", stdout);
  std::fflush(stdout);
  drawn_ = false;
}

void ChildConsole::draw(bool force) {
  if (!terminal_ || verbosity_ != Verbosity::normal) return;
  double t = elapsed();
  // A negative `lastDraw_` means nothing has been drawn in this run, so the first drawing is not
  // held back. `force` skips only this interval, not the terminal and verbosity test above.
  if (!force && lastDraw_ >= 0 && t - lastDraw_ < drawInterval) return;
  lastDraw_ = t;
  // The floor of a millisecond keeps the rates below from dividing by zero right after the start.
  double seconds = t > 0.001 ? t : 0.001;
  std::string line;
  char text[256];
  if (program_ == Program::creator) {
    std::string stored = "0 B";
    struct stat st;
    // The size is asked for anew at each drawing; while the file can't be found, "0 B" stays.
    if (!storedPath_.empty() && stat(storedPath_.c_str(), &st) == 0) stored = humanBytes(uint64_t(st.st_size));
    std::snprintf(text, sizeof text, "%llu files, %s done, %s stored, %s/s, %s",
                  (unsigned long long)figures_.files, humanBytes(figures_.bytes).c_str(),
                  stored.c_str(), humanBytes(uint64_t(double(figures_.bytes) / seconds)).c_str(),
                  humanDuration(t).c_str());
  } else {
    std::snprintf(text, sizeof text, "%llu files, %llu directories, %s written, %s/s, %s",
                  (unsigned long long)figures_.files, (unsigned long long)figures_.dirs,
                  humanBytes(figures_.outbytes).c_str(),
                  humanBytes(uint64_t(double(figures_.outbytes) / seconds)).c_str(),
                  humanDuration(t).c_str());
  }
  // Redrawn in place: carriage return, the text, and the rest of the old line cleared.
  std::printf("\r%s\033[K", text);
  std::fflush(stdout);
  drawn_ = true;
}

// Values are parsed into locals and copied to `figures_` only when every field matched, so a line
// of another form leaves the last good figures whole. A restore line has no bytes= field, so
// `bytes` is set to 0 there.
void ChildConsole::record(const std::string& text, bool progress) {
  if (!progress) return;
  unsigned long long dirs = 0, files = 0, bytes = 0, outbytes = 0;
  if (program_ == Program::creator) {
    if (std::sscanf(text.c_str(), "dirs=%llu files=%llu bytes=%llu outbytes=%llu", &dirs, &files,
                    &bytes, &outbytes) != 4)
      return;
  } else if (std::sscanf(text.c_str(), "dirs=%llu files=%llu outbytes=%llu", &dirs, &files,
                         &outbytes) != 3) {
    return;
  }
  figures_.dirs = dirs;
  figures_.files = files;
  figures_.bytes = bytes;
  figures_.outbytes = outbytes;
  figures_.seen = true;
}

// A chunk may end in the middle of a line, so `outPending_` carries the unfinished part over to
// the next call. With --verbose the lines are still parsed after being passed through, because the
// summary needs the figures.
void ChildConsole::outBytes(const char* data, size_t size) {
  if (verbosity_ == Verbosity::verbose) {
    std::fwrite(data, 1, size, stdout);
    std::fflush(stdout);
  }
  // The child's progress line ends in a carriage return, every other line in a line feed. Only
  // the progress lines are looked at; an unchanged backup prints a line per file, so a line is
  // gathered in one piece rather than byte by byte.
  const char* at = data;
  const char* end = data + size;
  while (at < end) {
    const char* stop = at;
    while (stop < end && *stop != '\r' && *stop != '\n') ++stop;
    // A line is kept up to 65536 bytes and the rest of it skipped, which bounds memory when no
    // line end comes. With 65530 bytes held and 10 arriving, 6 are appended.
    if (outPending_.size() < 65536) {
      outPending_.append(at, std::min(size_t(stop - at), 65536 - outPending_.size()));
    }
    // No line end in this chunk: keep what was gathered. This must come before `*stop` is read, as
    // `stop` now points past the data.
    if (stop == end) break;
    record(outPending_, *stop == '\r');
    outPending_.clear();
    at = stop + 1;
  }
}

void ChildConsole::errBytes(const char* data, size_t size) {
  // Whole lines only, so that the progress line is erased once per message and never cuts one.
  errPending_.append(data, size);
  // Everything up to the last line feed goes out in one write; from "a\nb\nc" the first four bytes
  // are written and "c" waits.
  size_t end = errPending_.rfind('\n');
  if (end == std::string::npos) return;
  erase();
  // erase() flushes only if a line was drawn; this pushes out other buffered standard output so
  // that it appears before the message.
  std::fflush(stdout);
  std::fwrite(errPending_.data(), 1, end + 1, stderr);
  std::fflush(stderr);
  errPending_.erase(0, end + 1);
}

ChildResult ChildConsole::run(const std::vector<std::string>& argv, const std::string& cwd,
                              void (*afterStart)(), const std::string& stderrCopy) {
  start_ = monotonicSeconds();
  // Marks that nothing is drawn yet, so the first tick of this run may draw at once.
  lastDraw_ = -1;
  ChildResult result = runChild(argv, cwd, afterStart, stderrCopy, this);
  // A last message without a line feed would otherwise stay in the buffer. One is added, and the
  // call with no new data sends it out the usual way.
  if (!errPending_.empty()) {
    errPending_ += '\n';
    errBytes("", 0);
  }
  erase();
  return result;
}

void printBackupSummary(const Repository& repo, uint64_t number, uint64_t previous,
                        const ChildConsole& console, double seconds) {
  const SetEntry* set = repo.manifest().find(number);
  if (!set) return;
  std::printf("snapchain: committed set %llu (%llu nodes, %llu bytes of new content)%s\n",
              (unsigned long long)set->number, (unsigned long long)set->nodes,
              (unsigned long long)set->newBytes,
              set->status == 3 ? "; some entries could not be read (see above)" : "");
  // The counts come from the sets themselves: the new one against the one it was made after.
  std::vector<SetNode> before, after;
  // With no previous set `before` stays empty and no second set is read. If a needed set can't be
  // read, only the line of file counts is left out.
  bool compared = readSet(repo.setDirectory(number), after) &&
                  (previous == 0 || readSet(repo.setDirectory(previous), before));
  if (compared) {
    SetDifference d = compareSets(before, after);
    std::string against = previous == 0 ? std::string("first set of this source")
                                        : "against set " + std::to_string(previous);
    std::printf("  files: %llu new, %llu changed, %llu unchanged, %llu removed (%s)\n",
                (unsigned long long)d.filesAdded, (unsigned long long)d.filesChanged,
                (unsigned long long)d.filesUnchanged, (unsigned long long)d.filesRemoved,
                against.c_str());
  }
  // In a compressed repository the set's frames are what it added (its content starts a frame).
  uint64_t from = 0, to = 0;
  // The set's content runs from contentEnd - newBytes to contentEnd: with 1000 and 300, from 700
  // to 1000. Both ends are turned into packed offsets, whose difference is the stored size; if
  // either lookup fails, the plain content size is shown.
  bool packed = repo.packed() && repo.frames().packedAt(set->contentEnd - set->newBytes, from) &&
                repo.frames().packedAt(set->contentEnd, to);
  std::string added = packed ? humanBytes(to - from) + " (" + humanBytes(set->newBytes) +
                                   " of content compressed " + set->compression + ")"
                             : humanBytes(set->newBytes);
  std::printf("  %s read, %s added to the repository, %s\n",
              humanBytes(console.figures().outbytes).c_str(), added.c_str(),
              humanDuration(seconds).c_str());
}

}  // namespace snapchain
