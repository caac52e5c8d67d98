// creator/prevSnapshot.cpp - loading the previous snapshot set.
#include "creator/prevSnapshot.h"

namespace creator {

int PrevSnapshot::loadPrevious(os::File, os::File, os::File, std::FILE*) { return 1; }

}  // namespace creator
