// tests/e2e/commandLineE2eTest.cpp - the command line of the four programs, run for real: no
// arguments, -h, --help, --version, unknown options, surplus arguments, paths written ./-name,
// the set-up failures of restore and nodedump, and standard output on a full device. Every case
// checks the exit code, what reached standard output, and that a failure says exactly one line
// on standard error.
#include <gtest/gtest.h>

#include "support/testSupport.h"

#if defined(SNAPSHOT_EXE) && defined(SNAPSHOT_FULL_EXE) && defined(RESTORE_EXE) && \
    defined(NODEDUMP_EXE) && !defined(_WIN32)

#include <dirent.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "snapshotVersion.h"

using namespace testing_support;

namespace {

const char* const streamNames[] = {"$content", "$fsnames", "$fsnodes", "$fshash", "$fstruct"};

/// Runs `exe` in `cwd` with its standard output going to `outPath` (a file, or /dev/full).
RunResult runTo(const std::string& exe, const std::vector<std::string>& args,
                const std::string& cwd, const std::string& outPath) {
  TempDir capture;
  const std::string errPath = capture.sub("err");
  int pid = startProgram(exe, args, outPath, errPath, cwd);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  RunResult r;
  r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  if (outPath != "/dev/full") r.out = readFile(outPath);
  r.err = readFile(errPath);
  return r;
}

enum class Out { empty, exact, startsWith, any };

/// One run and what it must give. `errHas` are parts of the one standard-error line (no line
/// at all is expected when the list is empty and the exit code is 0).
struct Case {
  const char* what;
  std::vector<std::string> args;
  int code;
  Out out;
  std::string outText;
  std::vector<std::string> errHas;
  bool fullStdout = false;
};

void runCase(const std::string& exe, const Case& c, const std::string& cwd) {
  SCOPED_TRACE(std::string(exe) + ": " + c.what);
  TempDir capture;
  RunResult r = runTo(exe, c.args, cwd, c.fullStdout ? "/dev/full" : capture.sub("out"));
  EXPECT_EQ(r.exitCode, c.code) << r.err;
  switch (c.out) {
    case Out::empty:
      EXPECT_EQ(r.out, "");
      break;
    case Out::exact:
      EXPECT_EQ(r.out, c.outText);
      break;
    case Out::startsWith:
      EXPECT_EQ(r.out.rfind(c.outText, 0), 0u) << r.out;
      break;
    case Out::any:
      break;
  }
  if (c.code == 0 && c.errHas.empty()) {
    EXPECT_EQ(r.err, "");
    return;
  }
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  EXPECT_EQ(r.err.empty() ? '\0' : r.err.back(), '\n') << r.err;
  for (const std::string& part : c.errHas) {
    EXPECT_NE(r.err.find(part), std::string::npos) << "missing \"" << part << "\" in " << r.err;
  }
}

/// The cases that every program answers alike; `program` is its name.
std::vector<Case> commonCases(const std::string& program) {
  return {
      {"-h", {"-h"}, 0, Out::startsWith, "usage: " + program, {}},
      {"--help", {"--help"}, 0, Out::startsWith, "usage: " + program, {}},
      {"--version", {"--version"}, 0, Out::exact, program + " " + SNAPSHOT_VERSION + "\n", {}},
      {"options win over paths", {"x", "--version"}, 0, Out::exact,
       program + " " + SNAPSHOT_VERSION + "\n", {}},
      {"unknown option", {"-x"}, 1, Out::empty, "", {program + ": ", "-x", "./-x"}},
      {"unknown long option", {"--verbose"}, 1, Out::empty, "", {"--verbose"}},
      {"a lone dash", {"-"}, 1, Out::empty, "", {"unknown option -"}},
      {"help on a full device", {"--help"}, 1, Out::any, "", {"standard output"}, true},
      {"version on a full device", {"--version"}, 1, Out::any, "", {"standard output"}, true},
  };
}

/// A small source tree with a directory whose name starts with '-'.
void makeSource(const std::string& src) {
  makeDirs(src + "/-d/sub");
  writeFile(src + "/-d/sub/f", randomBytes(5000, 3));
  writeFile(src + "/top", "top");
}

TEST(CommandLineE2e, Creators) {
  for (const char* exe : {SNAPSHOT_EXE, SNAPSHOT_FULL_EXE}) {
    const std::string program = std::string(exe).substr(std::string(exe).rfind('/') + 1);
    TempDir t;
    // Directories named like the options: none of them may be taken for a source.
    for (const char* name : {"-h", "--help", "--version", "-x", "src"}) makeSource(t.sub(name));
    std::vector<Case> cases = commonCases(program);
    const std::vector<Case> own = {
        {"no arguments", {}, 1, Out::empty, "", {"usage: " + program + " SOURCE"}},
        {"surplus argument", {"src", "out", "extra"}, 1, Out::empty, "", {"extra"}},
        {"output directory missing", {"src", "no/such"}, 1, Out::empty, "", {"$content"}},
        // --exclude-from is taken out before the other arguments are checked; everything else
        // stays a usage error, and its file is read only for a run.
        {"--exclude-from without FILE", {"src", "--exclude-from"}, 1, Out::empty, "",
         {program + ": ", "--exclude-from needs a FILE"}},
        {"unknown option next to --exclude-from", {"--exclude-from", "no-such", "-x", "src"}, 1,
         Out::empty, "", {"unknown option -x"}},
        {"surplus argument next to --exclude-from", {"src", "out", "--exclude-from=no-such", "extra"},
         1, Out::empty, "", {"extra"}},
        {"help next to an unreadable --exclude-from", {"--exclude-from", "no-such", "--help"}, 0,
         Out::startsWith, "usage: " + program + " SOURCE [OUTPUT-DIRECTORY] [--exclude-from FILE]", {}},
        {"unreadable --exclude-from FILE", {"--exclude-from", "no-such", "src"}, 1, Out::empty, "",
         {program + ": ", "no-such"}},
    };
    cases.insert(cases.end(), own.begin(), own.end());
    for (const Case& c : cases) runCase(exe, c, t.path());
    EXPECT_EQ(namesIn(t.path()),
              (std::vector<std::string>{"--help", "--version", "-h", "-x", "src"}))
        << "a usage error or an option made a set";

    // Paths written ./-name: the source "-h" and the output directory "-out".
    makeDirs(t.sub("-out"));
    runCase(exe, {"./-name paths", {"./-h/", "./-out"}, 0, Out::any, "", {}}, t.path());
    for (const char* s : streamNames) EXPECT_TRUE(fileExists(t.sub("-out/") + s)) << s;
    RunResult dump = runProgram(NODEDUMP_EXE, {t.sub("-out/$fsnodes")});
    EXPECT_EQ(std::count(dump.out.begin(), dump.out.end(), '\n'), 4) << dump.out;

    // Standard output on a full device: the run ends with exit code 1 and one line.
    makeDirs(t.sub("full"));
    runCase(exe, {"stdout full", {"src/", "full"}, 1, Out::any, "", {"standard output"}, true},
            t.path());
  }
}

TEST(CommandLineE2e, Restore) {
  TempDir t;
  makeSource(t.sub("src"));
  makeDirs(t.sub("-set"));
  ASSERT_EQ(runProgram(SNAPSHOT_EXE, {t.sub("src/"), t.sub("-set")}).exitCode, 0);
  makeDirs(t.sub("empty"));
  makeDirs(t.sub("target"));
  makeDirs(t.sub("-target"));
  writeFile(t.sub("file"), "a file");
  makeDirs(t.sub("logdir/$errors"));  // a directory where the log would go

  std::vector<Case> cases = commonCases("restore");
  const std::vector<Case> own = {
      {"no arguments: no set in the current directory", {}, 1, Out::exact, "basepath=<>\n",
       {"$content", "current directory"}},
      {"surplus argument", {"./-set/", "target", "./-d", "extra"}, 1, Out::empty, "",
       {"extra"}},
      {"missing set", {"empty/", "target"}, 1, Out::exact, "basepath=<empty/>\n",
       {"empty/$content"}},
      {"set without its trailing separator", {"./-set", "target"}, 1, Out::exact,
       "basepath=<./-set>\n", {"./-set$content", "prefix", "./-set/"}},
      {"missing target", {"./-set/", "no-such-target"}, 1, Out::exact,
       "basepath=<./-set/>\n", {"no-such-target", "does not exist"}},
      {"target is a file", {"./-set/", "file"}, 1, Out::exact, "basepath=<./-set/>\n",
       {"file", "not a directory"}},
  };
  cases.insert(cases.end(), own.begin(), own.end());
  for (const Case& c : cases) runCase(RESTORE_EXE, c, t.path());
  EXPECT_FALSE(fileExists(t.sub("$errors"))) << "a failed set-up leaves no log behind";
  EXPECT_FALSE(fileExists(t.sub("no-such-target")));
  EXPECT_EQ(readFile(t.sub("file")), "a file");

  // The log cannot be created: one line naming it, nothing restored.
  runCase(RESTORE_EXE,
          {"log cannot be created", {"../-set/", "../target"}, 1, Out::exact,
           "basepath=<../-set/>\n", {"$errors"}},
          t.sub("logdir"));
  EXPECT_TRUE(namesIn(t.sub("target")).empty());

  // Paths and a prefix written ./-name: only "-d" and what lies below it is restored.
  runCase(RESTORE_EXE, {"./-name paths", {"./-set/", "./-target", "./-d"}, 0, Out::any, "", {}},
          t.path());
  EXPECT_EQ(namesIn(t.sub("-target")), std::vector<std::string>{"-d"});
  EXPECT_EQ(readFile(t.sub("-target/-d/sub/f")), randomBytes(5000, 3));

  // Standard output on a full device: everything is restored, but the run ends with exit code 1.
  makeDirs(t.sub("full"));
  runCase(RESTORE_EXE, {"stdout full", {"./-set/", "full"}, 1, Out::any, "", {"standard output"},
                        true},
          t.path());
  EXPECT_EQ(readFile(t.sub("full/-d/sub/f")), randomBytes(5000, 3));
}

TEST(CommandLineE2e, Nodedump) {
  TempDir t;
  makeSource(t.sub("src"));
  makeDirs(t.sub("-set"));
  ASSERT_EQ(runProgram(SNAPSHOT_EXE, {t.sub("src/"), t.sub("-set")}).exitCode, 0);
  // Enough records that the lines pass any buffer of standard output.
  std::string many;
  for (int i = 0; i < 1000; ++i) many += readFile(t.sub("-set/$fsnodes")).substr(0, 48);
  writeFile(t.sub("many"), many);

  std::vector<Case> cases = commonCases("nodedump");
  const std::vector<Case> own = {
      {"no arguments", {}, 1, Out::empty, "", {"usage: nodedump"}},
      {"surplus argument", {"many", "extra"}, 1, Out::empty, "", {"extra"}},
      {"missing file", {"no-such-stream"}, 1, Out::empty, "", {"cannot open no-such-stream"}},
      {"directory", {"-set"}, 1, Out::empty, "", {"nodedump: ", "-set"}},
      {"./-name path", {"./-set/$fsnodes"}, 0, Out::startsWith, "level: 0; ", {}},
      {"stdout full, few lines", {"./-set/$fsnodes"}, 1, Out::any, "", {"standard output"},
       true},
      {"stdout full, many lines", {"many"}, 1, Out::any, "", {"standard output"}, true},
  };
  cases.insert(cases.end(), own.begin(), own.end());
  for (const Case& c : cases) runCase(NODEDUMP_EXE, c, t.path());
}

}  // namespace

#endif
