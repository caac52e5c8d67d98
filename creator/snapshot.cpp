// creator/snapshot.cpp - the snapshot program: a creator run that takes over unchanged entries
// of the previous set.
#include "creator/creatorRun.h"

static creator::CreatorRun theRun;

int main(int argc, char** argv) {
  os::takeArguments(argc, argv);
  return theRun.main(argc, argv, creator::Variant::snapshot);
}
