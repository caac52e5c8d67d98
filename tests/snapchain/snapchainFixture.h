// tests/snapchain/snapchainFixture.h - the fixture shared by the snapchain suites: a scratch
// directory with a source tree and a repository path, and a program directory that
// SNAPCHAIN_BIN points at for the whole test.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "format/frames.h"
#include "snapchain/manifest.h"
#include "snapchainTestSupport.h"

namespace snapchain_test {

class SnapchainTest : public ::testing::Test {
 protected:
  void SetUp() override {
    binEnv_ = std::make_unique<ScopedEnv>("SNAPCHAIN_BIN", bin.path());
    compressionEnv_ = std::make_unique<ScopedEnv>("SNAPCHAIN_COMPRESSION", compression());
    testing_support::makeDirs(work.sub("src"));
  }
  void TearDown() override {
    compressionEnv_.reset();
    binEnv_.reset();
  }
  /// How backups compress unless a test says otherwise: suites that look at the bytes of the
  /// repository's content keep it plain; the chain suites run with every setting.
  virtual std::string compression() const { return "off"; }

  RunResult snapchain(const std::vector<std::string>& args, const std::string& cwd = "") {
    return testing_support::runProgram(SNAPCHAIN_EXE, args, cwd);
  }
  RunResult backup(const std::string& source, bool full = false,
                   const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args = {"backup", repo, source};
    if (full) args.push_back("--full");
    args.insert(args.end(), extra.begin(), extra.end());
    return snapchain(args);
  }

  /// The repository's manifest; fails the test when it does not parse.
  snapchain::Manifest manifest() {
    snapchain::Manifest m;
    std::string error;
    EXPECT_TRUE(m.parse(testing_support::readFile(repo + "/manifest"), error)) << error;
    return m;
  }

  /// The repository holds nothing beyond its committed state: stream lengths as the manifest
  /// says, no scratch files, one directory per committed set.
  void expectClean() {
    snapchain::Manifest m = manifest();
    if (testing_support::fileExists(repo + "/frames")) {
      expectFramesCommitted(m);
    } else {
      EXPECT_EQ(testing_support::readFile(repo + "/content").size(), m.contentLength());
    }
    EXPECT_EQ(testing_support::readFile(repo + "/hash").size(), m.hashLength());
    EXPECT_FALSE(testing_support::fileExists(repo + "/manifest.new"));
    Tree tmp = captureTree(repo + "/tmp");
    EXPECT_TRUE(tmp.empty()) << "leftover scratch entries: " << tmp.size();
    Tree sets = captureTree(repo + "/sets");
    size_t dirs = 0;
    for (const auto& [path, entry] : sets) dirs += path.find('/') == std::string::npos;
    EXPECT_EQ(dirs, m.sets.size());
  }

  /// A compressed repository's content and frame table end where its committed content does.
  void expectFramesCommitted(const snapchain::Manifest& m) {
    std::string table = testing_support::readFile(repo + "/frames");
    fmt::FrameTable frames;
    const char* problem = "";
    ASSERT_TRUE(frames.parse(reinterpret_cast<const uint8_t*>(table.data()), table.size(), problem))
        << problem;
    EXPECT_EQ(frames.plainLength(), m.contentLength());
    EXPECT_EQ(testing_support::readFile(repo + "/content").size(), frames.packedLength());
  }

  TempDir work;
  ProgramDir bin;
  std::string repo = work.sub("repo");
  std::string srcDir = work.sub("src");
  std::string src = work.sub("src") + "/";  // trailing '/': the content of src at level 0

 private:
  std::unique_ptr<ScopedEnv> binEnv_;
  std::unique_ptr<ScopedEnv> compressionEnv_;
};

}  // namespace snapchain_test
