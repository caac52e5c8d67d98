// snapchain/check.h - `snapchain check`: looks for damage in a repository.
//
// Without --read-data the check reads everything but the content: the manifest, the lengths
// of the content and hash streams, each set's streams (whole records, one name line per node,
// levels that form a tree, every extent inside the content of the set's chain, every file's
// extents adding up to its size) and the hash records (their chunk lengths adding up to the
// content each set added). With --read-data it also reads the content once, front to back,
// checks every chunk against its hash record (both CRCs and the length), and every file's
// checksums against the bytes its extents name, and names each damaged chunk with the sets
// and files that use it.
#pragma once

#include <cstdint>
#include <string>

namespace snapchain {

struct CheckOptions {
  bool readData = false;  ///< also read the content
  uint64_t onlySet = 0;   ///< check this set (and the content of its chain) only; 0 for all
};

/// Checks the repository at `path`; findings and a summary line go to standard output,
/// progress (when standard error is a terminal) to standard error. Returns 0 when no damage
/// was found, 1 when some was or the check could not run.
int checkRepository(const std::string& path, const CheckOptions& options);

/// The command line of `snapchain check` (argv[1] is "check").
int commandCheck(int argc, char** argv);

}  // namespace snapchain
