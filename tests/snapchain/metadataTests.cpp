// tests/snapchain/metadataTests.cpp - set metadata stored compressed against the next set of
// the same source, end to end with the real programs: every set of a chain reads back as the
// bytes it was committed with and restores as its tree was, through forget, prune, killed runs
// and damage (a damaged delta is an error, never wrong bytes).
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>

#include <cstdlib>
#include <map>

#include "snapchain/setMetadata.h"
#include "snapchainFixture.h"

namespace snapchain_test {
namespace {

using testing_support::fileExists;
using testing_support::makeDirs;
using testing_support::readFile;
using testing_support::removeTree;
using testing_support::writeFile;

using Streams = std::map<std::string, std::string>;  // stream name -> plain bytes

class MetadataTest : public SnapchainTest, public ::testing::WithParamInterface<const char*> {
 protected:
  std::string compression() const override { return GetParam(); }
  void SetUp() override {
    SnapchainTest::SetUp();
    if (!bin.linkRealPrograms()) GTEST_SKIP() << "snapshot, snapshot-full or restore is not built";
  }

  /// Step `step` of a tree that changes a little each time: files rewritten, added, removed, a
  /// directory renamed (so every metadata stream changes somewhere).
  void makeTree(int step) {
    removeTree(srcDir);
    makeDirs(srcDir + "/a/b");
    makeDirs(srcDir + "/dir" + std::to_string(step % 3));
    for (int i = 0; i < 60; ++i) {
      bool changed = i % 17 == step % 17;
      std::string path = srcDir + (i % 2 ? "/a/" : "/a/b/") + "file" + std::to_string(i);
      std::string bytes = "line " + std::to_string(i) + (changed ? " v" + std::to_string(step) : "") + "\n";
      if (i == step % 60) continue;  // one file missing in each step
      writeFile(path, std::string(size_t(100 + i * 37), 'x') + bytes);
    }
    writeFile(srcDir + "/dir" + std::to_string(step % 3) + "/new", "step " + std::to_string(step));
    chmod((srcDir + "/a/file1").c_str(), 0600);
  }

  void commitSet(uint64_t number) {
    RunResult r = backup(src);
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    ASSERT_NE(r.out.find("committed set " + std::to_string(number) + " "), std::string::npos) << r.out;
    states_[number] = captureTree(srcDir);
    // The newest set's streams are plain: keep them to compare the decoded forms with later.
    std::string dir = setDir(number);
    for (const char* name : snapchain::metadataStreams) {
      if (snapchain::streamForm(dir, name) == snapchain::StreamForm::missing) continue;
      ASSERT_EQ(snapchain::streamForm(dir, name), snapchain::StreamForm::plain) << name;
      streams_[number][name] = readFile(dir + "/" + name);
    }
  }

  std::string setDir(uint64_t number) const { return repo + "/sets/" + std::to_string(number); }
  bool compressed() const { return std::string(GetParam()) != "off"; }

  /// Every listed set reads back exactly as committed and restores as its tree was (with
  /// `restoreOldestOnly`, only the oldest set, whose chain of deltas is the longest, is
  /// restored); check finds nothing.
  void expectSetsIntact(bool restoreOldestOnly = false) {
    bool first = true;
    for (const auto& e : manifest().sets) {
      SCOPED_TRACE("set " + std::to_string(e.number));
      for (const auto& [name, bytes] : streams_[e.number]) {
        std::string decoded, error;
        EXPECT_TRUE(snapchain::readMetadata(setDir(e.number), name.c_str(), decoded, error))
            << name << ": " << error;
        EXPECT_TRUE(decoded == bytes) << name << " reads back as other bytes";
      }
      if (restoreOldestOnly && !first) continue;
      first = false;
      std::string target = work.sub("restored");
      removeTree(target);
      RunResult r = snapchain({"restore", repo, std::to_string(e.number), target});
      EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
      EXPECT_EQ(treeDifference(states_[e.number], captureTree(target)), "");
      removeTree(target);
    }
    RunResult check = snapchain({"check", repo, "--read-data"});
    EXPECT_EQ(check.exitCode, 0) << check.out << check.err;
  }

