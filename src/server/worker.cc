// The worker's queue, its pass over the queue, the lock table and the steps
// that manage it (try, start and apply steps of the metric operations).
#include "server/worker.h"

#include <array>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

#include "foundation/abort.h"
#include "foundation/overloaded.h"
#include "foundation/stats.h"
#include "protocol/proto.h"
#include "protocol/writers.h"
#include "server/query.h"

namespace quarvel::database {

namespace {

using quarvel::overloaded;

// `what` is a run-time format string with one placeholder for the metric: step "drainQueues" with
// kNotFound and 7 gives "drainQueues: metric 7 not found". A second placeholder would make fmt
// throw before Abort is reached.
[[noreturn]] void abortf(AbortCode code, std::string_view step, std::string_view what,
                         std::uint32_t metricID) {
  Abort(code, fmt::format("{}: {}", step, fmt::format(fmt::runtime(what), metricID)));
}

constexpr std::string_view kNotFound = "metric {} not found";
constexpr std::string_view kNoEntry = "lockEntry not found for the metric {}";
constexpr std::string_view kNoXLock = "xlock not set for the metric {}";
constexpr std::string_view kXLockSet = "xlock is set for the metric {}";
constexpr std::string_view kNoRLock = "rlock not set for the metric {}";

// The name of a type as the compiler spells it, without the project's own
// namespace: "std::monostate", "database::tryListReq".
template <class T>
constexpr std::string_view TypeName() {
  constexpr std::string_view f = __PRETTY_FUNCTION__;  // "... [with T = X; ...]" or "[T = X]"
  // The 4 skips "T = " itself. The name then runs to the first ';' or ']', whichever spelling the
  // compiler uses: "[T = bool]" yields the four characters "bool".
  constexpr std::size_t from = f.find("T = ") + 4;
  constexpr std::size_t to = f.find_first_of(";]", from);
  constexpr std::string_view name = f.substr(from, to - from);
  constexpr std::string_view own = "quarvel::";
  return name.starts_with(own) ? name.substr(own.size()) : name;
}

}  // namespace

std::string_view JobTypeName(const Job& job) {
  return std::visit([](const auto& req) { return TypeName<std::decay_t<decltype(req)>>(); }, job);
}

Worker::Worker(WorkerHooks hooks) : hooks_(std::move(hooks)) {}

// mutex_ guards the three queues filled from outside: jobs, releases and calls. The metrics and
// the lock table are used without it, so they must be touched on the worker's thread only.
void Worker::appendJobToWorkerQueue(Job job) {
  {
    std::lock_guard lock(mutex_);
    workerQueue_.push_back(std::move(job));
    // Stored under the mutex, like the reset to 0 in DoWork; otherwise a late store could leave
    // the gauge showing jobs that a pass has already taken.
    stats::Global().worker_queue.store(static_cast<std::int64_t>(workerQueue_.size()),
                                       std::memory_order_relaxed);
  }
  workerSignalCh_.notify();
}

// Only queues the release; the count in the lock table goes down in the next DoWork. Call it once
// for each read lock granted, since a surplus release aborts there.
void Worker::metricRUnlock(std::uint32_t metricID) {
  {
    std::lock_guard lock(mutex_);
    rLocksToRelease_.push_back(metricID);
  }
  // Without a job waiting behind a query, the release can stay queued until something else wakes
  // the worker. The push comes before this load, and noteJobsBehindQueries sets the flag before it
  // looks at the queue, so at least one side sees the other and no needed wake-up is lost.
  if (releaseWakeWanted_.load(std::memory_order_seq_cst)) workerSignalCh_.notify();
}

// Run at the end of each pass, when the wait queues have settled. It looks only at metrics in
// queryRLocks_, and one with a waiting job is enough to ask for wake-ups.
void Worker::noteJobsBehindQueries() {
  bool wanted = false;
  for (const auto& [metricID, n] : queryRLocks_) {
    auto e = metricLockEntries_.find(metricID);
    if (e != metricLockEntries_.end() && !e->second.wait_queue.empty()) {
      wanted = true;
      break;
    }
  }
  releaseWakeWanted_.store(wanted, std::memory_order_seq_cst);
  if (!wanted) return;
  // A release queued before the flag was set may not have woken the worker.
  std::lock_guard lock(mutex_);
  if (!rLocksToRelease_.empty()) workerSignalCh_.notify();
}

void Worker::Run() {
  for (;;) {
    const std::chrono::nanoseconds budget =
        idlePolls_.Budget(poll_ != nullptr ? poll_->WorkerIdle() : std::chrono::nanoseconds{});
    const bool found = pollForJob(budget);
    // Blocks only when polling came back empty; a poll that found the signal goes straight to the
    // pass.
    if (!found) workerSignalCh_.wait();
    if (budget.count() > 0) idlePolls_.Polled(found);
    // Read before the pass takes the queue: every job queued before Stop is
    // then in this pass. (Not under mutex_, which the connection threads
    // contend for on every job.)
    const bool stop = stopRequested_.load(std::memory_order_acquire);
    DoWork();
    if (stop) return;
  }
}

// Polls in rounds of up to `budget` each. A further round follows only if readsMeanwhile_ was set
// during the one just ended, which is why the flag is cleared at the start of each. Rounds count
// from 0, so a kPollsWhileReading of 3 would allow four polls at most.
bool Worker::pollForJob(std::chrono::nanoseconds budget) {
  for (int round = 0;; ++round) {
    readsMeanwhile_.store(false, std::memory_order_relaxed);
    if (sync_internal::PollFor(budget, [this] { return workerSignalCh_.try_wait(); })) return true;
    if (budget.count() <= 0 || round == kPollsWhileReading ||
        !readsMeanwhile_.load(std::memory_order_relaxed)) {
      return false;
    }
  }
}

void Worker::Stop() {
  // Set before the signal, so that the worker woken by it finds the flag and ends after that pass.
  stopRequested_.store(true, std::memory_order_release);
  workerSignalCh_.notify();
}

// Blocks until a pass has run fn, so it must not be called on the worker's own thread, which would
// wait for itself, nor once Run has returned, when no pass follows.
void Worker::RunOnWorker(const std::function<void()>& fn) {
  OneShot<bool> done;
  {
    std::lock_guard lock(mutex_);
    // Pointers to the caller's objects are enough: this frame stays alive until done is set, after
    // fn has run.
    calls_.emplace_back(&fn, &done);
  }
  workerSignalCh_.notify();
  (void)done.get();
}

// One pass: releases first, then durable batches, other jobs and calls. The queues are swapped out
// under the mutex and worked off without it, so threads can queue more meanwhile; what they add is
// left for the next pass.
void Worker::DoWork() {
  std::vector<std::uint32_t> releases;
  std::vector<Job> jobs;
  std::vector<std::pair<const std::function<void()>*, OneShot<bool>*>> calls;
  {
    std::lock_guard lock(mutex_);
    releases.swap(rLocksToRelease_);
    jobs.swap(workerQueue_);
    calls.swap(calls_);
    stats::Global().worker_queue.store(0, std::memory_order_relaxed);
  }
  for (std::uint32_t metricID : releases) {
    auto it = metricLockEntries_.find(metricID);
    if (it == metricLockEntries_.end()) {
      abortf(AbortCode::NoLockEntryBug, "drainQueues", kNoEntry, metricID);
    }
    metricLockEntry& entry = it->second;
    // Read locks and the exclusive lock shut each other out, so a release that meets xlock, or a
    // count already at 0, means that the table is corrupt.
    if (entry.xlock) abortf(AbortCode::XLockBug, "drainQueues", kXLockSet, metricID);
    if (entry.rlocks < 1) abortf(AbortCode::NoRLockBug, "drainQueues", kNoRLock, metricID);
    --entry.rlocks;
    // queryRLocks_ holds the part of the read locks that listings took; a metric leaves it at 0,
    // so noteJobsBehindQueries walks only metrics with a running query.
    if (auto q = queryRLocks_.find(metricID); q != queryRLocks_.end() && --q->second == 0) {
      queryRLocks_.erase(q);
    }
    // The queue is tried at each release, even with readers left. With rlocks at 2 and an append
    // waiting, the first release leaves 1 and the append stays queued; the second leaves 0 and
    // starts it. processMetricQueue may erase the entry, so neither `entry` nor `it` may be used
    // after it.
    if (!entry.wait_queue.empty()) {
      auto m = metrics_.find(metricID);
      if (m == metrics_.end()) abortf(AbortCode::NoMetricBug, "drainQueues", kNotFound, metricID);
      processMetricQueue(metricID, *m->second, entry);
    } else if (entry.rlocks == 0) {
      // An entry may exist only while it is locked or has jobs waiting: the deletion steps take
      // its mere presence for a lock, and an idle one left behind would make them wait with
      // nothing to wake them.
      metricLockEntries_.erase(it);
    }
  }
  // Durable batches first, in log order: their callers have waited for the
  // disk already, while every other job here is a new request. Every record of
  // a batch was granted, and every job it depends on run, before the log writer
  // made the batch, so taking it ahead of the jobs queued meanwhile is the same
  // as the log writer having been that much quicker.
  for (Job& job : jobs) {
    if (std::holds_alternative<txlog::Changes>(job)) runJob(job);
  }
  for (Job& job : jobs) {
    if (!std::holds_alternative<txlog::Changes>(job)) runJob(job);
  }
  // Last, so that a caller sees the releases and jobs queued before its call
  // done, as a job of its own would.
  for (auto [fn, done] : calls) {
    (*fn)();
    // Frees the caller to return, and with it fn and done go out of scope; neither may be touched
    // afterwards.
    done->set(true);
  }
  noteJobsBehindQueries();
}

void Worker::runJob(Job& job) {
  std::visit(overloaded{
                 [&](tryAddMetricReq& req) { tryAddMetric(req); },
                 [&](tryGetMetricReq& req) { tryGetMetric(req); },
                 [&](tryDeleteMetricReq& req) { tryDeleteMetric(req); },
                 [&](tryDeleteMeasuresReq& req) { tryDeleteMeasures(req); },
                 [&](tryAppendMeasureReq& req) { tryAppendMeasure(req); },
                 [&](tryAppendMeasuresReq& req) { tryAppendMeasures(req); },
                 [&](releaseXLockReq& req) { releaseXLock(req); },
                 [&](txlog::Changes& changes) { applyChanges(changes); },
                 [&](tryListReq& req) { tryList(job, req); },
                 [&](lockForREDOReplayReq& req) { lockForREDOReplay(req); },
                 [&](tryListMetricsReq& req) { tryListMetrics(req); },
                 [&](std::monostate&) {
                   Abort(AbortCode::UnknownWorkerQueueItemBug,
                         fmt::format("bug: unknown worker queue item type {}", JobTypeName(job)));
                 },
             },
             job);
}

// Starts what it can of a metric's waiting jobs; xlock must be clear. For the queue append A,
// listing L, append B, L starts first. If L takes a read lock, A and B go back in that order; if
// not, A starts, and B too unless A leaves a lock. The entry may be gone on return.
void Worker::processMetricQueue(std::uint32_t metricID, _metric& metric,
                                metricLockEntry& entry) {
  if (entry.wait_queue.empty()) return;
  std::vector<Job> waiting;
  waiting.swap(entry.wait_queue);
  // Reads start before the modifications that arrived ahead of them.
  std::vector<Job> modifications;
  for (Job& job : waiting) {
    if (auto* get = std::get_if<tryGetMetricReq>(&job)) {
      tryGetMetric(*get);
    } else if (auto* list = std::get_if<tryListReq>(&job)) {
      startList(metricID, metric, &entry, *list);
    } else {
      modifications.push_back(std::move(job));
    }
  }
  // Counts both older readers and listings started just above. The modifications keep their order
  // of arrival for the next release.
  if (entry.rlocks > 0) {
    entry.wait_queue = std::move(modifications);
    return;
  }
  for (std::size_t i = 0; i < modifications.size(); ++i) {
    if (startWaitingModification(metricID, metric, entry, modifications[i])) {
      // The job just started holds a lock now, so the rest waits for its release, still in order.
      for (std::size_t j = i + 1; j < modifications.size(); ++j) {
        entry.wait_queue.push_back(std::move(modifications[j]));
      }
      return;
    }
  }
  removeEntryIfIdle(metricID);
}

// Returns true when the entry is locked after the start, so that the caller must stop. Both
// deletions always end that way: they take xlock and hand the root page number to the requester,
// and keep the lock until their log record is applied or the lock is released.
bool Worker::startWaitingModification(std::uint32_t metricID, _metric& metric,
                                      metricLockEntry& entry, Job& job) {
  std::visit(overloaded{
                 [&](tryAppendMeasuresReq&) { startAppendMeasures(metric, &entry, metricID, job); },
                 [&](tryAppendMeasureReq&) { startAppendMeasure(metric, &entry, metricID, job); },
                 [&](tryDeleteMetricReq& req) {
                   entry.xlock = true;
                   req.result_ch->set({Succeed, metric.root_page_no});
                 },
                 [&](tryDeleteMeasuresReq& req) {
                   entry.xlock = true;
                   req.result_ch->set({Succeed, metric.root_page_no});
                 },
                 [&](auto&) {
                   // Gets and listings are picked out by processMetricQueue beforehand, and adds
                   // wait only while the metric does not exist yet, so none of them should arrive
                   // here.
                   Abort(AbortCode::UnknownMetricWaitQueueItemBug,
                         fmt::format("bug: unknown metric wait queue item type {}",
                                     JobTypeName(job)));
                 },
             },
             job);
  return entry.xlock || entry.rlocks > 0;
}

// Expects xlock to be cleared already. The entry can be erased without a look at rlocks, since no
// read lock is granted while xlock is set. Either branch may destroy `entry`, so callers must be
// finished with it.
void Worker::doAfterReleaseXLock(std::uint32_t metricID, _metric& metric,
                                 metricLockEntry& entry) {
  if (!entry.wait_queue.empty()) {
    processMetricQueue(metricID, metric, entry);
  } else {
    metricLockEntries_.erase(metricID);
  }
}

// Looks the entry up afresh by its identifier, and accepts that there is none.
void Worker::removeEntryIfIdle(std::uint32_t metricID) {
  auto it = metricLockEntries_.find(metricID);
  if (it == metricLockEntries_.end()) return;
  const metricLockEntry& e = it->second;
  if (!e.xlock && e.rlocks == 0 && e.wait_queue.empty()) metricLockEntries_.erase(it);
}

// Answers a job that waited on a metric now deleted, each through its own result type; the page
// number 0 beside NoMetric is only a filler.
void Worker::answerNoMetric(Job& job) {
  std::visit(overloaded{
                 [](tryGetMetricReq& req) { req.result_ch->set({.result_code = NoMetric}); },
                 [](tryDeleteMetricReq& req) { req.result_ch->set({NoMetric, 0}); },
                 [](tryDeleteMeasuresReq& req) { req.result_ch->set({NoMetric, 0}); },
                 [](tryAppendMeasureReq& req) {
                   tryAppendMeasureResult r;
                   r.result_code = NoMetric;
                   deliverAppendResult(req, std::move(r));
                 },
                 [](tryAppendMeasuresReq& req) {
                   tryAppendMeasuresResult r;
                   r.result_code = NoMetric;
                   req.result_ch->set(std::move(r));
                 },
                 [](tryListReq& req) { req.result_ch->set(NoMetric); },
                 [&](auto&) {
                   // An add cannot be waiting here: for a metric that exists, tryAddMetric answers
                   // MetricDuplicate without queueing.
                   Abort(AbortCode::UnknownMetricWaitQueueItemBug,
                         fmt::format("bug: unknown metric wait queue item type {}",
                                     JobTypeName(job)));
                 },
             },
             job);
}

// Applies one batch of log records in order, then tells those who wait for it. The order of the
// steps after the loop matters: each waiter must find done what it was promised.
void Worker::applyChanges(txlog::Changes& changes) {
  for (const txlog::Record& record : changes.Records) {
    std::visit(overloaded{
                   [&](const txlog::AppendedMeasure& r) { appendMeasure(r); },
                   [&](const txlog::AppendedMeasuresExtended& r) { appendMeasures(r); },
                   [&](const txlog::AppendedMeasureWithOverflowExtended& r) {
                     appendMeasureAfterOverflow(r);
                   },
                   [&](const txlog::AddedMetric& r) { addMetric(r); },
                   [&](const txlog::DeletedMetric& r) { deleteMetric(r); },
                   [&](const txlog::DeletedMeasures& r) { deleteMeasures(r); },
                   [&](const auto&) {},  // kinds that carry nothing for the worker
               },
               record);
  }
  // After the loop, so that the snapshot contains every record of this batch.
  if ((changes.ForceSnapshot || changes.ExitWaitGroup) && hooks_.DumpSnapshot) {
    hooks_.DumpSnapshot(changes.LogNumber);
  }
  // Closed only once the records are applied, so that a woken caller finds its change in the
  // worker's state.
  if (changes.WaitCh) changes.WaitCh->close();
  answerAppliedAppends(changes.WaitCh);
  // Last of all, so that whoever waits for the exit knows the snapshot hook and the answers are
  // behind it.
  if (changes.ExitWaitGroup) changes.ExitWaitGroup->done();
}

// Takes the exclusive lock that xlockHolder demands when a record is applied. Nothing is queued
// here: a missing metric or an entry already present aborts instead of waiting.
void Worker::lockForREDOReplay(lockForREDOReplayReq& req) {
  constexpr std::string_view step = "lockForREDOReplay";
  if (!metrics_.contains(req.metric_id)) {
    abortf(AbortCode::NoMetricBug, step, kNotFound, req.metric_id);
  }
  if (metricLockEntries_.contains(req.metric_id)) {
    abortf(AbortCode::XLockBug, step, "metric {} is locked", req.metric_id);
  }
  entryFor(req.metric_id).xlock = true;
  req.result_ch->set(true);
}

// ---- registry: add, get, delete metric ----

void Worker::answerAdd(tryAddMetricReq& req, ResultCode code) {
  // Two ways to answer: through result_ch alone, leaving the log record to the requester, or, with
  // `applied` and the hook present, by writing the record right here and letting the batch wake
  // the requester.
  if (req.applied == nullptr || !hooks_.WriteAddedMetric) {
    req.result_ch->set(code);
    return;
  }
  *req.result_code = code;
  // The code is stored before any wake-up, because the requester reads it once woken. A refusal
  // has nothing to log and wakes it at once.
  if (code != Succeed) {
    req.applied->wake();
    return;
  }
  txlog::AddedMetric rec;
  rec.MetricID = req.metric_id;
  rec.MetricType = req.metric_type;
  rec.FracDigits = req.frac_digits;
  std::shared_ptr<WaitHandle> batch = hooks_.WriteAddedMetric(rec);
  // Handed over before Enlist, for the requester may be woken as soon as it is enlisted, and req's
  // pointers lead to its memory.
  if (req.batch != nullptr) *req.batch = batch;
  batch->Enlist(*req.applied);
}

void Worker::tryAddMetric(tryAddMetricReq& req) {
  if (metrics_.contains(req.metric_id)) {
    answerAdd(req, MetricDuplicate);
    return;
  }
  if (auto it = metricLockEntries_.find(req.metric_id); it != metricLockEntries_.end()) {
    // Another add of this identifier is in flight.
    it->second.wait_queue.emplace_back(std::move(req));
    return;
  }
  // The entry is made before the metric exists and reserves the identifier until addMetric applies
  // the record. Of two adds of metric 7, the first locks and gets Succeed; the second waits in the
  // entry and gets MetricDuplicate from addMetric.
  entryFor(req.metric_id).xlock = true;
  answerAdd(req, Succeed);
}

void Worker::addMetric(const txlog::AddedMetric& rec) {
  constexpr std::string_view step = "addMetric";
  if (metrics_.contains(rec.MetricID)) {
    abortf(AbortCode::MetricAddedBug, step, "metric {} already added", rec.MetricID);
  }
  auto it = metricLockEntries_.find(rec.MetricID);
  if (it == metricLockEntries_.end()) {
    abortf(AbortCode::NoLockEntryBug, step, kNoEntry, rec.MetricID);
  }
  if (!it->second.xlock) abortf(AbortCode::NoXLockBug, step, kNoXLock, rec.MetricID);
  metrics_.emplace(rec.MetricID, std::make_unique<_metric>(
                                     rec.MetricType, static_cast<std::uint8_t>(rec.FracDigits)));
  currentValues_.Publish(rec.MetricID, 0, 0);
  // Only adds can be waiting: while the metric was missing, the other steps answered NoMetric
  // before looking at the lock table.
  for (Job& job : it->second.wait_queue) {
    auto* add = std::get_if<tryAddMetricReq>(&job);
    if (add == nullptr) {
      Abort(AbortCode::UnknownMetricWaitQueueItemBug,
            fmt::format("bug: unknown metric wait queue item type {}", JobTypeName(job)));
    }
    answerAdd(*add, MetricDuplicate);
  }
  // Lock and queue go together, which is right only because every waiting add has been answered
  // above.
  metricLockEntries_.erase(it);
}

// Does not look at the lock table, so a metric whose deletion is under way is still reported until
// deleteMetric applies the record.
void Worker::tryGetMetric(tryGetMetricReq& req) {
  auto it = metrics_.find(req.metric_id);
  if (it == metrics_.end()) {
    req.result_ch->set({.result_code = NoMetric});
    return;
  }
  req.result_ch->set({it->second->metricType(), it->second->fracDigits(), Succeed});
}

void Worker::tryDeleteMetric(tryDeleteMetricReq& req) {
  auto it = metrics_.find(req.metric_id);
  if (it == metrics_.end()) {
    req.result_ch->set({NoMetric, 0});
    return;
  }
  // Any entry makes the deletion wait, be it for a read lock or for the exclusive one.
  if (auto e = metricLockEntries_.find(req.metric_id); e != metricLockEntries_.end()) {
    e->second.wait_queue.emplace_back(std::move(req));
    return;
  }
  entryFor(req.metric_id).xlock = true;  // startDeleteMetric
  req.result_ch->set({Succeed, it->second->root_page_no});
}

// Fetches metric and entry for applying a record whose requester must still hold xlock; anything
// else means that log and lock table disagree, and aborts. The pointers hold until the metric or
// its entry is erased.
std::pair<_metric*, metricLockEntry*> Worker::xlockHolder(std::string_view step,
                                                          std::uint32_t metricID) {
  auto m = metrics_.find(metricID);
  if (m == metrics_.end()) abortf(AbortCode::NoMetricBug, step, kNotFound, metricID);
  auto e = metricLockEntries_.find(metricID);
  if (e == metricLockEntries_.end()) abortf(AbortCode::NoLockEntryBug, step, kNoEntry, metricID);
  if (!e->second.xlock) abortf(AbortCode::NoXLockBug, step, kNoXLock, metricID);
  return {m->second.get(), &e->second};
}

void Worker::deleteMetric(const txlog::DeletedMetric& rec) {
  auto [metric, entry] = xlockHolder("deleteMetric", rec.MetricID);
  (void)metric;
  // The waiting jobs live inside the entry erased below, so they are answered first.
  for (Job& job : entry->wait_queue) answerNoMetric(job);
  metrics_.erase(rec.MetricID);
  currentValues_.Withdraw(rec.MetricID);
  metricLockEntries_.erase(rec.MetricID);
  // Freed only now that the record naming them is durable.
  if (!rec.FreeDataPages.empty() && hooks_.FreeDataPages) hooks_.FreeDataPages(rec.FreeDataPages);
  if (!rec.FreeIndexPages.empty() && hooks_.FreeIndexPages) {
    hooks_.FreeIndexPages(rec.FreeIndexPages);
  }
}

// ---- delete measures ----

void Worker::tryDeleteMeasures(tryDeleteMeasuresReq& req) {
  auto it = metrics_.find(req.metric_id);
  if (it == metrics_.end()) {
    req.result_ch->set({NoMetric, 0});
    return;
  }
  // Waits and locks as tryDeleteMetric does, but the metric survives: deleteMeasures ends the lock
  // and starts the jobs queued here.
  if (auto e = metricLockEntries_.find(req.metric_id); e != metricLockEntries_.end()) {
    e->second.wait_queue.emplace_back(std::move(req));
    return;
  }
  entryFor(req.metric_id).xlock = true;  // startDeleteMeasures
  req.result_ch->set({Succeed, it->second->root_page_no});
}

void Worker::deleteMeasures(const txlog::DeletedMeasures& rec) {
  auto [metric, entry] = xlockHolder("deleteMeasures", rec.MetricID);
  metric->DeleteMeasures();
  // Published while xlock is still set, before any waiting job can start and change the metric
  // again.
  publishCurrent(rec.MetricID, *metric);
  // Must be cleared before doAfterReleaseXLock: with xlock left set, startWaitingModification
  // would report a lock after the first job and the others would stay queued.
  entry->xlock = false;
  if (!rec.FreeDataPages.empty() && hooks_.FreeDataPages) hooks_.FreeDataPages(rec.FreeDataPages);
  if (!rec.FreeIndexPages.empty() && hooks_.FreeIndexPages) {
    hooks_.FreeIndexPages(rec.FreeIndexPages);
  }
  doAfterReleaseXLock(rec.MetricID, *metric, *entry);
}

// The append steps are in worker_append.cc.

// ---- listings (the start step is in worker_query.cc) ----

void Worker::tryList(Job& job, tryListReq& req) {
  auto it = metrics_.find(req.metric_id);
  if (it == metrics_.end()) return req.result_ch->set(NoMetric);
  // Checked before the lock, so a listing of the wrong type is refused at once instead of waiting.
  if (it->second->metricType() != req.listing->metric_type()) {
    return req.result_ch->set(WrongMetricType);
  }
  auto e = metricLockEntries_.find(req.metric_id);
  // Only xlock holds a listing back. Under read locks it starts at once, even ahead of
  // modifications already waiting, the same preference that processMetricQueue gives to reads.
  if (e != metricLockEntries_.end() && e->second.xlock) {
    e->second.wait_queue.push_back(std::move(job));
    return;
  }
  // No entry is passed, so that startList creates one only if the listing needs a lock; a listing
  // answered in full leaves no idle entry behind.
  startList(req.metric_id, *it->second, nullptr, req);
}

void Worker::startList(std::uint32_t metricID, const _metric& metric, metricLockEntry* entry,
                       tryListReq& req) {
  const ResultCode code = StartListing(metric, *req.listing);
  // Answered before the lock is counted: only the worker reads the count.
  req.result_ch->set(code);
  // Only these two codes leave the listing with a read lock, to be given back through
  // metricRUnlock; after any other code no release may follow. Both counts rise together: two such
  // listings of metric 7 make rlocks and queryRLocks_ 2 each, and every release lowers both by
  // one.
  if (code == UntilFound || code == UntilNotFound) {
    ++(entry != nullptr ? *entry : entryFor(metricID)).rlocks;
    ++queryRLocks_[metricID];
  }
}

// ---- current values ----

void Worker::PublishAllCurrentValues() {
  // Walks metrics_ without a lock, so it must run on the worker's thread or while the worker is
  // not running.
  for (const auto& [metricID, metric] : metrics_) publishCurrent(metricID, *metric);
}

// Copies all metrics within one job, so no change is applied halfway through the list. Locks are
// ignored: a metric being deleted is listed until its record is applied.
void Worker::tryListMetrics(tryListMetricsReq& req) {
  std::vector<MetricSummary> list;
  list.reserve(metrics_.size());
  for (const auto& [metricID, metric] : metrics_) {
    list.push_back({metricID, metric->metricType(), metric->fracDigits(), metric->until,
                    metric->until_value});
  }
  req.result_ch->set(std::move(list));
}

}  // namespace quarvel::database
