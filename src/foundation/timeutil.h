// Calendar helpers in the process's local time zone.
//
// Contract
// - A Time is a point in time, Unix seconds and nanoseconds; the zone it
//   carries is always the process's local zone (TZ honoured, as read by the C
//   library; a program that changes TZ at run time calls tzset() itself).
// - Building a time from calendar fields normalises a wall-clock time that
//   falls into a daylight-saving gap forward by the gap (02:30 on a
//   spring-forward night is 03:30), and takes the first occurrence of a time
//   that the clocks show twice (an autumn night's repeated hour).
// - Thread-safe: only localtime_r and timegm are used.
#pragma once

#include <cstdint>
#include <string_view>

namespace quarvel::timeutil {

struct Time {
  std::int64_t sec = 0;   // Unix seconds
  std::int32_t nsec = 0;  // 0 .. 999999999
  bool operator==(const Time&) const = default;
};

// The Unix time of a local wall-clock time (month 1..12, day 1..31); fields
// out of their range carry over as in mktime (day 32 is the next month's 1st).
std::int64_t LocalTime(int year, int month, int day, int hour, int minute, int second);

// The first second of the hour ("h"), day ("d") or month ("m") of `since` in
// the local zone, with 0 nanoseconds. Any other period text (empty, longer
// than one character, another character) gives `since` unchanged.
Time FirstSecondInPeriod(Time since, std::string_view period);

}  // namespace quarvel::timeutil
