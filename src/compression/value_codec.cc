/*
 * Turns doubles into a chunk of scaled integers and rebuilds a compressor from such a chunk, with
 * one template serving both metric types. A value first goes through encode, which scales the
 * value itself for an empty chunk and its difference from firstValue_ otherwise; appendEncoded
 * then writes the resulting integer. Both decide by w_.pos, so it and firstValue_ have to be in
 * place before a difference is taken. The factories at the end pick the class for a metric type.
 */
#include "compression/value_codec.h"

#include <fmt/format.h>

#include "foundation/abort.h"
#include "foundation/bin.h"

namespace quarvel::detail {

template <class Scale>
DeltaCompressor<Scale>::DeltaCompressor(conbuf::ContinuousBuffer buf, int size,
                                        std::uint8_t fracDigits)
    : buf_(std::move(buf)), coef_(coefFor(fracDigits)), fracDigits_(fracDigits) {
  // restoreState compares this with the length of the first value, so it must be set before the
  // call.
  w_.pos = size;
  if (size > 0) restoreState();
}

template <class Scale>
void DeltaCompressor<Scale>::restoreState() {
  bin::VarintResult f = buf_.GetVarUint64(0);
  if (!f.ok) Panic(fmt::format("bug: get first value: {}", Error::EndOfStream().message()));
  firstValue_ = Scale::decode(f.value, coef_);
  // Bytes beyond the leading varint belong to the entry area, whose newest entry is needed to
  // continue appending.
  if (w_.pos > f.length) w_.restore(buf_, "bug: get last delta: ");
}

template <class Scale>
void DeltaCompressor<Scale>::refuse(double value) const {
  // The first value is reported because the limit applies to the difference: the same value may
  // fit one chunk and not another.
  Panic(fmt::format("bug: value {} cannot be stored with {} fractional digits (first value {})",
                    value, fracDigits_, firstValue_));
}

template <class Scale>
void DeltaCompressor<Scale>::Append(double value) {
  appendEncoded(encodeOrDie(value));
}

template <class Scale>
chunkenc::AppendOutcome DeltaCompressor<Scale>::TryAppend(double value, int room) {
  using chunkenc::AppendOutcome;
  const std::optional<std::uint64_t> e = encode(value);
  if (!e) return AppendOutcome::kUnstorable;
  // The integer is worked out once and serves both the size check and the write. The sum for an
  // empty chunk must match CalcRequiredSpace.
  const int need = w_.pos == 0 ? bin::CalcVarUint64Length(*e) + 3 : w_.space(buf_, *e);
  // An exact fit is accepted. Returning before appendEncoded leaves the chunk's bytes and state as
  // they were.
  if (need > room) return AppendOutcome::kNoRoom;
  appendEncoded(*e);
  return AppendOutcome::kAppended;
}

template <class Scale>
void DeltaCompressor<Scale>::appendEncoded(std::uint64_t e) {
  if (w_.pos == 0) {
    // An instant 12.5 with one digit is cached as 250, the zig-zag form of 125. Appending 12.5
    // again must give difference 0, so the cached 250 may not be reused.
    cacheValid_ = false;  // differences are taken from the new first value
    w_.pos = buf_.PutVarUint64(0, e);
    // Differences are taken from the stored first value, as after a restore.
    firstValue_ = Scale::decode(e, coef_);
    // A zero difference is encoded as 0 in both scales, so this run of one stands for the first
    // value itself.
    w_.encodeNew(buf_, 0, 0, 1);
    return;
  }
  w_.add(buf_, e);
}

template <class Scale>
int DeltaCompressor<Scale>::CalcRequiredSpace(double value) const {
  std::uint64_t e = encodeOrDie(value);
  // For an instant 12.5 with one digit, 250 takes a two-byte varint, so the first append needs 5
  // bytes.
  if (w_.pos == 0) return bin::CalcVarUint64Length(e) + 3;
  return w_.space(buf_, e);
}

template <class Scale>
void DeltaCompressor<Scale>::DeleteLast() {
  Panic("chunkenc: DeleteLast is not supported");
}

template <class Scale>
void DeltaCompressor<Scale>::copyStateTo(DeltaCompressor& other) const {
  // The cached encoding is not copied; a target fresh from its constructor has none and computes
  // its own.
  other.buf_ = buf_.Copy();
  other.coef_ = coef_;
  other.fracDigits_ = fracDigits_;
  other.firstValue_ = firstValue_;
  other.w_ = w_;
}

// The member bodies are visible only here and the header declares these instantiations extern, so
// another scale needs a line in both places.
template class DeltaCompressor<InstantScale>;
template class DeltaCompressor<CumulativeScale>;

}  // namespace quarvel::detail

namespace quarvel::chunkenc {

std::unique_ptr<ValueChunkCompressor> ReverseInstantDeltaCompressor::Copy() const {
  // The 0 digits are a placeholder that copyStateTo replaces, along with the coefficient.
  auto c = std::make_unique<ReverseInstantDeltaCompressor>(0);
  copyStateTo(*c);
  return c;
}

std::unique_ptr<ValueChunkCompressor> ReverseCumulativeDeltaCompressor::Copy() const {
  auto c = std::make_unique<ReverseCumulativeDeltaCompressor>(0);
  copyStateTo(*c);
  return c;
}

std::unique_ptr<ValueChunkCompressor> NewValueCompressor(MetricType type,
                                                         conbuf::ContinuousBuffer buf, int size,
                                                         std::uint8_t fracDigits) {
  switch (type) {
    case MetricType::Cumulative:
      return std::make_unique<ReverseCumulativeDeltaCompressor>(std::move(buf), size, fracDigits);
    case MetricType::Instant:
      return std::make_unique<ReverseInstantDeltaCompressor>(std::move(buf), size, fracDigits);
  }
  Panic(fmt::format("unknown metricType {}", static_cast<int>(type)));
}

std::unique_ptr<ValueDecompressor> NewValueDecompressor(MetricType type,
                                                        const conbuf::ContinuousBuffer& buf,
                                                        int size, std::uint8_t fracDigits) {
  switch (type) {
    case MetricType::Cumulative:
      return std::make_unique<ReverseCumulativeDeltaDecompressor>(buf, size, fracDigits);
    case MetricType::Instant:
      return std::make_unique<ReverseInstantDeltaDecompressor>(buf, size, fracDigits);
  }
  Panic(fmt::format("unknown metricType {}", static_cast<int>(type)));
}

}  // namespace quarvel::chunkenc
