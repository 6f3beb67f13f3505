// The worker's append steps: the try and start steps of single and batch
// appends, the apply steps of their records, and the release of a batch's
// exclusive lock when the batch logged no final record.
//
// Every measure is accepted or refused by AcceptMeasure (jobs.h), the one rule
// of single and batch appends.
#include <fmt/format.h>

#include "foundation/abort.h"
#include "server/pending_answer.h"
#include "server/worker.h"

namespace quarvel::database {

namespace {

[[noreturn]] void abortf(AbortCode code, std::string_view step, std::string_view what,
                         std::uint32_t metricID) {
  Abort(code, fmt::format("{}: {}", step, fmt::format(fmt::runtime(what), metricID)));
}

constexpr std::string_view kNotFound = "metric {} not found";
constexpr std::string_view kNoEntry = "lockEntry not found for the metric {}";
constexpr std::string_view kXLockSet = "xlock is set for the metric {}";
constexpr std::string_view kNoRLock = "rlock not set for the metric {}";

}  // namespace

void deliverAppendResult(tryAppendMeasureReq& req, tryAppendMeasureResult r) {
  if (req.answer) {
    req.answer->Hand(std::move(r));
  } else {
    req.result_ch->set(std::move(r));
  }
}

namespace {

void deliverAppendResult(tryAppendMeasuresReq& req, tryAppendMeasuresResult r) {
  req.result_ch->set(std::move(r));
}

}  // namespace

template <class Result, class Req, class Start>
void Worker::admitAppend(Req& req, Start start) {
  auto it = metrics_.find(req.metric_id);
  if (it == metrics_.end()) {
    Result r;
    r.result_code = NoMetric;
    deliverAppendResult(req, std::move(r));
    return;
  }
  std::uint32_t metricID = req.metric_id;
  metricLockEntry* entry = nullptr;
  if (auto e = metricLockEntries_.find(metricID); e != metricLockEntries_.end()) {
    entry = &e->second;
    if (entry->xlock) {
      entry->wait_queue.emplace_back(std::move(req));
      return;
    }
  }
  Job job(std::move(req));
  (this->*start)(*it->second, entry, metricID, job);
}

void Worker::tryAppendMeasure(tryAppendMeasureReq& req) {
  admitAppend<tryAppendMeasureResult>(req, &Worker::startAppendMeasure);
}

void Worker::startAppendMeasure(_metric& metric, metricLockEntry* entry, std::uint32_t metricID,
                                Job& job) {
  auto& req = std::get<tryAppendMeasureReq>(job);
  const std::uint32_t t = req.timestamp;
  const double v = req.value;
  const int pending = entry != nullptr ? entry->pending_appends : 0;
  tryAppendMeasureResult r;

  // Invariant 6: the pending measures go into the current page (a new page is
  // only started with no shared lock held), so the chunk's first value, which
  // decides what the chunk can store, is fixed unless the page is still
  // empty; until it is applied, the measure waits (and is then checked as it
  // would have been now: the newest granted measure becomes the newest).
  if (pending > 0 && metric.since == 0) {
    entry->wait_queue.push_back(std::move(job));
    return;
  }
  // Invariant 5: the newest granted measure is the one to follow.
  r.result_code = pending > 0 ? AcceptMeasure(metric.metricType(), entry->granted_until,
                                              entry->granted_until_value, metric.page(), t, v)
                              : AcceptMeasure(metric.metricType(), metric.until,
                                              metric.until_value, metric.page(), t, v);
  if (r.result_code != ResultCode{}) {
    deliverAppendResult(req, std::move(r));
    return;
  }

  bool grant = false;
  if (pending > 0) {
    // Invariant 6: room for every pending measure and this one.
    if (metric.page().Size() + (pending + 1) * kMaxMeasureSpace > atree::DataPagePayloadSize) {
      entry->wait_queue.push_back(std::move(job));
      return;
    }
    grant = true;
  } else if (metric.Fits(t, v)) {
    grant = true;
  } else if (!metric.CanStartPage(v)) {
    r.result_code = UnstorableValue;
  } else if (entry != nullptr && entry->rlocks > 0) {
    entry->wait_queue.push_back(std::move(job));
    return;
  } else {
    metricLockEntry& e = entry ? *entry : entryFor(metricID);
    e.xlock = true;
    r.filled_page = metric.ExtractFilledPage();
    r.result_code = NewPage;
  }

  if (grant) {
    metricLockEntry& e = entry ? *entry : entryFor(metricID);
    ++e.rlocks;
    ++e.pending_appends;
    e.granted_until = t;
    e.granted_until_value = v;
    r.result_code = CanAppend;
    // Invariant 4: logged in grant order. Answered once applied: the
    // connection thread then wakes once, instead of for the grant and again
    // for the batch (measured about 1.5 times the appends per second with
    // 256 connections).
    if (hooks_.WriteAppendMeasure) {
      std::shared_ptr<WaitHandle> batch = hooks_.WriteAppendMeasure({metricID, t, v});
      // After a failed log write no batch is applied again: answer now.
      if (batch->failed()) {
        r.result_code = LogFailed;
        deliverAppendResult(req, std::move(r));
        return;
      }
      grantedAppends_.push_back({std::move(batch), req.result_ch, std::move(req.answer)});
      return;
    }
  }
  deliverAppendResult(req, std::move(r));
}

void Worker::tryAppendMeasures(tryAppendMeasuresReq& req) {
  admitAppend<tryAppendMeasuresResult>(req, &Worker::startAppendMeasures);
}

void Worker::startAppendMeasures(_metric& metric, metricLockEntry* entry,
                                 std::uint32_t metricID, Job& job) {
  if (entry != nullptr && entry->rlocks > 0) {
    entry->wait_queue.push_back(std::move(job));
    return;
  }
  metricLockEntry& e = entry ? *entry : entryFor(metricID);
  e.xlock = true;
  tryAppendMeasuresResult r;
  r.result_code = CanAppend;
  r.metric_type = metric.metricType();
  r.frac_digits = metric.fracDigits();
  r.since = metric.since;
  r.until = metric.until;
  r.until_value = metric.until_value;
  r.root_page_no = metric.root_page_no;
  r.prev_page_no = metric.last_page_no;
  r.working_copies = metric.WorkingCopies();
  std::get<tryAppendMeasuresReq>(job).result_ch->set(std::move(r));
}

void Worker::appendMeasure(const txlog::AppendedMeasure& rec) {
  constexpr std::string_view step = "appendMeasure";
  auto m = metrics_.find(rec.MetricID);
  if (m == metrics_.end()) abortf(AbortCode::NoMetricBug, step, kNotFound, rec.MetricID);
  auto e = metricLockEntries_.find(rec.MetricID);
  if (e == metricLockEntries_.end()) {
    abortf(AbortCode::NoLockEntryBug, step, kNoEntry, rec.MetricID);
  }
  metricLockEntry& entry = e->second;
  if (entry.xlock) abortf(AbortCode::XLockBug, step, kXLockSet, rec.MetricID);
  if (entry.rlocks < 1) abortf(AbortCode::NoRLockBug, step, kNoRLock, rec.MetricID);
  m->second->AppendMeasure(rec.Timestamp, rec.Value);
  publishCurrent(rec.MetricID, *m->second);
  --entry.rlocks;
  if (entry.pending_appends > 0) --entry.pending_appends;
  if (!entry.wait_queue.empty()) {
    processMetricQueue(rec.MetricID, *m->second, entry);
  } else if (entry.rlocks == 0) {
    metricLockEntries_.erase(e);
  }
}

void Worker::appendMeasures(const txlog::AppendedMeasuresExtended& rec) {
  const txlog::AppendedMeasures& r = rec.Record;
  auto [metric, entry] = xlockHolder("appendMeasures", r.MetricID);
  if (rec.Prepared && !r.Measures.empty()) {
    // The batch built this page already; taking it keeps the worker's share
    // of a batch independent of its size.
    metric->AppendPrepared(r.Measures,
                           std::move(static_cast<PreparedPage&>(*rec.Prepared).page));
  } else {
    for (const Measure& m : r.Measures) metric->AppendMeasure(m.timestamp, m.value);
  }
  publishCurrent(r.MetricID, *metric);
  if (rec.HoldLock) return;
  entry->xlock = false;
  doAfterReleaseXLock(r.MetricID, *metric, *entry);
}

void Worker::appendMeasureAfterOverflow(const txlog::AppendedMeasureWithOverflowExtended& rec) {
  const txlog::AppendedMeasureWithOverflow& r = rec.Record;
  auto [metric, entry] = xlockHolder("appendMeasureAfterOverflow", r.MetricID);
  metric->ReinitBy(r.Timestamp, r.Value);
  publishCurrent(r.MetricID, *metric);
  if (r.IsRootChanged) metric->root_page_no = r.RootPageNo;
  metric->last_page_no = r.DataPageNo;
  if (r.IsDataPageReused && hooks_.CommitReusedDataPages) {
    std::uint32_t page = r.DataPageNo;
    hooks_.CommitReusedDataPages(std::span<const std::uint32_t>(&page, 1));
  }
  if (!r.ReusedIndexPages.empty() && hooks_.CommitReusedIndexPages) {
    hooks_.CommitReusedIndexPages(r.ReusedIndexPages);
  }
  if (rec.HoldLock) return;
  entry->xlock = false;
  doAfterReleaseXLock(r.MetricID, *metric, *entry);
}

void Worker::answerAppliedAppends(const std::shared_ptr<WaitHandle>& batch) {
  if (grantedAppends_.empty() || grantedAppends_.front().batch != batch) return;
  const bool failed = batch->failed();
  std::shared_ptr<AppliedAppends> applied;
  std::vector<std::shared_ptr<PendingAnswer>> answers;
  while (!grantedAppends_.empty() && grantedAppends_.front().batch == batch) {
    grantedAppend& g = grantedAppends_.front();
    if (g.answer) {
      answers.push_back(std::move(g.answer));
    } else {
      if (!applied) applied = std::make_shared<AppliedAppends>();
      applied->push_back(g.result_ch);
    }
    grantedAppends_.pop_front();
  }
  // The batch is durable and applied (or failed): these answers go out
  // without waking their connection threads.
  if (!answers.empty()) {
    if (hooks_.AnswerAppends) {
      hooks_.AnswerAppends(std::move(answers), failed);
    } else {
      for (const std::shared_ptr<PendingAnswer>& answer : answers) {
        if (failed) {
          tryAppendMeasureResult r;
          r.result_code = LogFailed;
          answer->Hand(std::move(r));
        } else {
          answer->Sent();
        }
      }
    }
  }
  if (!applied) return;
  tryAppendMeasureResult r;
  r.result_code = failed ? LogFailed : CanAppend;
  r.fan_out = std::move(applied);
  OneShot<tryAppendMeasureResult>* first = (*r.fan_out)[0];
  first->set(std::move(r));
}

void answerFanOut(const tryAppendMeasureResult& received) {
  if (!received.fan_out) return;
  const AppliedAppends& all = *received.fan_out;
  for (std::size_t next : {2 * received.fan_out_index + 1, 2 * received.fan_out_index + 2}) {
    if (next >= all.size()) return;
    tryAppendMeasureResult r;
    r.result_code = received.result_code;
    r.fan_out = received.fan_out;
    r.fan_out_index = next;
    all[next]->set(std::move(r));
  }
}

// A batch that ends without a record with the hold flag clear (no measures, or
// a refusal with nothing pending) hands its lock back through a job of its
// own rather than an empty log record: nothing changed, so nothing is logged.
void Worker::releaseXLock(releaseXLockReq& req) {
  auto [metric, entry] = xlockHolder("releaseXLock", req.metric_id);
  entry->xlock = false;
  doAfterReleaseXLock(req.metric_id, *metric, *entry);
  req.result_ch->set(true);
}

}  // namespace quarvel::database
