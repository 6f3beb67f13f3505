/*
 * Draws a query recipe, sends the matching request, reads its answer and records the time taken.
 * The recipe in the caller's QueryBuffers links the two halves: Start fills it, and Finish learns
 * from it which array to receive into and which method and range to count. Both must therefore get
 * the same buffers, with the recipe unchanged in between. An error from sending waits in sent_
 * until Finish returns it.
 */
#include "tools/exec_query.h"

#include <chrono>

namespace quarvel::pummel {

namespace {

// The call's failure, named as the call.
Status failed(const QueryRecipe& r, const client::Error& err) {
  switch (r.method) {
    case Method::listCumulativeMeasures:
      return Failf("ListCumulativeMeasures({}): {}", r.metric_id, err.Text());
    case Method::listCumulativePeriods:
      return Failf("ListCumulativePeriods({}): {}", r.metric_id, err.Text());
    case Method::listInstantMeasures:
      return Failf("ListInstantMeasures({}): {}", r.metric_id, err.Text());
    case Method::listInstantPeriods:
      return Failf("ListInstantPeriods({}): {}", r.metric_id, err.Text());
    case Method::listCurrentValues:
      return Failf("ListCurrentValues: {}", err.Text());
  }
  return Failf("unknown query method {}", static_cast<int>(r.method));
}

// Sends the request of the recipe.
client::Status send(client::Connection& conn, const QueryRecipe& r) {
  // A recipe without a grouping asks for hours; just the two period requests use the value.
  GroupBy groupBy = r.group_by.value_or(GroupBy::GroupByHour);
  switch (r.method) {
    case Method::listCumulativeMeasures:
      return conn.SendListCumulativeMeasures({r.metric_id, r.since, r.until, 0});
    case Method::listCumulativePeriods:
      return conn.SendListCumulativePeriods({r.metric_id, r.since, r.until, groupBy, 0, 0});
    case Method::listInstantMeasures:
      return conn.SendListInstantMeasures({r.metric_id, r.since, r.until, 0});
    case Method::listInstantPeriods:
      return conn.SendListInstantPeriods({r.metric_id, r.since, r.until, groupBy,
                                          AggregateMin | AggregateMax | AggregateAvg, 0, 0});
    case Method::listCurrentValues:
      return conn.SendListCurrentValues(r.metric_ids);
  }
  return {};
}

// Reads the answer of the recipe's call into its array.
client::Status receive(client::Connection& conn, const QueryRecipe& r, QueryBuffers& b) {
  // Must mirror send: the method picks the array, and with it the record type that Receive is
  // asked for.
  switch (r.method) {
    case Method::listCumulativeMeasures:
      return conn.Receive(b.cumulative_measures);
    case Method::listCumulativePeriods:
      return conn.Receive(b.cumulative_periods);
    case Method::listInstantMeasures:
      return conn.Receive(b.instant_measures);
    case Method::listInstantPeriods:
      return conn.Receive(b.instant_periods);
    case Method::listCurrentValues:
      return conn.Receive(b.current_values);
  }
  return {};
}

}  // namespace

void QueryInFlight::Start(client::Connection& conn, const RandomQueryGenerator& generator,
                          QueryBuffers& buffers) {
  // Drawn before the clock starts, so the cost of generating a query stays out of the measured
  // time.
  generator.GetQueryRecipe(buffers.recipe);
  start_ = std::chrono::steady_clock::now();
  // Clears a failure left by an earlier query when the object is reused.
  sent_ = Ok();
  if (auto st = send(conn, buffers.recipe); !st) sent_ = failed(buffers.recipe, st.error());
}

Status QueryInFlight::Finish(client::Connection& conn, QueryBuffers& buffers, WorkerStat& stat) {
  const QueryRecipe& recipe = buffers.recipe;
  Status result = sent_;
  // After a failed send no answer is due, so the read is skipped and the send's error becomes the
  // result.
  if (result) {
    if (auto st = receive(conn, recipe, buffers); !st) result = failed(recipe, st.error());
  }
  // Taken after the read, so it covers sending, waiting and receiving, plus whatever time the
  // caller let pass between Start and Finish.
  auto elapsed =
      std::chrono::duration_cast<WorkerStat::Duration>(std::chrono::steady_clock::now() - start_);
  stat.Record(recipe.method, recipe.range_code, elapsed);
  return result;
}

Status execQuery(client::Connection& conn, const RandomQueryGenerator& generator,
                 WorkerStat& stat) {
  // Fresh arrays for this one call; a loop of queries should pass its own buffers to reuse their
  // memory.
  QueryBuffers buffers;
  return execQuery(conn, generator, stat, buffers);
}

Status execQuery(client::Connection& conn, const RandomQueryGenerator& generator,
                 WorkerStat& stat, QueryBuffers& buffers) {
  QueryInFlight query;
  query.Start(conn, generator, buffers);
  return query.Finish(conn, buffers, stat);
}

}  // namespace quarvel::pummel
