// creator/snapshot_full.cpp - the snapshot-full program: a creator run that reads every file
// again, still storing only content that the earlier sets do not hold.
#include "creator/creatorRun.h"

static creator::CreatorRun theRun;

int main(int argc, char** argv) {
  os::takeArguments(argc, argv);
  return theRun.main(argc, argv, creator::Variant::full);
}
