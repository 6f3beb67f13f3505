// The metric registry (add, get, delete), delete measures and current values,
// on connection threads: each submits its job to the worker, does the slow
// part itself (the log write and the wait for it; for an add the worker logs
// the record), and answers. Current values need no job: the worker publishes
// them as it applies (current_values.h).
#include <algorithm>
#include <array>

#include "foundation/abort.h"
#include "foundation/bin.h"
#include "protocol/proto.h"
#include "protocol/writers.h"
#include "server/database.h"

namespace quarvel::database {

namespace {

[[noreturn]] void wrongResultCode() {
  Abort(AbortCode::WrongResultCodeBug, "bug: wrong result code");
}

}  // namespace

Answer Database::AddMetric(std::uint32_t metricID, MetricType metricType, int fracDigits) {
  if (metricID == 0) return proto::ErrorCode::EmptyMetricID;
  if (fracDigits > MaxFracDigits) return proto::ErrorCode::WrongFracDigits;
  if (!IsValidMetricType(metricType)) return proto::ErrorCode::WrongMetricType;

  // The worker logs the record when it grants the add and enlists this
  // thread in the record's batch, so the thread wakes once: when its add is
  // durable and applied, or at once for a duplicate.
  ResultCode code{};
  Waiter applied;
  std::shared_ptr<WaitHandle> batch;
  worker_.appendJobToWorkerQueue(
      tryAddMetricReq{metricID, nullptr, metricType, fracDigits, &code, &applied, &batch});
  applied.wait();
  switch (code) {
    case MetricDuplicate:
      return proto::ErrorCode::Duplicate;
    case Succeed:
      if (batch && batch->failed()) return proto::ErrorCode::Unexpected;
      return std::nullopt;
    default:
      wrongResultCode();
  }
}

Status Database::GetMetric(ByteSink& conn, std::uint32_t metricID) {
  OneShot<Metric> result;
  worker_.appendJobToWorkerQueue(tryGetMetricReq{metricID, &result});
  Metric m = result.get_spinning(workerAnswerPoll());
  switch (m.result_code) {
    case NoMetric:
      reply(conn, proto::ErrorCode::NoMetric);
      return Ok();
    case Succeed: {
      IoResult w = conn.Write(proto::EncodeValueResponse(metricID, m.metric_type, m.frac_digits));
      if (w.err) return Fail(*w.err);
      return Ok();
    }
    default:
      wrongResultCode();
  }
}

Answer Database::DeleteMetric(std::uint32_t metricID) {
  OneShot<tryDeleteMetricResult> result;
  worker_.appendJobToWorkerQueue(tryDeleteMetricReq{metricID, &result});
  tryDeleteMetricResult r = result.get();
  const bool damaged = damaged_.Has(metricID);
  switch (r.result_code) {
    case NoMetric:
      return proto::ErrorCode::NoMetric;
    case Succeed: {
      txlog::DeletedMetric rec;
      rec.MetricID = metricID;
      std::optional<atree::PageLists> pages = pagesToFree(metricID, r.root_page_no, damaged);
      if (!pages) return proto::ErrorCode::Unexpected;
      rec.FreeDataPages = std::move(pages->data_pages);
      rec.FreeIndexPages = std::move(pages->index_pages);
      if (!waitApplied(txlog_->WriteDeletedMetric(std::move(rec)))) {
        return proto::ErrorCode::Unexpected;
      }
      if (damaged) forgetDamage(metricID);
      return std::nullopt;
    }
    default:
      wrongResultCode();
  }
}

Answer Database::DeleteMeasures(std::uint32_t metricID, std::uint32_t since) {
  OneShot<tryDeleteMeasuresResult> result;
  worker_.appendJobToWorkerQueue(tryDeleteMeasuresReq{metricID, since, &result});
  tryDeleteMeasuresResult r = result.get();
  const bool damaged = damaged_.Has(metricID);
  switch (r.result_code) {
    case NoMetric:
      return proto::ErrorCode::NoMetric;
    case Succeed: {
      txlog::DeletedMeasures rec;
      rec.MetricID = metricID;
      std::optional<atree::PageLists> pages = pagesToFree(metricID, r.root_page_no, damaged);
      if (!pages) return proto::ErrorCode::Unexpected;
      rec.FreeDataPages = std::move(pages->data_pages);
      rec.FreeIndexPages = std::move(pages->index_pages);
      if (!waitApplied(txlog_->WriteDeletedMeasures(std::move(rec)))) {
        return proto::ErrorCode::Unexpected;
      }
      if (damaged) forgetDamage(metricID);
      return std::nullopt;
    }
    default:
      wrongResultCode();
  }
}

std::optional<atree::PageLists> Database::pagesToFree(std::uint32_t metricID,
                                                      std::uint32_t rootPageNo, bool damaged) {
  if (rootPageNo == 0) return atree::PageLists{};
  auto pages = damaged ? atree_->GetReachablePages(rootPageNo) : atree_->GetAllPages(rootPageNo);
  if (pages) return std::move(*pages);
  if (!pages.error().Is(Error::Kind::kDamaged)) Abort(AbortCode::FailedAtreeRequest, pages.error());
  markDamaged(metricID, pages.error());
  // Nothing is freed: pages under a damaged one cannot be listed.
  OneShot<bool> done;
  worker_.appendJobToWorkerQueue(releaseXLockReq{metricID, &done});
  (void)done.get();
  return std::nullopt;
}

// Read on this thread from what the worker published: no job, no wake-up.
// The records are only buffered while the table is pinned; the writes come
// after the pin is dropped.
void Database::ListCurrentValues(ByteSink& conn, const std::vector<std::uint32_t>& metricIDs) {
  proto::CurrentValueWriter writer(conn);
  {
    const CurrentValues::Reader published(worker_.currentValues());
    for (std::uint32_t metricID : metricIDs) {
      std::uint32_t until = 0;
      double untilValue = 0;
      if (published.Find(metricID, &until, &untilValue)) {
        writer.BufferValue({metricID, until, untilValue});
      }
    }
  }
  worker_.NoteAnsweredWithoutJob();
  (void)writer.Close();  // a failed write shows on the next read of the connection
}

std::vector<MetricSummary> Database::ListMetrics() {
  OneShot<std::vector<MetricSummary>> result;
  worker_.appendJobToWorkerQueue(tryListMetricsReq{&result});
  std::vector<MetricSummary> list = result.get();
  std::sort(list.begin(), list.end(),
            [](const MetricSummary& a, const MetricSummary& b) { return a.metric_id < b.metric_id; });
  return list;
}

}  // namespace quarvel::database
