// tests/e2e/threadStressTest.cpp - the creators with eight worker threads on a tree that a
// thread of this test keeps changing: files grow, shrink, vanish and come back, are rewritten
// whole, their extended attributes are set and removed, and directories with files in them
// appear and disappear. Whatever moment each read meets, a run ends with exit code 0 or 3 (never
// a crash), reports only entries it could not read, and writes a set that holds together: every
// stream agrees on the number of entries, nodedump reads the records, every file's extents reach
// content with the recorded size and checksums, the chunk list covers the new content exactly,
// each entry's attributes follow the one before in $fsxattr and a file's values are its own, and
// restore rebuilds it (the files nobody touched byte for byte).
#include <gtest/gtest.h>

#include "support/testSupport.h"

#if !defined(SNAPSHOT_EXE) || !defined(SNAPSHOT_FULL_EXE) || !defined(RESTORE_EXE) || \
    !defined(NODEDUMP_EXE)
#error "these tests run the programs: their paths (SNAPSHOT_EXE, ..., NODEDUMP_EXE) must be defined"
#endif

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "e2e/faultSupport.h"
#include "e2e/threadSupport.h"
#include "reference/creatorReference.h"

using namespace testing_support;
using namespace thread_support;
using fault_support::contains;
using fault_support::lines;

