// The worker's lock rules, driven directly: jobs go in through the queue, the
// test runs the worker's passes itself (no worker thread), and durable batches
// are handed in as Changes jobs the way the log writer does.
#include "server/worker.h"

#include <unistd.h>

#include <limits>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

namespace quarvel::database {
namespace {

constexpr std::uint32_t kID = 7;

// Gives each test a fresh Worker and plays both sides around it: the connection threads that send
// requests and the log writer that returns durable records. Queued jobs are handled when DoWork is
// called, so a test can line up several and have them taken in one pass. Requests carry a pointer
// to the OneShot that receives the answer, which therefore has to live until the job is answered.
class WorkerTest : public ::testing::Test {
 protected:
  // Applies records as one durable batch and returns its wait handle.
  std::shared_ptr<WaitHandle> apply(std::vector<txlog::Record> records) {
    txlog::Changes changes;
    changes.Records = std::move(records);
    changes.LogNumber = 1;
    changes.WaitCh = std::make_shared<WaitHandle>();
    // Copied before the changes are moved into the job, since the caller checks on this handle
    // whether the batch was applied.
    auto handle = changes.WaitCh;
    worker_.appendJobToWorkerQueue(Job(std::move(changes)));
    worker_.DoWork();
    return handle;
  }

  // Takes both halves of an add: the request is granted first and locks the identifier, then the
  // record creates the metric and releases the lock. A failed ASSERT in here ends only this
  // helper, not the test that called it.
  void addMetric(std::uint32_t id, MetricType type) {
    OneShot<ResultCode> r;
    worker_.appendJobToWorkerQueue(tryAddMetricReq{id, &r});
    worker_.DoWork();
    ASSERT_EQ(r.get(), Succeed);
    auto done = apply({txlog::AddedMetric{id, type, 2}});
    ASSERT_TRUE(done->closed());
  }

  txlog::Record appended(std::uint32_t t, double v) {
    return txlog::AppendedMeasure{kID, t, v};
  }
  // A batch may come back in several records. With holdLock set, the metric stays exclusively
  // locked after this one; the last record passes false and so releases it.
  txlog::Record batch(std::vector<Measure> ms, bool holdLock) {
    return txlog::AppendedMeasuresExtended{{kID, std::move(ms)}, holdLock};
  }

  // Returns nullptr when the metric has no lock entry, which is how the tests see that nobody
  // holds it or waits for it. The pointer leads into the worker's map and an entry is erased once
  // it is idle, so look it up again after each pass.
  const metricLockEntry* entry(std::uint32_t id) {
    auto it = worker_.metricLockEntries().find(id);
    return it == worker_.metricLockEntries().end() ? nullptr : &it->second;
  }

