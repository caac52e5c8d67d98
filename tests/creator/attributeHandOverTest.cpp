// tests/creator/attributeHandOverTest.cpp - extended attributes read by the read-ahead workers
// through the files they open, and written by the run later (PosixSidecar::writeCaptured), give
// the bytes of $fsposix and $fsxattr and the reports that reading them by name at that point
// (writeWalked) gives: each file its own attributes, in the listing's order, with several
// workers taking files out of order, through jobs reused from file to file, with injected
// failures, and none for a file the worker could not open.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <cstring>
#include <string>
#include <vector>

#include "creator/posixSidecar.h"
#include "creator/readAhead.h"
#include "creator/sink.h"
#include "format/posixRecords.h"
#include "platform/faults.h"
#include "support/testSupport.h"

namespace {

using namespace testing_support;

std::u16string wide(const std::string& s) { return std::u16string(s.begin(), s.end()); }

/// The attributes of file `i`: none for most, up to four of different lengths for the others,
/// each value naming its file, so that a value handed to the wrong file shows.
std::vector<std::pair<std::string, std::string>> attributesOf(int i) {
  std::vector<std::pair<std::string, std::string>> list;
  const int count = i % 5 == 0 ? 0 : i % 5;
  for (int k = 0; k < count; ++k) {
    std::string value = "file " + std::to_string(i) + " attribute " + std::to_string(k);
    if (k == 2) value = std::string(size_t(1000 + 37 * i), char('a' + i % 26)) + value;
    if (k == 3) value.clear();  // an empty value
    list.push_back({"user.k" + std::to_string(k) + "-" + std::to_string(i), value});
  }
  return list;
}

/// What one sidecar wrote and reported.
struct Written {
  std::string posix, xattr;
  std::vector<creator::KeptProblem> problems;
};

class AttributeHandOver : public ::testing::Test {
 protected:
  TempDir dir;
  std::string src = dir.sub("src");
  std::vector<std::string> paths;

  void SetUp() override {
    makeDirs(src);
    for (int i = 0; i < 60; ++i) {
      const std::string path = src + "/f" + std::to_string(i);
      writeFile(path, std::string(size_t(i * 301), char('0' + i % 10)));
      for (const auto& [name, value] : attributesOf(i)) {
        if (setxattr(path.c_str(), name.c_str(), value.data(), value.size(), 0) != 0) {
          GTEST_SKIP() << "the file system keeps no user attributes here";
        }
      }
      paths.push_back(path);
    }
  }
  void TearDown() override {
#if defined(SNAPSHOT_FAULTS)
    os::faults::clear();
#endif
  }

  /// Runs a sidecar into a fresh directory `name`; `each(sidecar, i)` writes entry i.
  template <class Each>
  Written write(const std::string& name, size_t count, Each each) {
    const std::string out = dir.sub(name);
    makeDirs(out);
    creator::OutputSink sink;
    creator::ProblemLog problems;
    Written w;
    problems.keepIn(&w.problems);
    creator::PosixSidecar sidecar;
    sidecar.init(&sink, &problems);
    EXPECT_TRUE(sidecar.create(out.c_str()));
    for (size_t i = 0; i < count; ++i) EXPECT_TRUE(each(sidecar, i)) << i;
    sink.closeAll();
    w.posix = readFile(out + "/" + fmt::posixStream);
    w.xattr = readFile(out + "/" + fmt::xattrStream);
    return w;
  }

  /// Every file's record with its attributes read by name, in order.
  Written byName(const std::vector<std::string>& files) {
    return write("by-name", files.size(), [&](creator::PosixSidecar& s, size_t i) {
      os::PosixStatus status;
      status.ino = 1000 + i;
      const std::u16string path = wide(files[i]);
      return s.writeWalked(status, os::Find{}, path.c_str());
    });
  }

