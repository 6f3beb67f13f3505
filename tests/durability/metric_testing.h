// Helpers of the server tests that work on metrics in memory: what a metric's
// page holds, newest first as ReverseWalk gives it, and a metric table with
// the two free lists for the snapshot and replay code to fill.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "durability/metric.h"
#include "durability/snapshot.h"
#include "foundation/quarvel.h"
#include "pagestore/freelist.h"

namespace quarvel::database::testing {

// The measures of m's in-memory page, newest first.
inline std::vector<Measure> walk(const _metric& m) {
  std::vector<Measure> out;
  m.ReverseWalk([&](std::uint32_t t, double v) {
    out.push_back({t, v});
    return true;
  });
  return out;
}

// A metric table, the two free lists and the state pointing at them.
struct State {
  MetricTable metrics;
  freelist::FreeList data;
  freelist::FreeList index;
  SnapshotState state() { return {&metrics, &data, &index}; }

  _metric& add(std::uint32_t id, MetricType type, std::uint8_t digits) {
    return *(metrics[id] = std::make_unique<_metric>(type, digits));
  }
};

}  // namespace quarvel::database::testing