  Worker worker_;
};

// Granting an add only reserves the identifier. Between the grant and the applied record there is
// an exclusive lock but no metric, and this test looks at both sides of that gap.
TEST_F(WorkerTest, AddIsAppliedAndItsEntryDisappears) {
  OneShot<ResultCode> r;
  worker_.appendJobToWorkerQueue(tryAddMetricReq{kID, &r});
  worker_.DoWork();
  EXPECT_EQ(r.get(), Succeed);
  ASSERT_NE(entry(kID), nullptr);
  EXPECT_TRUE(entry(kID)->xlock);
  EXPECT_FALSE(worker_.metrics().contains(kID));  // not a metric until applied

  OneShot<Metric> get;
  // A get does not queue behind the exclusive lock. It is answered in the same pass from what has
  // been applied, which is nothing so far.
  worker_.appendJobToWorkerQueue(tryGetMetricReq{kID, &get});
  worker_.DoWork();
  EXPECT_EQ(get.get().result_code, NoMetric);

  auto done = apply({txlog::AddedMetric{kID, MetricType::Cumulative, 3}});
  EXPECT_TRUE(done->closed());
  EXPECT_EQ(entry(kID), nullptr);
  OneShot<Metric> get2;
  worker_.appendJobToWorkerQueue(tryGetMetricReq{kID, &get2});
  worker_.DoWork();
  Metric m = get2.get();
  EXPECT_EQ(m.result_code, Succeed);
  EXPECT_EQ(m.metric_type, MetricType::Cumulative);
  EXPECT_EQ(m.frac_digits, 3);
}

// The second add cannot be decided while the first is pending, so it waits in the lock entry and
// becomes a duplicate when the record is applied. The third arrives when the metric already exists
// and is answered in its own pass.
TEST_F(WorkerTest, ConcurrentAddsOfOneIdentifierWaitAndAreDuplicates) {
  OneShot<ResultCode> first, second, third;
  worker_.appendJobToWorkerQueue(tryAddMetricReq{kID, &first});
  worker_.appendJobToWorkerQueue(tryAddMetricReq{kID, &second});
  worker_.DoWork();
  EXPECT_EQ(first.get(), Succeed);
  EXPECT_FALSE(second.ready());
  EXPECT_EQ(entry(kID)->wait_queue.size(), 1u);
  apply({txlog::AddedMetric{kID, MetricType::Instant, 0}});
  EXPECT_EQ(second.get(), MetricDuplicate);
  EXPECT_EQ(entry(kID), nullptr);
  worker_.appendJobToWorkerQueue(tryAddMetricReq{kID, &third});
  worker_.DoWork();
  EXPECT_EQ(third.get(), MetricDuplicate);
}

// A granted append keeps a shared lock until its record is applied, not just until it is answered.
// The delete needs the metric for itself and has to wait for that.
TEST_F(WorkerTest, DeleteWaitsForAPendingAppendAndIsGrantedWhenItIsApplied) {
  addMetric(kID, MetricType::Instant);
  OneShot<tryAppendMeasureResult> app;
  OneShot<tryDeleteMetricResult> del;
  worker_.appendJobToWorkerQueue(tryAppendMeasureReq{kID, 100, 1.5, &app});
  worker_.appendJobToWorkerQueue(tryDeleteMetricReq{kID, &del});
  worker_.DoWork();
  EXPECT_EQ(app.get().result_code, CanAppend);
  EXPECT_FALSE(del.ready());
  EXPECT_EQ(entry(kID)->rlocks, 1);

  // Applying the record gives back the shared lock, and the same pass grants the delete. The
  // metric then already includes the append, so until is 100 when the delete starts.
  apply({appended(100, 1.5)});
  ASSERT_TRUE(del.ready());
  EXPECT_EQ(del.get().result_code, Succeed);
  EXPECT_TRUE(entry(kID)->xlock);
  EXPECT_EQ(worker_.metrics().at(kID)->until, 100u);

  // Jobs arriving during the delete wait and hear NoMetric when it is applied.
  OneShot<tryAppendMeasureResult> late;
  worker_.appendJobToWorkerQueue(tryAppendMeasureReq{kID, 200, 2, &late});
  worker_.DoWork();
  EXPECT_FALSE(late.ready());
  apply({txlog::DeletedMetric{kID, {}, {}}});
  EXPECT_EQ(late.get().result_code, NoMetric);
  EXPECT_FALSE(worker_.metrics().contains(kID));
  EXPECT_TRUE(worker_.metricLockEntries().empty());
}

// A batch's record may carry the page its connection thread built; the metric
// must end as it would after appending the measures itself, first record of
// an empty metric and a later one alike.
TEST_F(WorkerTest, APreparedBatchLeavesTheMetricAsItsMeasuresWould) {
  // The second metric is the reference: it gets the same measures in the same batch, but without a
  // prepared page.
  constexpr std::uint32_t kPlain = kID + 1;
  addMetric(kID, MetricType::Cumulative);
  addMetric(kPlain, MetricType::Cumulative);
  // The first round starts on an empty page, the second continues behind timestamp 220 and value
  // 2.25.
  const std::vector<std::vector<Measure>> records = {
      {{100, 1.5}, {160, 2.25}, {220, 2.25}}, {{280, 7}, {345, 7.5}}};
  for (const std::vector<Measure>& ms : records) {
    OneShot<tryAppendMeasuresResult> lock, plainLock;
    worker_.appendJobToWorkerQueue(tryAppendMeasuresReq{kID, &lock});
    worker_.appendJobToWorkerQueue(tryAppendMeasuresReq{kPlain, &plainLock});
    worker_.DoWork();
    tryAppendMeasuresResult r = lock.get();
    ASSERT_EQ(r.result_code, CanAppend);
    ASSERT_EQ(plainLock.get().result_code, CanAppend);
    // The answer to the lock request carries working copies of the metric's page. The measures are
    // appended to these copies outside the worker, and the finished page then travels inside the
    // record.
    PageBuffers page = std::move(r.working_copies);
    for (const Measure& m : ms) page.Append(m.timestamp, m.value);
    apply({txlog::AppendedMeasuresExtended{
               {kID, ms}, false, std::make_shared<PreparedPage>(std::move(page))},
           txlog::AppendedMeasuresExtended{{kPlain, ms}, false, nullptr}});
    const _metric& got = *worker_.metrics().at(kID);
    const _metric& want = *worker_.metrics().at(kPlain);
    EXPECT_EQ(got.since, want.since);
    EXPECT_EQ(got.since_value, want.since_value);
    EXPECT_EQ(got.until, want.until);
    EXPECT_EQ(got.until_value, want.until_value);
    // The used sizes have to agree first, because they set the length of the slices compared next.
    // Bytes past the used size are not compared.
    ASSERT_EQ(got.page().timestamps.Size(), want.page().timestamps.Size());
    ASSERT_EQ(got.page().values->Size(), want.page().values->Size());
    EXPECT_EQ(got.page().timestampsBuf().Slice(0, got.page().timestamps.Size()),
              want.page().timestampsBuf().Slice(0, want.page().timestamps.Size()));
    EXPECT_EQ(got.page().valuesBuf().Slice(0, got.page().values->Size()),
              want.page().valuesBuf().Slice(0, want.page().values->Size()));
    EXPECT_EQ(entry(kID), nullptr);  // the record released the lock
  }
}

TEST_F(WorkerTest, WaitingModificationsStartInOrderAfterABatch) {
  addMetric(kID, MetricType::Instant);
  OneShot<tryAppendMeasuresResult> batchLock;
  worker_.appendJobToWorkerQueue(tryAppendMeasuresReq{kID, &batchLock});
  worker_.DoWork();
  tryAppendMeasuresResult b = batchLock.get();
  ASSERT_EQ(b.result_code, CanAppend);
  EXPECT_TRUE(entry(kID)->xlock);

  // While the batch holds the metric: a get is answered at once, an append
  // that will be too old by then, a delete of the measures and another append
  // wait, in this order.
  OneShot<Metric> get;
  OneShot<tryAppendMeasureResult> stale, fresh;
  OneShot<tryDeleteMeasuresResult> delMeasures;
  worker_.appendJobToWorkerQueue(tryGetMetricReq{kID, &get});
  // Timestamp 5 would do for the metric while it is empty, but the batch ends at 12, so it has
  // expired by the time its turn comes.
  worker_.appendJobToWorkerQueue(tryAppendMeasureReq{kID, 5, 1, &stale});
  worker_.appendJobToWorkerQueue(tryDeleteMeasuresReq{kID, 0, &delMeasures});
  worker_.appendJobToWorkerQueue(tryAppendMeasureReq{kID, 50, 1, &fresh});
  worker_.DoWork();
  EXPECT_EQ(get.get().result_code, Succeed);
  EXPECT_FALSE(stale.ready());
  EXPECT_FALSE(delMeasures.ready());
  // The stale append, the delete and the fresh append. The get never joined the queue.
  EXPECT_EQ(entry(kID)->wait_queue.size(), 3u);

  // The batch's measures arrive in two records; the first keeps the lock.
  apply({batch({{10, 1}, {11, 2}}, true)});
  EXPECT_FALSE(stale.ready());
  // This record releases the lock, and one pass then works through the queue: the stale append is
  // refused and holds nothing, the delete gets the exclusive lock, and the fresh append stays
  // behind it. The measures remain until the delete's own record is applied, so until is still 12.
  apply({batch({{12, 3}}, false)});
  // The rejected append is answered at once and the next one starts.
  EXPECT_EQ(stale.get().result_code, ExpiredMeasure);
  EXPECT_EQ(delMeasures.get().result_code, Succeed);
  EXPECT_FALSE(fresh.ready());
  EXPECT_TRUE(entry(kID)->xlock);
  EXPECT_EQ(entry(kID)->wait_queue.size(), 1u);
  EXPECT_EQ(worker_.metrics().at(kID)->until, 12u);

  // The metric is empty again afterwards, and the append at 50, next in the queue, is granted in
  // the same pass.
  apply({txlog::DeletedMeasures{kID, {}, {}}});
  EXPECT_EQ(worker_.metrics().at(kID)->since, 0u);
  EXPECT_EQ(fresh.get().result_code, CanAppend);
  apply({appended(50, 1)});
  EXPECT_TRUE(worker_.metricLockEntries().empty());
}

TEST_F(WorkerTest, SingleAppendsAreCheckedAgainstTheNewestGrantedOneAndLoggedInGrantOrder) {
  std::vector<txlog::AppendedMeasure> logged;
  auto firstBatch = std::make_shared<WaitHandle>();
  auto secondBatch = std::make_shared<WaitHandle>();
  WorkerHooks hooks;
  // Called once for each granted append; the handle it returns names the batch that holds the
  // record. The first grant goes to firstBatch and later ones to secondBatch. With this hook set,
  // a grant is answered when its batch is applied, while the tests without it get CanAppend in the
  // pass that grants it.
  hooks.WriteAppendMeasure = [&](const txlog::AppendedMeasure& rec) {
    logged.push_back(rec);
    return logged.size() == 1 ? firstBatch : secondBatch;
  };
  worker_.setHooks(std::move(hooks));
  addMetric(kID, MetricType::Cumulative);
  // Appended directly, past queue and locks. On an empty page the second append would wait until
  // the first is applied, and the cases below could not all be decided in one pass.
  worker_.metrics().at(kID)->AppendMeasure(50, 1);  // the page's first value is known
  // The applied state stays at timestamp 50 and value 1 for the whole pass. Measured against that
  // alone, {90, 6} and {110, 4} would both be accepted; they are refused because the newest grant,
  // {100, 5}, is what counts.
  struct Case {
    std::uint32_t t;
    double v;
    ResultCode want;
  } cases[] = {
      {100, 5, CanAppend},
      {90, 6, ExpiredMeasure},     // older than the granted 100, though newer than nothing applied
      {100, 6, ExpiredMeasure},    // equal to the granted timestamp
      {110, 4, NonMonotonicValue},  // below the granted 5
      {110, 5, CanAppend},         // granted while the first is pending
      {120, std::numeric_limits<double>::quiet_NaN(), UnstorableValue},
  };
  // Sized up front, since the jobs keep pointers to the elements and growing the vector would move
  // them.
  std::vector<OneShot<tryAppendMeasureResult>> results(std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    worker_.appendJobToWorkerQueue(
        tryAppendMeasureReq{kID, cases[i].t, cases[i].v, &results[i]});
  }
  worker_.DoWork();
  // Refusals are answered at once, grants once their records are applied.
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    if (cases[i].want == CanAppend) {
      EXPECT_FALSE(results[i].ready()) << i;
    } else {
      ASSERT_TRUE(results[i].ready()) << i;
      EXPECT_EQ(results[i].get().result_code, cases[i].want) << i;
    }
  }
  // Refused appends never reach the log hook, so it saw two of the six cases.
  EXPECT_EQ(logged, (std::vector<txlog::AppendedMeasure>{{kID, 100, 5}, {kID, 110, 5}}));
  EXPECT_EQ(entry(kID)->pending_appends, 2);

