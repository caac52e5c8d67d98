// creator/inheritance.cpp - taking unchanged entries over from the previous snapshot set.
#include "creator/inheritance.h"

namespace creator {

void Inheritance::init(PrevSnapshot* previous, OutputSink* sink, ExtentWriter* extents,
                       std::FILE* console) {
  previous_ = previous;
  sink_ = sink;
  extents_ = extents;
  console_ = console;
}

InheritOutcome Inheritance::inheritEntry(TreeWalker&, fmt::NodeRecord&) {
  return InheritOutcome::notInherited;
}

}  // namespace creator
