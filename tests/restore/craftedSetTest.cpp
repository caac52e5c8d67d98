// tests/restore/craftedSetTest.cpp - the restore program on sets built byte by byte: whole
// trees with content, attributes and times; prefix selection; and damaged or hostile sets,
// each checked for its exit code, its $errors lines, and for leaving everything outside the
// target exactly as it was.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "restore/setBuilder.h"
#include "support/testSupport.h"

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

#ifndef RESTORE_EXE
#error "the restore program is needed for these tests"
#endif

namespace {

using restore_test::ConsoleLines;
using restore_test::parseConsole;
using restore_test::SetBuilder;
using restore_test::splitLines;
using restore_test::Times;
using testing_support::fileExists;
using testing_support::readFile;
using testing_support::RunResult;
using testing_support::TempDir;

// Starts the restore program as a separate process on sets assembled in memory and checks the
// tree, log and console output it leaves. A test fills a SetBuilder; run() writes its streams to
// disk, starts the program in the scratch directory and fills result, errors and console, which
// the assertions then read. Tests that need another working directory, a failing start or special
// arguments call runProgram directly and so go without run()'s comparison of everything outside
// the target. Hand-made records name their extent list by byte offset and byte length in the
// extent stream, ten bytes to an extent.
bool startsWith(const std::string& s, const std::string& head) { return s.rfind(head, 0) == 0; }

/// A scratch directory holding the set, the target, and a directory "outside" with a file that
/// hostile sets try to reach. Every run checks that nothing but the target and $errors changed.
class CraftedSet : public ::testing::Test {
 protected:
  // Must stay the first member: the three paths below are initialised from it, and members are
  // initialised in the order of declaration.
  TempDir work;
  std::string set = work.sub("set");
  std::string target = work.sub("target");
  std::string outside = work.sub("outside");
  // This and the next two fields hold what the latest run() produced; a second run() in the same
  // test overwrites them, so check the first outcome before running again.
  RunResult result;
  std::vector<std::string> errors;
  ConsoleLines console;

  // The target starts out empty and existing, because the program refuses to start without it. The
  // victim file gives escaping writes something to damage.
  void SetUp() override {
    testing_support::makeDirs(set);
    testing_support::makeDirs(target);
    testing_support::makeDirs(outside);
    testing_support::writeFile(outside + "/victim", "precious");
  }

  // Maps the entries of the scratch directory, with the target and the log left out, to a
  // description of each. The set directory stays in the view, so a run that alters its own input
  // is noticed too.
  std::map<std::string, std::string> outsideView() const {
    auto view = restore_test::listTree(work.path(), "target");
    view.erase("$errors");
    return view;
  }

  // Writes the set, runs the program with the scratch directory as current directory, so that
  // $errors lands there, and collects the outcome. Standard error must stay empty, so a start that
  // is expected to fail with a message can't go through here. The checks are non-fatal: the
  // calling test goes on to its own assertions.
  void run(const SetBuilder& b, std::vector<std::string> args = {}) {
    b.write(set);
    // Taken after the set is written; a snapshot from before would count the set's own files as
    // changes.
    auto before = outsideView();
    // An empty list stands for the usual two arguments, so a run with no arguments at all needs a
    // direct call to runProgram.
    if (args.empty()) args = {set + "/", target};
    result = testing_support::runProgram(RESTORE_EXE, args, work.path());
    errors = splitLines(readFile(work.sub("$errors")));
    console = parseConsole(result.out);
    EXPECT_EQ(outsideView(), before) << "something outside the target changed";
    EXPECT_EQ(result.err, "");
  }

