// tests/platform/confinementTest.cpp - the restore-side operations: creating entries beneath a
// trusted root without leaving it through links or "..", and the attribute mapping on POSIX.
// Every case runs twice where the build allows it: with openat2 and with the component walk.
#include <gtest/gtest.h>
#include <fcntl.h>

#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "platform/os.h"
#include "platformTestSupport.h"
#include "support/testSupport.h"
#if defined(SNAPSHOT_FAULTS)
#include "platform/faults.h"
#endif

namespace {

using platform_test::ascii;
using platform_test::statOf;
using testing_support::fileExists;
using testing_support::makeDirs;
using testing_support::readFile;
using testing_support::TempDir;
using testing_support::writeFile;

enum class Resolver { openat2, componentWalk };

/// A target directory reached through a link (trusted: it may hold links itself), with an
/// outside directory next to it, and links inside the target that point out.
class Confinement : public ::testing::TestWithParam<Resolver> {
 protected:
  void SetUp() override {
#if defined(SNAPSHOT_FAULTS)
    os::faults::forceComponentWalk(GetParam() == Resolver::componentWalk);
#else
    if (GetParam() == Resolver::componentWalk) GTEST_SKIP() << "needs SNAPSHOT_FAULTS";
#endif
    real_ = dir_.sub("real-target");
    outside_ = dir_.sub("outside");
    makeDirs(real_ + "/existing");
    makeDirs(outside_ + "/dir");
    writeFile(outside_ + "/file", "outside content");
    ASSERT_EQ(chmod((outside_ + "/file").c_str(), 0644), 0);
    ASSERT_EQ(symlink(real_.c_str(), dir_.sub("target").c_str()), 0);
    root_ = dir_.sub("target");  // the root as the caller names it: through a link
    ASSERT_EQ(symlink((outside_ + "/file").c_str(), (real_ + "/filelink").c_str()), 0);
    ASSERT_EQ(symlink(outside_.c_str(), (real_ + "/dirlink").c_str()), 0);
    ASSERT_EQ(symlink("../../outside", (real_ + "/existing/relink").c_str()), 0);
    outsideBefore_ = platform_test::nativeNames(outside_);
  }
  void TearDown() override {
#if defined(SNAPSHOT_FAULTS)
    os::faults::forceComponentWalk(false);
#endif
    if (!outside_.empty()) {
      // Whatever a case did, nothing outside the target changed.
      EXPECT_EQ(platform_test::nativeNames(outside_), outsideBefore_);
      EXPECT_EQ(readFile(outside_ + "/file"), "outside content");
      EXPECT_EQ(statOf(outside_ + "/file").st_mode & 07777, 0644u);
      EXPECT_TRUE(platform_test::nativeNames(outside_ + "/dir").empty());
    }
  }

  std::u16string at(const std::string& rest) const { return ascii(root_ + rest); }
  uint32_t rootLength() const { return uint32_t(root_.size()); }

