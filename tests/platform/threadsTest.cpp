// tests/platform/threadsTest.cpp - the thread count a run uses, and the layer's calls made from
// several threads at once (each call's path conversion works in buffers of its own thread).
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "platform/os.h"
#include "platformTestSupport.h"
#include "support/testSupport.h"

namespace {

using testing_support::TempDir;

TEST(WorkerThreads, SettingOrProcessorsCapped) {
  struct Case {
    const char* setting;
    uint32_t processors;
    uint32_t expected;
  };
  const Case cases[] = {
      {nullptr, 8, 8},  {nullptr, 64, os::defaultThreadCap}, {nullptr, 0, 1},
      {"", 4, 4},       {"1", 8, 1},  {"3", 2, 3},  {"64", 8, 64},  {"256", 8, 256},
      {"257", 8, 8},    {"0", 8, 8},  {"-2", 8, 8}, {"4x", 8, 8},   {" 4", 8, 8},
      {"99999999999999999999", 8, 8},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(os::chooseWorkerThreads(c.setting, c.processors), c.expected)
        << (c.setting ? c.setting : "(unset)") << " with " << c.processors;
  }
  EXPECT_GE(os::usableProcessors(), 1u);
}

// Each thread opens, reads and lists files whose paths differ in length and content from every
// other thread's; a conversion buffer shared between threads hands one thread another's path
// (wrong content, or a file not found).
TEST(ConcurrentCalls, EachThreadGetsItsOwnFilesAndListings) {
  TempDir dir;
  constexpr int threads = 8;
  for (int t = 0; t < threads; ++t) {
    std::string sub = dir.sub("d" + std::string(size_t(t + 1) * 7, char('a' + t)));
    testing_support::makeDirs(sub);
    for (int i = 0; i < 4; ++i) {
      testing_support::writeFile(sub + "/f" + std::to_string(i), sub + "#" + std::to_string(i));
    }
  }
  std::atomic<int> failures{0};
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      std::string sub = dir.sub("d" + std::string(size_t(t + 1) * 7, char('a' + t)));
      for (int round = 0; round < 300; ++round) {
        int i = round % 4;
        std::string path = sub + "/f" + std::to_string(i);
        std::string expected = sub + "#" + std::to_string(i);
        os::File f;
        if (os::openRead(platform_test::fromArg(path).c_str(), f) != os::Outcome::ok) {
          ++failures;
          continue;
        }
        std::string got(expected.size() + 8, '\0');
        uint32_t n = 0;
        os::read(f, got.data(), uint32_t(got.size()), n);
        os::close(f);
        got.resize(n);
        if (got != expected) ++failures;
        if (round % 50 == 0) {
          auto listed = platform_test::listAll(platform_test::fromArg(sub + "/*"));
          size_t files = 0;
          for (const os::FindData& e : listed) {
            std::u16string name(e.name);
            if (name.size() == 2 && name[0] == u'f') ++files;
          }
          if (files != 4) ++failures;
        }
      }
    });
  }
  for (std::thread& th : pool) th.join();
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