  // Joins with a plain slash and checks nothing; rel is relative to the target.
  std::string in(const std::string& rel) const { return target + "/" + rel; }
};

#ifndef _WIN32
// Times in nanoseconds since the Unix epoch plus the permission bits. When ok is false the other
// fields are still zero, so a missing file could pass a check that bits are absent unless ok is
// tested as well.
struct StatTimes {
  int64_t atimeNs = 0, mtimeNs = 0;
  unsigned mode = 0;
  bool ok = false;
};
// Uses lstat, so for a link it reports the times and mode of the link itself and works even when
// the link leads nowhere.
StatTimes statOf(const std::string& path) {
  struct stat st;
  StatTimes t;
  if (lstat(path.c_str(), &st) != 0) return t;
  t.atimeNs = int64_t(st.st_atim.tv_sec) * 1000000000 + st.st_atim.tv_nsec;
  t.mtimeNs = int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  // Drops the file type bits, which lets a test compare the mode with a plain value such as 0640.
  t.mode = st.st_mode & 07777;
  t.ok = true;
  return t;
}
// Converts a set's time, counted in units of 100 ns, to nanoseconds since the Unix epoch, to
// compare with statOf. The constant is the Unix epoch in those units: 116444736000000001 gives
// 100.
int64_t nsOf(uint64_t fileTime) { return (int64_t(fileTime) - 116444736000000000LL) * 100; }
#endif

// Gives a distinct pair of times for each small k. One step moves the write time by 10000001
// units, 1.0000001 seconds, and the access time by 20000003 units, 2.0000003 seconds. Steps with a
// fraction expose times rounded to whole seconds, and the unequal steps help to expose the two
// being swapped.
Times timesNo(int k) {
  Times t;
  t.t_wr += uint64_t(k) * 10000001;
  t.t_ac += uint64_t(k) * 20000003;
  return t;
}

TEST_F(CraftedSet, RestoresTreeWithContentAttributesAndTimes) {
  SetBuilder b;
  // 3145745 bytes. Cut at 1572864 below, this makes two extents of 1.5 MiB and a last one of 17
  // bytes, so both long extents and a short tail are covered.
  const std::string big = testing_support::randomBytes(3 * 1048576 + 17, 7);
  const std::string exact = testing_support::randomBytes(1048576, 8);
  b.dir(0, "d", 0x10, timesNo(1));
  b.file(1, "a.txt", "hello", 0x80, timesNo(2));
  b.dir(1, "empty", 0x10, timesNo(3));
  b.dir(1, "sub", 0x10, timesNo(4));
  b.file(2, "big", big, 0x80, timesNo(5), 1572864);    // extents over 1 MiB: copied in pieces
  b.file(2, "exact", exact, 0x80, timesNo(6), 1048576);  // one piece exactly
  b.file(2, "exec", "#!/bin/sh\n", 0x20, timesNo(7));
  b.file(1, "ro", "read only", 0x01, timesNo(8));
  b.file(0, "zero", "", 0x80, timesNo(9));
  // A file of 5,000 one-byte extents (a full batch of 4,096 and the rest), most of them
  // pointing at the same two content bytes.
  uint32_t sofs = uint32_t(b.extents.size());
  // Offset of the "x" about to be appended; the "y" follows at at + 1. It has to be read before
  // the append.
  uint64_t at = b.content.size();
  b.content += "xy";
  std::string many;
  for (int i = 0; i < 5000; ++i) {
    // Gives y, x, x, y, x, x and so on, so an extent that is lost, doubled or taken out of order
    // at a batch boundary shifts the pattern or the length.
    bool second = i % 3 == 0;
    b.extent(1, at + (second ? 1 : 0));
    many += second ? 'y' : 'x';
  }
  // The list is 5000 extents of ten bytes, hence 50000. The record is built by hand because its
  // extents share content instead of each having their own.
  b.node(0, 0x80, "many", 5000, sofs, 50000, timesNo(10), SetBuilder::crcOf(many));
  run(b);
  // Times first: reading a file would change its access time.
#ifndef _WIN32
  struct Expect {
    const char* rel;
    int k;
  };
  // Directories are in the list on purpose. Creating an entry in a directory changes its write
  // time, so these checks pass only if a directory's times are set after its contents are in
  // place.
  for (Expect e : {Expect{"d", 1}, Expect{"d/a.txt", 2}, Expect{"d/empty", 3}, Expect{"d/sub", 4},
                   Expect{"d/sub/big", 5}, Expect{"d/sub/exec", 7}, Expect{"d/ro", 8},
                   Expect{"zero", 9}, Expect{"many", 10}}) {
    SCOPED_TRACE(e.rel);
    StatTimes st = statOf(in(e.rel));
    ASSERT_TRUE(st.ok);
    EXPECT_EQ(st.mtimeNs, nsOf(timesNo(e.k).t_wr));
    EXPECT_EQ(st.atimeNs, nsOf(timesNo(e.k).t_ac));
  }
  // The attribute 0x01 must clear the write bits of owner, group and others, and 0x20 must set the
  // owner's execute bit. The plain 0x80 file has to stay writable by its owner and not executable.
  EXPECT_EQ(statOf(in("d/ro")).mode & 0222, 0u);
  EXPECT_NE(statOf(in("d/sub/exec")).mode & 0100, 0u);
  EXPECT_EQ(statOf(in("d/a.txt")).mode & 0111, 0u);
  EXPECT_NE(statOf(in("d/a.txt")).mode & 0200, 0u);
#endif
  EXPECT_EQ(readFile(in("many")), many);
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_TRUE(errors.empty()) << readFile(work.sub("$errors"));
  // The log is created even when there is nothing to report, so its presence alone is no sign of
  // an error.
  EXPECT_TRUE(fileExists(work.sub("$errors")));
  EXPECT_EQ(console.basepath, "basepath=<" + set + "/>");
  // Entries are printed in record order, a directory before its contents. Without a prefix
  // argument the number after each path is 0.
  EXPECT_EQ(console.entries,
            "d 0\nd/a.txt 0\nd/empty 0\nd/sub 0\nd/sub/big 0\nd/sub/exact 0\nd/sub/exec 0\n"
            "d/ro 0\nzero 0\nmany 0\n");
  EXPECT_GE(console.progressLines, 1);
  EXPECT_TRUE(console.endsWithLineFeed);
  // The final progress line carries all figures.
  EXPECT_NE(result.out.find("dirs=3 files=7 outbytes=" +
                            std::to_string(5 + big.size() + exact.size() + 10 + 9 + 5000)),
            std::string::npos)
      << result.out;

  EXPECT_EQ(readFile(in("d/a.txt")), "hello");
  EXPECT_EQ(readFile(in("d/sub/big")), big);
  EXPECT_EQ(readFile(in("d/sub/exact")), exact);
  EXPECT_EQ(readFile(in("d/ro")), "read only");
  EXPECT_TRUE(fileExists(in("zero")));
  EXPECT_EQ(readFile(in("zero")), "");
}

TEST_F(CraftedSet, ScatteredExtentsOverALargeContentAreCopiedExactly) {
  // More content than the reader caches, addressed in a random order by extents of random
  // lengths (many crossing block boundaries, some over 1 MiB), in several files.
  SetBuilder b;
  // Well over 64 KiB and 1 MiB, with an odd tail of 123 bytes so that the content doesn't end on a
  // block boundary.
  b.content = testing_support::randomBytes(9 * 1048576 + 123, 21);
  uint64_t state = 0x9E3779B97F4A7C15ULL;
  // A xorshift generator with a fixed, non-zero seed: the same extents come out on each run, so a
  // failure can be repeated. Zero would be a dead end, as the shifts would keep it at zero. The
  // result lies in 0 to bound - 1, and bound must not be zero.
  auto next = [&state](uint64_t bound) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state % bound;
  };
  std::vector<std::string> expect;
  for (int f = 0; f < 4; ++f) {
    uint32_t sofs = uint32_t(b.extents.size());
    std::string data;
    for (int i = 0; i < 700; ++i) {
      // Eight of the 700 extents in a file (i = 5, 102, up to 684) get 1048576 to 1348575 bytes.
      // Of the rest, those with i divisible by 3 get up to 150000 bytes and the others up to 5000.
      uint64_t length = i % 97 == 5 ? 1048576 + next(300000) : 1 + next(i % 3 ? 5000 : 150000);
      // The longest extent is far shorter than the content, so the bound is positive and the
      // extent ends inside the content. Extents may overlap or repeat bytes used before.
      uint64_t offset = next(b.content.size() - length);
      b.extent(uint32_t(length), offset);
      data += b.content.substr(offset, length);
    }
    // 700 extents of ten bytes give the list length 7000. The size and checksums come from data,
    // the test's own copy of what the extents should deliver.
    b.node(0, 0x80, "f" + std::to_string(f), data.size(), sofs, 7000, Times(),
           SetBuilder::crcOf(data));
    expect.push_back(data);
  }
  run(b);
  EXPECT_EQ(result.exitCode, 0) << readFile(work.sub("$errors"));
  for (int f = 0; f < 4; ++f) {
    // Compared inside EXPECT_TRUE because EXPECT_EQ would print both strings on a mismatch, and
    // each file is at least 8 MiB long.
    EXPECT_TRUE(readFile(in("f" + std::to_string(f))) == expect[f]) << "file f" << f;
  }
}

