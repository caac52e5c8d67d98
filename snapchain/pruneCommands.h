// snapchain/pruneCommands.h - the commands forget and prune, and the size line of list.
#pragma once

#include <cstdint>
#include <string>

namespace snapchain {

class Repository;

int commandForget(int argc, char** argv);
int commandPrune(int argc, char** argv);

/// The closing line of `list`: how many sets, and the repository's size.
void printRepositorySize(const Repository& repo);

}  // namespace snapchain
