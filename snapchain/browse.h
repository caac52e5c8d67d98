// snapchain/browse.h - the commands ls, find and diff (see browse.cpp).
#pragma once

namespace snapchain {

extern const char* const usageLs;
extern const char* const usageFind;
extern const char* const usageDiff;

/// `snapchain ls|find|diff ...`; argv[1] is the command. Each returns the exit code.
int commandLs(int argc, char** argv);
int commandFind(int argc, char** argv);
int commandDiff(int argc, char** argv);

}  // namespace snapchain
