// creator/inheritance.h - taking unchanged entries over from the previous snapshot set.
#pragma once

#include <cstdint>
#include <cstdio>

#include "creator/extentWriter.h"
#include "creator/prevSnapshot.h"
#include "creator/sink.h"
#include "creator/treeWalker.h"
#include "format/records.h"

namespace creator {

enum class InheritOutcome : uint8_t { notInherited, file, directory };

class Inheritance {
 public:
  void init(PrevSnapshot* previous, OutputSink* sink, ExtentWriter* extents, std::FILE* console);
  /// Looks the walker's current entry up in the previous set and takes it over when unchanged.
  InheritOutcome inheritEntry(TreeWalker& walker, fmt::NodeRecord& record);

 private:
  PrevSnapshot* previous_ = nullptr;
  OutputSink* sink_ = nullptr;
  ExtentWriter* extents_ = nullptr;
  std::FILE* console_ = stdout;
};

}  // namespace creator
