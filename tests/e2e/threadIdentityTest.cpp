// tests/e2e/threadIdentityTest.cpp - the number of worker threads changes nothing a user can
// see. For a table of trees (odd names, duplicates, zero runs, files of several MiB and empty
// ones, symbolic and hard links, attributes, previous sets taken over whole, walked, cut short
// or damaged, injected read and attribute failures, entries another user cannot read) both creators run with
// SNAPSHOT_THREADS=1 and with more threads; every file of the set, standard output (but for the
// clock-driven progress redraws), standard error and the exit code must be the same byte for
// byte. Then restore rebuilds each set, whole, under a path prefix, into a target holding files
// already, from damaged content and under injected failures, with one thread and with more; the
// target trees (names, bytes, modes, owners, times, links, attributes), standard output and
// $errors must be the same.
#include <gtest/gtest.h>

#include "support/testSupport.h"

#if !defined(SNAPSHOT_EXE) || !defined(SNAPSHOT_FULL_EXE) || !defined(RESTORE_EXE)
#error "these tests run the programs: their paths (SNAPSHOT_EXE, SNAPSHOT_FULL_EXE, RESTORE_EXE) must be defined"
#endif

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <string>
#include <vector>

#include "e2e/faultSupport.h"
#include "e2e/threadSupport.h"

using namespace testing_support;
using namespace thread_support;

namespace {

const char* const setFiles[] = {"$content", "$fsnames", "$fsnodes", "$fshash",
                                "$fstruct", "$fsposix", "$fsxattr"};
const char* const previousFiles[] = {"$fsnames", "$fsnodes", "$fstruct", "$fsposix", "$fsxattr"};
constexpr uid_t nobody = 65534;

void setTimes(const std::string& path, time_t atime, time_t mtime, long nsec) {
  decltype(::stat::st_mtim) ts[2] = {{atime, nsec}, {mtime, nsec + 100}};
  utimensat(AT_FDCWD, path.c_str(), ts, AT_SYMLINK_NOFOLLOW);
}

/// Gives every entry below `root` its own last-write time and an access time an hour ahead,
/// deepest entries first. With access times later than every change, reading and listing leave
/// them alone, so that each run of a test sees the same tree.
void pinTimes(const std::string& root) {
  std::vector<std::string> all;
  walkTree(root, [&](const std::string& rel, const struct stat&) {
    all.push_back(rel);
    return true;
  });
  std::stable_sort(all.begin(), all.end(), [](const std::string& a, const std::string& b) {
    return std::count(a.begin(), a.end(), '/') > std::count(b.begin(), b.end(), '/');
  });
  time_t ahead = std::time(nullptr) + 3600;
  long k = 0;
  for (const std::string& rel : all) {
    ++k;
    setTimes(root + "/" + rel, ahead, 1300000000 + 7777 * k, k * 1000 % 999999000);
  }
}

/// The tree every case starts from: a few hundred entries touching every path through the
/// creators and restore that more threads could disturb.
void buildTree(const std::string& src) {
  auto file = [&](const std::string& rel, const std::string& data, mode_t mode = 0644) {
    size_t slash = rel.rfind('/');
    if (slash != std::string::npos) makeDirs(src + "/" + rel.substr(0, slash));
    writeFile(src + "/" + rel, data);
    chmod((src + "/" + rel).c_str(), mode);
  };
  makeDirs(src);
  const std::string big = randomBytes(2 * 1048576 + 7, 1);
  const std::string dup = randomBytes(200000, 2);
  file("plain.txt", "plain\n");
  file("back\\slash", "a backslash in the name");
  file("line\nfeed", "a line feed in the name");
  file("tab\tand\rcr", "control bytes");
  file("bad\xff\xfe-utf8", "not UTF-8");
  file("caf\xC3\xA9-\xE2\x82\xAC", "non-ASCII");
  file("private-\xEF\x81\x9C", "a private-use character spelt out");
  file(".hidden", "dot file");
  file("empty-file", "");
  file("one", "1");
  file("chunk-65535", randomBytes(65535, 3));
  file("chunk-65536", randomBytes(65536, 4));
  file("mib-plus-3", randomBytes(1048576 + 3, 5));
  file("big", big);
  file("big-copy", big);
  file("dup/a", dup);
  file("dup/b", dup);
  file("zeros", std::string(1048576 + 5, '\0'));
  file("zero-run", randomBytes(100000, 6) + std::string(1048576 + 70000, '\0') +
                       randomBytes(100001, 7));
  file("readonly", "read only", 0444);
  file("script.sh", "#!/bin/sh\necho hi\n", 0755);
  file("secret.txt", randomBytes(5000, 8));
  file("locked/inner.txt", "inside a directory that cannot be listed");
  file("attr-file", "with attributes");
  for (int i = 0; i < 120; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "many/f%03d", i);
    file(name, randomBytes(size_t(i * 997 % 20000), uint64_t(100 + i)));
  }
  // A directory listed in several batches of names that threads examine ahead of the walk.
  for (int i = 0; i < 230; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "wide/w%03d", i);
    file(name, std::string(size_t(i % 9), char('a' + i % 26)));
  }
  file("d/sub/deep.txt", "deep");
  file("d/sub/deeper/x", randomBytes(100000, 9));
  file("d/subway/y", "y");
  file("d/back\\dir/z", "z");
  makeDirs(src + "/empty-dir");
  symlink("plain.txt", (src + "/link-rel").c_str());
  symlink("no/such/target", (src + "/link-dangling").c_str());
  symlink("d/sub", (src + "/link-dir").c_str());
  symlink("../plain.txt", (src + "/d/link-up").c_str());
  link((src + "/dup/a").c_str(), (src + "/d/hard-a").c_str());
  link((src + "/script.sh").c_str(), (src + "/hard-script").c_str());
  // Attributes where the file system keeps them (the comparison holds either way).
  setxattr((src + "/attr-file").c_str(), "user.one", "1", 1, 0);
  setxattr((src + "/attr-file").c_str(), "user.two", "second value", 12, 0);
  setxattr((src + "/d").c_str(), "user.dir", "on a directory", 14, 0);
  // Files read by different workers, each with values of its own (a value handed to the wrong
  // file, or the files' attributes in another order, changes $fsxattr), directories with and
  // without, and a link (a privileged process only may give one attributes).
  for (int i = 0; i < 120; i += 7) {
    char name[32];
    std::snprintf(name, sizeof name, "/many/f%03d", i);
    for (int k = 0; k <= i % 3; ++k) {
      const std::string attribute = "user.a" + std::to_string(k);
      const std::string value = std::string(size_t(i * 13 + k), char('a' + k)) + name;
      setxattr((src + name).c_str(), attribute.c_str(), value.data(), value.size(), 0);
    }
  }
  setxattr((src + "/wide").c_str(), "user.wide", "w", 1, 0);
  setxattr((src + "/d/sub/deeper").c_str(), "user.deeper", "", 0, 0);
  lsetxattr((src + "/link-rel").c_str(), "trusted.link", "on a link", 9, 0);
  if (geteuid() == 0) lchown((src + "/one").c_str(), 1234, 5678);
}