namespace {

constexpr int kFiles = 16;
constexpr int kWide = 150;

std::string indexed(const char* dir, int i) { return std::string(dir) + "/f" + std::to_string(i); }

/// The tree: files that will grow, shrink, vanish or be rewritten, a directory whose
/// subdirectories come and go, and files nobody touches.
void buildTree(const std::string& src) {
  for (const char* dir : {"grow", "shrink", "vanish", "rewrite", "stable", "dirs", "attrs"}) {
    makeDirs(src + "/" + dir);
  }
  for (int i = 0; i < kFiles; ++i) {
    writeFile(src + "/" + indexed("grow", i), randomBytes(size_t(i) * 9000, uint64_t(i + 1)));
    writeFile(src + "/" + indexed("shrink", i), randomBytes(150000 + size_t(i) * 5003, uint64_t(i + 100)));
    writeFile(src + "/" + indexed("vanish", i), randomBytes(size_t(i) * 5003, uint64_t(i + 200)));
    writeFile(src + "/" + indexed("rewrite", i), randomBytes(100000, uint64_t(i + 300)));
    writeFile(src + "/" + indexed("stable", i), randomBytes(size_t(i) * 20011, uint64_t(i + 400)));
    // Files whose attributes change, each value beginning with its own file's name.
    const std::string attrs = src + "/" + indexed("attrs", i);
    writeFile(attrs, randomBytes(size_t(i) * 3001, uint64_t(i + 600)));
    const std::string value = "f" + std::to_string(i) + "#first";
    setxattr(attrs.c_str(), "user.n0", value.data(), value.size(), 0);
  }
  writeFile(src + "/stable/big", randomBytes(1048576 + 1, 500));
  // A directory whose names are examined ahead in several batches while its files come and go.
  makeDirs(src + "/wide");
  for (int i = 0; i < kWide; ++i) writeFile(src + "/" + indexed("wide", i), std::string(size_t(i), 'w'));
}

/// Changes the tree until `stop` is set, in a fixed pseudo-random order; counts the changes.
void mutate(const std::string& src, const std::atomic<bool>& stop, uint64_t seed,
            std::atomic<uint64_t>& changes) {
  uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
  auto next = [&x] {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    return x;
  };
  std::string chunk = randomBytes(200000, seed);
  for (; !stop.load(std::memory_order_relaxed); changes.fetch_add(1, std::memory_order_relaxed)) {
    int i = int(next() % kFiles);
    switch (next() % 8) {
      case 0: {  // grows (up to 256 KiB, then starts again)
        std::string path = src + "/" + indexed("grow", i);
        struct stat st;
        if (stat(path.c_str(), &st) == 0 && st.st_size > 262144) (void)truncate(path.c_str(), 0);
        int fd = open(path.c_str(), O_WRONLY | O_APPEND);
        if (fd >= 0) {
          ssize_t put = write(fd, chunk.data(), 1 + next() % chunk.size());
          (void)put;
          close(fd);
        }
        break;
      }
      case 1:  // shrinks
        (void)truncate((src + "/" + indexed("shrink", i)).c_str(), off_t(next() % 150000));
        break;
      case 2:  // vanishes, or comes back
        if (unlink((src + "/" + indexed("vanish", i)).c_str()) != 0) {
          writeFile(src + "/" + indexed("vanish", i), chunk.substr(0, next() % 70000));
        }
        break;
      case 3:  // rewritten whole, another size
        writeFile(src + "/" + indexed("rewrite", i), chunk.substr(next() % 1000, next() % 150000));
        break;
      case 4: {  // a directory with files appears
        std::string d = src + "/dirs/d" + std::to_string(i);
        makeDirs(d + "/inner");
        writeFile(d + "/a", chunk.substr(0, next() % 40000));
        writeFile(d + "/inner/b", chunk.substr(next() % 5000, 3000));
        break;
      }
      case 5:  // and disappears
        removeTree(src + "/dirs/d" + std::to_string(i));
        break;
      case 6: {  // an attribute is set anew, longer or shorter, or removed
        const std::string path = src + "/" + indexed("attrs", i);
        const std::string name = "user.n" + std::to_string(next() % 3);
        if (next() % 4 == 0) {
          (void)removexattr(path.c_str(), name.c_str());
        } else {
          const std::string value = "f" + std::to_string(i) + "#" + chunk.substr(0, next() % 2000);
          (void)setxattr(path.c_str(), name.c_str(), value.data(), value.size(), 0);
        }
        break;
      }
      default: {  // an entry of the wide directory vanishes, or comes back
        const std::string path = src + "/" + indexed("wide", int(next() % kWide));
        if (unlink(path.c_str()) != 0) writeFile(path, chunk.substr(0, next() % 3000));
        break;
      }
    }
  }
}

uint64_t u64le(const std::string& s, size_t at, int bytes) {
  uint64_t v = 0;
  for (int k = bytes - 1; k >= 0; --k) v = v << 8 | uint8_t(s[at + size_t(k)]);
  return v;
}

/// The set in `out` holds together, `chain` being the content of its chain up to it.
/// Returns each file's content by relative path ("\a\b").
std::map<std::string, std::string> expectConsistentSet(const std::string& out,
                                                       const std::string& chain) {
  bool ok = false;
  std::vector<creator_ref::SetNode> nodes = creator_ref::parseSet(out, ok);
  EXPECT_TRUE(ok) << "names and records do not form a walk";
  const std::string records = readWhole(out + "/$fsnodes");
  EXPECT_EQ(records.size() % 48, 0u);
  EXPECT_EQ(nodes.size(), records.size() / 48);
  // $fsposix: a header and one record per entry.
  const std::string posix = readWhole(out + "/$fsposix");
  EXPECT_EQ(posix.size(), 16 + 80 * nodes.size()) << "POSIX metadata records";
  // $fsxattr: each record's attributes lie inside it, one after the other in record order, and
  // every value of a file in attrs/ begins with that file's own name.
  const std::string xattr = readWhole(out + "/$fsxattr");
  uint64_t expectedOffset = 0;
  for (size_t k = 0; k < nodes.size() && 16 + 80 * (k + 1) <= posix.size(); ++k) {
    const uint64_t offset = u64le(posix, 16 + 80 * k + 64, 8);
    const uint64_t length = u64le(posix, 16 + 80 * k + 72, 4);
    EXPECT_EQ(offset, expectedOffset) << printable(nodes[k].path);
    expectedOffset = offset + length;
    if (offset > xattr.size() || length > xattr.size() - offset) {
      ADD_FAILURE() << "attributes outside $fsxattr: " << printable(nodes[k].path);
      break;
    }
    const std::string leaf = nodes[k].path.substr(nodes[k].path.rfind('\\') + 1);
    const bool own = nodes[k].path.find("\\attrs\\") != std::string::npos;
    for (uint64_t at = offset; at < offset + length;) {
      const uint64_t nameLength = at + 8 <= offset + length ? u64le(xattr, at, 4) : 0;
      const uint64_t valueLength = at + 8 <= offset + length ? u64le(xattr, at + 4, 4) : 0;
      if (at + 8 + nameLength + valueLength > offset + length) {
        ADD_FAILURE() << "an attribute runs past its record's: " << printable(nodes[k].path);
        break;
      }
      const std::string value = xattr.substr(at + 8 + nameLength, valueLength);
      if (own) {
        EXPECT_EQ(value.substr(0, leaf.size() + 1), leaf + "#") << printable(nodes[k].path);
      }
      at += 8 + nameLength + valueLength;
    }
  }
  EXPECT_EQ(expectedOffset, xattr.size());
  // The chunk list covers the run's new content exactly.
  const std::string hashes = readWhole(out + "/$fshash");
  const std::string content = readWhole(out + "/$content");
  EXPECT_EQ(hashes.size() % 10, 0u);
  uint64_t total = 0;
  for (size_t at = 0; at + 10 <= hashes.size(); at += 10) total += u64le(hashes, at + 8, 2);
  EXPECT_EQ(total, content.size()) << "chunk lengths against $content";
  // nodedump reads every record.
  RunResult dump = runProgram(NODEDUMP_EXE, {out + "/$fsnodes"});
  EXPECT_EQ(dump.exitCode, 0) << dump.err;
  EXPECT_EQ(lines(dump.out).size(), nodes.size());
  // Every file: extents inside $fstruct and the chain's content, adding up to the size, with
  // the recorded checksums.
  const std::string structure = readWhole(out + "/$fstruct");
  EXPECT_EQ(structure.size() % 10, 0u);
  std::map<std::string, std::string> files;
  for (const creator_ref::SetNode& n : nodes) {
    if (n.f.isDir()) continue;
    bool reachable = false;
    std::string c = creator_ref::contentOf(n.f, structure, chain, reachable);
    EXPECT_TRUE(reachable) << printable(n.path);
    EXPECT_EQ(c.size(), n.f.size) << printable(n.path);
    EXPECT_EQ(c.empty() ? 0 : creator_ref::crc32(c), n.f.crc0) << printable(n.path);
    EXPECT_EQ(c.empty() ? 0 : creator_ref::crc32(c, 1), n.f.crc1) << printable(n.path);
    files[n.path] = std::move(c);
  }
  return files;
}

TEST(ThreadStress, RunsOnATreeThatChangesEndCleanlyWithConsistentSets) {
  TempDir work;
  const std::string src = work.sub("src"), dst = work.sub("dst"), cwd = work.sub("cwd");
  buildTree(src);
  makeDirs(cwd);
  struct Run {
    const char* exe;
    bool chained;  ///< the previous run's set is this run's previous set
  };
  const Run runs[] = {{SNAPSHOT_EXE, false}, {SNAPSHOT_EXE, true},  {SNAPSHOT_FULL_EXE, true},
                      {SNAPSHOT_EXE, true},  {SNAPSHOT_FULL_EXE, false}};
  std::string previous;  // the last set's directory
  std::string chain;     // the content of the chain up to the last set
  std::string hashes;    // its chunk list
  int index = 0;
  for (const Run& run : runs) {
    const std::string out = work.sub("set" + std::to_string(++index));
    SCOPED_TRACE(std::string(run.exe) + (run.chained ? " after the previous set" : "") + ", run " +
                 std::to_string(index));
    makeDirs(out);
    if (!run.chained) {
      chain.clear();
      hashes.clear();
    } else {
      for (const char* s : {"$fsnames", "$fsnodes", "$fstruct", "$fsposix", "$fsxattr"}) {
        writeFile(out + "/" + s + "_0", readWhole(previous + "/" + s));
      }
      writeFile(out + "/$fshash_0", hashes);
    }
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> changes{0};
    std::thread mutator(mutate, src, std::cref(stop), uint64_t(index), std::ref(changes));
    while (changes.load() < 10) std::this_thread::yield();  // changing before the run starts
    const uint64_t before = changes.load();
    RunResult r = runWithThreads(run.exe, {src + "/", out}, 8);
    const uint64_t during = changes.load() - before;
    stop = true;
    mutator.join();
    EXPECT_GT(during, 0u) << "nothing changed while the run went on";

    ASSERT_TRUE(r.exitCode == 0 || r.exitCode == 3) << "exit code " << r.exitCode << "\n" << r.err;
    for (const std::string& line : lines(r.err)) {
      EXPECT_TRUE(line.rfind("cannot read <" + src + "/", 0) == 0 ||
                  line.rfind("cannot list <" + src + "/", 0) == 0)
          << line;
      EXPECT_FALSE(contains(line, "/stable/")) << line;
    }
    chain += readWhole(out + "/$content");
    hashes += readWhole(out + "/$fshash");
    std::map<std::string, std::string> files = expectConsistentSet(out, chain);
    for (int i = 0; i < kFiles; ++i) {
      EXPECT_TRUE(files["\\" + indexed("stable", i).replace(6, 1, "\\")] ==
                  readWhole(src + "/" + indexed("stable", i)))
          << "stable/f" << i;
    }
    previous = out;

    // Restore rebuilds the set with eight threads: every file with the content the set holds.
    const std::string restoreBase = work.sub("restore");
    removeTree(restoreBase);
    makeDirs(restoreBase);
    for (const char* s : {"$fsnames", "$fsnodes", "$fstruct", "$fsposix", "$fsxattr"}) {
      writeFile(restoreBase + "/" + s, readWhole(out + "/" + s));
    }
    writeFile(restoreBase + "/$content", chain);
    removeTree(dst);
    makeDirs(dst);
    RunResult back = runWithThreads(RESTORE_EXE, {restoreBase + "/", dst}, 8, "", cwd);
    EXPECT_EQ(back.exitCode, 0) << readWhole(cwd + "/$errors");
    for (const auto& [path, bytes] : files) {
      std::string native = path.substr(1);
      std::replace(native.begin(), native.end(), '\\', '/');
      EXPECT_TRUE(readWhole(dst + "/" + native) == bytes) << native;
    }
  }
}

}  // namespace
