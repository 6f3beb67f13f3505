// Decompressors over plain byte arrays: how data pages, log records and
// snapshots read the timestamp and value chunks they carry.
//
// Contract
// - Each decompressor reads an array that holds exactly one chunk (its length
//   is the chunk size) and yields the same sequence, newest first, as the
//   chunkenc decompressor over a ContinuousBuffer with the same bytes.
// - The array is borrowed: it must outlive the decompressor and not change
//   during the pass (a page buffer held by its reference, under the metric's
//   lock).
// - Bytes that cannot be decoded, including reads past either end of the
//   array, stop the process with a message (Panic); page checksums keep
//   damaged bytes away from here.
// - No allocation per value; a decompressor serves one pass.
// - NextBlock(out, max) decodes up to max values into out[0..max-1] at once
//   (whole groups of eight entries where it can) and returns how many, 0 at
//   the end; fewer than max only at the end. The values, their end and the
//   stops on damaged bytes are those of calling NextValue as often, and the
//   two calls may be mixed. It may write out[n..max-1] beyond the n it
//   returns, never past max. Blocks are decoded with the group decoder chosen
//   at start-up unless the constructor is given one (group_decoder.h).
//
// Threads: none inside.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <utility>

#include "compression/chunk_readers.h"
#include "compression/group_decoder.h"
#include "foundation/quarvel.h"

namespace quarvel::enc {

class ReverseTimeDeltaOfDeltaDecompressor final : public TimestampDecompressor {
 public:
  // Blocks are decoded with `decoder` (tests pass each variant; a variant
  // this processor cannot run stops the process).
  explicit ReverseTimeDeltaOfDeltaDecompressor(
      std::span<const std::uint8_t> chunk,
      chunkenc::GroupDecoder decoder = chunkenc::StartupGroupDecoder())
      : reader_(detail::ArraySource(chunk), static_cast<int>(chunk.size()),
                chunkenc::RunnableGroupDecoder(decoder)) {}
  std::pair<std::uint32_t, bool> NextValue() override { return reader_.next(); }
  // Up to max next timestamps into out, newest first; how many, 0 at the end.
  int NextBlock(std::uint32_t* out, int max) { return reader_.nextBlock(out, max); }

 private:
  detail::TimestampReader<detail::ArraySource> reader_;
};

class ReverseInstantDeltaDecompressor final : public ValueDecompressor {
 public:
  ReverseInstantDeltaDecompressor(std::span<const std::uint8_t> chunk, std::uint8_t fracDigits,
                                  chunkenc::GroupDecoder decoder = chunkenc::StartupGroupDecoder())
      : reader_(detail::ArraySource(chunk), static_cast<int>(chunk.size()), fracDigits,
                chunkenc::RunnableGroupDecoder(decoder)) {}
  std::pair<double, bool> NextValue() override { return reader_.next(); }
  // Up to max next values into out, newest first; how many, 0 at the end.
  int NextBlock(double* out, int max) { return reader_.nextBlock(out, max); }

 private:
  detail::ValueReader<detail::ArraySource, detail::InstantScale> reader_;
};

class ReverseCumulativeDeltaDecompressor final : public ValueDecompressor {
 public:
  ReverseCumulativeDeltaDecompressor(std::span<const std::uint8_t> chunk, std::uint8_t fracDigits,
                                     chunkenc::GroupDecoder decoder =
                                         chunkenc::StartupGroupDecoder())
      : reader_(detail::ArraySource(chunk), static_cast<int>(chunk.size()), fracDigits,
                chunkenc::RunnableGroupDecoder(decoder)) {}
  std::pair<double, bool> NextValue() override { return reader_.next(); }
  // Up to max next values into out, newest first; how many, 0 at the end.
  int NextBlock(double* out, int max) { return reader_.nextBlock(out, max); }

 private:
  detail::ValueReader<detail::ArraySource, detail::CumulativeScale> reader_;
};

// The value decompressor for a metric type; another type stops the process
// with "unknown metricType %d".
std::unique_ptr<ValueDecompressor> NewValueDecompressor(MetricType type,
                                                        std::span<const std::uint8_t> chunk,
                                                        std::uint8_t fracDigits);

struct TimeRange {
  std::uint32_t since = 0;  // oldest timestamp
  std::uint32_t until = 0;  // newest timestamp
  bool operator==(const TimeRange&) const = default;
};
// The oldest and newest timestamp of a timestamp chunk; (0, 0) when empty.
TimeRange GetTimeRange(std::span<const std::uint8_t> chunk);

struct ValueBounds {
  double sinceValue = 0;  // oldest value
  double untilValue = 0;  // newest value
  bool operator==(const ValueBounds&) const = default;
};
// The oldest and newest value of a value chunk; (0, 0) when empty. A metric
// type other than Cumulative and Instant stops the process with
// "unknown metricType %d".
ValueBounds GetValueBounds(std::span<const std::uint8_t> chunk, MetricType type,
                           std::uint8_t fracDigits);

}  // namespace quarvel::enc
