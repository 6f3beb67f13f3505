/*
 * Files each duration under the first bound it does not exceed (0.1 ms goes to bucket 1), and
 * builds the process-wide set on first use.
 */
#include "foundation/stats.h"

namespace quarvel::stats {

void Histogram::Observe(std::chrono::nanoseconds d) {
  const double seconds = static_cast<double>(d.count()) / 1e9;
  std::size_t i = 0;
  while (i < kBounds.size() && seconds > kBounds[i]) ++i;
  buckets_[i].fetch_add(1, std::memory_order_relaxed);
  count_.fetch_add(1, std::memory_order_relaxed);
  sumNanos_.fetch_add(static_cast<std::uint64_t>(d.count()), std::memory_order_relaxed);
}

Stats& Global() {
  static Stats stats;
  return stats;
}

}  // namespace quarvel::stats