  TempDir dir_;
  std::string real_, outside_, root_;
  std::vector<std::string> outsideBefore_;
};

TEST_P(Confinement, CreatesEntriesBeneathTheRoot) {
  os::File f;
  ASSERT_EQ(os::createDirectory(at("/d").c_str(), rootLength()), os::Outcome::ok);
  ASSERT_EQ(os::createDirectory(at("/d/e").c_str(), rootLength()), os::Outcome::ok);
  EXPECT_EQ(os::createDirectory(at("/d/e").c_str(), rootLength()), os::Outcome::exists);
  EXPECT_EQ(os::createDirectory(at("/existing").c_str(), rootLength()), os::Outcome::exists);
  ASSERT_EQ(os::createFile(at("/d/e/f.bin").c_str(), rootLength(), f), os::Outcome::ok);
  uint32_t put = 0;
  ASSERT_EQ(os::write(f, "data", 4, put), os::Outcome::ok);
  os::close(f);
  EXPECT_EQ(readFile(real_ + "/d/e/f.bin"), "data");
  // Replaced, as CREATE_ALWAYS does.
  ASSERT_EQ(os::createFile(at("/d/e/f.bin").c_str(), rootLength(), f), os::Outcome::ok);
  os::close(f);
  EXPECT_EQ(readFile(real_ + "/d/e/f.bin"), "");
  ASSERT_EQ(os::openDirectory(at("/d/e").c_str(), rootLength(), f), os::Outcome::ok);
  os::close(f);
  ASSERT_EQ(os::createSymlink(at("/d/ln").c_str(), rootLength(), "../../outside/file", 18),
            os::Outcome::ok);
  char text[64];
  ssize_t n = readlink((real_ + "/d/ln").c_str(), text, sizeof text);
  EXPECT_EQ(std::string(text, n > 0 ? size_t(n) : 0), "../../outside/file");
  // A target longer than the system takes is refused with the system's own error.
  const std::string longTarget(5000, 't');
  EXPECT_EQ(os::createSymlink(at("/d/long").c_str(), rootLength(), longTarget.data(),
                              uint32_t(longTarget.size())),
            os::Outcome::other);
  EXPECT_EQ(os::lastError(), uint32_t(ENAMETOOLONG));
  // Doubled separators and a root given with a trailing separator are fine.
  ASSERT_EQ(os::createDirectory(ascii(root_ + "//d//g").c_str(), rootLength()), os::Outcome::ok);
  ASSERT_EQ(os::createDirectory(ascii(root_ + "/h").c_str(), rootLength() + 1), os::Outcome::ok);
  EXPECT_TRUE(S_ISDIR(statOf(real_ + "/d/g").st_mode));
  EXPECT_TRUE(S_ISDIR(statOf(real_ + "/h").st_mode));
  // The root itself.
  ASSERT_EQ(os::openDirectory(ascii(root_).c_str(), rootLength(), f), os::Outcome::ok);
  os::close(f);
  EXPECT_EQ(os::createDirectory(ascii(root_).c_str(), rootLength()), os::Outcome::exists);
}

TEST_P(Confinement, CreateOpenDirectoryGivesTheNewDirectoryOnly) {
  // Made and opened in one go: the handle is the directory just made; anything else (an entry
  // there already, a link there or on the way, "..", a missing parent) is the outcome that
  // createDirectory gives, with no handle.
  const struct {
    const char* rest;
    os::Outcome outcome;
  } cases[] = {
      {"/made", os::Outcome::ok},
      {"/made/inner", os::Outcome::ok},
      {"/made", os::Outcome::exists},
      {"/existing", os::Outcome::exists},
      {"/dirlink", os::Outcome::exists},
      {"/filelink", os::Outcome::exists},
      {"/dirlink/new", os::Outcome::accessDenied},
      {"/existing/relink/new", os::Outcome::accessDenied},
      {"/../outside/new", os::Outcome::accessDenied},
      {"/missing/x", os::Outcome::notFound},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rest);
    os::File f;
    EXPECT_EQ(os::createOpenDirectory(at(c.rest).c_str(), rootLength(), 0700, f), c.outcome);
    EXPECT_EQ(f.valid(), c.outcome == os::Outcome::ok);
    if (!f.valid()) continue;
    struct stat opened {};
    ASSERT_EQ(fstat(f.value, &opened), 0);
    os::close(f);
    struct stat made = statOf(real_ + c.rest);
    EXPECT_TRUE(S_ISDIR(made.st_mode));
    EXPECT_EQ(made.st_mode & 0777, 0700u);
    EXPECT_EQ(opened.st_ino, made.st_ino);
    EXPECT_EQ(opened.st_dev, made.st_dev);
  }
}

TEST_P(Confinement, ALinkAsTheLastComponentIsNeverFollowed) {
  os::File f;
  EXPECT_EQ(os::createFile(at("/filelink").c_str(), rootLength(), f), os::Outcome::accessDenied);
  EXPECT_FALSE(f.valid());
  EXPECT_EQ(os::openDirectory(at("/dirlink").c_str(), rootLength(), f),
            os::Outcome::accessDenied);
  EXPECT_EQ(os::createDirectory(at("/dirlink").c_str(), rootLength()), os::Outcome::exists);
  // Attributes leave a link (and what it points to) alone.
  EXPECT_EQ(os::setAttributes(at("/filelink").c_str(), rootLength(), os::attrReadOnly),
            os::Outcome::ok);
  // Times of the link itself, not of its target.
  struct stat before = statOf(outside_ + "/file");
  ASSERT_EQ(os::setLinkTimes(at("/filelink").c_str(), rootLength(), 120000000000000000ull,
                             121000000000000000ull),
            os::Outcome::ok);
  struct stat link = statOf(real_ + "/filelink");
  EXPECT_EQ(platform_test::fileTimeOf(link.st_mtim.tv_sec, link.st_mtim.tv_nsec),
            121000000000000000ull);
  struct stat after = statOf(outside_ + "/file");
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  // A new link replaces the old link, not the file it points to.
  ASSERT_EQ(os::createSymlink(at("/filelink").c_str(), rootLength(), "elsewhere", 9),
            os::Outcome::ok);
  char text[64];
  ssize_t n = readlink((real_ + "/filelink").c_str(), text, sizeof text);
  EXPECT_EQ(std::string(text, n > 0 ? size_t(n) : 0), "elsewhere");
}

