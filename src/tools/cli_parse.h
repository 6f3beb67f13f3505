// The text forms the quarvel command-line tool reads: metric identifiers,
// times, values and the lines of a CSV import ("metric,timestamp,value").
//
// Times are Unix seconds ("1700000000") or RFC 3339 date-times
// ("2024-03-01T12:00:00Z", "2024-03-01 12:00:00.5+01:00"; a fraction of a
// second is dropped); either must fall into the unsigned 32-bit range of a
// Timestamp. Fields of a CSV line may be surrounded by blanks; a trailing
// carriage return is ignored. Values are decimal or exponent notation and must
// be finite.
//
// Every function is pure and thread-safe. Failures are a message naming the
// field and the text ("bad time \"x\": ..."), ready to be printed.
#pragma once

#include <quarvel/types.h>

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace quarvel::cli {

template <class T>
using Parsed = std::expected<T, std::string>;

[[nodiscard]] Parsed<MetricID> ParseMetricID(std::string_view text);
[[nodiscard]] Parsed<Timestamp> ParseTime(std::string_view text);
[[nodiscard]] Parsed<double> ParseValue(std::string_view text);

struct CsvMeasure {
  MetricID metric_id = 0;
  Timestamp timestamp = 0;
  double value = 0;
  bool operator==(const CsvMeasure&) const = default;
};

// One data line: exactly three comma-separated fields.
[[nodiscard]] Parsed<CsvMeasure> ParseCsvLine(std::string_view line);

// Whether a first line is a header rather than data: its first field is not a
// number ("metric,timestamp,value", "id,ts,v").
bool IsCsvHeader(std::string_view line);

// A line with nothing but blanks (skipped by the import).
bool IsBlankLine(std::string_view line);

}  // namespace quarvel::cli
