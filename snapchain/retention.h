// snapchain/retention.h - which sets a retention policy keeps.
//
// A policy keeps the union of:
//   --keep-last N     the N newest sets;
//   --keep-daily N    the newest set of each of the N newest days that have sets;
//   --keep-weekly N   the same per ISO 8601 week (Monday to Sunday);
//   --keep-monthly N  the same per calendar month.
// Days, weeks and months are those of the sets' local date and time in the manifest; sets are
// ordered by that time (newest first), sets of equal time by number. A day, week or month that
// has no sets does not count towards N.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "snapchain/manifest.h"

namespace snapchain {

struct RetentionPolicy {
  uint64_t last = 0;
  uint64_t daily = 0;
  uint64_t weekly = 0;
  uint64_t monthly = 0;
  bool empty() const { return last == 0 && daily == 0 && weekly == 0 && monthly == 0; }
};

/// The decision for one set, in the order of the manifest.
struct RetentionDecision {
  uint64_t number = 0;
  bool keep = false;
  std::string reasons;  ///< the rules that keep it, "last, daily"; empty when it goes
};

std::vector<RetentionDecision> applyPolicy(const std::vector<SetEntry>& sets,
                                           const RetentionPolicy& policy);

/// "YYYY-Www" (ISO 8601 week-numbering year and week) of a date "YYYY-MM-DD"; "" when the
/// text is not such a date.
std::string isoWeek(const std::string& date);

}  // namespace snapchain
