// tests/e2e/faultSupport.h - running the real programs with injected failures.
//
// The programs of a build configured with -DSNAPSHOT_FAULTS=ON read the environment variable
// SNAPSHOT_FAULT at start (grammar in platform/faults.h) and fail the named system calls. A
// malformed value ends them with exit code 125 before anything else; that is how a test learns
// whether the programs it runs were built with fault injection at all.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "support/testSupport.h"

namespace fault_support {

/// Runs `exe` with SNAPSHOT_FAULT set to `faults` (unset when empty) for this one run.
inline testing_support::RunResult runWithFaults(const std::string& exe,
                                                const std::vector<std::string>& args,
                                                const std::string& faults,
                                                const std::string& cwd = "") {
  if (!faults.empty()) setenv("SNAPSHOT_FAULT", faults.c_str(), 1);
  testing_support::RunResult r = testing_support::runProgram(exe, args, cwd);
  unsetenv("SNAPSHOT_FAULT");
  return r;
}

/// True when `exe` was built with fault injection (it refuses a malformed SNAPSHOT_FAULT).
inline bool faultsBuiltInto(const std::string& exe) {
  static std::map<std::string, bool> known;
  auto it = known.find(exe);
  if (it != known.end()) return it->second;
  bool built = runWithFaults(exe, {"--help"}, "no-such-call:x:eio").exitCode == 125;
  known[exe] = built;
  return built;
}

#define SKIP_WITHOUT_FAULTS(exe)                                                          \
  do {                                                                                    \
    if (!::fault_support::faultsBuiltInto(exe))                                           \
      GTEST_SKIP() << "the programs are built without fault injection "                   \
                      "(configure with -DSNAPSHOT_FAULTS=ON)";                            \
  } while (0)

inline std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

inline bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

}  // namespace fault_support