/// What the runs of a case share besides the tree.
enum class Previous { none, takenOver, walked, everyDirectoryWalked, walkAsked, damaged };

struct CreatorCase {
  const char* name;
  Previous previous;
  const char* faults;  ///< SNAPSHOT_FAULT of every run (the fault build only)
  bool otherUser;      ///< the creators run as a user who cannot read some entries
  bool bothCreators;   ///< snapshot-full runs too (otherwise snapshot only)
  bool everyRestore;   ///< restore its set in every way (otherwise: whole only)
};

const CreatorCase creatorCases[] = {
    {"OddTree", Previous::none, "", false, true, true},
    {"PreviousTakenOverWhole", Previous::takenOver, "", false, true, false},
    {"PreviousWalkedEveryDirectory", Previous::walked, "", false, false, false},
    // No directory can be taken over whole (its access time never matches), every file is
    // taken over one by one.
    {"PreviousWithNoDirectoryToTakeOver", Previous::everyDirectoryWalked, "", false, false,
     false},
    {"PreviousWithNoDirectoryToTakeOverAndFailures", Previous::everyDirectoryWalked,
     "list:/wide:eio:after=150;open:secret:eacces", false, false, false},
    // As snapchain runs the creator: the previous set as it is, every directory walked because
    // SNAPSHOT_WALK_EVERY_DIRECTORY=1 asks for it, and no line per entry taken over.
    {"PreviousWalkedAsAsked", Previous::walkAsked, "", false, true, false},
    {"PreviousWalkedAsAskedWithFailures", Previous::walkAsked,
     "list:/wide:eio:after=150;open:secret:eacces", false, false, false},
    {"PreviousCutShortAndDamaged", Previous::damaged, "", false, false, false},
    // The previous streams read instead of mapped (a refused mapping), damaged as above.
    {"PreviousCutShortAndDamagedRead", Previous::damaged, "map::einval;open:secret:eacces", false,
     false, false},
    {"InjectedReadFailures", Previous::none,
     "read:big-copy:eio:after=2000000;read:mib-plus-3:short:after=1048576;open:secret:eacces;"
     "list:locked:eacces;list:/many:eio:after=50;xattr:attr-file:eio",
     false, true, false},
    // Attributes that cannot be read: of files the workers open, of files below a directory
    // whose own cannot be read, of a link, and of files that have none.
    {"InjectedAttributeFailures", Previous::none,
     "xattr:/many/f01:eio;xattr:/d/sub:eacces;xattr:link-rel:eio;xattr:/wide/w1:eio", false,
     true, false},
    {"InjectedFailuresWithPrevious", Previous::takenOver,
     "read:big:eio:after=2000000;open:secret:eacces;list:/many:eio:after=20;xattr:/d/subway:eio",
     false, false, false},
    {"EntriesAnotherUserCannotRead", Previous::none, "", true, true, false},
};