// Checks which entries a path prefix selects, and that directories leading to a selected entry are
// made although they aren't selected themselves.
TEST_F(CraftedSet, PrefixSelectsAncestorsAndSubtree) {
  SetBuilder b;
  b.dir(0, "d");
  b.file(1, "a", "A");
  b.dir(1, "sub");
  b.file(2, "x", "X");
  b.dir(1, "subway");
  b.file(2, "y", "Y");
  b.file(0, "top", "T");
  run(b, {set + "/", target, "d/sub/"});
  EXPECT_EQ(result.exitCode, 0);
  // The number behaves like the sign of a byte comparison with the prefix: -1 sorts before it, 0
  // starts with it, 1 sorts after it. "d/subway" gets 1 because "w" is greater than "/". Both "d"
  // and "d/sub" get -1 yet are created for the sake of d/sub/x, while the file d/a with the same
  // -1 is not.
  EXPECT_EQ(console.entries, "d -1\nd/a -1\nd/sub -1\nd/sub/x 0\nd/subway 1\nd/subway/y 1\ntop 1\n");
  EXPECT_EQ(restore_test::listTree(target).size(), 3u);  // d, d/sub, d/sub/x
  EXPECT_EQ(readFile(in("d/sub/x")), "X");

  // Empties the target, since entries left by the first run would make the checks of the second
  // meaningless.
  testing_support::removeTree(target);
  testing_support::makeDirs(target);
  run(b, {set + "/", target, "d/sub"});  // a plain byte prefix: subway is selected too
  EXPECT_EQ(console.entries, "d -1\nd/a -1\nd/sub 0\nd/sub/x 0\nd/subway 0\nd/subway/y 0\ntop 1\n");
  EXPECT_EQ(readFile(in("d/subway/y")), "Y");
  EXPECT_FALSE(fileExists(in("d/a")));
  EXPECT_FALSE(fileExists(in("top")));
}

// Gives each bad name to a directory with entries beneath it, so following the name would also
// carry the files below out of the target. A good entry before and after it shows that the rest of
// the set is still restored.
TEST_F(CraftedSet, UnsafeNamesAreRefusedWithTheirSubtree) {
  // The explicit length 3 keeps the zero byte inside its string. The last literal is written in
  // two parts because "e" is a hex digit and would otherwise be read as part of the escape.
  const std::vector<std::string> badNames = {
      "",        ".",       "..",   "../outside", "/abs",           "a/b",
      "..\\x",   "x\\y",    "\\",   std::string("x\0y", 3),
      "\xC0\xAE\xC0\xAE",  // ".." spelled with two-byte forms
      "\xC0\xAF" "etc",    // "/etc" the same way
  };
  for (const std::string& bad : badNames) {
    SCOPED_TRACE("name of " + std::to_string(bad.size()) + " bytes: " + bad);
    // A fresh target for each name, so that the count of two entries below can't be affected by an
    // earlier round.
    testing_support::removeTree(target);
    testing_support::makeDirs(target);
    SetBuilder b;
    b.dir(0, "ok");
    b.dir(0, bad);
    b.file(1, "pwned", "pwned");
    b.dir(1, "deeper");
    b.file(2, "pwned2", "pwned");
    b.file(0, "after", "after");
    run(b);
    EXPECT_EQ(result.exitCode, 3);
    // One line stands for four records: the refused directory and the three below it add nothing
    // further to the log.
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_TRUE(startsWith(errors[0], "name error with <")) << errors[0];
    EXPECT_NE(errors[0].find(", attr=0010, size=0: name refused"), std::string::npos) << errors[0];
    EXPECT_EQ(readFile(in("after")), "after");
    auto tree = restore_test::listTree(target);
    EXPECT_EQ(tree.size(), 2u);  // ok and after only
    EXPECT_TRUE(tree.count("ok") && tree.count("after"));
  }
}

#ifndef _WIN32
TEST_F(CraftedSet, LinksInThePathAreNeverFollowed) {
  SetBuilder b;
  // A link to the outside directory, then a directory and a file of the same name.
  b.file(0, "esc", outside, 0x400);
  // If an existing name were taken as a directory already made, the file below would pass through
  // the link and land in outside.
  b.dir(0, "esc");
  b.file(1, "pwned", "pwned");
  // A relative link upwards, then the same.
  b.file(0, "up", "../outside", 0x400);
  // The link text is resolved from the target, whose sibling is outside, so this relative link
  // leads to the same place as the absolute one.
  b.dir(0, "up");
  b.file(1, "pwned", "pwned", 0x01);
  // A link to a file outside, then a read-only, executable file of the same name.
  b.file(0, "victimlink", outside + "/victim", 0x400);
  // Opening this name for writing would follow the link and overwrite the victim, and setting its
  // attributes by name would change the victim's mode.
  b.file(0, "victimlink", "pwned", 0x21);
  b.file(0, "after", "after");
  run(b);
  EXPECT_EQ(result.exitCode, 3);
  EXPECT_EQ(readFile(outside + "/victim"), "precious");
  EXPECT_FALSE(fileExists(outside + "/pwned"));
  // The links themselves are restored as links.
  auto tree = restore_test::listTree(target);
  // A link is listed as its text after "link -> ". Looking up a missing path yields an empty
  // string, so a link that wasn't made fails the comparison.
  EXPECT_EQ(tree["esc"], "link -> " + outside);
  EXPECT_EQ(tree["up"], "link -> ../outside");
  EXPECT_EQ(tree["victimlink"], "link -> " + outside + "/victim");
  EXPECT_EQ(readFile(in("after")), "after");
  // One line for each entry that could not be created through a link: a directory that the
  // target holds as a link is refused with its subtree.
  ASSERT_EQ(errors.size(), 3u) << readFile(work.sub("$errors"));
  // The log follows record order, so the lines belong to esc, up and victimlink in turn. The files
  // below the first two get no line of their own.
  EXPECT_EQ(errors[0], "createdir error with <" + target + "/esc>, attr=0010, size=0: the target "
                       "holds a file or link of this name; not restored, nor anything below it");
  EXPECT_TRUE(startsWith(errors[1], "createdir error with <" + target + "/up>, attr=0010, size=0: "))
      << errors[1];
  EXPECT_TRUE(startsWith(errors[2], "createfile error with <" + target + "/victimlink>, attr=0021, size=5: "))
      << errors[2];
}

