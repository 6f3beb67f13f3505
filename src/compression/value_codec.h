// The value chunks: values scaled to integers by the metric's fractional
// digits and stored as differences from the chunk's first value.
//
// With coef = 10^FracDigits (exactly 1 for 0 digits) and the chunk's first
// value w:
//   instant:    F = R(w * coef),            D(v) = R((v - w) * coef)
//               R adds s to a positive x, subtracts it otherwise, and
//               cuts towards zero to int64; F and D are stored in zig-zag form
//   cumulative: F = C(w * coef + s),        D(v) = C((v - w) * coef + s)
//               s = 1e-6, more for scaled magnitudes beyond about 10^9 units,
//               where the rounding error of the product passes 1e-6
//               (ValueSlack in value_scales.h)
//               C cuts a non-negative float towards zero to uint64
//   decoded value = D / coef + F / coef
// Chunk layout: F as a forward varint, then the entry area of the timestamp
// chunk with one entry per run of equal D (the first entry, D = 0, stands for
// w and every equal value after it).
//
// Contract
// - CanAppend(v) tells whether v can be stored in this chunk at all: it is
//   false for NaN and infinities, for negative values of a cumulative chunk,
//   and whenever the scaled value or difference falls outside the codec's
//   integer range (int64 for instant, 0..2^64-1 for cumulative), e.g. an
//   instant 1e12 with 7 digits. The append path checks it and refuses the
//   value; Append and CalcRequiredSpace with such a value are programming
//   errors and stop the process (no value is ever stored as garbage).
// - The first value w used for every difference is the stored one, F / coef,
//   both for a fresh chunk and for one restored from bytes, so a chunk rebuilt
//   from a snapshot or log record continues with exactly the bytes the
//   original would have written.
// - CalcRequiredSpace(v) is exactly the growth of Size() that Append(v) would
//   cause. Building from (buffer, size) with size > 0 restores the state from
//   the bytes ("bug: get first value: %s", "bug: get last delta: %s" on
//   damage). Copy() gives an independent compressor over a copied buffer.
// - Cumulative chunks take non-decreasing values; the append path enforces it.
// - Decompressors over a buffer read its first `size` bytes; the buffer must
//   outlive the pass and not change during it; NextBlock decodes many values
//   a call, as in enc (see enc.h), with the group decoder chosen at
//   start-up unless one is given (group_decoder.h). An empty value chunk is never
//   decoded (callers check for measures first): its first NextValue stops the
//   process.
//
// Threads: none inside; the caller holds the metric's lock. A compressor
// keeps the encoding of the value it was last asked about, so even its const
// checks (CanAppend, CalcRequiredSpace) are for one thread at a time: the
// holder of the metric's exclusive lock, or the worker that owns the state.
#pragma once

#include <bit>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

#include "compression/conbuf.h"
#include "compression/chunk_readers.h"
#include "compression/entry_writer.h"
#include "compression/group_decoder.h"
#include "compression/value_scales.h"
#include "foundation/quarvel.h"

namespace quarvel::chunkenc {

// What TryAppend did.
enum class AppendOutcome : std::uint8_t {
  kAppended,
  kNoRoom,      // storable, but it would grow the chunk by more than the room
  kUnstorable,  // CanAppend(value) is false
};

// What the metric state needs of a value compressor beyond ValueCompressor.
class ValueChunkCompressor : public ValueCompressor {
 public:
  virtual MetricType Type() const = 0;
  // Whether Append(value) can store the value (see the contract above).
  virtual bool CanAppend(double value) const = 0;
  // CanAppend, CalcRequiredSpace and Append in one call, for a path that
  // appends many values: appends value when it can be stored and grows the
  // chunk by at most room bytes (room may be negative), else changes nothing.
  virtual AppendOutcome TryAppend(double value, int room) = 0;
  // The chunk's first value as stored (F / coef); 0 for an empty chunk.
  virtual double FirstValue() const = 0;
  virtual const conbuf::ContinuousBuffer& Buffer() const = 0;
  [[nodiscard]] virtual std::unique_ptr<ValueChunkCompressor> Copy() const = 0;
};

}  // namespace quarvel::chunkenc

namespace quarvel::detail {

template <class Scale>
class DeltaCompressor : public chunkenc::ValueChunkCompressor {
 public:
  DeltaCompressor(conbuf::ContinuousBuffer buf, int size, std::uint8_t fracDigits);

  MetricType Type() const final { return Scale::kType; }
  bool CanAppend(double value) const final { return encode(value).has_value(); }
  double FirstValue() const final { return firstValue_; }
  const conbuf::ContinuousBuffer& Buffer() const final { return buf_; }

  void Append(double value) final;
  chunkenc::AppendOutcome TryAppend(double value, int room) final;
  int CalcRequiredSpace(double value) const final;
  // Not supported (nothing removes single measures); stops the process.
  void DeleteLast() final;
  int Size() const final { return w_.pos; }

 protected:
  void copyStateTo(DeltaCompressor& other) const;

