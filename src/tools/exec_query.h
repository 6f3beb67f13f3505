// Running one pummel query over a connection.
//
// Called by the thread that owns both the connection and the WorkerStat; the
// generator may be shared by every thread. A query runs either in one go
// (execQuery) or in two halves around a readiness loop (QueryInFlight), with
// the same counts and the same failure texts.
#pragma once

#include <quarvel/client.h>

#include <chrono>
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

// The memory one connection's queries reuse: the recipe and an array of each
// record type. Kept across calls, it spares a query every allocation.
struct QueryBuffers {
  QueryRecipe recipe;
  std::vector<client::InstantMeasure> instant_measures;
  std::vector<client::CumulativeMeasure> cumulative_measures;
  std::vector<client::InstantPeriod> instant_periods;
  std::vector<client::CumulativePeriod> cumulative_periods;
  std::vector<client::CurrentValue> current_values;
};

// execQuery with the connection's own buffers.
[[nodiscard]] Status execQuery(client::Connection& conn, const RandomQueryGenerator& generator,
                               WorkerStat& stat, QueryBuffers& buffers);

// One connection's query between its request and its answer. Start draws the
// query into buffers.recipe, notes the time and sends the request; Finish
// reads the answer (unless the send failed), counts the query in stat with
// the time until then, and returns the call's result as execQuery does.
// Between the two the caller waits until conn.AnswerReady(), or Finish waits
// for the answer itself.
class QueryInFlight {
 public:
  void Start(client::Connection& conn, const RandomQueryGenerator& generator,
             QueryBuffers& buffers);
  // Whether the request went out, so that an answer is awaited.
  bool sent() const { return sent_.has_value(); }
  [[nodiscard]] Status Finish(client::Connection& conn, QueryBuffers& buffers, WorkerStat& stat);

 private:
  std::chrono::steady_clock::time_point start_;
  Status sent_;
};

}  // namespace quarvel::pummel
