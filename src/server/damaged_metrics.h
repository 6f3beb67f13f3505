// The metrics whose stored pages are damaged.
//
// A page that fails its checksum (or that its file no longer holds) costs only
// the metric it belongs to. A damaged data page fails just the requests that
// read it (a listing answers ErrUnexpected; the metric's tree stays usable, so
// its appends and deletions go on). A damaged index page makes the tree
// unusable: the append or deletion that met it is answered ErrUnexpected, the
// metric is put here, and from then on every request that would read or add
// to its pages (appends, the six listings) is answered ErrUnexpected before it
// reaches the worker. Every other metric is served as before. Start-up
// recovery puts here the metrics whose index pages fail their check at start,
// and those whose tree does not hold the page the recovered state knows as
// their last. The way out is a deletion: deleting the metric, or all its
// measures, frees the pages that can still be reached (the rest stay unused)
// and takes the metric out of the set. Otherwise it stays damaged until the
// files are repaired by hand and the server restarted.
//
// Threads: any thread; one mutex, never held across I/O or another lock.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>

namespace quarvel::database {

class DamagedMetrics {
 public:
  // Adds the metric with the reason it was found damaged. False when it was
  // already in the set (the first reason is kept), so callers log once.
  bool Mark(std::uint32_t metricID, std::string reason);
  [[nodiscard]] bool Has(std::uint32_t metricID) const;
  // Removes the metric; false when it was not in the set.
  bool Forget(std::uint32_t metricID);
  std::size_t Size() const;

 private:
  mutable std::mutex mu_;
  std::unordered_map<std::uint32_t, std::string> reasons_;  // guarded by mu_
};

}  // namespace quarvel::database
