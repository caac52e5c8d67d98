// creator/prevSnapshot.h - the in-memory index of the previous snapshot set.
#pragma once

#include <cstdint>
#include <cstdio>

#include "format/crc.h"
#include "format/records.h"
#include "platform/os.h"

namespace creator {

class PrevSnapshot {
 public:
  /// Loads $fsnames_0, $fsnodes_0 and $fstruct_0. Returns 0 when the record loop ran, 1 when
  /// the load stopped before it (the index then stays empty).
  int loadPrevious(os::File names, os::File nodes, os::File structure, std::FILE* console);
  bool empty() const { return true; }
};

}  // namespace creator
