// tests/snapchain/snapchainTestSupport.cpp - see snapchainTestSupport.h.
#include "snapchainTestSupport.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

#if !defined(SNAPSHOT_EXE) || !defined(SNAPSHOT_FULL_EXE) || !defined(RESTORE_EXE)
#error "these tests run the programs: their paths (SNAPSHOT_EXE, SNAPSHOT_FULL_EXE, RESTORE_EXE) must be defined"
#endif

namespace snapchain_test {

using testing_support::readFile;
using testing_support::writeFile;

ScopedEnv::ScopedEnv(const std::string& name, const std::string& value) : name_(name) {
  if (const char* old = std::getenv(name.c_str())) {
    had_ = true;
    // Copied before setenv runs, because that call may invalidate the text getenv points to.
    old_ = old;
  }
  setenv(name.c_str(), value.c_str(), 1);
}

ScopedEnv::~ScopedEnv() {
  // had_ separates a variable that was set to an empty string from one that was not set at all.
  if (had_) setenv(name_.c_str(), old_.c_str(), 1);
  else unsetenv(name_.c_str());
}

void ProgramDir::link(const std::string& name, const std::string& target) {
  symlink(target.c_str(), dir_.sub(name).c_str());
}

void ProgramDir::script(const std::string& name, const std::string& text) {
  writeFile(dir_.sub(name), text);
  chmod(dir_.sub(name).c_str(), 0755);
}

bool ProgramDir::linkRealPrograms() {
  link("snapshot", SNAPSHOT_EXE);
  link("snapshot-full", SNAPSHOT_FULL_EXE);
  link("restore", RESTORE_EXE);
  return true;
}

void ProgramDir::installFakeCreator() {
  script("snapshot", fakeCreatorScript);
  script("snapshot-full", fakeCreatorScript);
}

// Each hash record is 8 zero bytes plus a two-byte length, low byte first. 130000 bytes of content
// give records of 60000, 60000 and 10000; 60000 is written as bytes 96 and 234. The five streams
// are created first, so an empty source still leaves all of them.
const char* const fakeCreatorScript = R"SH(#!/bin/sh
src=$1; out=$2
if [ -n "$FAKE_LOG" ]; then
  for f in '$fshash_0' '$fsnames_0' '$fsnodes_0' '$fstruct_0'; do
    [ -e "$out/$f" ] && cp "$out/$f" "$FAKE_LOG/$f"
  done
fi
[ -n "$FAKE_SETTINGS" ] && echo "${SNAPSHOT_ENTRY_LINES-unset}" > "$FAKE_SETTINGS"
for s in '$content' '$fsnames' '$fsnodes' '$fstruct' '$fshash'; do : > "$out/$s" || exit 1; done
for f in $(cd "$src" && find . -type f | sort); do
  cat "$src/$f" >> "$out/\$content"
  basename "$f" >> "$out/\$fsnames"
  head -c 48 /dev/zero >> "$out/\$fsnodes"
done
len=$(wc -c < "$out/\$content")
[ -n "$FAKE_BADHASH" ] && len=$((len + 1))
while [ "$len" -gt 0 ]; do
  n=$len; [ "$n" -gt 60000 ] && n=60000
  head -c 8 /dev/zero >> "$out/\$fshash"
  printf "\\$(printf %03o $((n % 256)))\\$(printf %03o $((n / 256)))" >> "$out/\$fshash"
  len=$((len - n))
done
[ -n "$FAKE_PIDFILE" ] && echo $$ > "$FAKE_PIDFILE"
[ -n "$FAKE_SLEEP" ] && exec sleep "$FAKE_SLEEP"
exit ${FAKE_EXIT:-0}
)SH";

