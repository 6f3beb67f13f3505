#include "tools/exec_query.h"

#include <chrono>

namespace quarvel::pummel {

namespace {

// Runs the call of the recipe; the error text names the call.
Status runRecipe(client::Connection& conn, const QueryRecipe& r, QueryBuffers& b) {
  auto failed = [&](const char* call, const client::Error& err) -> Status {
    return Failf("{}({}): {}", call, r.metric_id, err.Text());
  };
  GroupBy groupBy = r.group_by.value_or(GroupBy::GroupByHour);
  switch (r.method) {
    case Method::listCumulativeMeasures: {
      auto got = conn.ListCumulativeMeasures({r.metric_id, r.since, r.until, 0},
                                             b.cumulative_measures);
      if (!got) return failed("ListCumulativeMeasures", got.error());
      return Ok();
    }
    case Method::listCumulativePeriods: {
      auto got = conn.ListCumulativePeriods({r.metric_id, r.since, r.until, groupBy, 0, 0},
                                            b.cumulative_periods);
      if (!got) return failed("ListCumulativePeriods", got.error());
      return Ok();
    }
    case Method::listInstantMeasures: {
      auto got = conn.ListInstantMeasures({r.metric_id, r.since, r.until, 0}, b.instant_measures);
      if (!got) return failed("ListInstantMeasures", got.error());
      return Ok();
    }
    case Method::listInstantPeriods: {
      auto got = conn.ListInstantPeriods({r.metric_id, r.since, r.until, groupBy,
                                          AggregateMin | AggregateMax | AggregateAvg, 0, 0},
                                         b.instant_periods);
      if (!got) return failed("ListInstantPeriods", got.error());
      return Ok();
    }
    case Method::listCurrentValues: {
      auto got = conn.ListCurrentValues(r.metric_ids, b.current_values);
      if (!got) return Failf("ListCurrentValues: {}", got.error().Text());
      return Ok();
    }
  }
  return Failf("unknown query method {}", static_cast<int>(r.method));
}

}  // namespace

Status execQuery(client::Connection& conn, const RandomQueryGenerator& generator,
                 WorkerStat& stat) {
  QueryBuffers buffers;
  return execQuery(conn, generator, stat, buffers);
}

Status execQuery(client::Connection& conn, const RandomQueryGenerator& generator,
                 WorkerStat& stat, QueryBuffers& buffers) {
  QueryRecipe& recipe = buffers.recipe;
  generator.GetQueryRecipe(recipe);
  auto start = std::chrono::steady_clock::now();
  Status result = runRecipe(conn, recipe, buffers);
  auto elapsed =
      std::chrono::duration_cast<WorkerStat::Duration>(std::chrono::steady_clock::now() - start);
  stat.Record(recipe.method, recipe.range_code, elapsed);
  return result;
}

}  // namespace quarvel::pummel