  /// The same with the attributes read by `workers` workers (jobs submitted all at once, or
  /// one after the other through one reused job).
  Written byWorkers(const std::vector<std::string>& files, uint32_t workers, bool oneByOne) {
    creator::ReadAhead pool;
    EXPECT_TRUE(pool.start(workers, uint64_t(4) << 20));
    std::vector<creator::ContentJob*> jobs;
    auto submit = [&](size_t i) {
      const std::u16string path = wide(files[i]);
      struct stat st;
      const uint64_t size = stat(files[i].c_str(), &st) == 0 ? uint64_t(st.st_size) : 0;
      jobs.push_back(pool.submit(os::Find{}, path.c_str(), size, true));
      pool.wakeWorkers();
    };
    if (!oneByOne) {
      for (size_t i = 0; i < files.size(); ++i) submit(i);
    }
    Written w = write("by-workers", files.size(), [&](creator::PosixSidecar& s, size_t i) {
      if (oneByOne) submit(i);
      creator::ContentJob* job = jobs[i];
      os::PosixStatus status;
      status.ino = 1000 + i;
      const std::u16string path = wide(files[i]);
      bool ok;
      if (pool.waitOpened(job)) {
        EXPECT_TRUE(job->attributes.taken);
        ok = s.writeCaptured(status, job->attributes, path.c_str());
      } else {
        // Not opened: no attributes came with it, and the run lists them by name.
        EXPECT_FALSE(job->attributes.taken);
        ok = s.writeWalked(status, os::Find{}, path.c_str());
      }
      pool.finishJob(job);
      return ok;
    });
    return w;
  }

  static void expectSame(const Written& want, const Written& got) {
    EXPECT_TRUE(got.posix == want.posix) << "$fsposix differs";
    EXPECT_TRUE(got.xattr == want.xattr) << "$fsxattr differs";
    ASSERT_EQ(got.problems.size(), want.problems.size());
    for (size_t i = 0; i < want.problems.size(); ++i) {
      const creator::KeptProblem &w = want.problems[i], &g = got.problems[i];
      EXPECT_EQ(std::string(g.what), std::string(w.what)) << "report " << i;
      EXPECT_TRUE(g.path == w.path) << "report " << i;
      EXPECT_EQ(g.reason, w.reason) << "report " << i;
      EXPECT_EQ(g.code, w.code) << "report " << i;
      EXPECT_EQ(g.textReason, w.textReason) << "report " << i;
    }
  }
};

TEST_F(AttributeHandOver, EachFileGetsItsOwnAttributesInTheListingsOrder) {
  const Written want = byName(paths);
  // The attributes are really there, each file's in $fsxattr (the comparison below would hold
  // for a sidecar that wrote none at all too).
  for (int i : {1, 2, 3, 4, 59}) {
    for (const auto& [name, value] : attributesOf(i)) {
      EXPECT_NE(want.xattr.find(name + value), std::string::npos) << name;
    }
  }
  struct Case {
    const char* what;
    uint32_t workers;
    bool oneByOne;
  };
  for (Case c : {Case{"one worker", 1, false}, Case{"several workers", 5, false},
                 Case{"one job reused for every file", 3, true}}) {
    SCOPED_TRACE(c.what);
    expectSame(want, byWorkers(paths, c.workers, c.oneByOne));
  }
}

TEST_F(AttributeHandOver, AFileThatCannotBeOpenedHasItsAttributesListedByName) {
  // Between files with attributes, one that is gone by the time its worker opens it: the job
  // brings no attributes (not those of a neighbour, nor of the file it last served).
  std::vector<std::string> files = {paths[3], src + "/missing", paths[4], src + "/missing",
                                    paths[0]};
  for (bool oneByOne : {false, true}) {
    SCOPED_TRACE(oneByOne ? "one job reused" : "all at once");
    expectSame(byName(files), byWorkers(files, 2, oneByOne));
  }
}

#if defined(SNAPSHOT_FAULTS)
TEST_F(AttributeHandOver, InjectedFailuresAreReportedAsTheListingByNameReportsThem) {
  // The same faults for both ways: on files with attributes and without, once and always (a
  // fault that fires a number of times names one file: workers take files in any order).
  for (const char* faults : {"xattr:/f3:eio", "xattr:/f1:eacces;xattr:/f10:eio",
                             "xattr:/f59:eio:count=1", "xattr:/f54:eintr:count=2",
                             "xattr::95"}) {
    SCOPED_TRACE(faults);
    os::faults::clear();
    ASSERT_TRUE(os::faults::parse(faults));
    const Written want = byName(paths);
    if (std::strstr(faults, "eio") || std::strstr(faults, "eacces")) {
      EXPECT_FALSE(want.problems.empty());
    }
    os::faults::clear();
    ASSERT_TRUE(os::faults::parse(faults));
    expectSame(want, byWorkers(paths, 4, false));
  }
}
#endif

}  // namespace
