// tests/restore/faultTest.cpp - restore under injected system failures: every failure that
// leaves an entry incomplete reaches $errors and the exit code; and the hostile sets again with
// the component walk that stands in for openat2 on older kernels.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "restore/restoreRun.h"
#include "restore/setBuilder.h"
#include "support/testSupport.h"

#if !defined(RESTORE_EXE)
#error "these tests run the programs: their paths (RESTORE_EXE) must be defined"
#endif
#if defined(SNAPSHOT_FAULTS)

#include "platform/faults.h"

namespace {

using restore_test::SetBuilder;
using restore_test::splitLines;
using testing_support::readFile;
using testing_support::TempDir;

/// The program with SNAPSHOT_FAULT set for it alone.
testing_support::RunResult runWithFault(const std::string& fault,
                                        const std::vector<std::string>& args,
                                        const std::string& cwd) {
  // The variable goes into this process's own environment, from which the started program inherits
  // it. It is removed as soon as the run's result is back, so that neither later runs nor
  // in-process restores see the fault.
  setenv("SNAPSHOT_FAULT", fault.c_str(), 1);
  auto result = testing_support::runProgram(RESTORE_EXE, args, cwd);
  unsetenv("SNAPSHOT_FAULT");
  return result;
}

// The same set is restored once per fault, and $errors must then hold exactly the expected lines
// in the expected order, so a missing line fails the test just as an extra one does.
TEST(RestoreFaults, EveryFailureIsLoggedAndMakesTheExitCodeThree) {
  SetBuilder b;
  // In $content, f takes bytes 0 to 9, x bytes 10 to 19 and g those from 20 on. A read fault after
  // 5 bytes therefore strikes in the middle of f. Reordering these calls shifts the offsets and
  // the record numbers that the cases below rely on.
  b.dir(0, "d");
  b.file(1, "f", "0123456789");
  b.file(1, "x", "#!/bin/sh\n", 0x20);  // executable: setAttributes has a mode to change
  b.dir(1, "e");
  b.file(0, "g", std::string(300000, 'g'));
  struct Case {
    const char* fault;
    std::vector<std::string> heads;  // expected beginnings of the $errors lines, in order
  };
  // The stream cases count bytes of the built streams. A node record has 48 bytes, so 100 bytes of
  // $fsnodes are two whole records (96) and a piece of the third, hence "after record 2". In
  // $fsnames the first 2 bytes are "d" and its line feed, hence the failure "at record 2". When d
  // cannot be created, it and the three entries beneath it have a line, while g, back at level 0,
  // has none.
  const std::vector<Case> cases = {
      {"write:/target/d/f:enospc:after=3",
       {"content error with <TARGET/d/f>, attr=0080, size=10: write failed after 3 of 10 bytes: "}},
      {"write:/target/g:short", {"content error with <TARGET/g>, attr=0080, size=300000: write failed"}},
      {"create:/target/d/f:eacces", {"createfile error with <TARGET/d/f>, attr=0080, size=10: "}},
      {"create:/target/d:enospc",
       {"createdir error with <TARGET/d>", "createfile error with <TARGET/d/f>",
        "createfile error with <TARGET/d/x>", "createdir error with <TARGET/d/e>"}},
      {"open:/target/d/e:eacces", {"createdir error with <TARGET/d/e>"}},
      // The bytes read before the failure are written; every later read of $content fails.
      {"read:$content:eio:after=5",
       {"content error with <TARGET/d/f>, attr=0080, size=10: content incomplete: reading the "
        "set failed (5 of 10 bytes written): ",
        "content error with <TARGET/d/x>", "content error with <TARGET/g>"}},
      {"read:$fstruct:eio",
       {"content error with <TARGET/d/f>", "content error with <TARGET/d/x>",
        "content error with <TARGET/g>"}},
      {"seek:$content:einval",
       {"content error with <TARGET/d/f>", "content error with <TARGET/d/x>",
        "content error with <TARGET/g>"}},
      {"read:$fsnodes:eio:after=100", {"stream error: reading $fsnodes after record 2 failed: "}},
      {"read:$fsnames:eio:after=2", {"stream error: reading $fsnames failed at record 2: "}},
      {"times:/target/d/x:eperm", {"times error with <TARGET/d/x>"}},
      {"times:/target/d/e:eperm", {"times error with <TARGET/d/e>, attr=0010"}},
      {"attributes:/target/d/x:eperm", {"attributes error with <TARGET/d/x>, attr=0020"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    // A fresh directory for every case keeps restored files and $errors of one fault from being
    // taken for those of the next.
    TempDir work;
    const std::string set = work.sub("set"), target = work.sub("target");
    testing_support::makeDirs(set);
    testing_support::makeDirs(target);
    b.write(set);
    // The program runs with the work directory as its current directory, and that is where $errors
    // is read from below.
    auto r = runWithFault(c.fault, {set + "/", target}, work.path());
    EXPECT_EQ(r.exitCode, 3) << r.err;
    auto lines = splitLines(readFile(work.sub("$errors")));
    // This has to be an ASSERT: the loop below indexes c.heads by line number and would run past
    // its end if there were more lines than heads. It also ends the whole test, so later cases do
    // not run after a mismatch.
    ASSERT_EQ(lines.size(), c.heads.size()) << readFile(work.sub("$errors"));
    for (size_t i = 0; i < lines.size(); ++i) {
      std::string head = c.heads[i];
      if (head.find("TARGET") != std::string::npos) head.replace(head.find("TARGET"), 6, target);
      // rfind with position 0 can match only at the start of the line, so the rest, such as the
      // text of the system error, is left open.
      EXPECT_EQ(lines[i].rfind(head, 0), 0u) << lines[i];
    }
  }
}

/// Runs the restore in this process (so that the component walk can be forced) on a set in
/// `work`/set into `work`/target; returns the exit code.
int runInProcess(const std::string& work) {
  // These strings must live until run() returns, because args and the log path are only pointers
  // into them.
  std::string base = work + "/set/", target = work + "/target", log = work + "/$errors";
  const char* args[2] = {base.c_str(), target.c_str()};
  std::FILE* out = std::fopen("/dev/null", "w");
  auto run = std::make_unique<restore::RestoreRun>();
  int code = run->run(2, args, out, log.c_str());
  std::fclose(out);
  return code;
}

TEST(RestoreFaults, ComponentWalkAlsoRefusesLinksOnTheWay) {
  // The switch holds for the whole process, so it is set back right after the run. No ASSERT
  // stands between the two calls, since one that failed would return early and leave the walk
  // forced for later tests.
  os::faults::forceComponentWalk(true);
  TempDir work;
  const std::string outside = work.sub("outside");
  testing_support::makeDirs(work.sub("set"));
  testing_support::makeDirs(work.sub("target"));
  testing_support::makeDirs(outside);
  testing_support::writeFile(outside + "/victim", "precious");
  SetBuilder b;
  // With attribute 0x400 the data is the link's target. The set first makes a link and then uses
  // the same name as a directory, so a restore that followed it would write pwned into outside.
  b.file(0, "esc", outside, 0x400);
  b.dir(0, "esc");
  b.file(1, "pwned", "pwned");
  b.dir(0, "real");
  // Here the link target is relative: from real, ".." leads to the target directory itself, so a
  // followed link would leave target/pwned behind.
  b.file(1, "up", "..", 0x400);
  b.dir(1, "up");
  b.file(2, "pwned", "pwned");
  // The same trick with a file: writing through the link would replace "precious" in the victim.
  b.file(0, "victimlink", outside + "/victim", 0x400);
  b.file(0, "victimlink", "pwned", 0x01);
  b.file(0, "after", "after");
  b.write(work.sub("set"));
  auto before = restore_test::listTree(outside);
  EXPECT_EQ(runInProcess(work.path()), 3);
  os::faults::forceComponentWalk(false);
  // The listing holds names, permissions, file times and contents, so an added file shows as well
  // as a changed victim.
  EXPECT_EQ(restore_test::listTree(outside), before);
  EXPECT_FALSE(testing_support::fileExists(work.sub("pwned")));
  EXPECT_FALSE(testing_support::fileExists(work.sub("target/pwned")));
  // This is the set's last entry; its presence shows that the refusals before it did not end the
  // run.
  EXPECT_EQ(readFile(work.sub("target/after")), "after");
  EXPECT_EQ(splitLines(readFile(work.sub("$errors"))).size(), 3u) << readFile(work.sub("$errors"));
}

}  // namespace

#endif
