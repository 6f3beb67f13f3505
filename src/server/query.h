// The query paths: the six metric listings, split between the worker and the
// connection thread.
//
// The worker runs a listing's start step over the metric's in-memory page,
// which always holds the newest measures, newest first, and puts the matching
// records into the job's writer. It then answers QueryDone (the answer is
// complete), UntilFound (go on backwards from the newest data page) or
// UntilNotFound (the range lies wholly before the in-memory page: search the
// tree from its root). With the last two the metric keeps a shared lock, so
// that no page joins or leaves its tree while the connection thread reads the
// disk; the connection thread hands it back through metricRUnlock whatever
// the disk part's outcome, and only then finishes the stream.
//
// The worker never sends: the connection thread holds the writer (Hold) before
// it lends it, so chunks closed by the size rule wait in memory, and sends them
// once the job's result is back. Records added with BufferMeasure make the
// first chunk larger than the size rule's 1500 bytes, which the stream format
// allows.
//
// The connection thread writes an answer through a CoalescingSink: the record
// stream is byte for byte what the writers produce, but a long listing leaves
// in writes of about 32 KiB instead of one write per 1.5 kB chunk, which
// costs the server an eighth of the system calls and lets the client's reads
// find full buffers.
//
// Threads: the start steps run on the worker only; AnswerList and the sink on
// the connection thread that owns the writer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "durability/metric.h"
#include "foundation/abort.h"
#include "platform/error.h"
#include "platform/io.h"
#include "protocol/proto.h"
#include "server/jobs.h"

namespace quarvel::database {

// Whether the job is one of the six list jobs.
[[nodiscard]] bool IsListJob(const Job& job);
// The metric a list job reads and the type that listing requires.
struct ListTarget {
  std::uint32_t metric_id = 0;
  MetricType metric_type = MetricType::Instant;
};
[[nodiscard]] ListTarget ListJobTarget(const Job& job);
// Completes a list job with a result carrying only the code (NoMetric,
// WrongMetricType).
void AnswerListJob(Job& job, std::uint8_t resultCode);
// Runs the job's start step against the metric (whose type matches), writes
// its records and sets its result. Returns true when the answer goes on on
// disk (UntilFound, UntilNotFound): the caller then takes the shared lock.
// Worker thread.
[[nodiscard]] bool StartListJob(const _metric& metric, Job& job);

// The instant range listing moves both bounds later by FirstHourOfDay hours,
// wrapping modulo 2^32.
[[nodiscard]] inline std::uint32_t correctToFHD(std::uint32_t t, int firstHourOfDay) {
  return t + static_cast<std::uint32_t>(firstHourOfDay) * 3600u;
}

// The connection thread's answer to a list job's result code:
//   QueryDone                    Close: what the worker buffered, then 254;
//   UntilFound, UntilNotFound    what the worker buffered goes out, then
//                                diskPart(code) writes the older records;
//                                releaseRLock(); Close on success, the error
//                                response ErrUnexpected on failure (chunks
//                                already sent stay sent);
//   NoMetric, WrongMetricType    their error responses;
//   any other code               abort WrongResultCodeBug.
// Write failures are ignored: the next read of the connection fails instead.
template <class Writer, class DiskPart, class ReleaseRLock>
void AnswerList(ByteSink& conn, Writer& writer, std::uint8_t resultCode, DiskPart&& diskPart,
                ReleaseRLock&& releaseRLock);

// Passes bytes on to the connection in writes of at least kCoalesceSize bytes
// (and the rest at Flush). A failed write to the connection is returned by that
// Write and every later one, and by Flush.
class CoalescingSink final : public ByteSink {
 public:
  static constexpr std::size_t kCoalesceSize = 32 * 1024;

  explicit CoalescingSink(ByteSink& conn) : conn_(conn) { buf_.reserve(kCoalesceSize + 2048); }
  CoalescingSink(const CoalescingSink&) = delete;
  CoalescingSink& operator=(const CoalescingSink&) = delete;

  IoResult Write(std::span<const std::uint8_t> bytes) override;
  // Writes what is held.
  [[nodiscard]] Status Flush();

 private:
  ByteSink& conn_;
  std::vector<std::uint8_t> buf_;
  std::optional<Error> err_;
};

namespace internal {
void ReplyError(ByteSink& conn, std::uint16_t errcode);
}  // namespace internal

template <class Writer, class DiskPart, class ReleaseRLock>
void AnswerList(ByteSink& conn, Writer& writer, std::uint8_t resultCode, DiskPart&& diskPart,
                ReleaseRLock&& releaseRLock) {
  switch (resultCode) {
    case QueryDone:
      (void)writer.Close();
      return;
    case UntilFound:
    case UntilNotFound: {
      // Failure here shows again at the disk part's first write.
      (void)writer.SendHeld();
      Status st = std::forward<DiskPart>(diskPart)(resultCode);
      std::forward<ReleaseRLock>(releaseRLock)();
      if (st) {
        (void)writer.Close();
      } else {
        internal::ReplyError(conn, proto::ErrUnexpected);
      }
      return;
    }
    case NoMetric:
      internal::ReplyError(conn, proto::ErrNoMetric);
      return;
    case WrongMetricType:
      internal::ReplyError(conn, proto::ErrWrongMetricType);
      return;
    default:
      Abort(WrongResultCodeBug, "bug: wrong result code");
  }
}

}  // namespace quarvel::database
