/*
 * Picks the decompressor for a metric type and finds the oldest and newest entries of a chunk.
 * Chunks decode newest first, so the first result is the newest and finding the oldest takes a
 * full pass. Each call builds its own decompressor, so calls share no state.
 */
#include "compression/enc.h"

#include <fmt/format.h>

#include "foundation/abort.h"

namespace quarvel::enc {

namespace {

[[noreturn]] void unknownMetricType(MetricType type) {
  Panic(fmt::format("unknown metricType {}", static_cast<int>(type)));
}

template <class Decompressor>
ValueBounds valueBounds(std::span<const std::uint8_t> chunk, std::uint8_t fracDigits) {
  Decompressor d(chunk, fracDigits);
  auto [newest, done] = d.NextValue();
  if (done) return {};
  double oldest = newest;
  while (true) {
    auto [v, end] = d.NextValue();
    if (end) break;
    // Values decoded as 9, 7, 4 end with oldest 4, giving {4, 9}; a single value gives equal
    // bounds.
    oldest = v;
  }
  return {oldest, newest};
}

}  // namespace

std::unique_ptr<ValueDecompressor> NewValueDecompressor(MetricType type,
                                                        std::span<const std::uint8_t> chunk,
                                                        std::uint8_t fracDigits) {
  switch (type) {
    case MetricType::Cumulative:
      return std::make_unique<ReverseCumulativeDeltaDecompressor>(chunk, fracDigits);
    case MetricType::Instant:
      return std::make_unique<ReverseInstantDeltaDecompressor>(chunk, fracDigits);
  }
  // Reached only when type matches neither case, since both return.
  unknownMetricType(type);
}

TimeRange GetTimeRange(std::span<const std::uint8_t> chunk) {
  ReverseTimeDeltaOfDeltaDecompressor d(chunk);
  auto [newest, done] = d.NextValue();
  // The timestamp reader reports the end at once for an empty chunk, so no earlier check is
  // needed.
  if (done) return {};
  std::uint32_t oldest = newest;
  while (true) {
    auto [t, end] = d.NextValue();
    if (end) break;
    oldest = t;
  }
  return {oldest, newest};
}

ValueBounds GetValueBounds(std::span<const std::uint8_t> chunk, MetricType type,
                           std::uint8_t fracDigits) {
  // Tested before emptiness, so an unknown type stops the process even with an empty chunk.
  if (type != MetricType::Cumulative && type != MetricType::Instant) unknownMetricType(type);
  // An empty chunk has no values; the decompressors need at least the first.
  if (chunk.empty()) return {};
  if (type == MetricType::Cumulative) {
    return valueBounds<ReverseCumulativeDeltaDecompressor>(chunk, fracDigits);
  }
  return valueBounds<ReverseInstantDeltaDecompressor>(chunk, fracDigits);
}

}  // namespace quarvel::enc
