// creator/treeWalker.cpp - the depth-first walk over the source tree.
#include "creator/treeWalker.h"

#include <cstring>

namespace creator {

namespace {

constexpr char16_t separator = os::pathSeparator;

uint32_t unitLength(const char16_t* s) {
  uint32_t n = 0;
  while (s[n] != 0) ++n;
  return n;
}

bool isDotName(const char16_t* name) {
  return name[0] == u'.' && (name[1] == 0 || (name[1] == u'.' && name[2] == 0));
}

}  // namespace

bool TreeWalker::startWalk(const char* argument) {
  hasEntry_ = 0;
  skipDescent_ = 0;
  counters_ = WalkCounters{};
  level_ = 0;
  prefixLength_ = 0;

  // 1. Command-line bytes to UTF-16, terminator included.
  uint32_t argBytes = uint32_t(std::strlen(argument));
  if (argBytes + 1 > pathUnits ||
      os::argToWide(argument, argBytes + 1, argument_, pathUnits) == 0) {
    if (problems_) problems_->reportBytes("cannot use source", argument, "the path cannot be converted");
    return false;
  }
  // 2. Absolute path. Keep room for the prefix, a "*" and the terminator.
  constexpr uint32_t prefixUnits = os::longPathPrefixLength;
  uint32_t n = 0;
  if (os::fullPath(argument_, path_ + prefixUnits, pathUnits - prefixUnits - 1, n) !=
          os::Outcome::ok ||
      n == 0) {
    if (problems_) problems_->report("cannot use source", argument_, os::lastError());
    return false;
  }
  // 3./4. The long-path prefix in front, unless the path already starts with two separators
  // (a UNC path, or one that already carries the prefix).
  char16_t* full = path_ + prefixUnits;
  bool keepPrefix = prefixUnits > 0 && !(full[0] == separator && full[1] == separator);
  uint32_t start = prefixUnits;
  if (keepPrefix) {
    for (uint32_t i = 0; i < prefixUnits; ++i) path_[i] = char16_t(os::longPathPrefix[i]);
    start = 0;
  }
  char16_t* pattern = path_ + start;
  uint32_t length = n + (prefixUnits - start);
  // 5. A trailing separator makes the pattern of the directory's content.
  startIsContent_ = length > 0 && pattern[length - 1] == separator;
  if (startIsContent_) pattern[length++] = u'*';
  pattern[length] = 0;
  if (start != 0) std::memmove(path_, pattern, (length + 1) * sizeof(char16_t));

  // 6. The source line, in UTF-8. The UTF-16 pattern is kept as it is rather than decoded back
  // from this text, so that paths which do not survive the round trip are still walked.
  uint32_t bytes = os::wideToUtf8(path_, length + 1, utf8_, utf8Bytes);
  if (bytes == 0) {
    if (problems_) problems_->reportText("cannot use source", path_, "the path cannot be converted");
    return false;
  }
  utf8_[utf8Bytes - 1] = '\0';
  std::fprintf(console_, "<%s>\n", utf8_);

  // 8. The prefix of level 0: just after the last separator.
  int32_t prefix = int32_t(length);
  while (prefix > 0 && path_[prefix - 1] != separator) --prefix;

  // 9./10. Open level 0 and stand on its first entry.
  hasEntry_ = 1;
  if (!openLevel(0, prefix, true)) {
    hasEntry_ = 0;
    return false;
  }
  prefixLength_ = slots_[0].prefixLength;
  bool found = stepLevel();
  if (!found) {
    // Level 0 is empty: the walk is over.
    closeLevel(0);
  }
  return found;
}

void TreeWalker::closeLevel(int32_t level) {
  if (closeLater_) {
    if (slots_[level].find.valid()) closeLater_->push_back(slots_[level].find);
  } else {
    os::findClose(slots_[level].find);
  }
  slots_[level].find = os::Find{};
}

bool TreeWalker::startFed(WalkSource* source) {
  source_ = source;
  hasEntry_ = 0;
  skipDescent_ = 0;
  counters_ = WalkCounters{};
  level_ = 0;
  prefixLength_ = 0;
  return source_->next(*this);
}

void TreeWalker::standOn(const os::FindData& data, int32_t level, int32_t prefixLength,
                         const char16_t* prefix, os::Find directory, int32_t rootPrefix) {
  findData_ = data;
  level_ = level;
  prefixLength_ = prefixLength;
  if (prefix) std::memcpy(path_, prefix, size_t(prefixLength) * sizeof(char16_t));
  path_[prefixLength] = 0;
  slots_[0].prefixLength = rootPrefix;
  slots_[level].find = directory;
  slots_[level].prefixLength = prefixLength;
  hasEntry_ = 1;
  skipDescent_ = 0;
}

void TreeWalker::standAtEnd() {
  hasEntry_ = 0;
  skipDescent_ = 0;
  level_ = 0;
}

bool TreeWalker::openLevel(int32_t level, int32_t prefix, bool isStart) {
  LevelSlot& slot = slots_[level];
  slot.prefixLength = prefix;
  slot.firstPending = 1;
  slot.find = os::Find{};
  // Below level 0 the directory is opened relative to its parent's, which is open at level - 1.
  os::Outcome outcome = isStart ? os::findFirst(path_, slot.find, findData_)
                                : os::findFirstIn(slots_[level - 1].find, path_, slot.find,
                                                  findData_);
  slot.firstOutcome = outcome;
  slot.firstError = outcome == os::Outcome::ok ? 0 : os::lastError();
  if (outcome != os::Outcome::ok && outcome != os::Outcome::listedOnly) {
    slot.find = os::Find{};
    slot.firstOutcome = os::Outcome::endOfData;
    if (outcome != os::Outcome::endOfData && problems_) {
      uint32_t code = slot.firstError;
      // Report the directory without its "*" pattern, or the start path as given.
      char16_t saved = 0;
      uint32_t end = unitLength(path_);
      bool isPattern = end >= 2 && path_[end - 1] == u'*' && path_[end - 2] == separator;
      if (isPattern) {
        saved = path_[end - 2];
        path_[end - 2] = 0;
      }
      problems_->report(isPattern || !isStart ? "cannot list" : "cannot read", path_, code);
      if (isPattern) path_[end - 2] = saved;
    }
  }
  return true;
}

void TreeWalker::reportDirectory(const char* what, uint32_t code) {
  if (!problems_) return;
  // The directory's path is the prefix without its last separator (the root keeps it).
  int32_t end = prefixLength_ > 1 ? prefixLength_ - 1 : prefixLength_;
  char16_t saved = path_[end];
  path_[end] = 0;
  problems_->report(what, path_, code);
  path_[end] = saved;
}

bool TreeWalker::stepLevel() {
  LevelSlot& slot = slots_[level_];
  for (;;) {
    os::Outcome outcome = os::Outcome::endOfData;
    uint32_t code = 0;
    if (slot.firstPending) {
      slot.firstPending = 0;
      if (slot.find.valid()) {
        outcome = slot.firstOutcome;
        code = slot.firstError;
      }
    } else if (slot.find.valid()) {
      outcome = os::findNext(slot.find, findData_);
      if (outcome != os::Outcome::ok) code = os::lastError();
    }
    if (outcome == os::Outcome::ok) {
      if (isDotName(findData_.name)) continue;
      if (excludes_ && excludedEntry()) continue;
      hasEntry_ = 1;
      skipDescent_ = 0;
      return true;
    }
    if (outcome == os::Outcome::listedOnly) {
      // Listed, but its status cannot be read: nothing is known to record it by. An entry the
      // patterns leave out by its name or path is not reported (its type is unknown, so
      // patterns for directories only do not match it).
      findData_.attributes = 0;
      if (excludes_ && excludedEntry()) continue;
      if (problems_) {
        completePath();
        problems_->report("cannot read", path_, code);
      }
      continue;
    }
    if (outcome != os::Outcome::endOfData) reportDirectory("cannot list", code);
    hasEntry_ = 0;
    skipDescent_ = 0;
    return false;
  }
}

bool TreeWalker::excludedEntry() const {
  // Anchored patterns count from the source directory: for a source named without a trailing
  // separator that is the level-0 entry itself, which only name patterns can match.
  int32_t base = startIsContent_ ? 0 : 1;
  bool anchored = level_ >= base;
  int32_t dirStart = anchored ? slots_[base].prefixLength : prefixLength_;
  return excludes_->excludes(path_ + dirStart, uint32_t(slots_[level_].prefixLength - dirStart),
                             findData_.name, (findData_.attributes & os::attrDirectory) != 0,
                             anchored);
}

void TreeWalker::completePath() {
  const uint32_t prefix = uint32_t(prefixLength_);
  uint32_t i = 0;
  for (; findData_.name[i] != 0 && prefix + i < pathUnits - 1; ++i) {
    path_[prefix + i] = findData_.name[i];
  }
  path_[prefix + i] = 0;
}

void TreeWalker::reportNotEntered(const char* reason) {
  if (!problems_) return;
  uint32_t nameLength = unitLength(findData_.name);
  int32_t p = prefixLength_;
  if (uint32_t(p) + nameLength + 3 > pathUnits) {
    // Not even the pattern of its entries fits the path buffer: report without looking.
    completePath();
    problems_->reportText("cannot list", path_, reason);
    return;
  }
  std::memcpy(path_ + p, findData_.name, nameLength * sizeof(char16_t));
  p += int32_t(nameLength);
  path_[p] = separator;
  path_[p + 1] = u'*';
  path_[p + 2] = 0;
  // An empty directory loses nothing: only one with entries is reported.
  os::Find probe;
  os::FindData data;
  os::Outcome outcome = os::findFirstIn(slots_[level_].find, path_, probe, data);
  while (outcome == os::Outcome::ok && isDotName(data.name)) outcome = os::findNext(probe, data);
  uint32_t code = os::lastError();
  os::findClose(probe);
  path_[p] = 0;
  if (outcome == os::Outcome::ok || outcome == os::Outcome::listedOnly) {
    problems_->reportText("cannot list", path_, reason);
  } else if (outcome != os::Outcome::endOfData) {
    problems_->report("cannot list", path_, code);
  }
}

bool TreeWalker::nextEntry() {
  if (!hasEntry_) return false;
  if (source_) {
    // Counted as below; the source has done the entering and the listing.
    if (findData_.attributes & os::attrDirectory) {
      if (!skipDescent_) counters_.dirs += 1;
    } else {
      counters_.files += 1;
      counters_.bytes += findData_.size;
    }
    return source_->next(*this);
  }
  if (findData_.attributes & os::attrDirectory) {
    if (!skipDescent_) {
      counters_.dirs += 1;
      if (level_ + 1 >= levelCount) {
        reportNotEntered("deeper than the format holds; its entries are left out");
      } else if (prefixLength_ >= prefixLimit) {
        reportNotEntered("path too long for the format; its entries are left out");
      } else {
        // Enter: "<prefix><name>/*".
        uint32_t nameLength = unitLength(findData_.name);
        int32_t p = prefixLength_;
        std::memcpy(path_ + p, findData_.name, nameLength * sizeof(char16_t));
        p += int32_t(nameLength);
        path_[p++] = separator;
        path_[p] = u'*';
        path_[p + 1] = 0;
        level_ += 1;
        prefixLength_ = p;
        openLevel(level_, p, false);
      }
    }
  } else {
    counters_.files += 1;
    counters_.bytes += findData_.size;
  }
  for (;;) {
    if (stepLevel()) return true;
    closeLevel(level_);
    level_ -= 1;
    if (level_ < 0) {
      level_ = 0;
      hasEntry_ = 0;
      return false;
    }
    prefixLength_ = slots_[level_].prefixLength;
  }
}

}  // namespace creator
