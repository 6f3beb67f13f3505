// The vocabulary shared by the server, the client library and the programs
// built on it: identifiers, timestamps, metric types, period groupings and the
// aggregate selectors. It is installed as <quarvel/types.h> beside
// <quarvel/client.h>, which includes it, so a program built on the client
// library finds every name it passes in a request in public headers.
//
// Plain data only; the enums carry their wire values.
#pragma once

#include <cstdint>

namespace quarvel {

using MetricID = std::uint32_t;   // 0 means none
using Timestamp = std::uint32_t;  // Unix seconds

enum class MetricType : std::uint8_t {
  Cumulative = 1,  // a counter: never decreases
  Instant = 2,     // a gauge
};

inline bool IsValidMetricType(std::uint8_t t) { return t == 1 || t == 2; }
// For a type taken from the wire or a file as its byte, which may name none.
inline bool IsValidMetricType(MetricType t) {
  return t == MetricType::Cumulative || t == MetricType::Instant;
}

// How the period listings group measures, in the server's local time zone.
enum class GroupBy : std::uint8_t {
  GroupByHour = 1,
  GroupByDay = 2,
  GroupByMonth = 3,
};

inline bool IsValidGroupBy(std::uint8_t g) { return g >= 1 && g <= 3; }

// Aggregate selectors of instant period queries, or-ed together; on the wire
// the selected ones always come in the order min, max, avg.
inline constexpr std::uint8_t AggregateMin = 1;
inline constexpr std::uint8_t AggregateMax = 2;
inline constexpr std::uint8_t AggregateAvg = 4;

// The most decimal digits a metric keeps.
inline constexpr std::uint8_t MaxFracDigits = 7;

struct Measure {
  Timestamp timestamp = 0;
  double value = 0;
  bool operator==(const Measure&) const = default;
};

}  // namespace quarvel
