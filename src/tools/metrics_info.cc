/*
 * Converts between the JSON metrics list and MetricInfo records. ReadMetricsInfo loads a file and
 * hands its bytes to ParseMetricsInfo, which checks entry by entry through readInteger and gives
 * up at the first bad one, so a caller gets the whole list or an error. FormatMetricsInfo writes
 * the same six keys that the parser looks up; a key renamed on one side would silently read back
 * as its default.
 */
#include "tools/metrics_info.h"

#include <fmt/format.h>

#include <limits>
#include <nlohmann/json.hpp>

#include "platform/fs.h"

namespace quarvel::pummel {

namespace {

using nlohmann::json;

inline constexpr std::int64_t kMaxTimestamp = std::numeric_limits<std::uint32_t>::max();

// Reads key into out when present; the value must be an integer in [lo, hi].
template <class T>
Status readInteger(const json& entry, const char* key, std::int64_t lo, std::int64_t hi,
                   size_t index, T& out) {
  auto it = entry.find(key);
  // A JSON null counts as missing: out keeps the default it came with.
  if (it == entry.end() || it->is_null()) return Ok();
  bool fits = false;
  std::int64_t v = 0;
  // The library's is_number_integer is also true for unsigned values, so this test comes first and
  // catches numbers beyond the signed range before they are converted. lo is not compared here,
  // which holds as long as callers pass a lo of 0 or less.
  if (it->is_number_unsigned()) {
    auto u = it->get<std::uint64_t>();
    fits = u <= static_cast<std::uint64_t>(hi);
    v = static_cast<std::int64_t>(u);
  } else if (it->is_number_integer()) {
    // Negative numbers end up here, so -5 with lo = 0 is refused. A number such as 5.0 is a float
    // to the library, matches neither branch and is refused too.
    v = it->get<std::int64_t>();
    fits = v >= lo && v <= hi;
  }
  if (!fits) {
    return Failf("metrics info entry #{}: \"{}\" must be an integer from {} to {}, not {}", index,
                 key, lo, hi, it->dump());
  }
  out = static_cast<T>(v);
  return Ok();
}

}  // namespace

Result<std::vector<MetricInfo>> ParseMetricsInfo(std::string_view text) {
  // With exceptions off, a syntax error gives a discarded value instead of a throw.
  json doc = json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return Fail("metrics info: not valid JSON");
  if (!doc.is_array()) return Fail("metrics info: the file must hold a JSON array");
  std::vector<MetricInfo> metrics;
  metrics.reserve(doc.size());
  constexpr std::int64_t kInt64Max = std::numeric_limits<std::int64_t>::max();
  for (size_t i = 0; i < doc.size(); i++) {
    const json& entry = doc[i];
    if (!entry.is_object()) return Failf("metrics info entry #{}: not a JSON object", i);
    MetricInfo m;
    // The six reads have run before the loop looks at the first status, so the error returned is
    // the first in this order. A partly filled m is dropped with it.
    for (Status s : {readInteger(entry, "metricID", 0, std::numeric_limits<std::uint32_t>::max(), i,
                                 m.metric_id),
                     readInteger(entry, "metricType", 0, 255, i, m.metric_type),
                     readInteger(entry, "fracDigits", -kInt64Max, kInt64Max, i, m.frac_digits),
                     readInteger(entry, "since", 0, kMaxTimestamp, i, m.since),
                     readInteger(entry, "until", 0, kMaxTimestamp, i, m.until),
                     readInteger(entry, "qty", -kInt64Max, kInt64Max, i, m.qty)}) {
      if (!s) return std::unexpected(s.error());
    }
    // A random window needs since <= until; rather than query nonsense for such
    // an entry, refuse the file and say which entry is wrong.
    if (m.since > m.until) {
      return Failf("metrics info entry #{} (metricID {}): since {} lies after until {}", i,
                   m.metric_id, m.since, m.until);
    }
    metrics.push_back(m);
  }
  if (metrics.empty()) return Fail("metrics info: the list holds no metrics");
  return metrics;
}

Result<std::vector<MetricInfo>> ReadMetricsInfo(const std::string& path) {
  auto bytes = fs::DefaultFileSystem().ReadFile(path);
  if (!bytes) return std::unexpected(bytes.error());
  // The view borrows the bytes just for this call; the parsed records hold plain numbers and
  // outlive them.
  auto metrics = ParseMetricsInfo(
      std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
  if (!metrics) return std::unexpected(metrics.error().wrap(path));
  return metrics;
}

std::string FormatMetricsInfo(const std::vector<MetricInfo>& metrics) {
  std::string out = "[";
  for (size_t i = 0; i < metrics.size(); i++) {
    const MetricInfo& m = metrics[i];
    // The comma goes before an entry, not after it, because JSON allows none after the last. The
    // type is cast so that it prints as a number.
    out += fmt::format(
        "{}\n  {{\"metricID\": {}, \"metricType\": {}, \"fracDigits\": {}, \"since\": {}, "
        "\"until\": {}, \"qty\": {}}}",
        i == 0 ? "" : ",", m.metric_id, static_cast<int>(m.metric_type), m.frac_digits, m.since, m.until, m.qty);
  }
  // An empty list becomes "[]", which ParseMetricsInfo refuses.
  out += metrics.empty() ? "]\n" : "\n]\n";
  return out;
}

}  // namespace quarvel::pummel