  /// In a compressed repository the newest set of the source is plain and every other set is
  /// packed; with `off` everything stays plain.
  void expectForms() {
    snapchain::Manifest m = manifest();
    for (size_t i = 0; i < m.sets.size(); ++i) {
      bool newest = i + 1 == m.sets.size();
      auto want = newest || !compressed() ? snapchain::StreamForm::plain : snapchain::StreamForm::packed;
      for (const char* name : {"$fsnames", "$fsnodes", "$fstruct"})
        EXPECT_EQ(snapchain::streamForm(setDir(m.sets[i].number), name), want)
            << "set " << m.sets[i].number << " " << name;
      Tree files = captureTree(setDir(m.sets[i].number));
      for (const auto& [path, entry] : files)
        EXPECT_EQ(path.find(".new"), std::string::npos) << "left over: " << path;
    }
  }

  std::map<uint64_t, Tree> states_;
  std::map<uint64_t, Streams> streams_;
};

TEST_P(MetadataTest, EverySetOfAChainReadsBackAndRestoresAndUnchangedSetsCostLittle) {
  for (int n = 1; n <= 4; ++n) {
    makeTree(n);
    commitSet(uint64_t(n));
  }
  // Two unchanged backups in a row: the older one is a delta of almost nothing.
  commitSet(5);
  expectForms();
  if (compressed()) {
    uint64_t packed = 0, plain = 0;
    for (const char* name : {"$fsnames", "$fsnodes", "$fstruct"}) {
      packed += readFile(setDir(4) + "/" + name + ".zd").size();
      plain += streams_[4][name].size();
    }
    EXPECT_LT(packed * 10, plain) << "the unchanged set's metadata is not a small delta";
  }
  // Whatever a backup reads of the previous set is the same: the next backup takes over every
  // file and restores.
  makeTree(6);
  commitSet(6);
  RunResult ls = snapchain({"ls", repo, "2"});
  EXPECT_EQ(ls.exitCode, 0) << ls.err;
  EXPECT_NE(ls.out.find("a/b/file2"), std::string::npos) << ls.out;
  RunResult diff = snapchain({"diff", repo, "1", "5"});
  EXPECT_EQ(diff.exitCode, 0) << diff.err;
  EXPECT_NE(diff.out.find("dir1/"), std::string::npos) << diff.out;
  expectSetsIntact();
}

TEST_P(MetadataTest, AnUnchangedStreamIsTakenOverAsThePreviousSetsFile) {
  // In a compressed repository a stream byte for byte the previous set's becomes a second name of
  // that file (nothing is written or synced again); the older set's own name goes when it is
  // packed. A changed stream, and every stream of a repository that is not compressed, is the
  // new set's own file.
  auto inode = [&](uint64_t set, const char* name) {
    struct stat st;
    return stat((setDir(set) + "/" + name).c_str(), &st) == 0 ? st.st_ino : ino_t(0);
  };
  makeTree(1);
  commitSet(1);
  const ino_t first = inode(1, "$fsnames");
  ASSERT_NE(first, ino_t(0));
  commitSet(2);
  EXPECT_EQ(inode(2, "$fsnames") == first, compressed());
  const ino_t second = inode(2, "$fsnames");
  makeTree(3);
  commitSet(3);
  EXPECT_NE(inode(3, "$fsnames"), second);
  expectForms();
  expectSetsIntact();
}

INSTANTIATE_TEST_SUITE_P(EachSetting, MetadataTest, ::testing::Values("off", "fast", "default", "max"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                           return std::string(info.param);
                         });

class PackedMetadataTest : public MetadataTest {};

TEST_P(PackedMetadataTest, ForgetAndPruneKeepEveryRemainingSetReadable) {
  struct Case {
    const char* what;
    std::vector<std::string> forget;
  };
  const Case cases[] = {
      {"a middle set", {"3"}},
      {"the oldest set", {"1"}},
      {"two sets in a row and the newest", {"2", "3", "5"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    removeTree(repo);
    states_.clear();
    streams_.clear();
    for (int n = 1; n <= 5; ++n) {
      makeTree(n);
      commitSet(uint64_t(n));
    }
    std::vector<std::string> args = {"forget", repo};
    args.insert(args.end(), c.forget.begin(), c.forget.end());
    RunResult forgot = snapchain(args);
    ASSERT_EQ(forgot.exitCode, 0) << forgot.out << forgot.err;
    expectForms();
    expectSetsIntact();
    RunResult pruned = snapchain({"prune", repo});
    ASSERT_EQ(pruned.exitCode, 0) << pruned.out << pruned.err;
    // A prune rewrites every set's extents; the decoded ones are the new extents.
    for (const auto& e : manifest().sets) {
      std::string bytes, error;
      EXPECT_TRUE(snapchain::readMetadata(setDir(e.number), "$fstruct", bytes, error)) << error;
      streams_[e.number]["$fstruct"] = bytes;
    }
    expectForms();
    makeTree(9);
    commitSet(6);
    expectForms();
    expectSetsIntact(true);
  }
}

TEST_P(PackedMetadataTest, AKilledChangeOfFormLeavesEverySetReadable) {
  struct Case {
    const char* point;
    bool forget;  // killed in a forget of set 3 (else in the backup of set 4)
  };
  const Case cases[] = {
      {"metadata-packed", false},   {"metadata-renamed", false}, {"cleaned", false},
      {"metadata-unpacked", true},  {"forget-committed", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.point);
    removeTree(repo);
    states_.clear();
    streams_.clear();
    for (int n = 1; n <= 3; ++n) {
      makeTree(n);
      commitSet(uint64_t(n));
    }
    makeTree(4);
    RunResult killed;
    {
      ScopedEnv kill("SNAPCHAIN_TEST_KILL_AT", c.point);
      killed = c.forget ? snapchain({"forget", repo, "3"}) : backup(src);
    }
    ASSERT_EQ(killed.exitCode, 128 + SIGKILL) << killed.out << killed.err;
    if (!c.forget) {
      // The set was committed before its older neighbour was compressed.
      ASSERT_EQ(manifest().sets.size(), 4u);
      states_[4] = captureTree(srcDir);
      for (const char* name : snapchain::metadataStreams) {
        std::string bytes, error;
        if (snapchain::readMetadata(setDir(4), name, bytes, error)) streams_[4][name] = bytes;
      }
    }
    // Readable as it was left, then tidied and compressed by the next run.
    for (const auto& e : manifest().sets) {
      for (const auto& [name, bytes] : streams_[e.number]) {
        std::string decoded, error;
        EXPECT_TRUE(snapchain::readMetadata(setDir(e.number), name.c_str(), decoded, error)) << error;
        EXPECT_TRUE(decoded == bytes) << "set " << e.number << " " << name;
      }
    }
    if (manifest().find(3) && c.forget) {
      RunResult again = snapchain({"forget", repo, "3"});
      EXPECT_EQ(again.exitCode, 0) << again.out << again.err;
    }
    makeTree(5);
    commitSet(c.forget ? 4 : 5);
    expectForms();
    expectSetsIntact(true);
  }
}

TEST_P(PackedMetadataTest, ADamagedDeltaIsReportedForItsSetAndTheSetsThatNeedIt) {
  for (int n = 1; n <= 4; ++n) {
    makeTree(n);
    commitSet(uint64_t(n));
  }
  // Set 2 is compressed against set 3, set 1 against set 2.
  snapchain::PackedHeader header;
  std::string error;
  ASSERT_TRUE(snapchain::readPackedHeader(setDir(1), "$fsnodes", header, error)) << error;
  ASSERT_EQ(header.base, 2u);
  std::string path = setDir(2) + "/$fsnodes.zd";
  std::string bytes = readFile(path);
  ASSERT_GT(bytes.size(), snapchain::packedHeaderSize + 8);
  const std::string pristine = bytes;
  struct Case {
    const char* what;
    size_t at;  // byte flipped, or cut there when `cut`
    bool cut;
  };
  const Case cases[] = {
      {"a flipped byte in the frame", bytes.size() - 6, false},
      {"a flipped byte in the header's base length", 16, false},
      {"a frame cut short", bytes.size() - 3, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string damaged = pristine;
    if (c.cut) damaged.resize(c.at);
    else damaged[c.at] = char(damaged[c.at] ^ 0x10);
    chmod(path.c_str(), 0644);
    writeFile(path, damaged);
    RunResult check = snapchain({"check", repo});
    EXPECT_EQ(check.exitCode, 1) << check.out;
    EXPECT_NE(check.out.find("damage: set 2: "), std::string::npos) << check.out;
    EXPECT_NE(check.out.find("damage: set 1: "), std::string::npos) << check.out;
    EXPECT_EQ(check.out.find("damage: set 3"), std::string::npos) << check.out;
    for (const char* set : {"1", "2"}) {
      std::string target = work.sub(std::string("restored-") + set);
      RunResult r = snapchain({"restore", repo, set, target});
      EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
      EXPECT_NE(r.err.find("cannot be decoded"), std::string::npos) << r.err;
      EXPECT_TRUE(captureTree(target).empty()) << "set " << set << " restored from a damaged delta";
      removeTree(target);
    }
    std::string target = work.sub("restored-3");
    EXPECT_EQ(snapchain({"restore", repo, "3", target}).exitCode, 0);
    EXPECT_EQ(treeDifference(states_[3], captureTree(target)), "");
    removeTree(target);
  }
  writeFile(path, pristine);
  expectSetsIntact();
}

TEST_P(PackedMetadataTest, ARunOfDeltasIsBrokenByAnIndependentFrame) {
  // Runs of at most 4 frames (a test build's setting), so that a few backups show the bound.
  const unsigned bound = 4;
  ScopedEnv run("SNAPCHAIN_TEST_DELTA_RUN", std::to_string(bound));
  makeTree(1);
  const uint64_t sets = 3 * bound + 1;
  for (uint64_t n = 1; n <= sets; ++n) commitSet(n);
  // From every set, the frames to decode until a plain or independent one stay within the bound.
  size_t independent = 0;
  for (uint64_t n = 1; n < sets; ++n) {
    uint64_t at = n;
    unsigned frames = 0;
    snapchain::PackedHeader header;
    std::string error;
    while (snapchain::streamForm(setDir(at), "$fsnodes") == snapchain::StreamForm::packed) {
      ASSERT_TRUE(snapchain::readPackedHeader(setDir(at), "$fsnodes", header, error)) << error;
      ++frames;
      if (header.base == 0) break;
      at = header.base;
    }
    EXPECT_LE(frames, bound) << "set " << n;
    ASSERT_TRUE(snapchain::readPackedHeader(setDir(n), "$fsnodes", header, error)) << error;
    independent += header.base == 0;
  }
  EXPECT_GE(independent, 2u);
  for (uint64_t n = 1; n <= sets; ++n) {
    std::string bytes, error;
    EXPECT_TRUE(snapchain::readMetadata(setDir(n), "$fsnodes", bytes, error)) << error;
    EXPECT_TRUE(bytes == streams_[n]["$fsnodes"]) << "set " << n;
  }
}

TEST_P(PackedMetadataTest, AnUnchangedTreeOfManyEntriesCostsASmallDelta) {
  // Streams of several hundred kilobytes, unchanged from one backup to the next: the older set's
  // frames refer to the newer set's streams from their first byte to their last, whatever the
  // size (a frame as large as one without a base would mean the base was not found).
  removeTree(srcDir);
  // Access times ahead of every change, so that the first backup's reading and listing leave
  // them as they are and the second backup's streams are the first one's byte for byte.
  const decltype(::stat::st_mtim) ahead[2] = {{time(nullptr) + 3600, 0}, {0, UTIME_OMIT}};
  for (int d = 0; d < 4; ++d) {
    const std::string dir = srcDir + "/d" + std::to_string(d);
    makeDirs(dir);
    for (int i = 0; i < 1000; ++i) {
      const std::string file = dir + "/file-" + std::to_string(i);
      writeFile(file, std::to_string(i));
      utimensat(AT_FDCWD, file.c_str(), ahead, AT_SYMLINK_NOFOLLOW);
    }
    utimensat(AT_FDCWD, dir.c_str(), ahead, AT_SYMLINK_NOFOLLOW);
  }
  utimensat(AT_FDCWD, srcDir.c_str(), ahead, AT_SYMLINK_NOFOLLOW);
  commitSet(1);
  commitSet(2);
  for (const char* name : {"$fsnames", "$fsnodes", "$fstruct", "$fsposix"}) {
    if (streams_[1].count(name) == 0) continue;
    EXPECT_TRUE(streams_[1][name] == streams_[2][name]) << name << " changed";
    const uint64_t plain = streams_[1][name].size();
    const uint64_t packed = readFile(setDir(1) + "/" + name + ".zd").size();
    EXPECT_LT(packed * 50, plain) << name << ": " << packed << " bytes packed of " << plain;
  }
  expectSetsIntact(true);
}

TEST(PackStream, AStreamEqualToItsBaseBecomesADeltaOfAFewBytesWhateverItsSize) {
  // Megabytes that do not compress on their own, equal to the base they are packed against: the
  // frame must refer to the base from its first byte (a table that covers only the base's end
  // would leave most of it as literals).
  testing_support::TempDir dir;
  const std::string set = dir.sub("set");
  makeDirs(set);
  const std::string plain = testing_support::randomBytes(6 * 1048576 + 17, 41);
  writeFile(set + "/$fsnodes", plain);
  const std::string base = plain;
  ASSERT_TRUE(snapchain::packStream(set, "$fsnodes", plain, &base, 7, 3));
  EXPECT_EQ(snapchain::streamForm(set, "$fsnodes"), snapchain::StreamForm::packed);
  EXPECT_LT(readFile(set + "/$fsnodes.zd").size(), 64u * 1024);
  snapchain::PackedHeader header;
  std::string error;
  ASSERT_TRUE(snapchain::readPackedHeader(set, "$fsnodes", header, error)) << error;
  EXPECT_EQ(header.base, 7u);
  EXPECT_EQ(header.length, plain.size());
}

TEST(PackStream, AStreamEqualToTheNextSetsIsPackedAsACopyAtEverySize) {
  // The frame is made of one match per block: sizes around the block size of 128 KiB, a tail too
  // short for a match, the stream as a second file or as the next set's file under a second name.
  // Each must read back through the next set exactly; a stream that differs in its last byte is
  // left as it is.
  struct Case {
    size_t size;
    bool linked;
    bool differs;
  };
  const size_t block = 131072;
  const Case cases[] = {{49, false, false},           {block - 1, true, false},
                        {block, false, false},        {block + 1, true, false},
                        {block + 2, false, false},    {block + 3, true, false},
                        {2 * block + 2, false, false}, {3 * 1048576 + 5, true, false},
                        {3 * 1048576 + 5, false, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.size) + (c.linked ? " linked" : "") + (c.differs ? " differs" : ""));
    testing_support::TempDir dir;
    const std::string set = dir.sub("8"), next = dir.sub("9");
    makeDirs(set);
    makeDirs(next);
    std::string bytes = testing_support::randomBytes(c.size, uint32_t(c.size));
    writeFile(next + "/$fsnodes", bytes);
    const std::string nextBytes = bytes;
    if (c.differs) bytes.back() = char(bytes.back() ^ 1);
    if (c.linked) ASSERT_EQ(link((next + "/$fsnodes").c_str(), (set + "/$fsnodes").c_str()), 0);
    else writeFile(set + "/$fsnodes", bytes);
    int packed = snapchain::packSameAsBase(set, "$fsnodes", next, 9);
    EXPECT_TRUE(readFile(next + "/$fsnodes") == nextBytes);
    if (c.differs) {
      EXPECT_EQ(packed, 0);
      EXPECT_EQ(snapchain::streamForm(set, "$fsnodes"), snapchain::StreamForm::plain);
      EXPECT_FALSE(fileExists(set + "/$fsnodes.zd"));
      continue;
    }
    ASSERT_EQ(packed, 1);
    EXPECT_EQ(snapchain::streamForm(set, "$fsnodes"), snapchain::StreamForm::packed);
    EXPECT_FALSE(fileExists(set + "/$fsnodes"));
    EXPECT_LT(readFile(set + "/$fsnodes.zd").size(), 64 + 16 * (c.size / block + 1));
    std::string back, error;
    ASSERT_TRUE(snapchain::readMetadata(set, "$fsnodes", back, error)) << error;
    EXPECT_TRUE(back == bytes);
  }
}

INSTANTIATE_TEST_SUITE_P(Compressed, PackedMetadataTest, ::testing::Values("default"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                           return std::string(info.param);
                         });

}  // namespace
}  // namespace snapchain_test
