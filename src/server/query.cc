// The listings on the connection thread: make the listing, lend it to the
// worker with the list job, then answer from its result, running the disk part
// through the page store under the shared lock when the worker asks for it
// (query.h).
#include "server/query.h"

#include <fmt/format.h>

#include "pagestore/atree_data_pages.h"
#include "pagestore/listing.h"
#include "server/database.h"

namespace quarvel::database {

// Lets the AnswerList template in query.h send error responses without that header including
// server/database.h.
void internal::ReplyError(ByteSink& conn, proto::ErrorCode code) { Database::reply(conn, code); }

// Copies the bytes, so the caller may reuse its span on return. Success means accepted, not sent:
// a connection failure can surface only at a later Write or Flush. With 31,000 bytes held, a
// 1,500-byte chunk makes 32,500 and stays; the next makes 34,000, passes 32,768 and goes out with
// the rest in one write.
IoResult CoalescingSink::Write(std::span<const std::uint8_t> bytes) {
  if (err_) return {0, err_};
  buf_.insert(buf_.end(), bytes.begin(), bytes.end());
  if (buf_.size() >= kCoalesceSize) {
    if (Status st = Flush(); !st) return {0, st.error()};
  }
  return {static_cast<std::ptrdiff_t>(bytes.size()), std::nullopt};
}

// The first failure is kept in err_ and ends the stream: later calls return it without touching
// the connection, so nothing follows a gap.
Status CoalescingSink::Flush() {
  if (err_) return Fail(*err_);
  if (buf_.empty()) return Ok();
  IoResult w = conn_.Write(buf_);
  // A short write that reports no error is turned into one, since the client would otherwise miss
  // part of the record stream.
  if (!w.err && w.n != static_cast<std::ptrdiff_t>(buf_.size())) {
    w.err = Error(fmt::format("incomplete write {} bytes instead of {}", w.n, buf_.size()));
  }
  // Emptied even after a failure; err_ then stops further writes, so the dropped bytes are not
  // sent again.
  buf_.clear();
  if (w.err) {
    err_ = *w.err;
    return Fail(*w.err);
  }
  return Ok();
}

namespace {

// The fields every range and periods listing has.
atree::ListingSpec bounded(MetricType type, atree::ListingScope scope, std::uint32_t since,
                           std::uint32_t until) {
  atree::ListingSpec shape;
  shape.type = type;
  shape.scope = scope;
  shape.since = since;
  shape.until = until;
  return shape;
}

}  // namespace

atree::ListingSpec ListingOf(const proto::ListInstantMeasuresReq& req) {
  atree::ListingSpec shape =
      bounded(MetricType::Instant, atree::ListingScope::kRange, req.since, req.until);
  shape.first_hour_of_day = req.first_hour_of_day;
  return shape;
}

atree::ListingSpec ListingOf(const proto::ListCumulativeMeasuresReq& req) {
  return bounded(MetricType::Cumulative, atree::ListingScope::kRange, req.since, req.until);
}

atree::ListingSpec ListingOf(const proto::ListInstantPeriodsReq& req) {
  atree::ListingSpec shape =
      bounded(MetricType::Instant, atree::ListingScope::kPeriods, req.since, req.until);
  shape.group_by = req.group_by;
  shape.first_hour_of_day = req.first_hour_of_day;
  shape.last_day_of_month = req.last_day_of_month;
  shape.aggregate_funcs = req.aggregate_funcs;
  return shape;
}

atree::ListingSpec ListingOf(const proto::ListCumulativePeriodsReq& req) {
  // Unlike the instant periods, this request carries no aggregate functions, so that field keeps
  // its ListingSpec default.
  atree::ListingSpec shape =
      bounded(MetricType::Cumulative, atree::ListingScope::kPeriods, req.since, req.until);
  shape.group_by = req.group_by;
  shape.first_hour_of_day = req.first_hour_of_day;
  shape.last_day_of_month = req.last_day_of_month;
  return shape;
}

atree::ListingSpec ListingOfAll(MetricType type) {
  atree::ListingSpec shape;
  shape.type = type;
  shape.scope = atree::ListingScope::kAll;
  return shape;
}

void Database::List(ByteSink& conn, std::uint32_t metricID, atree::ListingSpec shape) {
  if (shape.type == MetricType::Instant && shape.scope == atree::ListingScope::kRange) {
    // Tests the bounds as the client sent them, before the shift below, which can wrap. A first
    // hour of 5 adds 18,000 seconds to both.
    if (shape.since > shape.until) {
      reply(conn, proto::ErrorCode::InvalidRange);
      return;
    }
    if (shape.first_hour_of_day > 0) {
      shape.since = correctToFHD(shape.since, shape.first_hour_of_day);
      shape.until = correctToFHD(shape.until, shape.first_hour_of_day);
    }
  }
  // Must outlive the listing, which writes into it.
  CoalescingSink out(conn);
  auto listing = atree::Listing::Make(out, shape);
  if (!listing) {
    reply(conn, proto::ErrorCode::Unexpected);  // a grouping the request reader let through
    return;
  }
  (*listing)->Hold();
  // Lives on this stack frame and is lent to the worker by pointer, as the listing is, so this
  // thread must wait for the code before leaving or touching the listing.
  OneShot<ResultCode> result;
  worker_.appendJobToWorkerQueue(tryListReq{metricID, listing->get(), &result});
  const ResultCode code = result.get_spinning(workerAnswerPoll());
  // Error responses go through the same sink as the records, so they stay behind chunks still held
  // there.
  AnswerList(
      out, **listing, code,
      [&] {
        atree::AtreeDataPages pages(*atree_);
        return (*listing)->ListOnDisk(pages);
      },
      [&] { worker_.metricRUnlock(metricID); });
  (void)out.Flush();  // a failed write shows at the next read of the connection
}

}  // namespace quarvel::database
