/*
 * Turns text into Unix seconds along two paths: text of digits alone is summed up, and anything
 * else is read as a date-time with its fields at fixed positions. Each field is checked before the
 * calendar arithmetic, which relies on those ranges. Both paths work in signed 64 bits and meet in
 * one range check before the result is narrowed.
 */
#include "foundation/time_text.h"

#include <limits>

namespace quarvel::timeutil {

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Exactly n digits at s[at..].
bool digits(std::string_view s, std::size_t at, std::size_t n, int& out) {
  if (at + n > s.size()) return false;
  out = 0;
  for (std::size_t i = at; i < at + n; ++i) {
    if (!isDigit(s[i])) return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's algorithm).
std::int64_t daysFromCivil(std::int64_t y, int m, int d) {
  // Years run from March here, so that a leap day comes last: January and February count to the
  // year before.
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yoe = y - era * 400;
  // The day within that year, from 0: 1 March gives 2 / 5 = 0, 1 April gives 155 / 5 = 31.
  const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // Traced for 1970-01-01: y is 1969, era 4, yoe 369, doy 306 and doe 135080; 584388 + 135080 -
  // 719468 = 0.
  return era * 146097 + doe - 719468;
}

int daysInMonth(int y, int m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  return m == 2 && leap ? 29 : kDays[m - 1];
}

// The Unix seconds of an RFC 3339 date-time (unchecked against the range), or
// kMalformed.
std::expected<std::int64_t, TimeTextError> parseRfc3339(std::string_view s) {
  const auto malformed = std::unexpected(TimeTextError::kMalformed);
  int year, month, day, hour, minute, second;
  // The size test must stay ahead of the separators, which are read by index without a check of
  // their own.
  if (!digits(s, 0, 4, year) || s.size() < 19 || s[4] != '-' || !digits(s, 5, 2, month) ||
      s[7] != '-' || !digits(s, 8, 2, day) || (s[10] != 'T' && s[10] != 't' && s[10] != ' ') ||
      !digits(s, 11, 2, hour) || s[13] != ':' || !digits(s, 14, 2, minute) || s[16] != ':' ||
      !digits(s, 17, 2, second)) {
    return malformed;
  }
  // The month is tested first because daysInMonth indexes its table with it.
  if (month < 1 || month > 12 || day < 1 || day > daysInMonth(year, month) || hour > 23 ||
      minute > 59 || second > 60) {
    return malformed;
  }
  std::size_t at = 19;
  if (at < s.size() && s[at] == '.') {
    ++at;
    const std::size_t first = at;
    while (at < s.size() && isDigit(s[at])) ++at;
    if (at == first) return malformed;
  }
  if (at >= s.size()) return malformed;  // the zone is required
  std::int64_t offset = 0;
  if (s[at] == 'Z' || s[at] == 'z') {
    ++at;
  } else if (s[at] == '+' || s[at] == '-') {
    int oh, om;
    if (!digits(s, at + 1, 2, oh) || at + 3 >= s.size() || s[at + 3] != ':' ||
        !digits(s, at + 4, 2, om) || oh > 23 || om > 59) {
      return malformed;
    }
    offset = (oh * 60 + om) * 60 * (s[at] == '-' ? -1 : 1);
    at += 6;
  } else {
    return malformed;
  }
  if (at != s.size()) return malformed;
  return daysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second - offset;
}

}  // namespace

std::expected<std::uint32_t, TimeTextError> ParseTimeText(std::string_view text) {
  constexpr std::int64_t kMax = std::numeric_limits<std::uint32_t>::max();
  if (text.empty()) return std::unexpected(TimeTextError::kEmpty);
  std::int64_t t = 0;
  bool allDigits = true;
  for (char c : text) allDigits = allDigits && isDigit(c);
  if (allDigits) {
    // Accumulated with a cap, so that any number of digits is read safely.
    for (char c : text) {
      t = t * 10 + (c - '0');
      if (t > kMax) return std::unexpected(TimeTextError::kOutOfRange);
    }
  } else {
    auto r = parseRfc3339(text);
    if (!r) return std::unexpected(r.error());
    t = *r;
  }
  // Only a date-time can be negative here: 1970-01-01T00:00:00+01:00 gives -3600.
  if (t < 0 || t > kMax) return std::unexpected(TimeTextError::kOutOfRange);
  return static_cast<std::uint32_t>(t);
}

}  // namespace quarvel::timeutil
