/*
 * Packs records into counted chunks and sends them to a sink. Each record writer encodes into its
 * own array and hands the bytes to the responder, which appends them to the open chunk. Closed
 * chunks still waiting lie before open_, and a head gets its count only when its chunk closes.
 */
#include "protocol/writers.h"

#include "foundation/bin.h"

namespace quarvel::proto {

namespace {
// The largest record of any stream, so that a direct chunk never reallocates.
inline constexpr std::size_t kLargestRecord = kMaxInstantPeriodSize;
}  // namespace

ChunkedResponder::ChunkedResponder(ByteSink& dst) : dst_(dst) {
  buf_.reserve(kChunkCloseSize + kLargestRecord);
  startChunk();
}

void ChunkedResponder::startChunk() {
  open_ = buf_.size();
  buf_.insert(buf_.end(), {ByteOf(ResponseCode::PartOfValue), 0, 0, 0, 0});
  recordsQty_ = 0;
}

void ChunkedResponder::closeOpenChunk() {
  bin::PutUint32(buf_.data() + open_ + 1, static_cast<std::uint32_t>(recordsQty_));
}

Status ChunkedResponder::sendBuffered(std::size_t len) {
  IoResult res = dst_.Write(std::span<const std::uint8_t>(buf_.data(), len));
  if (res.err) return Fail(*res.err);
  if (res.n != static_cast<std::ptrdiff_t>(len)) {
    return Failf("incomplete write {} bytes instead of {}", res.n, len);
  }
  // Bytes are dropped only after a full write. open_ shifts with them: sending 3010 closed bytes
  // takes it from 3010 to 0. If the open chunk went out too, the caller must start a new one.
  buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(len));
  open_ = open_ >= len ? open_ - len : 0;
  return Ok();
}

Status ChunkedResponder::AppendRecord(std::span<const std::uint8_t> record) {
  buf_.insert(buf_.end(), record.begin(), record.end());
  ++recordsQty_;
  if (buf_.size() - open_ < kChunkCloseSize) return Ok();
  closeOpenChunk();
  if (!held_) {
    if (auto st = sendBuffered(buf_.size()); !st) return st;
  }
  startChunk();
  return Ok();
}

void ChunkedResponder::BufferRecord(std::span<const std::uint8_t> record) {
  buf_.insert(buf_.end(), record.begin(), record.end());
  ++recordsQty_;
}

Status ChunkedResponder::SendHeld() {
  held_ = false;
  // Offset 0 means that no closed chunk is waiting.
  if (open_ == 0) return Ok();
  return sendBuffered(open_);
}

Status ChunkedResponder::Flush() {
  held_ = false;
  const bool emptyChunk = recordsQty_ == 0;
  if (emptyChunk) {
    buf_.resize(open_);  // a head without records is never sent
  } else {
    closeOpenChunk();
  }
  buf_.push_back(ByteOf(ResponseCode::EndOfValue));
  if (auto st = sendBuffered(buf_.size()); !st) {
    // Takes back the end byte and the dropped head's removal, so that another Flush adds just one
    // end byte.
    buf_.pop_back();
    if (emptyChunk) buf_.insert(buf_.end(), {ByteOf(ResponseCode::PartOfValue), 0, 0, 0, 0});
    return st;
  }
  startChunk();
  return Ok();
}

Status InstantMeasureWriter::WriteMeasure(const InstantMeasure& m) {
  PutInstantMeasure(arr_.data(), m);
  return responder_.AppendRecord(arr_);
}

void InstantMeasureWriter::BufferMeasure(const InstantMeasure& m) {
  PutInstantMeasure(arr_.data(), m);
  responder_.BufferRecord(arr_);
}

Status CumulativeMeasureWriter::WriteMeasure(const CumulativeMeasure& m) {
  PutCumulativeMeasure(arr_.data(), m);
  return responder_.AppendRecord(arr_);
}

Status InstantPeriodsWriter::WritePeriod(const InstantPeriod& p) {
  // The size varies with the selected aggregates, so only the bytes just encoded are passed on.
  const std::size_t size = PutInstantPeriod(arr_.data(), aggregateFuncs_, p);
  return responder_.AppendRecord(std::span<const std::uint8_t>(arr_.data(), size));
}

Status CumulativePeriodsWriter::WritePeriod(const CumulativePeriod& p) {
  PutCumulativePeriod(arr_.data(), p);
  return responder_.AppendRecord(arr_);
}

void CurrentValueWriter::BufferValue(const CurrentValue& v) {
  PutCurrentValue(arr_.data(), v);
  // No size test here: values gather in the open chunk until Close sends them.
  responder_.BufferRecord(arr_);
}

}  // namespace quarvel::proto
