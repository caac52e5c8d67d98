// snapchain/retention.cpp - evaluating a retention policy (see retention.h).
#include "snapchain/retention.h"

#include <algorithm>
#include <cstdio>

#include "snapchain/fsutil.h"

namespace snapchain {

namespace {

// Days since 1970-01-01 of a proleptic Gregorian date (the usual era computation).
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Counts years from March, so a leap day falls at the end of its year and January and February
  // belong to the year before.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = unsigned(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + int64_t(doe) - 719468;
}

bool parseDate(const std::string& date, int64_t& y, unsigned& m, unsigned& d) {
  uint64_t yy = 0, mm = 0, dd = 0;
  if (date.size() != 10 || date[4] != '-' || date[7] != '-') return false;
  if (!parseU64(date.substr(0, 4), yy) || !parseU64(date.substr(5, 2), mm) ||
      !parseU64(date.substr(8, 2), dd) || mm < 1 || mm > 12 || dd < 1 || dd > 31)
    return false;
  y = int64_t(yy);
  m = unsigned(mm);
  d = unsigned(dd);
  return true;
}

}  // namespace

std::string isoWeek(const std::string& date) {
  int64_t y;
  unsigned m, d;
  if (!parseDate(date, y, m, d)) return "";
  int64_t days = daysFromCivil(y, m, d);
  // The remainder is negative before 1970, hence the added 7. Day 0 gives 3, a Thursday.
  int weekday = int(((days % 7) + 7 + 3) % 7);  // 0 = Monday (1970-01-01 was a Thursday)
  // The week belongs to the year of its Thursday.
  int64_t thursday = days - weekday + 3;
  // Late December can fall in week 1 of the next year, so the search starts there: 2024-12-31 has
  // its Thursday on 2025-01-02 and gives 2025-W01.
  int64_t year = y + 1;
  while (daysFromCivil(year, 1, 1) > thursday) --year;
  int64_t week = (thursday - daysFromCivil(year, 1, 1)) / 7 + 1;
  char text[48];
  std::snprintf(text, sizeof text, "%04lld-W%02lld", (long long)year, (long long)week);
  return text;
}

std::vector<RetentionDecision> applyPolicy(const std::vector<SetEntry>& sets,
                                           const RetentionPolicy& policy) {
  std::vector<RetentionDecision> out(sets.size());
  // Sorting indexes instead of sets lets the rules run newest first while `out` stays in manifest
  // order.
  std::vector<size_t> order(sets.size());
  for (size_t i = 0; i < sets.size(); ++i) {
    out[i].number = sets[i].number;
    order[i] = i;
  }
  // Newest first.
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    const SetEntry& x = sets[a];
    const SetEntry& y = sets[b];
    if (x.date != y.date) return x.date > y.date;
    if (x.time != y.time) return x.time > y.time;
    return x.number > y.number;
  });
  struct Rule {
    const char* name;
    uint64_t left;
    std::string lastBucket;
    bool seen = false;
  };
  Rule rules[] = {{"last", policy.last, ""}, {"daily", policy.daily, ""},
                  {"weekly", policy.weekly, ""}, {"monthly", policy.monthly, ""}};
  for (size_t i : order) {
    const SetEntry& e = sets[i];
    // One bucket per rule, in the order of `rules`, as both are indexed by `r`.
    const std::string buckets[] = {std::to_string(e.number), e.date, isoWeek(e.date),
                                   e.date.substr(0, 7)};
    for (int r = 0; r < 4; ++r) {
      Rule& rule = rules[r];
      // The sort puts sets of one day, week or month side by side, so comparing with the last
      // bucket is enough. `seen` lets a first bucket of "" (an unreadable date's week) still
      // count.
      if (rule.left == 0 || (rule.seen && rule.lastBucket == buckets[r])) continue;
      rule.seen = true;
      rule.lastBucket = buckets[r];
      // Each rule spends its own count, even on a set another rule keeps. With last 1 and daily 2,
      // two sets today and one yesterday give "last, daily", nothing and "daily".
      --rule.left;
      out[i].keep = true;
      if (!out[i].reasons.empty()) out[i].reasons += ", ";
      out[i].reasons += rule.name;
    }
  }
  return out;
}

}  // namespace snapchain