// A record with attribute 0x400 holds the link's text as its content. The text is stored as it
// stands, whether or not it leads anywhere.
TEST_F(CraftedSet, LinkRecordsBecomeLinksWithTheirTimes) {
  SetBuilder b;
  b.dir(0, "d");
  b.file(1, "target.txt", "t");
  b.file(1, "rel", "target.txt", 0x400, timesNo(3));
  // Nothing exists at this path, so the times can only be set on the link itself; following it
  // would fail.
  b.file(1, "dangling", "no/such/thing", 0x400, timesNo(4));
  run(b);
  EXPECT_EQ(result.exitCode, 0) << readFile(work.sub("$errors"));
  StatTimes st = statOf(in("d/dangling"));  // before reading the link changes its access time
  EXPECT_EQ(st.mtimeNs, nsOf(timesNo(4).t_wr));
  EXPECT_EQ(st.atimeNs, nsOf(timesNo(4).t_ac));
  auto tree = restore_test::listTree(target);
  EXPECT_EQ(tree["d/rel"], "link -> target.txt");
  EXPECT_EQ(tree["d/dangling"], "link -> no/such/thing");
}
#endif

#ifndef _WIN32
TEST_F(CraftedSet, LinkTextsAreGatheredFromTheirExtentsWhereverTheyLie) {
  // A link's text is read extent by extent, straight from $content: pieces that point back at
  // earlier content, that cross a 64 KiB boundary, that lie beyond the end, or that add up to
  // more than a link may hold.
  SetBuilder b;
  // 65533 bytes, so the seven bytes of "abc/def" occupy 65533 to 65539 and straddle offset 65536.
  b.content = testing_support::randomBytes(65536 - 3, 9);  // the next bytes cross 64 KiB
  const std::string across = "abc/def";
  b.file(0, "across", across, 0x400);
  b.content += "back/";
  b.file(0, "filler", std::string(70000, 'x'));  // the links' pieces lie before it
  // One link record and its outcome. A case expects either a link or an error line, so exactly one
  // of text and error is filled.
  struct Case {
    const char* name;
    std::vector<std::pair<uint32_t, uint64_t>> extents;  // length, offset
    std::string text;   ///< the link made ("" when none)
    std::string error;  ///< the end of its $errors line ("" when none)
  };
  // 65540, just behind "abc/def", where "back/" was appended.
  const uint64_t backAt = 65536 - 3 + across.size();
  const uint64_t end = b.content.size();
  // In "pieces", 5 bytes at 65540 give "back/", 3 at 65533 give "abc" and 4 at 65536 give "/def".
  // In "beyond", the first 3 bytes exist and the next 4 don't, hence 3 of 7. In "straddles", 2 of
  // 4 bytes lie before the end. In "too-long", both pieces exist, but 80000 bytes exceed the limit
  // of 65535.
  const std::vector<Case> cases = {
      {"pieces", {{5, backAt}, {3, 65536 - 3}, {4, 65536 - 3 + 3}}, "back/abc/def", ""},
      {"beyond", {{3, 65536 - 3}, {4, end + 100}}, "",
       "content incomplete: an extent lies beyond $content (3 of 7 bytes written; $content "
       "must hold the whole chain up to this set)"},
      {"straddles", {{4, end - 2}}, "",
       "content incomplete: an extent lies beyond $content (2 of 4 bytes written; $content "
       "must hold the whole chain up to this set)"},
      {"too-long", {{40000, 0}, {40000, 0}}, "",
       "link target longer than 65535 bytes; not created"},
  };
  for (const Case& c : cases) {
    const uint32_t sofs = uint32_t(b.extents.size());
    std::string text;
    uint64_t size = 0;
    for (const auto& [length, offset] : c.extents) {
      b.extent(length, offset);
      size += length;
      // Collects the text for the checksum. A piece not wholly inside the content adds nothing;
      // those cases must fail for the missing bytes, whatever the checksum.
      if (offset + length <= b.content.size()) text += b.content.substr(offset, length);
    }
    // The last number is the growth of the extent stream since sofs, so it fits any number of
    // pieces: three extents make 30 bytes.
    b.node(0, 0x400, c.name, size, sofs, uint32_t(b.extents.size()) - sofs, Times(),
           SetBuilder::crcOf(text));
  }
  run(b);
  auto tree = restore_test::listTree(target);
  EXPECT_EQ(tree["across"], "link -> " + across);
  std::vector<std::string> expected;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.text.empty()) {
      EXPECT_EQ(tree[c.name], "link -> " + c.text);
    }
    if (c.error.empty()) continue;
    EXPECT_FALSE(fileExists(in(c.name)));
    expected.push_back(c.name);
  }
  ASSERT_EQ(errors.size(), expected.size()) << readFile(work.sub("$errors"));
  for (size_t i = 0, e = 0; i < cases.size(); ++i) {
    if (cases[i].error.empty()) continue;
    SCOPED_TRACE(cases[i].name);
    const std::string& line = errors[e++];
    EXPECT_TRUE(startsWith(line, "link error with <" + target + "/" + cases[i].name + ">"))
        << line;
    // Compares the end of the line, as its head is checked above. The minimum keeps the start
    // position from wrapping round when the line is shorter than the expected text.
    EXPECT_EQ(line.substr(line.size() - std::min(line.size(), cases[i].error.size())),
              cases[i].error);
  }
  EXPECT_EQ(result.exitCode, 3);
}
#endif

#ifndef _WIN32
TEST_F(CraftedSet, ExistingFilesAreReplacedNeverWrittenThrough) {
  // A hard link in the target shares its data and mode with the file outside; the set's bytes
  // and its executable attribute must reach only a new file in the target.
  ASSERT_EQ(chmod((outside + "/victim").c_str(), 0640), 0);
  // The target now holds a second name for the victim's data. Truncating and rewriting "hard" in
  // place would change the victim as well.
  ASSERT_EQ(link((outside + "/victim").c_str(), in("hard").c_str()), 0);
  testing_support::writeFile(in("readonly"), "old");
  // With mode 0444 an ordinary user can't open the file for writing, so it has to be replaced, not
  // overwritten.
  ASSERT_EQ(chmod(in("readonly").c_str(), 0444), 0);
  SetBuilder b;
  b.file(0, "hard", "pwned", 0x21);
  b.file(0, "readonly", "new", 0x80);
  run(b);
  EXPECT_EQ(result.exitCode, 0) << readFile(work.sub("$errors"));
  EXPECT_EQ(readFile(outside + "/victim"), "precious");
  // Mode bits belong to the shared file and not to the name, so making "hard" executable before
  // parting from the victim would show here.
  EXPECT_EQ(statOf(outside + "/victim").mode, 0640u);
  EXPECT_EQ(readFile(in("hard")), "pwned");
  EXPECT_NE(statOf(in("hard")).mode & 0100, 0u);
  struct stat inside, victim;
  ASSERT_EQ(stat(in("hard").c_str(), &inside), 0);
  ASSERT_EQ(stat((outside + "/victim").c_str(), &victim), 0);
  // A different inode proves that "hard" is a new file, and the victim's link count of 1 proves
  // that the old name is gone.
  EXPECT_NE(inside.st_ino, victim.st_ino);
  EXPECT_EQ(victim.st_nlink, 1u);
  EXPECT_EQ(readFile(in("readonly")), "new");
}

