// The metrics-information file of pummel: a JSON array with one object per
// metric that the load test may query.
//
//   [{"metricID": 100000, "metricType": 2, "fracDigits": 2,
//     "since": 1700000000, "until": 1702592000, "qty": 43200}, ...]
//
// Unknown keys are ignored and a missing key reads as 0. Decoding refuses what
// no query can be drawn from: an empty list, a value that does not fit its
// field, timestamps outside the 32-bit Unix seconds of the database, and an
// entry whose since lies after its until (it has no time range at all).
// Programs that load data write the file with FormatMetricsInfo.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/quarvel.h"
#include "platform/error.h"

namespace quarvel::pummel {

struct MetricInfo {
  std::uint32_t metric_id = 0;   // "metricID"
  MetricType metric_type{};      // "metricType": 1 cumulative, 2 instant, or any byte
  std::int64_t frac_digits = 0;  // "fracDigits": not used by the queries
  std::int64_t since = 0;        // "since": Unix seconds of the first measure
  std::int64_t until = 0;        // "until": Unix seconds of the last measure
  std::int64_t qty = 0;          // "qty": number of measures, not used by the queries

  bool operator==(const MetricInfo&) const = default;
};

[[nodiscard]] Result<std::vector<MetricInfo>> ParseMetricsInfo(std::string_view json);
// Reads and decodes the file; errors name the file.
[[nodiscard]] Result<std::vector<MetricInfo>> ReadMetricsInfo(const std::string& path);
// The JSON text of the list, one entry per line.
std::string FormatMetricsInfo(const std::vector<MetricInfo>& metrics);

}  // namespace quarvel::pummel
