// The worker: the one thread that owns the metric table, every _metric and the
// per-metric lock table.
//
// Connection threads and the log writer hand it jobs through
// appendJobToWorkerQueue (and shared-lock releases through metricRUnlock); the
// worker wakes (or finds them while it polls before sleeping, within the
// budget of its PollPolicy, while such polls have been finding jobs), takes
// everything queued so far, and runs each job's try step or applies a durable
// batch of log records (applyChanges), the durable batches first. It never waits for the
// disk, the log or a connection, and never writes to a socket: it only fills
// result slots and response buffers, and hands applied appends' answers on.
//
// The per-metric lock is the worker's bookkeeping of which jobs may start: a
// shared or exclusive lock is taken in a try step and spans the slow work the
// connection thread does outside the worker (page writes, the log write), until
// the worker applies the holder's record or gets the release back.
//
// Lock table invariants:
//  (1) an entry exists exactly while its metric holds a lock (XLock, or
//      RLocks > 0) or has waiting jobs; the step that makes both false removes
//      it;
//  (2) XLock and RLocks > 0 never hold together;
//  (3) while an add is in flight, an entry with XLock exists for an identifier
//      that is not yet a metric; no other entry lacks a metric.
//
// Pending single appends: a single append that fits is granted (shared lock)
// long before its record is applied, and others of the same metric may be
// granted meanwhile. Two invariants must survive that: timestamps strictly
// increase in the order records are applied, and the in-memory page never
// grows beyond DataPagePayloadSize. Records are applied in log order, so:
//  (4) grant order is log order: the worker itself hands an AppendedMeasure
//      record to the log writer when it grants the append (WriteAppendMeasure
//      hook; adding a record never waits), instead of the connection thread
//      doing it later, when two threads could reach the writer in either order;
//  (5) each grant is checked against the last GRANTED measure of the metric
//      (granted_until, granted_until_value of its entry while
//      pending_appends > 0), not the last applied one;
//  (6) the page size is bounded including the granted measures: with appends
//      pending, a new one is granted only if the applied size plus
//      kMaxMeasureSpace for each pending measure and for itself stays within
//      the payload; otherwise it waits in the entry (as an append needing a
//      new page does) until the pending ones are applied and it can be
//      checked exactly. It waits likewise while the page is still empty, as
//      the chunk's first value (which decides what later values it can store)
//      is then one of the pending measures.
// A granted add is logged by the worker likewise (WriteAddedMetric hook), and
// its connection thread is enlisted in the record's batch handle, so it too
// wakes once, when the worker closes that handle after applying the batch.
// A granted single append is answered once its record's batch is applied. A
// connection's append (one with a pending answer, pending_answer.h) is handed
// with the rest of its batch to the answer stage (AnswerAppends hook), which
// sends the answer while the connection thread already waits for its next
// request, so that thread wakes once per append; any other outcome goes back
// to the connection thread through the same pending answer. An append waiting
// on a result slot instead is woken with its batch: the worker wakes only the
// first of a batch's receivers, who hand the answer on (answerFanOut in
// jobs.h).
// An exclusive lock is only granted with no shared lock held, so page
// overflows, batches and deletions always see every granted append applied.
//
// Current values: every apply step that changes a metric's newest measure,
// adds or deletes a metric publishes the result in currentValues()
// (current_values.h) before the batch's waiters are woken, so connection
// threads answer ListCurrentValues from there without a job; only applied
// measures are ever published, never granted ones.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <unordered_map>
#include <vector>

#include "durability/metric.h"
#include "foundation/bin.h"
#include "platform/sync.h"
#include "server/current_values.h"
#include "server/jobs.h"
#include "server/poll_policy.h"