Tree captureTree(const std::string& root) {
  Tree tree;
  testing_support::walkTree(root, [&](const std::string& relPath, const struct stat& st) {
    const std::string path = root + "/" + relPath;
    Entry entry;
    if (S_ISDIR(st.st_mode)) {
      entry.type = 'd';
    } else if (S_ISLNK(st.st_mode)) {
      char target[4096];
      ssize_t n = readlink(path.c_str(), target, sizeof target);
      entry.type = 'l';
      // readlink adds no terminator, so its count sets the length; a failure gives an empty
      // target.
      entry.data.assign(target, n > 0 ? size_t(n) : 0);
    } else {
      entry.type = 'f';
      entry.data = readFile(path);
    }
    tree[relPath] = entry;
    return true;
  });
  return tree;
}

// The first pass finds missing and differing paths, the second those only in actual. A path gets
// at most one line, since a wrong type hides a content difference.
std::string treeDifference(const Tree& expected, const Tree& actual) {
  std::string out;
  for (const auto& [path, entry] : expected) {
    auto it = actual.find(path);
    if (it == actual.end()) out += "missing: " + path + "\n";
    else if (it->second.type != entry.type) out += "wrong type: " + path + "\n";
    else if (!(it->second == entry))
      out += "different content: " + path + " (" + std::to_string(entry.data.size()) +
             " bytes expected, " + std::to_string(it->second.data.size()) + " found)\n";
  }
  for (const auto& [path, entry] : actual) {
    if (!expected.count(path)) out += "unexpected: " + path + "\n";
  }
  return out;
}

void writeStamped(const std::string& path, const std::string& bytes) {
  // Shared by all calls in the process: the first file gets 1500000100, the second 1500000200.
  static int64_t next = 1500000000;
  writeFile(path, bytes);
  next += 100;
  decltype(::stat::st_mtim) times[2];
  times[0].tv_sec = time_t(next);
  times[0].tv_nsec = 0;
  times[1] = times[0];
  utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW);
}

void pinAccessTime(const std::vector<std::string>& dirs) {
  decltype(::stat::st_mtim) times[2];
  times[0].tv_sec = 1400000000;
  times[0].tv_nsec = 0;
  times[1].tv_sec = 0;
  // UTIME_OMIT leaves the modification time untouched, and tv_sec is then ignored.
  times[1].tv_nsec = UTIME_OMIT;
  for (const std::string& dir : dirs) utimensat(AT_FDCWD, dir.c_str(), times, 0);
}

Background::Background(const std::string& exe, const std::vector<std::string>& args) {
  std::string outPath = capture_.sub("out"), errPath = capture_.sub("err");
  pid_ = testing_support::startProgram(exe, args, outPath, errPath);
}

Background::~Background() {
  // A reaped pid may belong to another process, and kill with -1 would signal every process it may
  // reach. SIGKILL also ends a stopped child.
  if (!done_ && pid_ > 0) {
    kill(pid_, SIGKILL);
    wait();
  }
}

bool Background::waitStopped() {
  int status = 0;
  while (waitpid(pid_, &status, WUNTRACED) < 0 && errno == EINTR) {
  }
  // done_ stays false here: a stopped child still has to be continued or killed, then reaped.
  if (WIFSTOPPED(status)) return true;
  done_ = true;
  code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return false;
}

// Without WUNTRACED this blocks while the child is merely stopped. Death by SIGKILL gives 128 + 9
// = 137.
int Background::wait() {
  if (done_) return code_;
  int status = 0;
  for (;;) {
    pid_t r = waitpid(pid_, &status, 0);
    if (r < 0 && errno == EINTR) continue;
    break;
  }
  done_ = true;
  code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return code_;
}

std::string Background::out() const { return readFile(capture_.sub("out")); }
std::string Background::err() const { return readFile(capture_.sub("err")); }

bool processGone(pid_t pid) {
  // Signal 0 only probes. EPERM means the process exists, so only ESRCH counts as gone.
  if (kill(pid, 0) != 0) return errno == ESRCH;
  std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
  // The program name in parentheses may itself contain ')', so the last one is used; the state
  // letter follows it and a space.
  size_t paren = stat.rfind(')');
  return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] == 'Z';
}

}  // namespace snapchain_test
