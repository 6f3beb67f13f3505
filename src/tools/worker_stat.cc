/*
 * Keeps running counts and elapsed times, split by method and by time range. Record takes in one
 * query; Add merges another set field by field, so sums, not averages, are stored and can be
 * combined in any order.
 */
#include "tools/worker_stat.h"

namespace quarvel::pummel {

void WorkerStat::Record(Method method, RangeCode range, Duration elapsed) {
  queries++;
  elapsed_time += elapsed;
  auto m = static_cast<size_t>(method);
  method_calls[m]++;
  elapsed_time_by_methods[m] += elapsed;
  // The range argument is ignored for current-value queries.
  if (method != Method::listCurrentValues) {
    auto r = static_cast<size_t>(range);
    time_range_calls[r]++;
    elapsed_time_by_time_ranges[r] += elapsed;
  }
}

void WorkerStat::Add(const WorkerStat& other) {
  queries += other.queries;
  elapsed_time += other.elapsed_time;
  for (int i = 0; i < kMethodsQty; i++) {
    method_calls[i] += other.method_calls[i];
    elapsed_time_by_methods[i] += other.elapsed_time_by_methods[i];
  }
  for (int i = 0; i < kTimeRangesQty; i++) {
    time_range_calls[i] += other.time_range_calls[i];
    elapsed_time_by_time_ranges[i] += other.elapsed_time_by_time_ranges[i];
  }
}

}  // namespace quarvel::pummel