  // Each applied batch answers exactly the grants logged into it.
  auto applyBatch = [&](std::shared_ptr<WaitHandle> handle, txlog::Record rec) {
    // The handle has to be the one the hook returned for the grant, because it ties the batch to
    // its waiting answers. The fixture's apply() makes a new handle that belongs to no grant.
    txlog::Changes changes;
    changes.Records = {std::move(rec)};
    changes.WaitCh = std::move(handle);
    worker_.appendJobToWorkerQueue(Job(std::move(changes)));
    worker_.DoWork();
  };
  applyBatch(firstBatch, appended(100, 5));
  ASSERT_TRUE(results[0].ready());
  EXPECT_EQ(results[0].get().result_code, CanAppend);
  EXPECT_FALSE(results[4].ready());
  applyBatch(secondBatch, appended(110, 5));
  ASSERT_TRUE(results[4].ready());
  EXPECT_EQ(results[4].get().result_code, CanAppend);
  EXPECT_EQ(worker_.metrics().at(kID)->until, 110u);
  EXPECT_EQ(entry(kID), nullptr);
}

// All grants of one batch share a handle, but the worker answers only one receiver itself. The
// rest depend on each receiver calling answerFanOut with the result it got.
TEST_F(WorkerTest, TheAnswersOfABatchAreHandedOnFromReceiverToReceiver) {
  auto batchHandle = std::make_shared<WaitHandle>();
  WorkerHooks hooks;
  hooks.WriteAppendMeasure = [&](const txlog::AppendedMeasure&) { return batchHandle; };
  worker_.setHooks(std::move(hooks));
  addMetric(kID, MetricType::Instant);
  // As above, a first measure on the page lets all the appends be granted in a single pass.
  worker_.metrics().at(kID)->AppendMeasure(10, 1);
  // With two wake-ups per receiver, seven grants make 1 + 2 + 4.
  constexpr std::size_t kGrants = 7;
  std::vector<OneShot<tryAppendMeasureResult>> results(kGrants);
  std::vector<txlog::Record> records;
  for (std::size_t i = 0; i < kGrants; ++i) {
    const auto t = static_cast<std::uint32_t>(20 + i);
    worker_.appendJobToWorkerQueue(tryAppendMeasureReq{kID, t, 2, &results[i]});
    records.push_back(appended(t, 2));
  }
  worker_.DoWork();
  txlog::Changes changes;
  changes.Records = std::move(records);
  changes.WaitCh = batchHandle;
  worker_.appendJobToWorkerQueue(Job(std::move(changes)));
  worker_.DoWork();
  // The worker wakes the first receiver only; each passes the answer on to two
  // more, as the connection threads do, until all have it.
  for (std::size_t i = 1; i < kGrants; ++i) EXPECT_FALSE(results[i].ready()) << i;
  for (std::size_t i = 0; i < kGrants; ++i) {
    ASSERT_TRUE(results[i].ready()) << i;
    tryAppendMeasureResult r = results[i].get();
    EXPECT_EQ(r.result_code, CanAppend);
    EXPECT_EQ(r.fan_out_index, i);
    // Skipping this would leave later receivers without an answer, and a following ASSERT on
    // ready() would fail.
    answerFanOut(r);
  }
  // The last of the seven timestamps is 20 + 6.
  EXPECT_EQ(worker_.metrics().at(kID)->until, 26u);
  EXPECT_EQ(entry(kID), nullptr);
}

// Counterpart to the tests that seed the page with a measure: here the page is empty, so the
// second append is held back although 20 is newer than 10. It is granted in the pass that applies
// the first.
TEST_F(WorkerTest, WhileTheFirstMeasureOfAPageIsPendingTheNextWaits) {
  addMetric(kID, MetricType::Instant);
  OneShot<tryAppendMeasureResult> first, second;
  worker_.appendJobToWorkerQueue(tryAppendMeasureReq{kID, 10, 1, &first});
  worker_.appendJobToWorkerQueue(tryAppendMeasureReq{kID, 20, 2, &second});
  worker_.DoWork();
  EXPECT_EQ(first.get().result_code, CanAppend);
  EXPECT_FALSE(second.ready());
  apply({appended(10, 1)});
  ASSERT_TRUE(second.ready());
  EXPECT_EQ(second.get().result_code, CanAppend);
  apply({appended(20, 2)});
  EXPECT_EQ(entry(kID), nullptr);
}

TEST_F(WorkerTest, WithAppendsPendingANearlyFullPageWaitsForAnExactCheck) {
  addMetric(kID, MetricType::Instant);
  // The reference stays in use across the passes below, so the final check with Fits sees the page
  // with the first append applied.
  _metric& m = *worker_.metrics().at(kID);
  std::uint32_t t = 1000;
  double v = 0;
  // Irregular but repeatable steps: the timestamp rises by 1 to 97, so no measure is expired, and
  // the value rises by up to 10000.02.
  auto next = [&] {
    t += 1 + (t * 7919u) % 97u;
    v += static_cast<double>((t * 104729u) % 1000003u) / 100.0;
  };
  // Fill until one pending measure and one more could pass the page limit.
  while (m.page().Size() + 2 * kMaxMeasureSpace <= atree::DataPagePayloadSize) {
    m.AppendMeasure(t, v);
    next();
  }
  OneShot<tryAppendMeasureResult> first, second;
  worker_.appendJobToWorkerQueue(tryAppendMeasureReq{kID, t, v, &first});
  // Kept before next() moves on, because the record applied later must carry the same pair that
  // was granted.
  std::uint32_t t1 = t;
  double v1 = v;
  next();
  worker_.appendJobToWorkerQueue(tryAppendMeasureReq{kID, t, v, &second});
  worker_.DoWork();
  ASSERT_EQ(first.get().result_code, CanAppend);
  EXPECT_FALSE(second.ready());
  EXPECT_EQ(entry(kID)->wait_queue.size(), 1u);
  apply({appended(t1, v1)});
  // Checked exactly now, against the page that holds the first.
  ASSERT_TRUE(second.ready());
  tryAppendMeasureResult r = second.get();
  // Either answer can be right, depending on how well the last measures compress. What counts is
  // that it agrees with the page as it stands now.
  EXPECT_EQ(r.result_code, m.Fits(t, v) ? CanAppend : NewPage);
}

TEST_F(WorkerTest, SingleAppendRulesAndABatchWithoutRecordsReleasesItsLock) {
  addMetric(kID, MetricType::Cumulative);
  struct Case {
    std::uint32_t t;
    double v;
    ResultCode want;
  } cases[] = {
      {0, 1, ExpiredMeasure},      // timestamp 0 on an empty metric is expired
      {10, -1, NonMonotonicValue},  // below the empty cumulative metric's 0
      {10, 0, CanAppend},
  };
  // A refusal takes no lock and changes nothing, so each case meets the same empty metric. Only
  // the last one is granted.
  for (const Case& c : cases) {
    OneShot<tryAppendMeasureResult> r;
    worker_.appendJobToWorkerQueue(tryAppendMeasureReq{kID, c.t, c.v, &r});
    worker_.DoWork();
    EXPECT_EQ(r.get().result_code, c.want) << c.t << " " << c.v;
  }
  // Gives back the shared lock of the granted append; the exclusive lock requested next could not
  // be granted before that.
  apply({appended(10, 0)});
  OneShot<tryAppendMeasuresResult> lock;
  worker_.appendJobToWorkerQueue(tryAppendMeasuresReq{kID, &lock});
  worker_.DoWork();
  ASSERT_EQ(lock.get().result_code, CanAppend);
  OneShot<bool> released;
  // A batch normally gives up its lock with its last record. One that logs no record has to ask
  // for the release, and the lock entry is then gone as well.
  worker_.appendJobToWorkerQueue(releaseXLockReq{kID, &released});
  worker_.DoWork();
  EXPECT_TRUE(released.get());
  EXPECT_TRUE(worker_.metricLockEntries().empty());
}

TEST_F(WorkerTest, AnAppendThatDoesNotFitTakesTheExclusiveLockWithTheFullPage) {
  addMetric(kID, MetricType::Instant);
  std::uint32_t t = 1000;
  double v = 0;
  // Irregular measures fill the page quickly.
  std::vector<Measure> ms;
  // Appends directly to the metric until one does not fit. That measure is left in t and v and is
  // the one sent through the queue.
  while (worker_.metrics().at(kID)->Fits(t, v)) {
    worker_.metrics().at(kID)->AppendMeasure(t, v);
    t += 1 + (t * 7919u) % 97u;
    v += static_cast<double>((t * 104729u) % 1000003u) / 100.0;
  }
  OneShot<tryAppendMeasureResult> r;
  worker_.appendJobToWorkerQueue(tryAppendMeasureReq{kID, t, v, &r});
  worker_.DoWork();
  tryAppendMeasureResult res = r.get();
  // NewPage is a grant, not a refusal: the append now holds the exclusive lock and receives a
  // description of the full page. It begins at 1000, the first timestamp appended, and its two
  // sizes add up to the size of the page.
  ASSERT_EQ(res.result_code, NewPage);
  EXPECT_TRUE(entry(kID)->xlock);
  EXPECT_EQ(res.filled_page.since, 1000u);
  EXPECT_EQ(res.filled_page.timestamps_size + res.filled_page.values_size,
            worker_.metrics().at(kID)->page().Size());
  EXPECT_FALSE(res.filled_page.timestamps_chunks.empty());

  // Applying this record starts the metric's page afresh with the one measure, so since and until
  // are both t. It also sets the root and last page numbers to 1 and releases the lock.
  apply({txlog::AppendedMeasureWithOverflowExtended{{kID, t, v, false, 1, true, 1, {}}, false}});
  const _metric& m = *worker_.metrics().at(kID);
  EXPECT_EQ(m.since, t);
  EXPECT_EQ(m.until, t);
  EXPECT_EQ(m.root_page_no, 1u);
  EXPECT_EQ(m.last_page_no, 1u);
  EXPECT_TRUE(worker_.metricLockEntries().empty());
}

TEST_F(WorkerTest, CurrentValueAndFreedPagesGoThroughTheHooks) {
  std::vector<std::uint32_t> freedData, freedIndex;
  // -1 means that the hook was not called; the batches here have log numbers 1 and 3.
  std::int64_t snapshot = -1;
  WorkerHooks hooks;
  hooks.FreeDataPages = [&](std::span<const std::uint32_t> p) {
    freedData.assign(p.begin(), p.end());
  };
  hooks.FreeIndexPages = [&](std::span<const std::uint32_t> p) {
    freedIndex.assign(p.begin(), p.end());
  };
  hooks.DumpSnapshot = [&](std::int64_t n) { snapshot = n; };
  worker_.setHooks(hooks);
  addMetric(kID, MetricType::Instant);
  // Adding the metric applied an ordinary batch, and that one wrote no snapshot.
  EXPECT_EQ(snapshot, -1);
  OneShot<tryDeleteMetricResult> del;
  worker_.appendJobToWorkerQueue(tryDeleteMetricReq{kID, &del});
  worker_.DoWork();
  ASSERT_EQ(del.get().result_code, Succeed);

  // Setting ExitWaitGroup marks the final batch. The count is raised before the worker gets the
  // group, and the worker lowers it when it is done, so the wait of zero seconds at the end
  // succeeds only if that has already happened.
  auto exitGroup = std::make_shared<WaitGroup>();
  exitGroup->add(1);
  txlog::Changes changes;
  // Data pages 4 and 5 and index page 9 go to separate hooks. The hooks copy the numbers, because
  // a span does not own them.
  changes.Records = {txlog::DeletedMetric{kID, {4, 5}, {9}}};
  changes.LogNumber = 3;
  changes.ExitWaitGroup = exitGroup;
  changes.WaitCh = std::make_shared<WaitHandle>();
  auto handle = changes.WaitCh;
  worker_.appendJobToWorkerQueue(Job(std::move(changes)));
  worker_.DoWork();
  EXPECT_EQ(freedData, (std::vector<std::uint32_t>{4, 5}));
  EXPECT_EQ(freedIndex, (std::vector<std::uint32_t>{9}));
  EXPECT_EQ(snapshot, 3);  // the final batch always writes a snapshot
  EXPECT_TRUE(handle->closed());
  EXPECT_TRUE(exitGroup->wait_for(std::chrono::seconds(0)));
}

// Broken invariants end the process with their codes; Abort writes to
// standard output, which the death test cannot see, so it is sent to stderr.
void redirectStdout() { ::dup2(STDERR_FILENO, STDOUT_FILENO); }

// Like the functions after it, this is run by EXPECT_EXIT in a child process and has to end that
// process itself; a normal return would fail the test. Here a shared lock is released on metric
// 42, which nobody has locked.
void releaseWithoutLock() {
  redirectStdout();
  Worker w;
  w.metricRUnlock(42);
  w.DoWork();
}

void jobOfNoKind() {
  redirectStdout();
  Worker w;
  // A default Job holds std::monostate, which is none of the kinds the worker handles.
  w.appendJobToWorkerQueue(Job());
  w.DoWork();
}

void applyAppendToNoMetric() {
  redirectStdout();
  Worker w;
  txlog::Changes c;
  // The record names metric 7, which was never added to this worker.
  c.Records = {txlog::AppendedMeasure{kID, 1, 1}};
  w.appendJobToWorkerQueue(Job(std::move(c)));
  w.DoWork();
}

void applyAddTwice() {
  redirectStdout();
  Worker w;
  OneShot<ResultCode> r;
  w.appendJobToWorkerQueue(tryAddMetricReq{kID, &r});
  w.DoWork();  // the add is granted before its record can come back
  txlog::Changes c;
  // The first record creates the metric, and the second finds it there while the same batch is
  // being applied.
  c.Records = {txlog::AddedMetric{kID, MetricType::Instant, 0},
               txlog::AddedMetric{kID, MetricType::Instant, 0}};
  w.appendJobToWorkerQueue(Job(std::move(c)));
  w.DoWork();
}

TEST(WorkerDeathTest, BrokenInvariantsAbortWithTheirCodes) {
  // In this style googletest starts the test binary again for each death test instead of only
  // forking, which also works when the process has other threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(releaseWithoutLock(),
              ::testing::ExitedWithCode(ExitCodeOf(AbortCode::NoLockEntryBug)),
              "drainQueues: lockEntry not found for the metric 42");
  EXPECT_EXIT(jobOfNoKind(),
              ::testing::ExitedWithCode(ExitCodeOf(AbortCode::UnknownWorkerQueueItemBug)),
              "bug: unknown worker queue item type std::monostate");
  EXPECT_EXIT(applyAppendToNoMetric(),
              ::testing::ExitedWithCode(ExitCodeOf(AbortCode::NoMetricBug)),
              "appendMeasure: metric 7 not found");
  EXPECT_EXIT(applyAddTwice(), ::testing::ExitedWithCode(ExitCodeOf(AbortCode::MetricAddedBug)),
              "addMetric: metric 7 already added");
}

}  // namespace
}  // namespace quarvel::database
