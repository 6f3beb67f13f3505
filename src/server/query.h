// The listings, split between the worker and the connection thread.
//
// Every protocol listing is one Listing (pagestore/listing.h) made from the
// request: ListingOf turns each request into its ListingSpec, and
// Database::List answers it. The connection thread makes the listing, holds
// its writer and lends it to the worker with one tryListReq; the worker runs
// the start step over the metric's in-memory page, which always holds the
// newest measures, and answers QueryDone (the answer is complete), UntilFound
// (go on backwards from the newest data page) or UntilNotFound (the range
// lies wholly before the in-memory page: search the tree from its root). With
// the last two the metric keeps a shared lock, so that no page joins or leaves
// its tree while the connection thread runs the listing's disk part; the
// connection thread hands it back through metricRUnlock whatever the disk
// part's outcome, and only then finishes the stream.
//
// The worker never sends: chunks closed by the size rule wait in memory, and
// the connection thread sends them once the job's result is back. Records
// buffered from memory make the first chunk of an instant measure listing
// larger than the size rule's 1500 bytes, which the stream format allows.
//
// The connection thread writes an answer through a CoalescingSink: the record
// stream is byte for byte what the writers produce, but a long listing leaves
// in writes of about 32 KiB instead of one write per 1.5 kB chunk, which
// costs the server an eighth of the system calls and lets the client's reads
// find full buffers.
//
// Threads: StartListing runs on the worker only; AnswerList and the sink on
// the connection thread that owns the listing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "durability/metric.h"
#include "foundation/abort.h"
#include "pagestore/listing.h"
#include "platform/error.h"
#include "platform/io.h"
#include "protocol/proto.h"
#include "server/jobs.h"

namespace quarvel::database {

// The listing of each protocol request. A cumulative range takes no first
// hour of day; the instant range's own rules (a reversed range is refused, the
// bounds move by the first hour of day) are Database::List's.
[[nodiscard]] atree::ListingSpec ListingOf(const proto::ListInstantMeasuresReq& req);
[[nodiscard]] atree::ListingSpec ListingOf(const proto::ListCumulativeMeasuresReq& req);
[[nodiscard]] atree::ListingSpec ListingOf(const proto::ListInstantPeriodsReq& req);
[[nodiscard]] atree::ListingSpec ListingOf(const proto::ListCumulativePeriodsReq& req);
// The whole history of a metric of the given type.
[[nodiscard]] atree::ListingSpec ListingOfAll(MetricType type);

// Runs the listing's start step against the metric (whose type matches) and
// returns QueryDone, UntilFound or UntilNotFound; with the last two the caller
// takes the shared lock. Worker thread.
[[nodiscard]] ResultCode StartListing(const _metric& metric, atree::Listing& listing);

// The instant range listing moves both bounds later by FirstHourOfDay hours,
// wrapping modulo 2^32.
[[nodiscard]] inline std::uint32_t correctToFHD(std::uint32_t t, int firstHourOfDay) {
  return t + static_cast<std::uint32_t>(firstHourOfDay) * 3600u;
}

// The connection thread's answer to a list job's result code:
//   QueryDone                    Close: what the worker buffered, then 254;
//   UntilFound, UntilNotFound    what the worker buffered goes out, then
//                                diskPart() writes the older records;
//                                releaseRLock(); Close on success, the error
//                                response ErrUnexpected on failure (chunks
//                                already sent stay sent);
//   NoMetric, WrongMetricType    their error responses;
//   any other code               abort WrongResultCodeBug.
// Write failures are ignored: the next read of the connection fails instead.
template <class Writer, class DiskPart, class ReleaseRLock>
void AnswerList(ByteSink& conn, Writer& writer, ResultCode resultCode, DiskPart&& diskPart,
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
void ReplyError(ByteSink& conn, proto::ErrorCode code);
}  // namespace internal

template <class Writer, class DiskPart, class ReleaseRLock>
void AnswerList(ByteSink& conn, Writer& writer, ResultCode resultCode, DiskPart&& diskPart,
                ReleaseRLock&& releaseRLock) {
  switch (resultCode) {
    case QueryDone:
      (void)writer.Close();
      return;
    case UntilFound:
    case UntilNotFound: {
      // Failure here shows again at the disk part's first write.
      (void)writer.SendHeld();
      Status st = std::forward<DiskPart>(diskPart)();
      std::forward<ReleaseRLock>(releaseRLock)();
      if (st) {
        (void)writer.Close();
      } else {
        internal::ReplyError(conn, proto::ErrorCode::Unexpected);
      }
      return;
    }
    case NoMetric:
      internal::ReplyError(conn, proto::ErrorCode::NoMetric);
      return;
    case WrongMetricType:
      internal::ReplyError(conn, proto::ErrorCode::WrongMetricType);
      return;
    default:
      Abort(AbortCode::WrongResultCodeBug, "bug: wrong result code");
  }
}

}  // namespace quarvel::database
