// Stats: the server's own counters and gauges, for its self-monitoring page
// (GET /metrics of the HTTP interface).
//
// One process-wide set (Global()), updated where the events happen with
// relaxed atomics: a counter is a single fetch_add on a cache line that few
// threads share, cheap enough for every request, log packet and page fetch.
// Readers take each value on its own; a scrape is therefore not a consistent
// cut across counters, which monitoring does not need.
//
// Threads: any thread may update or read anything here.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>

namespace quarvel::stats {

// A fixed-bucket latency histogram in seconds (Prometheus' cumulative form is
// computed when it is read).
class Histogram {
 public:
  // Upper bounds in seconds, increasing; one more bucket (+Inf) follows.
  static constexpr std::array<double, 12> kBounds = {0.00005, 0.0001, 0.00025, 0.0005, 0.001,
                                                     0.0025,  0.005,  0.01,    0.025,  0.05,
                                                     0.1,     0.5};
  void Observe(std::chrono::nanoseconds d);
  // Observations in bucket i alone (not cumulative); i == kBounds.size() is +Inf.
  std::uint64_t Bucket(std::size_t i) const { return buckets_[i].load(std::memory_order_relaxed); }
  std::uint64_t Count() const { return count_.load(std::memory_order_relaxed); }
  double SumSeconds() const {
    return static_cast<double>(sumNanos_.load(std::memory_order_relaxed)) / 1e9;
  }

 private:
  std::array<std::atomic<std::uint64_t>, kBounds.size() + 1> buckets_{};
  std::atomic<std::uint64_t> count_{0};
  std::atomic<std::uint64_t> sumNanos_{0};
};

struct Stats {
  // Binary protocol: requests by message type byte, error responses by code.
  std::array<std::atomic<std::uint64_t>, 256> requests{};
  std::array<std::atomic<std::uint64_t>, 16> errors{};
  std::atomic<std::uint64_t> measures_appended{0};
  // Transaction log: bytes written, packets forced to disk and how long that took.
  std::atomic<std::uint64_t> log_bytes{0};
  std::atomic<std::uint64_t> log_syncs{0};
  Histogram sync_latency;
  std::atomic<std::uint64_t> snapshots{0};
  // Page store: pages read from the files, page fetches served by the cache.
  std::atomic<std::uint64_t> page_reads{0};
  std::atomic<std::uint64_t> page_cache_hits{0};
  // Binary protocol connections open now and accepted since the start.
  std::atomic<std::int64_t> connections_open{0};
  std::atomic<std::uint64_t> connections_accepted{0};
  // Jobs queued for the worker and not yet taken.
  std::atomic<std::int64_t> worker_queue{0};
  // Start-up recovery finished: the operations may be called.
  std::atomic<bool> ready{false};
  const std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
};

Stats& Global();

inline void Inc(std::atomic<std::uint64_t>& counter, std::uint64_t n = 1) {
  counter.fetch_add(n, std::memory_order_relaxed);
}

}  // namespace quarvel::stats