 private:
  void restoreState();
  // The encoded F (empty chunk) or D of value; nothing if it cannot be stored.
  // The append path asks CanAppend, CalcRequiredSpace and Append about the
  // same value in turn, so the last answer is kept (keyed by the value's bits;
  // it holds until the first value changes, i.e. the chunk's first Append).
  std::optional<std::uint64_t> encode(double value) const {
    const std::uint64_t bits = std::bit_cast<std::uint64_t>(value);
    if (!cacheValid_ || bits != cachedBits_) {
      cachedBits_ = bits;
      cached_ = encodeUncached(value);
      cacheValid_ = true;
    }
    return cached_;
  }
  std::optional<std::uint64_t> encodeUncached(double value) const {
    if (!Scale::accepts(value)) return std::nullopt;
    if (w_.pos == 0) return Scale::encode(value * coef_, ValueSlack(std::abs(value) * coef_));
    return Scale::encode((value - firstValue_) * coef_,
                         ValueSlack(std::max(std::abs(value), std::abs(firstValue_)) * coef_));
  }
  std::uint64_t encodeOrDie(double value) const {
    std::optional<std::uint64_t> e = encode(value);
    if (!e) [[unlikely]]
      refuse(value);
    return *e;
  }
  [[noreturn, gnu::noinline]] void refuse(double value) const;
  // Appends the value whose encoding is e.
  void appendEncoded(std::uint64_t e);

  conbuf::ContinuousBuffer buf_;
  double coef_;
  std::uint8_t fracDigits_;
  double firstValue_ = 0;
  EntryWriter w_;  // pos, numIdx, length, encoded lastDelta
  // The last value encoded and its encoding (see encode).
  mutable bool cacheValid_ = false;
  mutable std::uint64_t cachedBits_ = 0;
  mutable std::optional<std::uint64_t> cached_;
};

extern template class DeltaCompressor<InstantScale>;
extern template class DeltaCompressor<CumulativeScale>;

}  // namespace quarvel::detail

namespace quarvel::chunkenc {

class ReverseInstantDeltaCompressor final : public detail::DeltaCompressor<detail::InstantScale> {
 public:
  explicit ReverseInstantDeltaCompressor(std::uint8_t fracDigits)
      : ReverseInstantDeltaCompressor(conbuf::ContinuousBuffer(), 0, fracDigits) {}
  // NewReverseInstantDeltaCompressor.
  ReverseInstantDeltaCompressor(conbuf::ContinuousBuffer buf, int size, std::uint8_t fracDigits)
      : DeltaCompressor(std::move(buf), size, fracDigits) {}
  std::unique_ptr<ValueChunkCompressor> Copy() const override;
};

class ReverseCumulativeDeltaCompressor final
    : public detail::DeltaCompressor<detail::CumulativeScale> {
 public:
  explicit ReverseCumulativeDeltaCompressor(std::uint8_t fracDigits)
      : ReverseCumulativeDeltaCompressor(conbuf::ContinuousBuffer(), 0, fracDigits) {}
  // NewReverseCumulativeDeltaCompressor.
  ReverseCumulativeDeltaCompressor(conbuf::ContinuousBuffer buf, int size, std::uint8_t fracDigits)
      : DeltaCompressor(std::move(buf), size, fracDigits) {}
  std::unique_ptr<ValueChunkCompressor> Copy() const override;
};

// The compressor for a metric type; another type stops the process with
// "unknown metricType %d".
std::unique_ptr<ValueChunkCompressor> NewValueCompressor(MetricType type,
                                                         conbuf::ContinuousBuffer buf, int size,
                                                         std::uint8_t fracDigits);

// Decompressors over the first `size` bytes of a buffer, newest first.
class ReverseInstantDeltaDecompressor final : public ValueDecompressor {
 public:
  // Blocks are decoded with `decoder`, as for timestamps.
  ReverseInstantDeltaDecompressor(const conbuf::ContinuousBuffer& buf, int size,
                                  std::uint8_t fracDigits,
                                  GroupDecoder decoder = StartupGroupDecoder())
      : reader_(detail::BufferSource(buf), size, fracDigits, RunnableGroupDecoder(decoder)) {}
  std::pair<double, bool> NextValue() override { return reader_.next(); }
  // Up to max next values into out, newest first; how many, 0 at the end.
  int NextBlock(double* out, int max) { return reader_.nextBlock(out, max); }

 private:
  detail::ValueReader<detail::BufferSource, detail::InstantScale> reader_;
};

class ReverseCumulativeDeltaDecompressor final : public ValueDecompressor {
 public:
  ReverseCumulativeDeltaDecompressor(const conbuf::ContinuousBuffer& buf, int size,
                                     std::uint8_t fracDigits,
                                     GroupDecoder decoder = StartupGroupDecoder())
      : reader_(detail::BufferSource(buf), size, fracDigits, RunnableGroupDecoder(decoder)) {}
  std::pair<double, bool> NextValue() override { return reader_.next(); }
  // Up to max next values into out, newest first; how many, 0 at the end.
  int NextBlock(double* out, int max) { return reader_.nextBlock(out, max); }

 private:
  detail::ValueReader<detail::BufferSource, detail::CumulativeScale> reader_;
};

// The decompressor for a metric type; another type stops the process with
// "unknown metricType %d".
std::unique_ptr<ValueDecompressor> NewValueDecompressor(MetricType type,
                                                        const conbuf::ContinuousBuffer& buf,
                                                        int size, std::uint8_t fracDigits);

}  // namespace quarvel::chunkenc