namespace quarvel::database {

struct metricLockEntry {
  bool xlock = false;
  int rlocks = 0;
  std::vector<Job> wait_queue;
  int pending_appends = 0;  // granted single appends not yet applied (counted in rlocks)
  // The newest granted measure; meaningful while pending_appends > 0.
  std::uint32_t granted_until = 0;
  double granted_until_value = 0;
};

// The most one measure can add to a page: a timestamp entry (a varint and a
// flags byte; 8 bytes for the second timestamp) and a value entry (a varint
// and a flags byte, or for the first value the varint and two trailing bytes).
inline constexpr int kMaxMeasureSpace = 2 * (bin::kMaxVarintLength + 3);

// What the worker's apply steps do beyond its own tables: hand freed pages to
// the free lists and the page store, commit the reuse of pages taken from the
// free lists, and write a snapshot. Empty functions do nothing (no page store
// yet, or a test).
struct WorkerHooks {
  // A deleted metric's pages: AddPages to the free list, then drop them from
  // the page store.
  std::function<void(std::span<const std::uint32_t>)> FreeDataPages;
  std::function<void(std::span<const std::uint32_t>)> FreeIndexPages;
  // Pages taken from the free lists by a page append, now reused for good.
  std::function<void(std::span<const std::uint32_t>)> CommitReusedDataPages;
  std::function<void(std::span<const std::uint32_t>)> CommitReusedIndexPages;
  // Adds a granted single append's record to the log and returns its batch
  // handle; never waits (invariant 4). The grant is answered when the worker
  // has applied that batch. Empty: answered at once, the caller logs (tests).
  std::function<std::shared_ptr<WaitHandle>(const txlog::AppendedMeasure&)> WriteAppendMeasure;
  // Adds a granted add's record to the log (never waits; grant order is log
  // order) and returns its batch handle. Empty: the connection thread logs.
  std::function<std::shared_ptr<WaitHandle>(const txlog::AddedMetric&)> WriteAddedMetric;
  // Ends the pending answers (pending_answer.h) of the granted single appends
  // of one applied batch, or of one whose log write failed; never waits for a
  // send (the answer stage). Empty: the worker ends them itself (tests).
  std::function<void(std::vector<std::shared_ptr<PendingAnswer>>, bool failed)> AnswerAppends;
  // Writes the snapshot numbered logNumber, between two jobs.
  std::function<void(std::int64_t logNumber)> DumpSnapshot;
};

class Worker {
 public:
  explicit Worker(WorkerHooks hooks = {});

  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  // Any thread. Queues a job and wakes the worker.
  void appendJobToWorkerQueue(Job job);
  // Any thread. Queues the release of a query's shared lock. The worker is
  // woken for it only when a job waits behind a query's shared lock;
  // otherwise it takes the release at its next pass, before any job queued
  // after it (so no job can find the lock still held). Waking a sleeping
  // worker costs the waker some 10 us on a VM, on the answer's path.
  void metricRUnlock(std::uint32_t metricID);

  // The worker thread's loop: wait for a wake-up, then DoWork, until Stop.
  // Returns after the pass that took every job queued before Stop was
  // called; jobs queued later are never run.
  void Run();
  // Any thread. Ends Run after its next pass. Whoever calls it makes sure
  // that nobody queues a job any more that someone waits for (the server
  // stops its connection threads and the log writer first).
  void Stop();
  // Any thread but the worker's, while Run runs: runs fn on the worker
  // thread at the end of its next pass (after the jobs queued before the
  // call) and returns once fn has returned.
  // For reading the worker's state (metrics(), metricLockEntries()) from
  // another thread, e.g. in tests.
  void RunOnWorker(const std::function<void()>& fn);
  // One pass: releases first, then every job queued so far. Worker thread.
  void DoWork();

  // Worker thread only (or before the worker runs: recovery and tests).
  std::unordered_map<std::uint32_t, std::unique_ptr<_metric>>& metrics() { return metrics_; }
  const std::unordered_map<std::uint32_t, metricLockEntry>& metricLockEntries() const {
    return metricLockEntries_;
  }
  void setHooks(WorkerHooks hooks) { hooks_ = std::move(hooks); }
  // Any thread, through a CurrentValues::Reader: the applied newest measure of
  // every metric.
  const CurrentValues& currentValues() const { return currentValues_; }
  // Any thread: a request was answered from currentValues() without a job.
  // A client reading current values between its other requests keeps the
  // worker's idle poll going (pollForJob), as those reads did when they were
  // jobs; otherwise its next job after a read would find the worker asleep
  // and pay a wake-up. Stores only when the flag is clear, so that many
  // readers do not fight over its cache line.
  void NoteAnsweredWithoutJob() {
    if (!readsMeanwhile_.load(std::memory_order_relaxed)) {
      readsMeanwhile_.store(true, std::memory_order_relaxed);
    }
  }
  // Worker thread: publishes every metric of the table, for a table filled
  // without the apply steps (start-up recovery).
  void PublishAllCurrentValues();
  // How long Run polls for work before it sleeps; none: it never polls. Set
  // before Run starts; policy outlives the worker.
  void setPollPolicy(PollPolicy* policy) {
    poll_ = policy;
    idlePolls_ = PollHistory(policy == nullptr || policy->Learns());
  }

 private:
  using Entries = std::unordered_map<std::uint32_t, metricLockEntry>;

  // Polls up to budget for a wake-up, and up to kPollsWhileReading budgets
  // more while each one saw a request answered without a job; false when none
  // came (the caller then sleeps). Worker thread.
  bool pollForJob(std::chrono::nanoseconds budget);
  static constexpr int kPollsWhileReading = 8;
  void runJob(Job& job);
  void processMetricQueue(std::uint32_t metricID, _metric& metric, metricLockEntry& entry);
  void doAfterReleaseXLock(std::uint32_t metricID, _metric& metric, metricLockEntry& entry);
  void applyChanges(txlog::Changes& changes);
  // Starts a waiting modification as on a metric without locks; returns whether
  // the metric now holds a lock.
  bool startWaitingModification(std::uint32_t metricID, _metric& metric,
                                metricLockEntry& entry, Job& job);
  void answerNoMetric(Job& job);
  void removeEntryIfIdle(std::uint32_t metricID);
  // End of a pass: whether a job now waits behind a query's shared lock
  // (releaseWakeWanted_), taking at once a release queued meanwhile.
  void noteJobsBehindQueries();

