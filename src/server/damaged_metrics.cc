/*
 * Each method does one map operation under the mutex, so single calls are atomic but a sequence of
 * them is not.
 */
#include "server/damaged_metrics.h"

#include <utility>

namespace quarvel::database {

bool DamagedMetrics::Mark(std::uint32_t metricID, std::string reason) {
  std::lock_guard lock(mu_);
  // Of two racing calls for an absent metric, only one that inserts gets true.
  return reasons_.try_emplace(metricID, std::move(reason)).second;
}

bool DamagedMetrics::Has(std::uint32_t metricID) const {
  std::lock_guard lock(mu_);
  return reasons_.contains(metricID);
}

bool DamagedMetrics::Forget(std::uint32_t metricID) {
  std::lock_guard lock(mu_);
  return reasons_.erase(metricID) > 0;
}

std::size_t DamagedMetrics::Size() const {
  std::lock_guard lock(mu_);
  return reasons_.size();
}

}  // namespace quarvel::database
