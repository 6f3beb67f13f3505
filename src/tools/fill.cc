/*
 * Plans evenly spaced test metrics and generates their measures. PlanFill checks the options and
 * gives the planned metrics one shared time range; FillMeasures then walks an entry's range from
 * since to until and makes up the values. It must get the interval the plan was made with, or the
 * number of measures will differ from the entry's qty.
 */
#include "tools/fill.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace quarvel::pummel {

Result<std::vector<MetricInfo>> PlanFill(const FillOptions& o, std::time_t now) {
  constexpr std::int64_t kMaxID = std::numeric_limits<MetricID>::max();
  if (o.metrics < 1) return Failf("the number of metrics must be at least 1, not {}", o.metrics);
  // Subtracting from kMaxID avoids a sum that could overflow: 100 metrics may start at kMaxID - 99
  // at the latest.
  if (o.first_metric_id < 1 || o.first_metric_id > kMaxID - (o.metrics - 1)) {
    return Failf("metric identifiers {} to {} do not lie within 1 to {}", o.first_metric_id,
                 o.first_metric_id + o.metrics - 1, kMaxID);
  }
  if (o.interval_seconds < 1 || o.interval_seconds > 86400) {
    return Failf("the interval must lie within 1 to 86400 seconds, not {}", o.interval_seconds);
  }
  if (o.days < 1 || o.days > 3660) {
    return Failf("the number of days must lie within 1 to 3660, not {}", o.days);
  }
  // A partial interval is dropped: one day at 7000 s gives 12 measures.
  std::int64_t qty = o.days * 86400 / o.interval_seconds;
  // The now - 1 keeps the end strictly before now: with 300 s steps, now = 1200 gives 900 and now
  // = 1201 gives 1200.
  std::int64_t until = (now - 1) / o.interval_seconds * o.interval_seconds;
  // Both ends carry a measure, so qty measures span qty - 1 intervals.
  std::int64_t since = until - (qty - 1) * o.interval_seconds;
  if (since < 1 || until > kMaxID) return Fail("the measures would not fit 32-bit Unix seconds");
  std::vector<MetricInfo> plan;
  for (std::int64_t i = 0; i < o.metrics; i++) {
    auto type = i % 2 == 0 ? MetricType::Instant : MetricType::Cumulative;
    plan.push_back({static_cast<MetricID>(o.first_metric_id + i), type,
                    2, since, until, qty});
  }
  return plan;
}

std::vector<std::vector<Measure>> FillMeasures(const MetricInfo& metric,
                                               std::int64_t intervalSeconds, int maxBatch,
                                               std::mt19937_64& random) {
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  bool cumulative = metric.metric_type == MetricType::Cumulative;
  auto cents = [](double v) { return std::round(v * 100) / 100; };
  std::vector<std::vector<Measure>> batches;
  double value = cumulative ? 0 : 100;
  for (std::int64_t t = metric.since; t <= metric.until; t += intervalSeconds) {
    // The last batch holds the remainder: 8928 measures by 1000 make nine batches, the last of
    // 928.
    if (batches.empty() || static_cast<int>(batches.back().size()) == maxBatch) {
      batches.emplace_back();
      batches.back().reserve(maxBatch);
    }
    if (cumulative) {
      value = cents(value + 10 * unit(random));
    } else {
      // A step moves the value by at most about 1 either way; a walk to 110.3 is held at 109.99.
      value = std::clamp(cents(value + 2 * unit(random) - 1), 90.0, 109.99);
    }
    batches.back().push_back({static_cast<Timestamp>(t), value});
  }
  return batches;
}

}  // namespace quarvel::pummel