TEST_F(CraftedSet, DirectoryThatTheTargetHoldsAsFileOrLinkIsRefusedWithItsSubtree) {
  struct Case {
    const char* what;
    // Puts the obstacle at the given path in the target before the program runs.
    std::function<void(const std::string& at)> make;
    std::string expect;  // listTree's view of the entry afterwards: unchanged
  };
  // The lambdas return nothing, as a fatal assertion requires. When one fails it leaves the lambda
  // only, and the test carries on with the case.
  const std::vector<Case> cases = {
      {"file", [](const std::string& at) { testing_support::writeFile(at, "plain"); }, ""},
      {"link to a directory outside",
       [this](const std::string& at) { ASSERT_EQ(symlink(outside.c_str(), at.c_str()), 0); },
       "link -> " + outside},
      {"link to a directory inside",
       [this](const std::string& at) {
         testing_support::makeDirs(in("real"));
         ASSERT_EQ(symlink("real", at.c_str()), 0);
       },
       "link -> real"},
      {"dangling link",
       [](const std::string& at) { ASSERT_EQ(symlink("nowhere", at.c_str()), 0); },
       "link -> nowhere"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testing_support::removeTree(target);
    testing_support::makeDirs(target);
    c.make(in("d"));
    // Recorded before the run and compared afterwards, so the obstacle must survive exactly as it
    // was, be it a file or a link.
    const std::string before = restore_test::listTree(target)["d"];
    SetBuilder b;
    b.dir(0, "d");
    b.file(1, "x", "x");
    b.dir(1, "sub");
    b.file(2, "y", "y");
    b.file(0, "after", "after");
    run(b);
    EXPECT_EQ(result.exitCode, 3);
    ASSERT_EQ(errors.size(), 1u) << readFile(work.sub("$errors"));
    EXPECT_EQ(errors[0], "createdir error with <" + target + "/d>, attr=0010, size=0: the target "
                         "holds a file or link of this name; not restored, nor anything below it");
    // The refused directory is still printed, but its contents are not: x, sub and y are passed
    // over without a console line.
    EXPECT_EQ(console.entries, "d 0\nafter 0\n");
    EXPECT_EQ(restore_test::listTree(target)["d"], before);
    EXPECT_EQ(readFile(in("after")), "after");
    // Matters for the link to "real": following it would stay inside the target, where run()'s
    // comparison of the outside sees nothing.
    EXPECT_FALSE(fileExists(in("real/x")));
  }
}

// Calls the program directly because run() uses the scratch directory as current directory, which
// puts the log outside the target. Here an entry of the set has the same path as the log being
// written.
TEST_F(CraftedSet, TheRunsOwnLogIsNeverReplaced) {
  // The log is $errors in the current directory; the target holds that directory.
  struct Case {
    const char* what;
    std::function<void(SetBuilder&)> build;
    std::string cwd;     // relative to the target
    std::string target;  // as given, relative to cwd
    std::string entry;   // the refused entry, relative to the target
    std::string kind;
  };
  // In the last case the program runs in target/sub with ".." as target, so the log's path matches
  // the entry sub/$errors although no argument names it. In the others the current directory is
  // the target itself.
  const std::vector<Case> cases = {
      {"file", [](SetBuilder& b) { b.file(0, "$errors", "pwned"); }, "", ".", "$errors",
       "createfile"},
      {"link", [](SetBuilder& b) { b.file(0, "$errors", "elsewhere", 0x400); }, "", ".",
       "$errors", "createfile"},
      {"directory",
       [](SetBuilder& b) {
         b.dir(0, "$errors");
         b.file(1, "inner", "pwned");
       },
       "", ".", "$errors", "createdir"},
      {"file below, target above the current directory",
       [](SetBuilder& b) {
         b.dir(0, "sub");
         b.file(1, "$errors", "pwned");
       },
       "sub", "..", "sub/$errors", "createfile"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testing_support::removeTree(target);
    const std::string cwd = c.cwd.empty() ? target : in(c.cwd);
    // Recreates the removed target together with the current directory, which is the target or
    // lies below it.
    testing_support::makeDirs(cwd);
    SetBuilder b;
    c.build(b);
    b.file(0, "after", "after");
    b.write(set);
    RunResult r = testing_support::runProgram(RESTORE_EXE, {set + "/", c.target}, cwd);
    EXPECT_EQ(r.exitCode, 3);
    std::vector<std::string> lines = splitLines(readFile(cwd + "/$errors"));
    // A single line, also for the directory with a file inside. Had the entry replaced the log,
    // "pwned" would stand here instead.
    ASSERT_EQ(lines.size(), 1u) << readFile(cwd + "/$errors");
    // The logged path is the full one, although the target was given as "." or "..".
    EXPECT_TRUE(startsWith(lines[0], c.kind + " error with <" + in(c.entry) + ">")) << lines[0];
    struct stat st;
    // With lstat a link put in place of the log would be seen as a link, even if it pointed at a
    // regular file.
    ASSERT_EQ(lstat((cwd + "/$errors").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(readFile(in("after")), "after");
  }
}

TEST_F(CraftedSet, OnlyThePosixLinkAttributeWordsMakeLinks) {
  // Windows reparse points (cloud placeholders, de-duplicated files, file links read through)
  // carry 0x400 with other bits, and their content is the file's data.
  struct Case {
    uint16_t attr;
    const char* name;
    bool link;
  };
  // Two forms count as a link: 0x400 with a name that has no leading dot, and 0x402 with a name
  // that has one. "hidden" and ".dot-not-hidden" have the right words with the wrong kind of name,
  // and the rest carry other bits; they must come out as files.
  const std::vector<Case> cases = {
      {0x400, "plain", true},        {0x402, ".dotted", true},
      {0x402, "hidden", false},      {0x400, ".dot-not-hidden", false},
      {0x420, "archived", false},    {0x401, "readonly", false},
      {0x600, "sparse", false},      {0x1420, "offline", false},
      {0x406, "system", false},      {0x480, "normal", false},
  };
  SetBuilder b;
  // The content has the same form for each record, so the attribute and the name alone decide
  // whether it becomes a link's text or a file's data.
  for (const Case& c : cases) b.file(0, c.name, std::string("data of ") + c.name, c.attr);
  run(b);
  EXPECT_EQ(result.exitCode, 0) << readFile(work.sub("$errors"));
  auto tree = restore_test::listTree(target);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    struct stat st;
    // The links point at nothing, so stat would fail on them; lstat looks at the entry itself.
    ASSERT_EQ(lstat(in(c.name).c_str(), &st), 0);
    if (c.link) {
      EXPECT_EQ(tree[c.name], std::string("link -> data of ") + c.name);
    } else {
      EXPECT_TRUE(S_ISREG(st.st_mode));
      EXPECT_EQ(readFile(in(c.name)), std::string("data of ") + c.name);
    }
  }
}
#endif

TEST_F(CraftedSet, ContentThatDoesNotGiveItsChecksumsIsReported) {
  SetBuilder b;
  b.file(0, "good", "good content");
  const std::string data = "damaged content";
  fmt::CrcPair right = SetBuilder::crcOf(data);
  struct Case {
    const char* name;
    uint16_t attr;
    fmt::CrcPair crc;
  };
  // The first two cases flip one bit in one checksum, which shows that both are compared. The pair
  // of zeros shows that zeros count as a wrong checksum and not as a missing one.
  const std::vector<Case> cases = {
      {"crc0", 0x80, {right.crc0 ^ 0x100, right.crc1}},
      {"crc1", 0x80, {right.crc0, right.crc1 ^ 1}},
      {"both", 0x80, {0, 0}},
#ifndef _WIN32
      {"link", 0x400, {right.crc0 ^ 0x80000000, right.crc1}},
#endif
  };
  for (const Case& c : cases) {
    uint32_t sofs = uint32_t(b.extents.size());
    // The extent takes the current end of the content as its offset, so it has to be added before
    // the data is appended.
    b.extent(uint32_t(data.size()), b.content.size());
    b.content += data;
    b.node(0, c.attr, c.name, data.size(), sofs, 10, Times(), c.crc);
  }
  run(b);
  EXPECT_EQ(result.exitCode, 3);
  ASSERT_EQ(errors.size(), cases.size()) << readFile(work.sub("$errors"));
  char expect[200];
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    std::snprintf(expect, sizeof expect,
                  "%s error with <%s/%s>, attr=%04X, size=%zu: content damaged: the restored "
                  "bytes give crc0=%08X crc1=%08X, the record holds crc0=%08X crc1=%08X",
                  c.attr == 0x400 ? "link" : "content", target.c_str(), c.name,
                  unsigned(c.attr), data.size(), unsigned(right.crc0), unsigned(right.crc1),
                  unsigned(c.crc.crc0), unsigned(c.crc.crc1));
    // Compares the whole line, including both pairs of checksums: the ones computed from the
    // restored bytes and the ones in the record.
    EXPECT_EQ(errors[i], expect);
    // A file keeps the bytes as written; a link with a damaged text is not made.
    if (c.attr == 0x400) {
      EXPECT_FALSE(fileExists(in(c.name)));
    } else {
      EXPECT_EQ(readFile(in(c.name)), data);
    }
  }
  EXPECT_EQ(readFile(in("good")), "good content");
}

TEST_F(CraftedSet, ExtentsBeyondTheSizeWriteNothingPastIt) {
  // 16 KiB of extents naming 100 MiB, for files whose sizes are far smaller.
  SetBuilder b;
  b.content = testing_support::randomBytes(65536, 5);
  const uint32_t sofs = uint32_t(b.extents.size());
  // 1600 times 65536 is 104857600, the figure expected in the log. The extents all name the same
  // 64 KiB.
  for (int i = 0; i < 1600; ++i) b.extent(65536, 0);
  // Two copies hold 131072 bytes, enough for the larger case: 70000 takes the first extent whole
  // and 4464 bytes of the second.
  const std::string whole = b.content + b.content;
  struct Case {
    const char* name;
    uint64_t size;
  };
  const std::vector<Case> cases = {{"one", 1}, {"some", 70000}};
  for (const Case& c : cases) {
    // Both records share one list. The checksums are those of the bytes up to the size, so they
    // agree and the excess length is the one thing left to report.
    b.node(0, 0x80, c.name, c.size, sofs, 16000, Times(), SetBuilder::crcOf(whole.substr(0, c.size)));
  }
  run(b);
  EXPECT_EQ(result.exitCode, 3);
  ASSERT_EQ(errors.size(), cases.size()) << readFile(work.sub("$errors"));
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const std::string got = readFile(in(c.name));
    EXPECT_EQ(got.size(), c.size);
    EXPECT_TRUE(got == whole.substr(0, c.size));
    EXPECT_EQ(errors[i], "content error with <" + target + "/" + c.name + ">, attr=0080, size=" +
                             std::to_string(c.size) +
                             ": content damaged: the extents hold 104857600 bytes, the size is " +
                             std::to_string(c.size) + "; written up to the size");
  }
}

// A record may lie at most one level below the one before it. A larger step leaves it without a
// parent, and it is skipped with what lies under it until a record comes back to a level that has
// one.
TEST_F(CraftedSet, LevelJumpsSkipTheEntryAndItsSubtree) {
  SetBuilder b;
  b.dir(0, "a");
  b.file(2, "jump", "j");   // no parent at level 1
  b.file(3, "deeper", "j");
  b.file(1, "fine", "f");   // a's child again
  b.file(0, "e", "e");
  run(b);
  EXPECT_EQ(result.exitCode, 3);
  ASSERT_EQ(errors.size(), 1u);
  // Records are numbered from 1, so "jump" is record 2. "deeper" is skipped along with it and gets
  // no line.
  EXPECT_TRUE(startsWith(errors[0], "structure error: record 2 has level 2")) << errors[0];
  EXPECT_EQ(readFile(in("a/fine")), "f");
  EXPECT_EQ(readFile(in("e")), "e");
  EXPECT_EQ(restore_test::listTree(target).size(), 3u);
  // Skipped records don't appear on the console at all, unlike a directory that could not be
  // created.
  EXPECT_EQ(console.entries, "a 0\na/fine 0\ne 0\n");
}

TEST_F(CraftedSet, FirstRecordAboveLevelZeroIsSkipped) {
  SetBuilder b;
  // There is no directory yet that could hold a level 1 entry, so the walk has to cope with a
  // missing parent from the very start.
  b.dir(1, "x");
  b.file(2, "y", "y");
  b.file(0, "z", "z");
  run(b);
  EXPECT_EQ(result.exitCode, 3);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_TRUE(startsWith(errors[0], "structure error: record 1 has level 1")) << errors[0];
  EXPECT_EQ(restore_test::listTree(target).size(), 1u);
  EXPECT_EQ(readFile(in("z")), "z");
}

TEST_F(CraftedSet, OverlongNamesAndPathsAreRefused) {
  SetBuilder b;
  b.dir(0, std::string(70000, 'n'));     // longer than the line buffer
  b.file(1, "child", "c");
  b.dir(0, std::string(40000, 'w'));     // fits the line, not the wide path
  b.file(1, "child", "c");
  b.file(0, "after", "after");
  run(b);
  EXPECT_EQ(result.exitCode, 3);
  // Four records are refused, but each overlong directory is reported once for itself and its
  // child.
  ASSERT_EQ(errors.size(), 2u);
  // The failure text is cut to 200 characters, since the line may carry a name of tens of
  // thousands.
  EXPECT_TRUE(startsWith(errors[0], "name error with <")) << errors[0].substr(0, 200);
  EXPECT_NE(errors[0].find("longer than 65535 bytes"), std::string::npos);
  EXPECT_TRUE(startsWith(errors[1], "path error with <")) << errors[1].substr(0, 200);
  EXPECT_EQ(readFile(in("after")), "after");
  EXPECT_EQ(restore_test::listTree(target).size(), 1u);
}

// Nests directories at levels 0 to 254 and puts a file at 255, the largest level a uint8_t can
// hold.
TEST_F(CraftedSet, DeepestLevelIsRestored) {
  SetBuilder b;
  std::string rel;
  for (int level = 0; level < 255; ++level) {
    // Seven sets of times in rotation give a directory other times than its parent, so times
    // applied one level off would show.
    b.dir(uint8_t(level), "d", 0x10, timesNo(level % 7));
    rel += "d/";
  }
  b.file(255, "f", "deep");
  // Brings the walk from level 255 straight back to 0, closing the whole chain of directories in
  // one step.
  b.file(0, "after", "after");
  run(b);
  EXPECT_EQ(result.exitCode, 0) << readFile(work.sub("$errors"));
  EXPECT_EQ(readFile(in(rel + "f")), "deep");
#ifndef _WIN32
  // Every pending directory got its times when the walk came back to level 0.
  EXPECT_EQ(statOf(in(rel)).mtimeNs, nsOf(timesNo(254 % 7).t_wr));
  // The outermost directory got timesNo(0), while the innermost, at level 254, got timesNo(2), as
  // 254 % 7 is 2.
  EXPECT_EQ(statOf(in("d")).mtimeNs, nsOf(timesNo(0).t_wr));
#endif
}

TEST_F(CraftedSet, IncompleteContentIsReported) {
  SetBuilder b;
  b.file(0, "good", "good");  // content 0..3
  b.content += "12345678";    // content 4..11, owned by no file
  // An extent that runs past the end of $content (which ends at 12).
  uint32_t sofs = uint32_t(b.extents.size());
  // Content bytes 9, 10 and 11 exist and are "678"; the other seven of the ten do not.
  b.extent(10, 9);
  b.node(0, 0x80, "beyond", 10, sofs, 10);
  // An extent far beyond $content.
  sofs = uint32_t(b.extents.size());
  // The cast comes before the shift because 1 << 40 doesn't fit an int. The offset needs more than
  // 32 bits, so a truncated one would wrongly point to the start of the content.
  b.extent(4, uint64_t(1) << 40);
  b.node(0, 0x80, "far", 4, sofs, 10);
  // Extents that do not add up to the size.
  sofs = uint32_t(b.extents.size());
  b.extent(2, 0);
  b.node(0, 0x80, "short", 4, sofs, 10);
  // An extent list claiming more records than $fstruct holds (it is the last list).
  sofs = uint32_t(b.extents.size());
  b.extent(4, 0);
  // The record claims 20 bytes of list, two extents, but the stream ends after the first. Another
  // extent added later would fill the gap and spoil the case.
  b.node(0, 0x80, "cut", 8, sofs, 20);
  run(b);
  EXPECT_EQ(result.exitCode, 3);
  // One line for each damaged file: a file already reported as incomplete gets no second line
  // about its checksums.
  ASSERT_EQ(errors.size(), 4u) << readFile(work.sub("$errors"));
  EXPECT_TRUE(startsWith(errors[0], "content error with <" + target + "/beyond>, attr=0080, size=10: "))
      << errors[0];
  EXPECT_NE(errors[0].find("beyond $content"), std::string::npos);
  EXPECT_TRUE(startsWith(errors[1], "content error with <" + target + "/far>")) << errors[1];
  EXPECT_TRUE(startsWith(errors[2], "content error with <" + target + "/short>")) << errors[2];
  EXPECT_NE(errors[2].find("the extents hold 2 bytes, the size is 4"), std::string::npos);
  EXPECT_TRUE(startsWith(errors[3], "content error with <" + target + "/cut>")) << errors[3];
  EXPECT_NE(errors[3].find("$fstruct ends"), std::string::npos);
  EXPECT_EQ(readFile(in("good")), "good");
  // What could be read is kept. The files stay in the target with the bytes that were available,
  // shorter than their recorded size.
  EXPECT_EQ(readFile(in("beyond")), "678");
  EXPECT_EQ(readFile(in("far")), "");
  EXPECT_EQ(readFile(in("short")), "go");
  EXPECT_EQ(readFile(in("cut")), "good");
  // outbytes counts every extent that was read, written or not.
  EXPECT_NE(result.out.find("files=5 outbytes=" + std::to_string(4 + 10 + 4 + 2 + 4)),
            std::string::npos)
      << result.out;
}

TEST_F(CraftedSet, TruncatedStreamsEndTheWalkAndAreReported) {
  SetBuilder full;
  full.dir(0, "d");
  full.file(1, "a", "aaaa");
  full.file(1, "b", "bbbb");
  full.file(0, "c", "cccc");
  struct Case {
    const char* what;
    std::string nodes, names, extents, content;
    // Paths that must exist in the target after the run; others are not looked for.
    std::vector<std::string> present;
    const char* errorHead;
  };
  const std::string& n = full.nodes;
  const std::string& m = full.names;
  // A node takes 48 bytes, so the first case holds two records and 20 bytes of the third. A last
  // name without its line feed doesn't count, so "c" is not restored. The three files have ten
  // bytes of extents each, so a cut at 25 hits the list of c. Content cut at 10 leaves c two of
  // its four bytes. In these last two cases c is still created, and the fault is reported against
  // it.
  const std::vector<Case> cases = {
      {"nodes cut inside record 3", n.substr(0, 2 * 48 + 20), m, full.extents, full.content,
       {"d", "d/a"}, "stream error: $fsnodes ends in a partial record of 20 bytes"},
      {"names end after two lines", n, "d\na\n", full.extents, full.content, {"d", "d/a"},
       "stream error: $fsnames ends before $fsnodes, at record 3"},
      {"last name without line feed", n, "d\na\nb\nc", full.extents, full.content,
       {"d", "d/a", "d/b"}, "stream error: $fsnames ends before $fsnodes, at record 4"},
      {"extents cut inside a record", n, m, full.extents.substr(0, 25), full.content,
       {"d", "d/a", "d/b", "c"}, "content error with <"},
      {"content cut short", n, m, full.extents, full.content.substr(0, 10),
       {"d", "d/a", "d/b", "c"}, "content error with <"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testing_support::removeTree(target);
    testing_support::makeDirs(target);
    // The streams are set directly, bypassing the builder's methods, which would keep them
    // consistent with each other.
    SetBuilder b;
    b.nodes = c.nodes;
    b.names = c.names;
    b.extents = c.extents;
    b.content = c.content;
    run(b);
    EXPECT_EQ(result.exitCode, 3);
    ASSERT_EQ(errors.size(), 1u) << readFile(work.sub("$errors"));
    EXPECT_TRUE(startsWith(errors[0], c.errorHead)) << errors[0];
    auto tree = restore_test::listTree(target);
    for (const std::string& p : c.present) EXPECT_TRUE(tree.count(p)) << p;
    EXPECT_TRUE(console.endsWithLineFeed);
  }
}

TEST_F(CraftedSet, EmptySetPrintsOneProgressLine) {
  run(SetBuilder());
  EXPECT_EQ(result.exitCode, 0);
  // The text is 33 characters long and is padded with spaces to 78, then ended by a carriage
  // return and the closing line feed.
  EXPECT_EQ(result.out, "basepath=<" + set + "/>\n" +
                            std::string("dirs=0 files=0 outbytes=0 speed=0") +
                            std::string(78 - 33, ' ') + "\r\n");
  EXPECT_TRUE(fileExists(work.sub("$errors")));
  EXPECT_TRUE(errors.empty());
}

#ifndef _WIN32
// Started directly, because run() demands an empty standard error and this start must print its
// reason there.
TEST_F(CraftedSet, MissingTargetEndsTheSetUpWithOneLine) {
  SetBuilder b;
  b.file(0, "f", "hello");
  b.file(0, "g", "");
  b.write(set);
  // Not one error per entry: the run ends before the log is created or anything is restored.
  result = testing_support::runProgram(RESTORE_EXE, {set + "/", work.sub("missing")},
                                       work.path());
  EXPECT_EQ(result.exitCode, 1);
  EXPECT_EQ(result.out, "basepath=<" + set + "/>\n");
  EXPECT_EQ(result.err, "restore: the target directory " + work.sub("missing") +
                            " does not exist\n");
  // No log at all, in contrast to a run that restores nothing but succeeds, which leaves an empty
  // one.
  EXPECT_FALSE(fileExists(work.sub("$errors")));
  EXPECT_FALSE(fileExists(work.sub("missing")));
}
#endif

TEST_F(CraftedSet, RestoringTwiceReplacesFilesAndKeepsDirectories) {
  SetBuilder b;
  b.dir(0, "d");
  b.file(1, "f", "new content");
  run(b);
  ASSERT_EQ(result.exitCode, 0);
  // Longer than the set's version, so writing over it without cutting it off would leave the old
  // tail visible.
  testing_support::writeFile(in("d/f"), "old content that is longer");
  // Not part of the set: it survives only if the existing directory is used as it is and not
  // emptied or recreated.
  testing_support::writeFile(in("d/extra"), "kept");
  run(b);
  EXPECT_EQ(result.exitCode, 0) << readFile(work.sub("$errors"));
  EXPECT_EQ(readFile(in("d/f")), "new content");
  EXPECT_EQ(readFile(in("d/extra")), "kept");
}

// Calls the program directly throughout, since the argument forms differ and some starts must
// fail. The set is written once and read by the later calls.
TEST_F(CraftedSet, CommandLineFormsAndSetupFailures) {
  SetBuilder b;
  b.dir(0, "d");
  b.file(1, "f", "x");
  b.write(set);
  // --help: usage on standard output.
  RunResult help = testing_support::runProgram(RESTORE_EXE, {"--help"}, work.path());
  EXPECT_EQ(help.exitCode, 0);
  EXPECT_TRUE(startsWith(help.out, "usage: restore")) << help.out;
  // A base without a trailing separator is a name prefix: set$content does not exist.
  RunResult missing = testing_support::runProgram(RESTORE_EXE, {set, target}, work.path());
  EXPECT_EQ(missing.exitCode, 1);
  EXPECT_EQ(missing.out, "basepath=<" + set + ">\n");
  // A name prefix that does exist.
  for (const char* stream : {"$content", "$fsnames", "$fsnodes", "$fstruct"}) {
    // Copies the four streams to names such as pre_$content, so that the base "pre_" joined to a
    // stream name finds a file.
    testing_support::writeFile(work.sub(std::string("pre_") + stream),
                               readFile(set + "/" + stream));
  }
  RunResult prefixed =
      testing_support::runProgram(RESTORE_EXE, {work.sub("pre_"), target}, work.path());
  EXPECT_EQ(prefixed.exitCode, 0);
  EXPECT_EQ(readFile(in("d/f")), "x");
  // A path prefix of more than 1,023 bytes is refused.
  RunResult longPrefix = testing_support::runProgram(
      RESTORE_EXE, {set + "/", target, std::string(1024, 'p')}, work.path());
  EXPECT_EQ(longPrefix.exitCode, 1);
  RunResult okPrefix = testing_support::runProgram(
      RESTORE_EXE, {set + "/", target, std::string(1023, 'p')}, work.path());
  // At 1023 bytes the prefix is accepted. It matches no entry, and selecting nothing still counts
  // as success.
  EXPECT_EQ(okPrefix.exitCode, 0);
  // No arguments: the set in the current directory, restored into it, every entry selected.
  RunResult bare = testing_support::runProgram(RESTORE_EXE, {}, set);
  // The set directory serves as input, target and current directory at once, so the restored tree
  // and $errors appear beside the streams. run() would report these as changes outside the target.
  EXPECT_EQ(bare.exitCode, 0);
  EXPECT_EQ(parseConsole(bare.out).basepath, "basepath=<>");
  EXPECT_EQ(parseConsole(bare.out).entries, "d 0\nd/f 0\n");
  EXPECT_EQ(readFile(set + "/d/f"), "x");
  EXPECT_TRUE(fileExists(set + "/$errors"));
}

}  // namespace