  // Try and start steps.
  void tryAddMetric(tryAddMetricReq& req);
  void answerAdd(tryAddMetricReq& req, ResultCode code);
  void tryGetMetric(tryGetMetricReq& req);
  void tryDeleteMetric(tryDeleteMetricReq& req);
  void tryDeleteMeasures(tryDeleteMeasuresReq& req);
  // Admission shared by both append try steps: NoMetric for an unknown metric, a place in the wait
  // queue behind an exclusive holder, otherwise the start step with the metric's entry (or none).
  template <class Result, class Req, class Start>
  void admitAppend(Req& req, Start start);
  void tryAppendMeasure(tryAppendMeasureReq& req);
  void startAppendMeasure(_metric& metric, metricLockEntry* entry, std::uint32_t metricID,
                          Job& job);
  void tryAppendMeasures(tryAppendMeasuresReq& req);
  void startAppendMeasures(_metric& metric, metricLockEntry* entry, std::uint32_t metricID,
                           Job& job);
  void tryListMetrics(tryListMetricsReq& req);
  // The try step of the list job (job holds req); its start step is
  // StartListing (query.h), run by startList, which takes the shared lock when
  // the answer goes on on disk. entry: the metric's, or none yet.
  void tryList(Job& job, tryListReq& req);
  void startList(std::uint32_t metricID, const _metric& metric, metricLockEntry* entry,
                 tryListReq& req);
  void releaseXLock(releaseXLockReq& req);
  // Answers the granted single appends whose records were in the batch of
  // this handle, now applied (worker_append.cc).
  void answerAppliedAppends(const std::shared_ptr<WaitHandle>& batch);
  void lockForREDOReplay(lockForREDOReplayReq& req);

  // Apply steps.
  void addMetric(const txlog::AddedMetric& rec);
  void deleteMetric(const txlog::DeletedMetric& rec);
  void deleteMeasures(const txlog::DeletedMeasures& rec);
  void appendMeasure(const txlog::AppendedMeasure& rec);
  void appendMeasures(const txlog::AppendedMeasuresExtended& rec);
  void appendMeasureAfterOverflow(const txlog::AppendedMeasureWithOverflowExtended& rec);

  // The checks of the apply steps that release or keep an exclusive lock.
  std::pair<_metric*, metricLockEntry*> xlockHolder(std::string_view step,
                                                    std::uint32_t metricID);
  metricLockEntry& entryFor(std::uint32_t metricID) { return metricLockEntries_[metricID]; }
  void publishCurrent(std::uint32_t metricID, const _metric& metric) {
    currentValues_.Publish(metricID, metric.until, metric.until_value);
  }

  std::mutex mutex_;
  std::vector<Job> workerQueue_;                 // guarded by mutex_
  std::vector<std::uint32_t> rLocksToRelease_;  // guarded by mutex_
  // RunOnWorker's calls, with the baton each caller waits on.
  std::vector<std::pair<const std::function<void()>*, OneShot<bool>*>> calls_;  // guarded by mutex_
  PollPolicy* poll_ = nullptr;  // set before Run
  PollHistory idlePolls_;       // Run's polls for the next job; worker thread only
  Signal workerSignalCh_;
  // Set by the worker at the end of a pass when a job waits in the queue of a
  // metric a query holds (shared), read by metricRUnlock. A release queued
  // while it was wrongly clear is found by the worker right after it sets it
  // (both sides order the flag against the queue's mutex).
  std::atomic<bool> releaseWakeWanted_{false};
  // Set by NoteAnsweredWithoutJob, cleared by the worker as each poll starts.
  std::atomic<bool> readsMeanwhile_{false};
  // Set by Stop; the jobs queued before it are ordered before the store.
  std::atomic<bool> stopRequested_{false};

  // Worker thread only.
  std::unordered_map<std::uint32_t, std::unique_ptr<_metric>> metrics_;
  Entries metricLockEntries_;
  // Shared locks held by queries, per metric (also counted in rlocks).
  std::unordered_map<std::uint32_t, int> queryRLocks_;
  // Granted single appends waiting for their batch, in grant order. The log
  // writer hands out the handle of the batch being built, so their handles
  // follow the log's batches in order and each applied batch answers a prefix.
  // Either result_ch or answer (the connection's pending answer) is set.
  struct grantedAppend {
    std::shared_ptr<WaitHandle> batch;
    OneShot<tryAppendMeasureResult>* result_ch;
    std::shared_ptr<PendingAnswer> answer;
  };
  std::deque<grantedAppend> grantedAppends_;
  WorkerHooks hooks_;
  CurrentValues currentValues_;  // written by the worker thread only
};

}  // namespace quarvel::database
