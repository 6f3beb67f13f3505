// The append path on connection threads: StartAppendMeasure (one measure) and
// AppendMeasures (a batch of one metric).
//
// A single append that fits is granted by the worker, which also logs its
// record (worker.h, invariants 4 to 6) and answers once the record is durable
// and applied. A single append that does not fit gets
// the metric's exclusive lock with the full page, writes the page to the tree,
// then logs the overflow record itself.
//
// A batch holds the exclusive lock throughout and appends its measures to
// working copies of the page, checking each as it goes. The run of measures
// that fit is logged as one AppendedMeasures record (a slice of the request,
// copied once), and the record hands the working copies to the worker, which
// takes them as the metric's page instead of appending the measures again: the
// worker's part of a batch does not grow with its size. A measure that does
// not fit logs the pending ones first (HoldLock set), writes the full page to the tree and
// logs an AppendedMeasureWithOverflow record (waiting only for the latter, see
// below, and only once the batch needs it: before its next page append, which
// must not create the metric's next REDO file before this one is deleted, or
// at its end, where waiting for the last record covers it, as the worker
// applies the records in log order). The last record of a batch has
// HoldLock clear and its application releases the lock; a batch that ends
// without such a record (no measures, or a refusal with nothing pending) hands
// the lock back through a releaseXLockReq job instead.
//
// Every measure is checked by the rule single appends use (AcceptMeasure in
// jobs.h), including the first of a
// batch on an empty metric (timestamp 0 expired, a negative cumulative value
// refused), and a value the metric cannot store (NaN, infinities, a scaled
// value or difference outside the codec's range) answers ErrUnexpected with
// nothing of it stored. Measures of a batch accepted before a refusal stay
// stored.
//
// Order of effects for a measure that starts a new page: REDO file durable,
// pages written and then durable (all three inside AppendDataPage, on the
// connection thread), then the log record added and made durable, then the
// REDO file deleted by the log writer, then the record applied, then the
// answer.
//
// A full disk: while the free space of dir or redoDir is below the reserve
// (space_guard.h) a new append is answered ErrUnexpected before it takes any
// lock. A page write that fails all the same (the disk filled meanwhile)
// changes nothing (AppendDataPage's contract): the append answers
// ErrUnexpected and gives its lock back, the metric keeps its full in-memory
// page, and a later append writes it once there is space. A batch keeps the
// measures it logged before the failure, as after any refusal; their record,
// logged without waiting, is waited for before the lock is given back, so
// that the worker applies it while the lock is still held.
#include <utility>

#include "foundation/abort.h"
#include "foundation/stats.h"
#include "protocol/proto.h"
#include "server/database.h"
#include "server/pending_answer.h"

