#include "tools/cli_parse.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <limits>
#include <optional>

namespace quarvel::cli {

namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) {
    s.remove_suffix(1);
  }
  return s;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// An unsigned decimal of exactly the whole text.
bool parseUnsigned(std::string_view s, std::uint64_t& out) {
  if (s.empty() || !isDigit(s.front())) return false;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size();
}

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
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yoe = y - era * 400;
  const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

int daysInMonth(int y, int m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  return m == 2 && leap ? 29 : kDays[m - 1];
}

// YYYY-MM-DD(T|t| )HH:MM:SS[.fraction](Z|z|(+|-)HH:MM)
std::optional<std::int64_t> parseRfc3339(std::string_view s) {
  int year, month, day, hour, minute, second;
  if (!digits(s, 0, 4, year) || s.size() < 19 || s[4] != '-' || !digits(s, 5, 2, month) ||
      s[7] != '-' || !digits(s, 8, 2, day) || (s[10] != 'T' && s[10] != 't' && s[10] != ' ') ||
      !digits(s, 11, 2, hour) || s[13] != ':' || !digits(s, 14, 2, minute) || s[16] != ':' ||
      !digits(s, 17, 2, second)) {
    return std::nullopt;
  }
  if (month < 1 || month > 12 || day < 1 || day > daysInMonth(year, month) || hour > 23 ||
      minute > 59 || second > 60) {
    return std::nullopt;
  }
  std::size_t at = 19;
  if (at < s.size() && s[at] == '.') {
    ++at;
    const std::size_t first = at;
    while (at < s.size() && isDigit(s[at])) ++at;
    if (at == first) return std::nullopt;
  }
  if (at >= s.size()) return std::nullopt;  // the offset is required
  std::int64_t offset = 0;
  if (s[at] == 'Z' || s[at] == 'z') {
    ++at;
  } else if (s[at] == '+' || s[at] == '-') {
    int oh, om;
    if (!digits(s, at + 1, 2, oh) || at + 3 >= s.size() || s[at + 3] != ':' ||
        !digits(s, at + 4, 2, om) || oh > 23 || om > 59) {
      return std::nullopt;
    }
    offset = (oh * 60 + om) * 60 * (s[at] == '-' ? -1 : 1);
    at += 6;
  } else {
    return std::nullopt;
  }
  if (at != s.size()) return std::nullopt;
  return daysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second - offset;
}

}  // namespace

Parsed<MetricID> ParseMetricID(std::string_view text) {
  const std::string_view s = trim(text);
  std::uint64_t v;
  if (!parseUnsigned(s, v) || v > std::numeric_limits<MetricID>::max()) {
    return std::unexpected(
        fmt::format("bad metric id \"{}\": want a whole number 1..4294967295", text));
  }
  return static_cast<MetricID>(v);
}

Parsed<Timestamp> ParseTime(std::string_view text) {
  const std::string_view s = trim(text);
  std::optional<std::int64_t> t;
  if (std::uint64_t v; parseUnsigned(s, v)) {
    if (v <= std::numeric_limits<Timestamp>::max()) t = static_cast<std::int64_t>(v);
  } else {
    t = parseRfc3339(s);
  }
  if (!t || *t < 0 || *t > std::numeric_limits<Timestamp>::max()) {
    return std::unexpected(
        fmt::format("bad time \"{}\": want Unix seconds or RFC 3339 (2024-03-01T12:00:00Z), "
                    "between 1970 and 2106",
                    text));
  }
  return static_cast<Timestamp>(*t);
}

Parsed<double> ParseValue(std::string_view text) {
  std::string_view s = trim(text);
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  double v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size() || !std::isfinite(v)) {
    return std::unexpected(fmt::format("bad value \"{}\": want a finite number", text));
  }
  return v;
}

Parsed<CsvMeasure> ParseCsvLine(std::string_view line) {
  const std::size_t c1 = line.find(',');
  const std::size_t c2 = c1 == std::string_view::npos ? c1 : line.find(',', c1 + 1);
  if (c2 == std::string_view::npos || line.find(',', c2 + 1) != std::string_view::npos) {
    return std::unexpected(fmt::format("want 3 fields metric,timestamp,value: \"{}\"", trim(line)));
  }
  auto id = ParseMetricID(line.substr(0, c1));
  if (!id) return std::unexpected(id.error());
  auto ts = ParseTime(line.substr(c1 + 1, c2 - c1 - 1));
  if (!ts) return std::unexpected(ts.error());
  auto value = ParseValue(line.substr(c2 + 1));
  if (!value) return std::unexpected(value.error());
  return CsvMeasure{*id, *ts, *value};
}

bool IsCsvHeader(std::string_view line) {
  const std::string_view first = trim(line.substr(0, line.find(',')));
  std::uint64_t v;
  return !first.empty() && !parseUnsigned(first, v);
}

bool IsBlankLine(std::string_view line) { return trim(line).empty(); }

}  // namespace quarvel::cli
