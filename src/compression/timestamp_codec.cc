/*
 * Covers the parts of the timestamp compressor outside the steady append path: rebuilding state
 * from stored bytes, and the first two timestamps, which the inline Append hands over. w_.pos is
 * both the chunk's size and the switch between cases: 0 is empty, 4 is one timestamp, more means a
 * base delta and entries follow.
 */
#include "compression/timestamp_codec.h"

#include <fmt/format.h>

#include "foundation/abort.h"
#include "foundation/bin.h"

namespace quarvel::chunkenc {

ReverseTimeDeltaOfDeltaCompressor::ReverseTimeDeltaOfDeltaCompressor(conbuf::ContinuousBuffer buf,
                                                                     int size)
    : buf_(std::move(buf)) {
  // Set first, because restoreState tells the chunk's shape from w_.pos.
  w_.pos = size;
  if (size > 0) restoreState();
}

void ReverseTimeDeltaOfDeltaCompressor::restoreState() {
  lastUnixtime_ = buf_.GetUint32(kLastUnixtimeIdx);
  if (w_.pos <= kBaseDeltaIdx) return;  // one timestamp: no base delta yet
  bin::VarintResult b = buf_.GetVarUint64(kBaseDeltaIdx);
  if (!b.ok) Panic(fmt::format("bug: get base delta: {}", Error::EndOfStream().message()));
  baseDelta_ = static_cast<std::uint32_t>(b.value);
  w_.restore(buf_, "");
}

void ReverseTimeDeltaOfDeltaCompressor::appendFirstTwo(std::uint32_t unixtime) {
  if (w_.pos == 0) {
    buf_.PutUint32(kLastUnixtimeIdx, unixtime);
    lastUnixtime_ = unixtime;
    w_.pos = 4;
    return;
  }
  // The second timestamp fixes the base delta; its own dod is 0.
  baseDelta_ = unixtime - lastUnixtime_;
  // Overwrites t1, which stays recoverable from the base delta. Appending 100 then 160 leaves 160
  // here and 60 at byte 4.
  buf_.PutUint32(kLastUnixtimeIdx, unixtime);
  lastUnixtime_ = unixtime;
  w_.pos += buf_.PutVarUint64(w_.pos, baseDelta_);
  w_.encodeNew(buf_, bin::EncodeZigZag(0), 0, 1);
}

int ReverseTimeDeltaOfDeltaCompressor::spaceForFirstTwo(std::uint32_t unixtime) const {
  if (w_.pos == 0) return 4;
  // The 3 bytes are the first entry: its zero dod, flags and count.
  return bin::CalcVarUint64Length(static_cast<std::uint32_t>(unixtime - lastUnixtime_)) + 3;
}

void ReverseTimeDeltaOfDeltaCompressor::DeleteLast() {
  Panic("chunkenc: DeleteLast is not supported");
}

ReverseTimeDeltaOfDeltaCompressor ReverseTimeDeltaOfDeltaCompressor::Copy() const {
  ReverseTimeDeltaOfDeltaCompressor c;
  c.buf_ = buf_.Copy();
  c.baseDelta_ = baseDelta_;
  c.lastUnixtime_ = lastUnixtime_;
  c.w_ = w_;
  return c;
}

}  // namespace quarvel::chunkenc