TEST_P(Confinement, ALinkOnTheWayIsRefused) {
  os::File f;
  for (const std::string& rest : {std::string("/dirlink/new"), std::string("/dirlink/dir/new"),
                                  std::string("/existing/relink/new")}) {
    SCOPED_TRACE(rest);
    EXPECT_EQ(os::createFile(at(rest).c_str(), rootLength(), f), os::Outcome::accessDenied);
    EXPECT_EQ(os::createDirectory(at(rest).c_str(), rootLength()), os::Outcome::accessDenied);
    EXPECT_EQ(os::createSymlink(at(rest).c_str(), rootLength(), "x", 1),
              os::Outcome::accessDenied);
    EXPECT_EQ(os::openDirectory(at(rest).c_str(), rootLength(), f), os::Outcome::accessDenied);
    EXPECT_EQ(os::setAttributes(at(rest).c_str(), rootLength(), os::attrReadOnly),
              os::Outcome::accessDenied);
    EXPECT_EQ(os::setLinkTimes(at(rest).c_str(), rootLength(), 1, 1),
              os::Outcome::accessDenied);
  }
  // The existing outside entries reached through a link stay untouched too.
  EXPECT_EQ(os::setAttributes(at("/dirlink/file").c_str(), rootLength(), os::attrReadOnly),
            os::Outcome::accessDenied);
  EXPECT_EQ(os::createFile(at("/dirlink/file").c_str(), rootLength(), f),
            os::Outcome::accessDenied);
}

TEST_P(Confinement, DotDotIsRefusedBeneathTheRoot) {
  os::File f;
  for (const std::string& rest :
       {std::string("/../outside/new"), std::string("/existing/../../outside/new"),
        std::string("/existing/.."), std::string("/.."), std::string("/existing/./x")}) {
    SCOPED_TRACE(rest);
    EXPECT_EQ(os::createFile(at(rest).c_str(), rootLength(), f), os::Outcome::accessDenied);
    EXPECT_EQ(os::createDirectory(at(rest).c_str(), rootLength()), os::Outcome::accessDenied);
    EXPECT_EQ(os::openDirectory(at(rest).c_str(), rootLength(), f), os::Outcome::accessDenied);
  }
  EXPECT_FALSE(fileExists(real_ + "/existing/x"));
  // Without confinement ".." is an ordinary component.
  ASSERT_EQ(os::createDirectory(ascii(real_ + "/existing/../free").c_str(), 0), os::Outcome::ok);
  EXPECT_TRUE(S_ISDIR(statOf(real_ + "/free").st_mode));
}

TEST_P(Confinement, MissingAndWrongKindsOfParents) {
  os::File f;
  writeFile(real_ + "/plainfile", "p");
  EXPECT_EQ(os::createFile(at("/missing/x").c_str(), rootLength(), f), os::Outcome::notFound);
  EXPECT_EQ(os::createFile(at("/plainfile/x").c_str(), rootLength(), f), os::Outcome::notFound);
  EXPECT_EQ(os::createDirectory(at("/missing/x").c_str(), rootLength()), os::Outcome::notFound);
  EXPECT_EQ(os::openDirectory(at("/plainfile").c_str(), rootLength(), f), os::Outcome::notFound);
  EXPECT_EQ(os::createFile(at("/existing").c_str(), rootLength(), f), os::Outcome::accessDenied);
  EXPECT_EQ(os::setAttributes(at("/missing").c_str(), rootLength(), 0), os::Outcome::notFound);
  // A root that does not exist.
  EXPECT_EQ(os::createDirectory(ascii(dir_.sub("none/x")).c_str(),
                                uint32_t(dir_.sub("none").size())),
            os::Outcome::notFound);
  // A FIFO in the target is never opened for writing (it would block without a reader).
  ASSERT_EQ(mkfifo((real_ + "/fifo").c_str(), 0644), 0);
  alarm(20);
  EXPECT_EQ(os::createFile(at("/fifo").c_str(), rootLength(), f), os::Outcome::accessDenied);
  alarm(0);
}

