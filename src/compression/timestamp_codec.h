// The timestamp chunk: delta-of-delta timestamps decoded from the newest.
//
// Chunk layout:
//   0..3   tN, the newest timestamp, uint32 little-endian
//   4..    base delta b = t2 - t1 as a forward varint (present when N >= 2)
//   ...    entry area: one entry per run of equal delta-of-delta
//          dod(i) = (t(i) - t(i-1)) - b among t2..tN, as zig-zag reverse
//          varints, groups of eight with a flags byte, then the count byte.
// N = 0 is 0 bytes, N = 1 is 4 bytes.
//
// Contract
// - ReverseTimeDeltaOfDeltaCompressor owns its ContinuousBuffer and the chunk
//   size (Size()). Append takes timestamps in strictly increasing order; the
//   caller guarantees it (the append path refuses anything else). Append
//   never re-encodes older entries: it rewrites the newest timestamp, and at
//   most shifts the newest entry and its two trailing bytes by one byte.
// - CalcRequiredSpace(t) is exactly the growth of Size() that Append(t) would
//   cause; the append path uses it to decide whether a measure still fits a
//   page.
// - Building a compressor from (buffer, size) with size > 0 restores its state
//   from the bytes (restoreState), so appending continues as if it never
//   stopped: how pages are rebuilt from snapshots, log records and batches.
// - Copy() gives an independent compressor over a copy of the buffer.
// - The decompressor reads the first `size` bytes of a buffer that must stay
//   alive and unchanged during the pass (the metric's lock covers both).
//   NextBlock decodes many timestamps a call, as in enc (see enc.h), with
//   the group decoder chosen at start-up unless one is given
//   (group_decoder.h).
// - Damaged bytes stop the process with a message (Panic); page checksums keep
//   them away from the codecs.
//
// Threads: none inside; the caller holds the metric's lock (exclusive to
// append, shared to decode).
#pragma once

#include <cstdint>
#include <utility>

#include "compression/conbuf.h"
#include "compression/chunk_readers.h"
#include "compression/entry_writer.h"
#include "compression/group_decoder.h"
#include "foundation/bin.h"
#include "foundation/quarvel.h"

namespace quarvel::chunkenc {

class ReverseTimeDeltaOfDeltaCompressor final : public TimestampCompressor {
 public:
  // An empty chunk over an empty buffer.
  ReverseTimeDeltaOfDeltaCompressor() = default;
  // NewReverseTimeDeltaOfDeltaCompressor: a chunk of `size` bytes already in
  // `buf`; size > 0 restores the state from them. A base delta or newest
  // entry that cannot be decoded stops the process ("bug: get base delta: %s",
  // or the read error).
  ReverseTimeDeltaOfDeltaCompressor(conbuf::ContinuousBuffer buf, int size);

  ReverseTimeDeltaOfDeltaCompressor(ReverseTimeDeltaOfDeltaCompressor&&) noexcept = default;
  ReverseTimeDeltaOfDeltaCompressor& operator=(ReverseTimeDeltaOfDeltaCompressor&&) noexcept =
      default;

  // Both are in the header so that the append path can inline them.
  void Append(std::uint32_t unixtime) override {
    if (w_.pos <= kBaseDeltaIdx) [[unlikely]] {
      appendFirstTwo(unixtime);
      return;
    }
    const std::int64_t dod = deltaOfDelta(unixtime);
    // A chunk of two or more timestamps has its first buffer chunk.
    bin::PutUint32(buf_.Chunks()[0]->data() + kLastUnixtimeIdx, unixtime);
    lastUnixtime_ = unixtime;
    w_.add(buf_, bin::EncodeZigZag(dod));
  }
  int CalcRequiredSpace(std::uint32_t unixtime) const override {
    if (w_.pos <= kBaseDeltaIdx) [[unlikely]]
      return spaceForFirstTwo(unixtime);
    return w_.space(buf_, bin::EncodeZigZag(deltaOfDelta(unixtime)));
  }
  // Not supported (nothing removes single measures); stops the process.
  void DeleteLast() override;
  int Size() const override { return w_.pos; }

  // The newest timestamp held (0 for an empty chunk).
  std::uint32_t LastUnixtime() const { return lastUnixtime_; }
  const conbuf::ContinuousBuffer& Buffer() const { return buf_; }
  [[nodiscard]] ReverseTimeDeltaOfDeltaCompressor Copy() const;

 private:
  void restoreState();
  // The delta of unixtime from the newest timestamp (unsigned 32-bit) minus
  // the base delta.
  std::int64_t deltaOfDelta(std::uint32_t unixtime) const {
    return static_cast<std::int64_t>(static_cast<std::uint32_t>(unixtime - lastUnixtime_)) -
           static_cast<std::int64_t>(baseDelta_);
  }
  [[gnu::noinline]] void appendFirstTwo(std::uint32_t unixtime);
  [[gnu::noinline]] int spaceForFirstTwo(std::uint32_t unixtime) const;

  static constexpr int kLastUnixtimeIdx = 0;
  static constexpr int kBaseDeltaIdx = 4;

  conbuf::ContinuousBuffer buf_;
  std::uint32_t baseDelta_ = 0;     // b; 0 while fewer than two timestamps
  std::uint32_t lastUnixtime_ = 0;  // tN
  detail::EntryWriter w_;           // pos, numIdx, length, zig-zag of lastDeltaOfDelta
};

// Decodes a timestamp chunk held in a ContinuousBuffer, newest first.
class ReverseTimeDeltaOfDeltaDecompressor final : public TimestampDecompressor {
 public:
  // Over the first `size` bytes of buf; buf must outlive the decompressor.
  // Blocks are decoded with `decoder` (tests pass each variant; a variant
  // this processor cannot run stops the process).
  ReverseTimeDeltaOfDeltaDecompressor(const conbuf::ContinuousBuffer& buf, int size,
                                      GroupDecoder decoder = StartupGroupDecoder())
      : reader_(detail::BufferSource(buf), size, RunnableGroupDecoder(decoder)) {}

  std::pair<std::uint32_t, bool> NextValue() override { return reader_.next(); }
  // Up to max next timestamps into out, newest first; how many, 0 at the end.
  int NextBlock(std::uint32_t* out, int max) { return reader_.nextBlock(out, max); }

 private:
  detail::TimestampReader<detail::BufferSource> reader_;
};

}  // namespace quarvel::chunkenc
