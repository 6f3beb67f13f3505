// The data that pummel-fill loads into a server for pummel to query.
//
// A plan names `metrics` metrics from `firstMetricID` on, instant and
// cumulative in turn, each with two fractional digits and one measure every
// `intervalSeconds` over the `days` days that end at the last whole interval
// before now. The plan is also the metrics-information file that pummel reads,
// so the file always describes exactly what was loaded.
#pragma once

#include <cstdint>
#include <ctime>
#include <random>
#include <vector>

#include "foundation/quarvel.h"
#include "platform/error.h"
#include "tools/metrics_info.h"

namespace quarvel::pummel {

struct FillOptions {
  std::int64_t first_metric_id = 1'000'000;
  std::int64_t metrics = 100;
  std::int64_t days = 31;
  std::int64_t interval_seconds = 300;
};

// Fails on settings that cannot give a sound plan (no metrics, identifiers past
// 32 bits or 0, no measures, a start before the epoch).
[[nodiscard]] Result<std::vector<MetricInfo>> PlanFill(const FillOptions& options, std::time_t now);

// The measures of one planned metric, oldest first, in batches of at most
// maxBatch: instant values wander in [90, 110), cumulative values grow by less
// than 10 a step, both at two decimals.
std::vector<std::vector<Measure>> FillMeasures(const MetricInfo& metric,
                                               std::int64_t intervalSeconds, int maxBatch,
                                               std::mt19937_64& random);

}  // namespace quarvel::pummel