TEST_P(Confinement, AttributesMapOntoTheMode) {
  const mode_t mask = umask(027);
  struct Case {
    const char* name;
    mode_t initial;
    uint32_t attributes;
    mode_t expected;
  } cases[] = {
      {"ro", 0664, os::attrReadOnly, 0444},
      {"ro-archive", 0600, os::attrReadOnly | os::attrArchive, 0510},  // umask 027 lets u+x, g+x
      {"archive", 0640, os::attrArchive, 0750},
      {"normal-gets-owner-write", 0444, os::attrNormal, 0644},
      {"exec-without-archive-loses-exec", 0755, os::attrNormal, 0644},
      {"hidden-has-no-effect", 0640, os::attrHidden, 0640},
  };
  for (const Case& c : cases) {
    writeFile(real_ + "/" + c.name, "x");
    ASSERT_EQ(chmod((real_ + "/" + c.name).c_str(), c.initial), 0);
    EXPECT_EQ(os::setAttributes(at(std::string("/") + c.name).c_str(), rootLength(), c.attributes),
              os::Outcome::ok);
    EXPECT_EQ(statOf(real_ + "/" + c.name).st_mode & 07777, c.expected) << c.name;
  }
  umask(mask);
  // Directories keep their mode (read-only would block restoring their entries).
  ASSERT_EQ(chmod((real_ + "/existing").c_str(), 0750), 0);
  EXPECT_EQ(os::setAttributes(at("/existing").c_str(), rootLength(),
                              os::attrDirectory | os::attrReadOnly),
            os::Outcome::ok);
  EXPECT_EQ(statOf(real_ + "/existing").st_mode & 07777, 0750u);
}

TEST_P(Confinement, HardLinksOnlyToTheEntryMadeAndOnlyBeneathTheRoot) {
  os::File f;
  ASSERT_EQ(os::createFile(at("/first").c_str(), rootLength(), f, 0600), os::Outcome::ok);
  uint64_t dev = 0, ino = 0;
  ASSERT_EQ(os::fileIdentity(f, dev, ino), os::Outcome::ok);
  os::close(f);
  writeFile(real_ + "/occupied", "replaced by the link");
  struct Case {
    const char* existing;
    const char* path;
    bool sameIdentity;
    os::Outcome outcome;
  };
  const Case cases[] = {
      {"/first", "/second", true, os::Outcome::ok},
      {"/first", "/existing/third", true, os::Outcome::ok},
      {"/first", "/occupied", true, os::Outcome::ok},              // replaced, not written
      {"/first", "/filelink", true, os::Outcome::ok},              // the link itself is replaced
      {"/first", "/dirlink/escaped", true, os::Outcome::accessDenied},
      {"/first", "/existing/relink/escaped", true, os::Outcome::accessDenied},
      {"/filelink", "/fromlink", false, os::Outcome::accessDenied},  // not the entry made
      {"/first", "/other", false, os::Outcome::accessDenied},
      {"/existing", "/dirname", false, os::Outcome::accessDenied},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.existing) + " -> " + c.path);
    uint64_t wantIno = c.sameIdentity ? ino : ino + 1;
    if (std::string(c.existing) == "/existing") wantIno = statOf(real_ + "/existing").st_ino;
    EXPECT_EQ(os::createHardLink(at(c.existing).c_str(), at(c.path).c_str(), rootLength(), dev,
                                 wantIno),
              c.outcome);
    if (c.outcome == os::Outcome::ok) {
      struct stat st;
      ASSERT_EQ(lstat((real_ + c.path).c_str(), &st), 0);
      EXPECT_EQ(uint64_t(st.st_ino), ino);
    }
  }
  EXPECT_EQ(statOf(real_ + "/first").st_nlink, 5u);
  // A file created with a mode keeps exactly that mode (below the umask) until it is changed.
  mode_t mask = umask(0);
  ASSERT_EQ(os::createFile(at("/private").c_str(), rootLength(), f, 0600), os::Outcome::ok);
  umask(mask);
  EXPECT_EQ(statOf(real_ + "/private").st_mode & 07777, 0600u);
  EXPECT_EQ(os::setMode(f, 04751), os::Outcome::ok);
  os::close(f);
  EXPECT_EQ(statOf(real_ + "/private").st_mode & 07777, 04751u);
}

INSTANTIATE_TEST_SUITE_P(Resolvers, Confinement,
                         ::testing::Values(Resolver::openat2, Resolver::componentWalk),
                         [](const ::testing::TestParamInfo<Resolver>& info) {
                           return info.param == Resolver::openat2 ? "openat2" : "componentWalk";
                         });

}  // namespace
