// The six listings on the connection thread: prepare, lend the held writer to
// the worker with the list job, then answer from its result, reading the disk
// part through the page store under the shared lock when the worker asks for
// it (query.h).
#include "server/query.h"

#include <fmt/format.h>

#include "pagestore/aggregate.h"
#include "pagestore/select.h"
#include "protocol/writers.h"
#include "server/database.h"

namespace quarvel::database {

void internal::ReplyError(ByteSink& conn, std::uint16_t errcode) { Database::reply(conn, errcode); }

IoResult CoalescingSink::Write(std::span<const std::uint8_t> bytes) {
  if (err_) return {0, err_};
  buf_.insert(buf_.end(), bytes.begin(), bytes.end());
  if (buf_.size() >= kCoalesceSize) {
    if (Status st = Flush(); !st) return {0, st.error()};
  }
  return {static_cast<std::ptrdiff_t>(bytes.size()), std::nullopt};
}

Status CoalescingSink::Flush() {
  if (err_) return Fail(*err_);
  if (buf_.empty()) return Ok();
  IoResult w = conn_.Write(buf_);
  if (!w.err && w.n != static_cast<std::ptrdiff_t>(buf_.size())) {
    w.err = Error(fmt::format("incomplete write {} bytes instead of {}", w.n, buf_.size()));
  }
  buf_.clear();
  if (w.err) {
    err_ = *w.err;
    return Fail(*w.err);
  }
  return Ok();
}

void Database::ListAllInstantMeasures(ByteSink& conn, std::uint32_t metricID) {
  CoalescingSink out(conn);
  proto::InstantMeasureWriter writer(out);
  writer.Hold();
  OneShot<instantMeasuresResult> result;
  worker_.appendJobToWorkerQueue(tryListAllInstantMeasuresReq{metricID, &writer, &result});
  const instantMeasuresResult r = result.get_spinning(workerAnswerPoll());
  AnswerList(
      out, writer, r.result_code,
      [&](std::uint8_t) {
        return atree::IterateAllInstantByTreeCursor(*atree_, {r.frac_digits, r.page_no, &writer});
      },
      [&] { worker_.metricRUnlock(metricID); });
  (void)out.Flush();  // a failed write shows at the next read of the connection
}

void Database::ListAllCumulativeMeasures(ByteSink& conn, std::uint32_t metricID) {
  CoalescingSink out(conn);
  proto::CumulativeMeasureWriter writer(out);
  writer.Hold();
  OneShot<cumulativeMeasuresResult> result;
  worker_.appendJobToWorkerQueue(tryListAllCumulativeMeasuresReq{metricID, &writer, &result});
  const cumulativeMeasuresResult r = result.get_spinning(workerAnswerPoll());
  AnswerList(
      out, writer, r.result_code,
      [&](std::uint8_t) {
        return atree::IterateAllCumulativeByTreeCursor(
            *atree_, {r.frac_digits, r.page_no, r.end_timestamp, r.end_value, &writer});
      },
      [&] { worker_.metricRUnlock(metricID); });
  (void)out.Flush();  // a failed write shows at the next read of the connection
}

void Database::ListInstantMeasures(ByteSink& conn, const proto::ListInstantMeasuresReq& req) {
  if (req.since > req.until) {
    reply(conn, proto::ErrInvalidRange);
    return;
  }
  std::uint32_t since = req.since;
  std::uint32_t until = req.until;
  if (req.first_hour_of_day > 0) {
    since = correctToFHD(since, req.first_hour_of_day);
    until = correctToFHD(until, req.first_hour_of_day);
  }
  CoalescingSink out(conn);
  proto::InstantMeasureWriter writer(out);
  writer.Hold();
  OneShot<instantMeasuresResult> result;
  worker_.appendJobToWorkerQueue(
      tryListInstantMeasuresReq{req.metric_id, since, until, &writer, &result});
  const instantMeasuresResult r = result.get_spinning(workerAnswerPoll());
  AnswerList(
      out, writer, r.result_code,
      [&](std::uint8_t code) {
        if (code == UntilFound) {
          return atree::ContinueIterateInstantByTreeCursor(
              *atree_, {r.frac_digits, since, until, r.page_no, &writer});
        }
        return atree::FindAndIterateInstantByTreeCursor(
            *atree_, {r.frac_digits, since, until, r.page_no, &writer});
      },
      [&] { worker_.metricRUnlock(req.metric_id); });
  (void)out.Flush();  // a failed write shows at the next read of the connection
}

// FirstHourOfDay takes no part in a cumulative range.
void Database::ListCumulativeMeasures(ByteSink& conn, const proto::ListCumulativeMeasuresReq& req) {
  CoalescingSink out(conn);
  proto::CumulativeMeasureWriter writer(out);
  writer.Hold();
  OneShot<cumulativeMeasuresResult> result;
  worker_.appendJobToWorkerQueue(
      tryListCumulativeMeasuresReq{req.metric_id, req.since, req.until, &writer, &result});
  const cumulativeMeasuresResult r = result.get_spinning(workerAnswerPoll());
  AnswerList(
      out, writer, r.result_code,
      [&](std::uint8_t code) {
        if (code == UntilFound) {
          return atree::ContinueIterateCumulativeByTreeCursor(
              *atree_, {r.frac_digits, req.since, req.until, r.page_no, r.end_timestamp,
                        r.end_value, &writer});
        }
        return atree::FindAndIterateCumulativeByTreeCursor(
            *atree_, {r.frac_digits, req.since, req.until, r.page_no, &writer});
      },
      [&] { worker_.metricRUnlock(req.metric_id); });
  (void)out.Flush();  // a failed write shows at the next read of the connection
}

void Database::ListInstantPeriods(ByteSink& conn, const proto::ListInstantPeriodsReq& req) {
  auto aggregator =
      atree::NewInstantAggregator({req.group_by, req.first_hour_of_day, req.last_day_of_month});
  if (!aggregator) {
    reply(conn, proto::ErrUnexpected);
    return;
  }
  CoalescingSink out(conn);
  proto::InstantPeriodsWriter writer(out, req.aggregate_funcs);
  writer.Hold();
  OneShot<instantPeriodsResult> result;
  worker_.appendJobToWorkerQueue(tryListInstantPeriodsReq{req.metric_id, req.since, req.until,
                                                          &*aggregator, &writer, &result});
  const instantPeriodsResult r = result.get_spinning(workerAnswerPoll());
  AnswerList(
      out, writer, r.result_code,
      [&](std::uint8_t code) {
        if (code == UntilFound) {
          return atree::ContinueCollectInstantPeriods(
              *atree_, {r.frac_digits, &*aggregator, &writer, r.page_no, req.since, req.until});
        }
        return atree::FindInstantPeriods(
            *atree_, {r.frac_digits, &writer, r.page_no, req.since, req.until, req.group_by,
                      req.first_hour_of_day, req.last_day_of_month});
      },
      [&] { worker_.metricRUnlock(req.metric_id); });
  (void)out.Flush();  // a failed write shows at the next read of the connection
}

void Database::ListCumulativePeriods(ByteSink& conn, const proto::ListCumulativePeriodsReq& req) {
  auto aggregator =
      atree::NewCumulativeAggregator({req.group_by, req.first_hour_of_day, req.last_day_of_month});
  if (!aggregator) {
    reply(conn, proto::ErrUnexpected);
    return;
  }
  CoalescingSink out(conn);
  proto::CumulativePeriodsWriter writer(out);
  writer.Hold();
  OneShot<cumulativePeriodsResult> result;
  worker_.appendJobToWorkerQueue(tryListCumulativePeriodsReq{req.metric_id, req.since, req.until,
                                                             &*aggregator, &writer, &result});
  const cumulativePeriodsResult r = result.get_spinning(workerAnswerPoll());
  AnswerList(
      out, writer, r.result_code,
      [&](std::uint8_t code) {
        if (code == UntilFound) {
          return atree::ContinueCollectCumulativePeriods(
              *atree_, {r.frac_digits, &*aggregator, &writer, r.page_no, req.since, req.until});
        }
        return atree::FindCumulativePeriods(
            *atree_, {r.frac_digits, &writer, r.page_no, req.since, req.until, req.group_by,
                      req.first_hour_of_day, req.last_day_of_month});
      },
      [&] { worker_.metricRUnlock(req.metric_id); });
  (void)out.Flush();  // a failed write shows at the next read of the connection
}

}  // namespace quarvel::database
