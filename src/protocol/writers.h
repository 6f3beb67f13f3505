// The writers of record streams: ChunkedResponder and one record writer per
// kind of listing.
//
// A record stream is a run of chunks (255, a 32-bit record count, the records)
// ended by the byte 254. The responder builds the chunk in a growable buffer
// whose first five bytes are the chunk head. AppendRecord closes the chunk as
// soon as it holds 1500 bytes or more, head included, so that every chunk but
// the last is the smallest whole number of records reaching 1500 bytes (125
// instant measures of 12 bytes). BufferRecord adds a record without that test:
// a chunk that begins with buffered records may be much larger. Flush sends
// what is left and the end byte; a chunk without records is never sent, so an
// empty result is the single byte 254.
//
// Two ways of sending, one byte stream:
//   * Direct (the default): a chunk closed by AppendRecord is written to the
//     sink at once, in one write call.
//   * Held: after Hold(), nothing is written. Chunks closed by the size rule
//     stay in memory, each behind its own head, exactly as they would have gone
//     out. SendHeld() writes them all in one call and returns to direct
//     sending; Flush() (or Close() of a writer) writes them too. This is how the
//     server's worker fills a listing from memory without ever touching a
//     socket: the connection thread calls Hold() before lending the writer to
//     the worker, and SendHeld() or Close() once it has it back.
//
//     Direct:                          Held (the server's in-memory part):
//       InstantMeasureWriter w(sock);      InstantMeasureWriter w(sock);
//       w.WriteMeasure(m) ...              w.Hold();
//       w.Close();                         <worker: w.BufferMeasure / w.WriteMeasure>
//                                          w.SendHeld();  // connection thread, back to direct
//                                          w.WriteMeasure(m) ...  // from disk
//                                          w.Close();
//     A writer still held when Close() is called sends everything then.
//
// Flush writes the rest of the stream and the end byte in one write call, so a
// short listing costs one system call and never waits on Nagle's algorithm for
// a lone end byte.
//
// Write failures: a sink error is returned unchanged; a write that takes fewer
// bytes than given returns "incomplete write %d bytes instead of %d". The
// buffer is then left as it was. An operation that fails part-way abandons the
// writer (whatever it has not sent is dropped) and answers with an error
// response; chunks already sent stay sent and the client discards them.
//
// Ownership: a writer owns its responder and serves one response. One thread
// at a time; it is lent to the worker with the job that fills it and comes back
// with the job's result. The sink must outlive the writer.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "platform/error.h"
#include "platform/io.h"
#include "protocol/proto.h"

namespace quarvel::proto {

// A chunk is closed once it holds this many bytes, head included.
inline constexpr std::size_t kChunkCloseSize = 1500;

class ChunkedResponder {
 public:
  explicit ChunkedResponder(ByteSink& dst);
  ChunkedResponder(const ChunkedResponder&) = delete;
  ChunkedResponder& operator=(const ChunkedResponder&) = delete;

  // Adds a record and closes the chunk when it reaches kChunkCloseSize; a
  // closed chunk is written at once unless the responder is held.
  [[nodiscard]] Status AppendRecord(std::span<const std::uint8_t> record);
  // Adds a record to the open chunk without the size test; writes nothing.
  void BufferRecord(std::span<const std::uint8_t> record);
  // Writes everything not yet sent and the end byte 254; ends holding.
  [[nodiscard]] Status Flush();

  // From now on closed chunks stay in memory until SendHeld or Flush.
  void Hold() { held_ = true; }
  // Writes the chunks closed while held (if any) in one call; ends holding.
  // The open chunk stays open.
  [[nodiscard]] Status SendHeld();

  bool held() const { return held_; }
  // Records in the open chunk.
  int recordsQty() const { return recordsQty_; }
  // Bytes waiting in memory: closed chunks and the open one, heads included.
  std::size_t bufferedBytes() const { return buf_.size(); }

 private:
  // Writes the first `len` bytes of the buffer in one call and drops them.
  Status sendBuffered(std::size_t len);
  // Puts the record count into the open chunk's head.
  void closeOpenChunk();
  void startChunk();

  ByteSink& dst_;
  int recordsQty_ = 0;             // records in the open chunk
  std::vector<std::uint8_t> buf_;  // closed chunks not yet sent, then the open chunk
  std::size_t open_ = 0;           // offset of the open chunk's head in buf_
  bool held_ = false;
};

// The record writers. Close is Flush of the responder.

class InstantMeasureWriter {
 public:
  explicit InstantMeasureWriter(ByteSink& dst) : responder_(dst) {}
  [[nodiscard]] Status WriteMeasure(const InstantMeasure& m);
  void BufferMeasure(const InstantMeasure& m);
  [[nodiscard]] Status Close() { return responder_.Flush(); }
  void Hold() { responder_.Hold(); }
  [[nodiscard]] Status SendHeld() { return responder_.SendHeld(); }
  ChunkedResponder& responder() { return responder_; }

 private:
  std::array<std::uint8_t, kInstantMeasureSize> arr_{};
  ChunkedResponder responder_;
};

class CumulativeMeasureWriter {
 public:
  explicit CumulativeMeasureWriter(ByteSink& dst) : responder_(dst) {}
  [[nodiscard]] Status WriteMeasure(const CumulativeMeasure& m);
  [[nodiscard]] Status Close() { return responder_.Flush(); }
  void Hold() { responder_.Hold(); }
  [[nodiscard]] Status SendHeld() { return responder_.SendHeld(); }
  ChunkedResponder& responder() { return responder_; }

 private:
  std::array<std::uint8_t, kCumulativeMeasureSize> arr_{};
  ChunkedResponder responder_;
};

class InstantPeriodsWriter {
 public:
  InstantPeriodsWriter(ByteSink& dst, std::uint8_t aggregateFuncs)
      : aggregateFuncs_(aggregateFuncs), responder_(dst) {}
  // Sends only the aggregates selected by aggregateFuncs, min, max, avg.
  [[nodiscard]] Status WritePeriod(const InstantPeriod& p);
  [[nodiscard]] Status Close() { return responder_.Flush(); }
  void Hold() { responder_.Hold(); }
  [[nodiscard]] Status SendHeld() { return responder_.SendHeld(); }
  ChunkedResponder& responder() { return responder_; }

 private:
  std::uint8_t aggregateFuncs_;
  std::array<std::uint8_t, kMaxInstantPeriodSize> arr_{};
  ChunkedResponder responder_;
};

class CumulativePeriodsWriter {
 public:
  explicit CumulativePeriodsWriter(ByteSink& dst) : responder_(dst) {}
  [[nodiscard]] Status WritePeriod(const CumulativePeriod& p);
  [[nodiscard]] Status Close() { return responder_.Flush(); }
  void Hold() { responder_.Hold(); }
  [[nodiscard]] Status SendHeld() { return responder_.SendHeld(); }
  ChunkedResponder& responder() { return responder_; }

 private:
  std::array<std::uint8_t, kCumulativePeriodSize> arr_{};
  ChunkedResponder responder_;
};

class CurrentValueWriter {
 public:
  explicit CurrentValueWriter(ByteSink& dst) : responder_(dst) {}
  void BufferValue(const CurrentValue& v);
  [[nodiscard]] Status Close() { return responder_.Flush(); }
  ChunkedResponder& responder() { return responder_; }

 private:
  std::array<std::uint8_t, kCurrentValueSize> arr_{};
  ChunkedResponder responder_;
};

}  // namespace quarvel::proto
