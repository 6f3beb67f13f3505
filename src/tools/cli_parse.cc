/*
 * Turns text into metric ids, times, values and CSV records, returning either the value or a
 * printable message. The single-field parsers trim blanks first and then require the whole
 * remainder to be consumed, so trailing junk is an error. The line parser splits on commas and
 * hands each piece to those parsers, passing their messages on unchanged. No state is kept between
 * calls.
 */
#include "tools/cli_parse.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <limits>

#include "foundation/time_text.h"

namespace quarvel::cli {

namespace {

// The result is a view into the caller's buffer, so it lives only as long as that buffer.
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

}  // namespace

Parsed<MetricID> ParseMetricID(std::string_view text) {
  const std::string_view s = trim(text);
  std::uint64_t v;
  // Parsing into 64 bits first lets 4294967296 be rejected here instead of wrapping to 0 in the
  // cast below.
  if (!parseUnsigned(s, v) || v > std::numeric_limits<MetricID>::max()) {
    return std::unexpected(
        fmt::format("bad metric id \"{}\": want a whole number 1..4294967295", text));
  }
  return static_cast<MetricID>(v);
}

Parsed<Timestamp> ParseTime(std::string_view text) {
  auto t = timeutil::ParseTimeText(trim(text));
  if (!t) {
    return std::unexpected(
        fmt::format("bad time \"{}\": want Unix seconds or RFC 3339 (2024-03-01T12:00:00Z), "
                    "between 1970 and 2106",
                    text));
  }
  return *t;
}

Parsed<double> ParseValue(std::string_view text) {
  std::string_view s = trim(text);
  // std::from_chars does not accept a leading plus sign.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  double v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // std::from_chars also reads "inf" and "nan", hence the isfinite test.
  if (s.empty() || ec != std::errc() || end != s.data() + s.size() || !std::isfinite(v)) {
    return std::unexpected(fmt::format("bad value \"{}\": want a finite number", text));
  }
  return v;
}

Parsed<CsvMeasure> ParseCsvLine(std::string_view line) {
  const std::size_t c1 = line.find(',');
  // A missing first comma carries over as npos, so one test below rejects both zero and one comma.
  const std::size_t c2 = c1 == std::string_view::npos ? c1 : line.find(',', c1 + 1);
  if (c2 == std::string_view::npos || line.find(',', c2 + 1) != std::string_view::npos) {
    return std::unexpected(fmt::format("want 3 fields metric,timestamp,value: \"{}\"", trim(line)));
  }
  auto id = ParseMetricID(line.substr(0, c1));
  if (!id) return std::unexpected(id.error());
  // For "7, 1700000000,2.5", c1 is 1 and c2 is 13, giving 11 characters including the blank.
  // Fields are checked left to right, so the leftmost bad one is reported.
  auto ts = ParseTime(line.substr(c1 + 1, c2 - c1 - 1));
  if (!ts) return std::unexpected(ts.error());
  auto value = ParseValue(line.substr(c2 + 1));
  if (!value) return std::unexpected(value.error());
  return CsvMeasure{*id, *ts, *value};
}

bool IsCsvHeader(std::string_view line) {
  // Without a comma, find gives npos and substr takes the whole line.
  const std::string_view first = trim(line.substr(0, line.find(',')));
  std::uint64_t v;
  return !first.empty() && !parseUnsigned(first, v);
}

bool IsBlankLine(std::string_view line) { return trim(line).empty(); }

}  // namespace quarvel::cli
