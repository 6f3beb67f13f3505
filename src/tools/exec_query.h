// Running one pummel query over a connection.
//
// Called by the connection thread that owns both the connection and the
// WorkerStat; the generator may be shared by every thread.
#pragma once

#include <quarvel/client.h>

#include <vector>

#include "platform/error.h"
#include "tools/query_generator.h"
#include "tools/worker_stat.h"

namespace quarvel::pummel {

// Draws a query, sends it and times it until the whole response has been read,
// and counts it in stat whether it failed or not. The records received are
// dropped. A failure is "ListCumulativeMeasures(%d): %s", "ListCumulativePeriods(%d): %s",
// "ListInstantMeasures(%d): %s", "ListInstantPeriods(%d): %s" (metric, error
// text) or "ListCurrentValues: %s".
[[nodiscard]] Status execQuery(client::Connection& conn, const RandomQueryGenerator& generator,
                               WorkerStat& stat);

// The memory one connection thread's queries reuse: the recipe and an array
// of each record type. Kept across calls, it spares a query every allocation.
struct QueryBuffers {
  QueryRecipe recipe;
  std::vector<client::InstantMeasure> instant_measures;
  std::vector<client::CumulativeMeasure> cumulative_measures;
  std::vector<client::InstantPeriod> instant_periods;
  std::vector<client::CumulativePeriod> cumulative_periods;
  std::vector<client::CurrentValue> current_values;
};

// execQuery with the connection thread's own buffers.
[[nodiscard]] Status execQuery(client::Connection& conn, const RandomQueryGenerator& generator,
                               WorkerStat& stat, QueryBuffers& buffers);

}  // namespace quarvel::pummel
