#include "foundation/timeutil.h"

#include <time.h>

namespace quarvel::timeutil {

namespace {

constexpr std::int64_t kDay = 86400;

struct tm localFields(std::int64_t sec) {
  time_t t = static_cast<time_t>(sec);
  struct tm out {};
  localtime_r(&t, &out);
  return out;
}

long offsetAt(std::int64_t sec) { return localFields(sec).tm_gmtoff; }

}  // namespace

std::int64_t LocalTime(int year, int month, int day, int hour, int minute, int second) {
  struct tm f {};
  f.tm_year = year - 1900;
  f.tm_mon = month - 1;
  f.tm_mday = day;
  f.tm_hour = hour;
  f.tm_min = minute;
  f.tm_sec = second;
  // The wall-clock reading taken as if it were UTC; the real instant lies
  // within the zone's offset (at most a day) of it.
  const std::int64_t wall = static_cast<std::int64_t>(timegm(&f));
  // The offsets in force a day before and a day after cover any one clock
  // change near the wall time.
  const long before = offsetAt(wall - kDay);
  const long after = offsetAt(wall + kDay);
  bool found = false;
  std::int64_t best = 0;
  for (long off : {before, after}) {
    std::int64_t t = wall - off;
    if (offsetAt(t) != off) continue;  // the clocks never show this reading with that offset
    if (!found || t < best) best = t;  // the first occurrence
    found = true;
  }
  // In a spring-forward gap: read the wall time with the offset before the
  // change, which lands after the change, moved forward by the gap.
  return found ? best : wall - before;
}

Time FirstSecondInPeriod(Time since, std::string_view period) {
  if (period.size() != 1) return since;
  struct tm lt = localFields(since.sec);
  const int year = lt.tm_year + 1900;
  const int month = lt.tm_mon + 1;
  switch (period[0]) {
    case 'h':
      return {LocalTime(year, month, lt.tm_mday, lt.tm_hour, 0, 0), 0};
    case 'd':
      return {LocalTime(year, month, lt.tm_mday, 0, 0, 0), 0};
    case 'm':
      return {LocalTime(year, month, 1, 0, 0, 0), 0};
    default:
      return since;
  }
}

}  // namespace quarvel::timeutil