class ThreadIdentity : public ::testing::TestWithParam<CreatorCase> {
 protected:
  TempDir work;
  std::string src = work.sub("src");
  std::string first = work.sub("first");  ///< the previous set of the chain, if any
  std::string out = work.sub("out");
  std::string excludes = work.sub("excludes");
  std::vector<std::string> asOther;  ///< setpriv and its options, for otherUser cases

  void SetUp() override {
    const CreatorCase& c = GetParam();
    if (*c.faults) SKIP_WITHOUT_FAULTS(SNAPSHOT_EXE);
    chmod(work.path().c_str(), 0755);
    buildTree(src);
    if (c.otherUser) {
      if (geteuid() == 0) {
        if (access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "setpriv is not installed";
        asOther = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
      }
      // Listed but not searchable, not readable at all, and a file nobody may open.
      makeDirs(src + "/noexec");
      writeFile(src + "/noexec/inner.txt", "hidden\n");
      chmod((src + "/noexec").c_str(), 0644);
      makeDirs(src + "/closed-dir/x");
      chmod((src + "/closed-dir").c_str(), 0);
      writeFile(src + "/closed.bin", randomBytes(3000, 11));
      chmod((src + "/closed.bin").c_str(), 0);
      // Deeper than the format holds: the entries of the last level are left out.
      std::string rel = "deep";
      for (int level = 1; level < 257; ++level) rel += "/d";
      makeDirs(src + "/" + rel);
      writeFile(src + "/" + rel + "/too-deep.txt", "left out\n");
    }
    pinTimes(src);
    if (c.previous != Previous::none) makePrevious(c.previous);
  }

  void TearDown() override {
    chmod((src + "/noexec").c_str(), 0755);
    chmod((src + "/closed-dir").c_str(), 0755);
  }

  /// A first set of the tree, then changes for the next run: content rewritten, a file added
  /// and one removed, and one directory whose access time moved (so that it is walked).
  void makePrevious(Previous kind) {
    makeDirs(first);
    RunResult r = runWithThreads(SNAPSHOT_EXE, {src + "/", first}, 1);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    // New content gets access times ahead too; the two directories' new access times make them
    // walked rather than taken over whole.
    const time_t ahead = std::time(nullptr) + 7200;
    writeFile(src + "/d/subway/y", "y, longer now");
    writeFile(src + "/many/new.bin", randomBytes(70000, 12));
    unlink((src + "/one").c_str());
    for (const char* changed : {"/d/subway/y", "/many/new.bin", "/d/subway", "/many"}) {
      setTimes(src + changed, ahead, 1400000000, 0);
    }
    if (kind == Previous::walked) writeFile(excludes, "# nothing of the tree\n*.nomatch\nf01?\n");
  }

  /// Puts the previous set in place in a fresh output directory, damaged as the case says.
  void freshOutput() {
    removeTree(out);
    makeDirs(out);
    if (!asOther.empty()) chown(out.c_str(), nobody, nobody);
    const Previous kind = GetParam().previous;
    if (kind == Previous::none) return;
    for (const char* s : previousFiles) {
      std::string bytes = readWhole(first + "/" + s);
      // Damaged: records and POSIX metadata cut short in the middle of a record, and extents
      // that point past the content or have no length.
      if (kind == Previous::damaged && std::string(s) == "$fsnodes") bytes.resize(48 * 40 + 17);
      if (kind == Previous::damaged && std::string(s) == "$fsposix") bytes.resize(16 + 80 * 7 + 3);
      if (kind == Previous::everyDirectoryWalked && std::string(s) == "$fsnodes") {
        // Every directory's last-access time set to all ones, a value no directory has.
        for (size_t at = 0; at + 48 <= bytes.size(); at += 48) {
          if (bytes[at + 6] & 0x10) bytes.replace(at + 24, 8, 8, char(0xFF));
        }
      }
      if (kind == Previous::damaged && std::string(s) == "$fstruct") {
        for (size_t at = 3; at < bytes.size(); at += 97) bytes[at] = char(0xFF);
        for (size_t at = 50; at + 4 < bytes.size(); at += 230) bytes.replace(at - at % 10, 4, 4, '\0');
      }
      writeFile(out + "/" + s + "_0", bytes);
    }
    writeFile(out + "/$fshash_0", readFile(first + "/$fshash"));
  }

  std::vector<std::string> creatorArgs() const {
    std::vector<std::string> args;
    if (GetParam().previous == Previous::walked) args = {"--exclude-from", excludes};
    args.push_back(src + "/");
    args.push_back(out);
    return args;
  }

  struct Outcome {
    RunResult run;
    std::map<std::string, std::string> files;
  };

  Outcome create(const char* exe, int threads) {
    freshOutput();
    Outcome o;
    const bool asked = GetParam().previous == Previous::walkAsked;
    if (asked) {
      setenv("SNAPSHOT_WALK_EVERY_DIRECTORY", "1", 1);
      setenv("SNAPSHOT_ENTRY_LINES", "0", 1);
    }
    o.run = runWithThreads(exe, creatorArgs(), threads, GetParam().faults, "", asOther);
    if (asked) {
      unsetenv("SNAPSHOT_WALK_EVERY_DIRECTORY");
      unsetenv("SNAPSHOT_ENTRY_LINES");
    }
    for (const char* f : setFiles) o.files[f] = readWhole(out + "/" + f);
    return o;
  }

  /// The content a restore of the set in `out` needs: the previous set's, then its own.
  std::string chainContent(const std::string& own) const {
    return GetParam().previous == Previous::none ? own : readWhole(first + "/$content") + own;
  }
};

/// Every entry's access time below `root`, as one string.
std::string accessTimes(const std::string& root) {
  std::string all;
  walkTree(root, [&](const std::string& rel, const struct stat& st) {
    all += rel + "=" + std::to_string(st.st_atim.tv_sec) + "." + std::to_string(st.st_atim.tv_nsec) + "\n";
    return true;
  });
  return all;
}

std::string caseName(const ::testing::TestParamInfo<CreatorCase>& info) {
  return info.param.name;
}

TEST_P(ThreadIdentity, CreatorsWriteTheSameSetWithAnyThreadCount) {
  std::vector<const char*> creators = {SNAPSHOT_EXE};
  if (GetParam().bothCreators) creators.push_back(SNAPSHOT_FULL_EXE);
  for (const char* exe : creators) {
    SCOPED_TRACE(exe);
    const std::string timesBefore = accessTimes(src);
    Outcome reference = create(exe, 1);
    if (accessTimes(src) != timesBefore) {
      GTEST_SKIP() << "this file system moves access times on every read (strictatime): runs "
                      "cannot see the same tree";
    }
    ASSERT_NE(reference.run.exitCode, 1) << reference.run.err;
    ASSERT_FALSE(reference.files["$fsnodes"].empty());
    if (*GetParam().faults || GetParam().otherUser) {
      // The failures are real: the comparison below covers their reports.
      ASSERT_EQ(reference.run.exitCode, 3) << reference.run.err;
    }
    for (int threads : parallelCounts()) {
      SCOPED_TRACE("SNAPSHOT_THREADS=" + std::to_string(threads));
      Outcome o = create(exe, threads);
      EXPECT_EQ(o.run.exitCode, reference.run.exitCode);
      EXPECT_EQ(o.run.err, reference.run.err);
      EXPECT_EQ(steadyConsole(o.run.out), steadyConsole(reference.run.out));
      for (const char* f : setFiles) {
        EXPECT_TRUE(o.files[f] == reference.files[f])
            << f << " differs: " << firstDifference(reference.files[f], o.files[f]);
      }
    }
  }
}

/// One way of restoring a set.
struct RestoreVariant {
  const char* name;
  const char* prefix;  ///< the PREFIX argument (none when empty)
  bool existing;       ///< the target holds files (and a hard link from outside) already
  bool damaged;        ///< bytes of $content are flipped
  const char* faults;  ///< SNAPSHOT_FAULT (the fault build only)
};

const RestoreVariant restoreVariants[] = {
    {"whole", "", false, false, ""},
    {"under a prefix", "d/sub", false, false, ""},
    {"into a target with files", "", true, false, ""},
    {"from damaged content", "", false, true, ""},
    {"under injected failures", "", false, false,
     "write:big:eio:after=100000;create:script.sh:eacces;write:f01:short:after=10"},
};

TEST_P(ThreadIdentity, RestoreBuildsTheSameTreeWithAnyThreadCount) {
  // The set as one thread writes it, with everything restore reads beside it.
  Outcome made = create(SNAPSHOT_EXE, 1);
  ASSERT_NE(made.run.exitCode, 1) << made.run.err;
  const std::string set = work.sub("set"), damagedSet = work.sub("damaged");
  const std::string dst = work.sub("dst"), outside = work.sub("outside");
  const std::string cwd = work.sub("cwd");
  makeDirs(cwd);
  for (const std::string& dir : {set, damagedSet}) {
    makeDirs(dir);
    for (const char* f : previousFiles) writeFile(dir + "/" + f, made.files[f]);
    std::string content = chainContent(made.files["$content"]);
    if (dir == damagedSet) {
      for (size_t at = content.size() / 7; at < content.size(); at += content.size() / 5 + 1) {
        content[at] ^= 0x40;
      }
    }
    writeFile(dir + "/$content", content);
  }
  const bool faultsBuilt = fault_support::faultsBuiltInto(RESTORE_EXE);
  for (const RestoreVariant& v : restoreVariants) {
    if (*v.faults && !faultsBuilt) continue;
    if (!GetParam().everyRestore && &v != &restoreVariants[0]) continue;
    SCOPED_TRACE(v.name);
    auto restoreWith = [&](int threads) {
      removeTree(dst);
      makeDirs(dst);
      unlink((cwd + "/$errors").c_str());
      if (v.existing) {
        // A file to replace, one the set does not hold, a directory to restore into, a file
        // where the set has a directory, and a name linked from outside the target.
        writeFile(dst + "/plain.txt", "old content, other size");
        writeFile(dst + "/not-in-the-set", "kept");
        makeDirs(dst + "/d/sub");
        writeFile(dst + "/d/sub/old", "kept too");
        writeFile(dst + "/dup", "a file where the set has a directory");
        writeFile(outside, "shared with the target");
        link(outside.c_str(), (dst + "/readonly").c_str());
        for (const char* kept : {"/not-in-the-set", "/d/sub/old", "/dup", "/d/sub", "/d"}) {
          setTimes(dst + kept, 1500000000, 1500000000, 0);
        }
      }
      std::vector<std::string> args = {(v.damaged ? damagedSet : set) + "/", dst};
      if (*v.prefix) args.push_back(v.prefix);
      RunResult r = runWithThreads(RESTORE_EXE, args, threads, v.faults, cwd);
      TreeSnapshot tree = captureTree(dst);
      if (v.existing) {
        tree["<outside>"].data = readWhole(outside);
        // Directories that were there keep their own times, but what restore puts in them
        // moves their last-write time: only their other metadata is compared.
        for (const char* dir : {"d", "d/sub"}) {
          std::string& d = tree[dir].describe;
          d = d.substr(0, d.find(" mtime="));
        }
      }
      return std::make_tuple(std::move(r), std::move(tree), readWhole(cwd + "/$errors"));
    };
    auto [refRun, refTree, refErrors] = restoreWith(1);
    ASSERT_NE(refRun.exitCode, 1) << refRun.err;
    if (v.damaged || v.existing || *v.faults) {
      EXPECT_EQ(refRun.exitCode, 3) << "the variant should have something to report";
    }
    for (int threads : parallelCounts()) {
      SCOPED_TRACE("SNAPSHOT_THREADS=" + std::to_string(threads));
      auto [r, tree, errors] = restoreWith(threads);
      EXPECT_EQ(r.exitCode, refRun.exitCode);
      EXPECT_EQ(r.err, refRun.err);
      EXPECT_EQ(steadyConsole(r.out), steadyConsole(refRun.out));
      EXPECT_EQ(errors, refErrors);
      expectSameTree(refTree, tree);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Trees, ThreadIdentity, ::testing::ValuesIn(creatorCases), caseName);

}  // namespace
