// The statistics of one pummel connection.
//
// Each connection thread owns one WorkerStat and is the only one to write it;
// the main thread adds them up after every connection thread has finished, so
// no lock is needed.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>

#include "tools/query_generator.h"

namespace quarvel::pummel {

struct WorkerStat {
  using Duration = std::chrono::nanoseconds;

  std::int64_t queries = 0;
  Duration elapsed_time{0};
  std::array<std::int64_t, kMethodsQty> method_calls{};
  std::array<Duration, kMethodsQty> elapsed_time_by_methods{};
  std::array<std::int64_t, kTimeRangesQty> time_range_calls{};
  std::array<Duration, kTimeRangesQty> elapsed_time_by_time_ranges{};

  // Counts one query, failed or not. Current-value queries have no time range.
  void Record(Method method, RangeCode range, Duration elapsed);
  // Adds another connection's counts to these.
  void Add(const WorkerStat& other);
};

}  // namespace quarvel::pummel