namespace quarvel::database {

namespace {

[[noreturn]] void wrongResultCode() {
  Abort(AbortCode::WrongResultCodeBug, "bug: wrong result code");
}

std::vector<std::span<const std::uint8_t>> spansOf(const std::vector<conbuf::ChunkPtr>& chunks) {
  std::vector<std::span<const std::uint8_t>> spans;
  spans.reserve(chunks.size());
  for (const conbuf::ChunkPtr& c : chunks) spans.emplace_back(c->data(), c->size());
  return spans;
}

// The page append that writes a full page and starts the next one with (t, v).
atree::AppendDataPageReq pageAppendReq(std::uint32_t metricID, std::uint32_t t, double v,
                                       const FilledPage& page) {
  atree::AppendDataPageReq req;
  req.metric_id = metricID;
  req.timestamp = t;
  req.value = v;
  req.since = page.since;
  req.root_page_no = page.root_page_no;
  req.prev_page_no = page.prev_page_no;
  req.timestamps_chunks = spansOf(page.timestamps_chunks);
  req.timestamps_size = page.timestamps_size;
  req.values_chunks = spansOf(page.values_chunks);
  req.values_size = page.values_size;
  return req;
}

// A refusal of AcceptMeasure (jobs.h) as the protocol's error code.
Answer refusalCode(ResultCode resultCode) {
  switch (resultCode) {
    case ExpiredMeasure:
      return proto::ErrorCode::ExpiredMeasure;
    case NonMonotonicValue:
      return proto::ErrorCode::NonMonotonicValue;
    case UnstorableValue:
      return proto::ErrorCode::Unexpected;
    default:
      wrongResultCode();
  }
}

}  // namespace

std::optional<redo::Report> Database::appendDataPage(const atree::AppendDataPageReq& req) {
  // Each page append in flight holds descriptors (its REDO file, the REDO
  // directory) out of a reserve of fixed size (database.h).
  pageAppendSlots_.acquire();
  // The pages are durable when this returns, made so on this thread (one
  // sync serving every append that wrote meanwhile): the record that commits
  // them may then go to the log at once, and the log writer's cycle holds no
  // sync but its own.
  auto report = atree_->AppendDataPage(req);
  pageAppendSlots_.release();
  if (report) {
    space_.NoteAppendSucceeded();
    return std::move(*report);
  }
  // A failed AppendDataPage changed nothing, whatever the failure.
  if (report.error().Is(Error::Kind::kDamaged)) {
    markDamaged(req.metric_id, report.error());
  } else if (report.error().Is(Error::Kind::kNoSpace)) {
    space_.NoteNoSpace(report.error());
  } else {
    logger_.Printf("append to metric {} answered Unexpected: {}", req.metric_id,
                   report.error().message());
  }
  return std::nullopt;
}

void Database::markDamaged(std::uint32_t metricID, const Error& err) {
  if (damaged_.Mark(metricID, err.message())) {
    logger_.Printf("metric {} is damaged ({}): its appends and listings are answered Unexpected "
                   "until it is repaired, or its measures or the metric deleted",
                   metricID, err.message());
  }
}

void Database::forgetDamage(std::uint32_t metricID) {
  if (damaged_.Forget(metricID)) {
    logger_.Printf("metric {}: its damaged pages were given up; it is served again", metricID);
  }
}

void Database::reportDamagedPage(atree::PageKind kind, std::uint32_t pageNo, const Error& err) {
  const bool index = kind == atree::PageKind::kIndex;
  logger_.Printf("{}: {} page {} is damaged: {}",
                 fs::JoinPath(dir_, databaseName_ + (index ? ".index" : ".data")),
                 index ? "index" : "data", pageNo, err.message());
}

bool Database::refuseDamaged(ByteSink& conn, std::uint32_t metricID) {
  if (!damaged_.Has(metricID)) return false;
  reply(conn, proto::ErrorCode::Unexpected);
  return true;
}

bool Database::StartAppendMeasure(ByteSink& conn, const std::shared_ptr<PendingAnswer>& pending,
                                  std::atomic<int>* inFlight, std::uint32_t metricID,
                                  std::uint32_t timestamp, double value) {
  if (!space_.AdmitAppend()) {
    reply(conn, proto::ErrorCode::Unexpected);
    return false;
  }
  pending->Begin(inFlight, metricID, timestamp, value);
  worker_.appendJobToWorkerQueue(tryAppendMeasureReq{metricID, timestamp, value, nullptr, pending});
  return true;
}

void Database::settleAppend(ByteSink& conn, PendingAnswer& pending) {
  std::optional<tryAppendMeasureResult> r = pending.Settle();
  if (!r) return;
  // Lowered once the answer is written, as processRequest does for the rest.
  struct Lower {
    std::atomic<int>* n;
    ~Lower() {
      if (n != nullptr) n->fetch_sub(1, std::memory_order_acq_rel);
    }
  } lower{pending.settledInFlight()};
  reply(conn, appendOutcome(pending.metricID(), pending.timestamp(), pending.value(),
                            std::move(*r)));
}

Answer Database::appendOutcome(std::uint32_t metricID, std::uint32_t timestamp, double value,
                               tryAppendMeasureResult r) {
  switch (r.result_code) {
    case NoMetric:
      return proto::ErrorCode::NoMetric;
    case ExpiredMeasure:
    case NonMonotonicValue:
    case UnstorableValue:
      return refusalCode(r.result_code);
    case CanAppend:  // logged by the worker, and now durable and applied
      answerFanOut(r);
      stats::Inc(stats::Global().measures_appended);
      return std::nullopt;
    case LogFailed:  // granted, but its record could not be logged
      answerFanOut(r);
      return proto::ErrorCode::Unexpected;
    case NewPage: {
      std::optional<redo::Report> report =
          appendDataPage(pageAppendReq(metricID, timestamp, value, r.filled_page));
      if (!report) {
        OneShot<bool> done;
        worker_.appendJobToWorkerQueue(releaseXLockReq{metricID, &done});
        (void)done.get();
        return proto::ErrorCode::Unexpected;
      }
      if (!waitApplied(txlog_->WriteAppendedMeasureWithOverflow(
              txlog::OverflowRecord(metricID, timestamp, value, *report), report->file_name,
              false))) {
        return proto::ErrorCode::Unexpected;
      }
      stats::Inc(stats::Global().measures_appended);
      return std::nullopt;
    }
    default:
      wrongResultCode();
  }
}

Answer Database::AppendMeasures(std::uint32_t metricID, std::span<const Measure> measures,
                                std::size_t* stored) {
  if (stored != nullptr) *stored = 0;
  if (!space_.AdmitAppend()) return proto::ErrorCode::Unexpected;
  OneShot<tryAppendMeasuresResult> result;
  worker_.appendJobToWorkerQueue(tryAppendMeasuresReq{metricID, &result});
  tryAppendMeasuresResult r = result.get();
  if (r.result_code == NoMetric) return proto::ErrorCode::NoMetric;
  if (r.result_code != CanAppend) wrongResultCode();

  // The exclusive lock is held from here until a record with HoldLock clear is
  // applied, or releaseXLock.
  const MetricType type = r.metric_type;
  PageBuffers page = std::move(r.working_copies);
  std::uint32_t since = r.since;
  std::uint32_t until = r.until;
  double untilValue = r.until_value;
  std::uint32_t rootPageNo = r.root_page_no;
  std::uint32_t prevPageNo = r.prev_page_no;
  // measures[pendingFrom, i) are in page and not logged yet. They go to the log
  // as one record, which hands page over to the worker (it is the metric's
  // page after them), so the worker does not append them a second time.
  std::size_t pendingFrom = 0;
  bool released = false;  // a record with HoldLock clear was logged
  // The newest overflow record, logged and not yet waited for, and the
  // measures durable once it is applied. Waited for before the next page
  // append (one REDO file per metric at a time) and before the batch ends;
  // a final record logged after it is waited for instead, since its apply
  // comes after the overflow's.
  std::shared_ptr<WaitHandle> overflowLogged;
  std::size_t overflowDurable = 0;

  std::size_t accepted = 0;  // measures before the one being checked
  std::size_t durable = 0;   // measures whose records are durable and applied
  // The answer, with how many measures (a prefix) were stored.
  auto answer = [&](Answer code) -> Answer {
    if (stored != nullptr) *stored = durable;
    stats::Inc(stats::Global().measures_appended, durable);
    return code;
  };
  // The record of the pending measures before measure `end`, taking page
  // with it. One allocation for the record, none per measure.
  auto pendingRecord = [&](std::size_t end, bool holdLock) {
    txlog::AppendedMeasures rec{
        metricID, std::vector<Measure>(measures.begin() + static_cast<std::ptrdiff_t>(pendingFrom),
                                       measures.begin() + static_cast<std::ptrdiff_t>(end))};
    pendingFrom = end;
    return txlog_->WriteAppendMeasures(std::move(rec), holdLock,
                                       std::make_shared<PreparedPage>(std::move(page)));
  };

  // Waits for the overflow record logged last, if any.
  auto settleOverflow = [&]() -> bool {
    if (!overflowLogged) return true;
    const bool ok = waitApplied(overflowLogged);
    overflowLogged.reset();
    if (ok) durable = overflowDurable;
    return ok;
  };

  // Ends the batch: the pending measures with HoldLock clear, or the lock
  // handed back without a record.
  auto finish = [&](Answer code) -> Answer {
    if (pendingFrom < accepted) {
      std::shared_ptr<WaitHandle> last = pendingRecord(accepted, false);
      if (!waitApplied(last)) {
        // The log failed; the overflow's measures count only if its batch
        // was applied before (the server stops without waiting for more).
        if (overflowLogged && overflowLogged->closed() && !overflowLogged->failed()) {
          durable = overflowDurable;
        }
        return answer(proto::ErrorCode::Unexpected);
      }
      overflowLogged.reset();  // applied before the last record
      released = true;
    } else if (!settleOverflow()) {
      return answer(proto::ErrorCode::Unexpected);
    }
    durable = accepted;
    if (!released) {
      OneShot<bool> done;
      worker_.appendJobToWorkerQueue(releaseXLockReq{metricID, &done});
      (void)done.get();
    }
    return answer(code);
  };

  for (std::size_t i = 0; i < measures.size(); ++i) {
    accepted = i;
    const auto [t, v] = measures[i];
    if (ResultCode code = AcceptOrder(type, until, untilValue, t, v); code != ResultCode{}) {
      return finish(refusalCode(code));
    }
    // Rule 3 and the fit rule with the append, in one pass over the codecs.
    const chunkenc::AppendOutcome fit = page.TryAppend(t, v);
    if (fit == chunkenc::AppendOutcome::kUnstorable) return finish(refusalCode(UnstorableValue));
    if (fit == chunkenc::AppendOutcome::kNoRoom) {
      if (!PageBuffers::CanStartPage(type, r.frac_digits, v)) {
        return finish(proto::ErrorCode::Unexpected);
      }
      // The full page's chunks, shared: the page itself may go to the worker
      // with the pending record, which changes none of its bytes.
      const FilledPage full{since,
                            rootPageNo,
                            prevPageNo,
                            page.timestampsBuf().Chunks(),
                            static_cast<std::uint16_t>(page.timestamps.Size()),
                            page.valuesBuf().Chunks(),
                            static_cast<std::uint16_t>(page.values->Size())};
      // The pending measures go to the log ahead of the overflow record but
      // without waiting for them: the overflow record follows in the same or a
      // later packet, so once it is durable they are too, and the worker
      // applies both in this order. Should the process die before they are
      // durable, the REDO file may still complete the page append at start-up
      // with them inside the page: measures of a batch that was never
      // acknowledged, which is allowed. This saves one log sync per overflow.
      // The previous page's REDO file must be gone before this append
      // writes the metric's next one.
      if (!settleOverflow()) return answer(proto::ErrorCode::Unexpected);
      std::shared_ptr<WaitHandle> pendingLogged;
      if (pendingFrom < i) pendingLogged = pendingRecord(i, true);
      std::optional<redo::Report> report = appendDataPage(pageAppendReq(metricID, t, v, full));
      if (!report) {
        // The measures before this one stay stored; their record must be
        // applied (it holds the lock on) before the lock is handed back.
        if (pendingLogged) (void)waitApplied(pendingLogged);
        return finish(proto::ErrorCode::Unexpected);
      }
      prevPageNo = report->data_page_no;
      if (report->is_root_changed) rootPageNo = report->new_root_page_no;
      const bool last = i + 1 == measures.size();
      // Not waited for here: the measures after it go on into the new page
      // meanwhile, so the batch's last record often shares its packet.
      overflowLogged = txlog_->WriteAppendedMeasureWithOverflow(
          txlog::OverflowRecord(metricID, t, v, *report), report->file_name, !last);
      overflowDurable = i + 1;
      pendingFrom = i + 1;
      released = last;
      page = PageBuffers::Empty(type, r.frac_digits);
      page.Append(t, v);
      since = t;
    }
    if (since == 0) since = t;
    until = t;
    untilValue = v;
  }
  accepted = measures.size();
  return finish(std::nullopt);
}

}  // namespace quarvel::database
