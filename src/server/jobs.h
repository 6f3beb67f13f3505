// The jobs that connection threads and the log writer hand to the worker, and
// the result codes of the worker's try and start steps.
//
// A job is a plain struct with a one-shot result slot (result_ch; an add may
// use a Waiter instead): the worker fills it exactly once and never waits for
// the submitting thread, which waits on the matching future. Jobs travel by move
// through the worker queue and a metric's wait queue.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <variant>
#include <vector>

#include "durability/metric.h"
#include "durability/txlog_records.h"
#include "foundation/quarvel.h"
#include "platform/sync.h"

namespace quarvel::atree {
class Listing;
}  // namespace quarvel::atree

namespace quarvel::database {

class PendingAnswer;

// Result codes of the worker's steps (one byte). A scoped type, so that a
// code is never taken for a wire code or a count; its names are used
// unqualified in this namespace (using enum below). ResultCode{} (0) is no
// code: a default result slot, or an append step's "in order".
enum class ResultCode : std::uint8_t {
  QueryDone = 1,
  UntilFound = 2,
  UntilNotFound = 3,
  NoMetric = 4,
  MetricDuplicate = 5,
  Succeed = 6,
  NewPage = 7,
  ExpiredMeasure = 8,
  NonMonotonicValue = 9,
  CanAppend = 10,
  WrongMetricType = 11,
  // append: the metric cannot store the value (NaN, an infinity, or a scaled
  // value or difference outside the value codec's range); nothing is stored
  UnstorableValue = 12,
  // a change whose log record could not be written (the server is stopping)
  LogFailed = 13,
};
using enum ResultCode;

// The acceptance rule of a measure (t, v), the one rule of single and batch
// appends, in this order:
//   1. t <= until, the newest timestamp (granted or applied): ExpiredMeasure;
//      on an empty metric that is 0, so t = 0 is expired;
//   2. cumulative and v below untilValue, the newest value: NonMonotonicValue;
//      on an empty metric that is 0, so a negative value is refused;
//   3. a value the page's value chunk cannot store: UnstorableValue.
// ResultCode{} accepts it. The fit rule (PageBuffers::Fits) then chooses
// between the page and a new one, and a value that cannot start a new page
// (PageBuffers::CanStartPage) is UnstorableValue too. A refusal takes no lock
// and changes nothing. AcceptOrder is rules 1 and 2, for a batch that checks
// rule 3 and the fit rule in one pass (PageBuffers::TryAppend).
inline ResultCode AcceptOrder(MetricType type, std::uint32_t until, double untilValue,
                              std::uint32_t t, double v) {
  if (t <= until) return ExpiredMeasure;
  if (type == MetricType::Cumulative && v < untilValue) return NonMonotonicValue;
  return ResultCode{};
}
inline ResultCode AcceptMeasure(MetricType type, std::uint32_t until, double untilValue,
                                const PageBuffers& page, std::uint32_t t, double v) {
  if (ResultCode code = AcceptOrder(type, until, untilValue, t, v); code != ResultCode{}) {
    return code;
  }
  if (!page.CanStore(v)) return UnstorableValue;
  return ResultCode{};
}

// Result of the get job.
struct Metric {
  MetricType metric_type = MetricType::Instant;
  std::uint8_t frac_digits = 0;
  ResultCode result_code{};
};

struct tryDeleteMetricResult {
  ResultCode result_code{};
  std::uint32_t root_page_no = 0;
};

struct tryDeleteMeasuresResult {
  ResultCode result_code{};
  std::uint32_t root_page_no = 0;
};

// filled_page is set only with NewPage. CanAppend: the worker logged the
// measure's record itself (worker.h, pending single appends) and answers only
// once that record is durable and applied, so the connection thread is woken
// once per append; without a log hook (tests) it answers at once.
struct tryAppendMeasureResult;
// The answers of the granted single appends of one applied batch, in grant
// order. The worker sets the first; whoever receives the answer at index i
// passes it on to 2i+1 and 2i+2 (answerFanOut), so the wake-ups of a batch's
// connection threads spread over those threads instead of all falling on the
// worker.
using AppliedAppends = std::vector<OneShot<tryAppendMeasureResult>*>;

struct tryAppendMeasureResult {
  FilledPage filled_page;
  ResultCode result_code{};
  std::shared_ptr<const AppliedAppends> fan_out;  // CanAppend after a batch only
  std::size_t fan_out_index = 0;
};

// Passes a CanAppend answer on to the receiver's two successors in fan_out.
void answerFanOut(const tryAppendMeasureResult& received);

struct tryAppendMeasureReq;
// An outcome of a single append's try step other than its grant, to the
// request's result slot or its pending answer.
void deliverAppendResult(tryAppendMeasureReq& req, tryAppendMeasureResult r);

// With CanAppend the exclusive lock is held and the working copies belong to
// the batch's connection thread until it releases the lock.
struct tryAppendMeasuresResult {
  ResultCode result_code{};
  MetricType metric_type = MetricType::Instant;
  std::uint8_t frac_digits = 0;
  std::uint32_t since = 0;
  std::uint32_t until = 0;
  double until_value = 0;
  std::uint32_t root_page_no = 0;
  std::uint32_t prev_page_no = 0;
  PageBuffers working_copies;  // TimestampsBuf, ValuesBuf, Timestamps, Values
};

// The result slots point at OneShots on the submitting thread's stack; that
// thread waits on them, so they outlive the job.
//
// An add with applied set (and a WriteAddedMetric hook) is answered in one
// wake-up: the worker stores the code in *result_code, and on Succeed logs the
// AddedMetric record itself (metric_type, frac_digits) and enlists applied in
// the record's batch handle, which it closes once the batch is applied; on
// MetricDuplicate it wakes applied at once. result_ch is not used then.
struct tryAddMetricReq {
  std::uint32_t metric_id = 0;
  OneShot<ResultCode>* result_ch = nullptr;
  MetricType metric_type = MetricType::Instant;
  int frac_digits = 0;
  ResultCode* result_code = nullptr;
  Waiter* applied = nullptr;
  // Set to the record's batch before applied is enlisted in it, when given.
  std::shared_ptr<WaitHandle>* batch = nullptr;
};

struct tryGetMetricReq {
  std::uint32_t metric_id = 0;
  OneShot<Metric>* result_ch = nullptr;
};

struct tryDeleteMetricReq {
  std::uint32_t metric_id = 0;
  OneShot<tryDeleteMetricResult>* result_ch = nullptr;
};

struct tryDeleteMeasuresReq {
  std::uint32_t metric_id = 0;
  std::uint32_t since = 0;  // carried, not used: every measure is deleted
  OneShot<tryDeleteMeasuresResult>* result_ch = nullptr;
};

// With answer set, result_ch is not used: the answer of a granted append is
// sent for its connection once its batch is applied (the answer stage), and
// every other outcome is handed to answer (pending_answer.h).
struct tryAppendMeasureReq {
  std::uint32_t metric_id = 0;
  std::uint32_t timestamp = 0;
  double value = 0;
  OneShot<tryAppendMeasureResult>* result_ch = nullptr;
  std::shared_ptr<PendingAnswer> answer = nullptr;
};

struct tryAppendMeasuresReq {
  std::uint32_t metric_id = 0;
  OneShot<tryAppendMeasuresResult>* result_ch = nullptr;
};

// Hands back the exclusive lock of a batch append that ended without writing a
// record with the hold flag clear (no measures, or a rejection with nothing
// pending). Answered once the lock is released.
struct releaseXLockReq {
  std::uint32_t metric_id = 0;
  OneShot<bool>* result_ch = nullptr;
};

// Takes a metric's exclusive lock on behalf of start-up recovery, which is
// about to log the overflow record of a REDO file it replays: the worker
// applies that record like the one of a connection's page append, releasing
// the lock. Only while no connection is served, so the metric has no lock
// entry. Answered once the lock is held.
struct lockForREDOReplayReq {
  std::uint32_t metric_id = 0;
  OneShot<bool>* result_ch = nullptr;
};

// ---- the list job (query.h has its start step) ----
//
// The listing (its writer, aggregator and open cumulative record) belongs to
// the connection thread; it is lent to the worker with the job and comes back
// with the result. The worker runs only its start step, which buffers records
// and never sends. The result: QueryDone, UntilFound or UntilNotFound (where
// the disk part begins is kept in the listing), NoMetric or WrongMetricType.
struct tryListReq {
  std::uint32_t metric_id = 0;
  atree::Listing* listing = nullptr;
  OneShot<ResultCode>* result_ch = nullptr;
};

// One metric of the listing of every metric: its attributes and its newest
// measure (until 0: it has none).
struct MetricSummary {
  std::uint32_t metric_id = 0;
  MetricType metric_type = MetricType::Instant;
  std::uint8_t frac_digits = 0;
  std::uint32_t until = 0;
  double until_value = 0;
};

// Every metric, in no particular order. Takes no lock: the worker reads its
// own table in one step.
struct tryListMetricsReq {
  OneShot<std::vector<MetricSummary>>* result_ch = nullptr;
};

// std::monostate stands for a job of no known kind; the worker aborts on it.
using Job = std::variant<std::monostate, tryAddMetricReq, tryGetMetricReq, tryDeleteMetricReq,
                         tryDeleteMeasuresReq, tryAppendMeasureReq, tryAppendMeasuresReq,
                         releaseXLockReq, txlog::Changes, tryListReq,
                         lockForREDOReplayReq, tryListMetricsReq>;

// The type name of a job, for the worker's bug messages.
std::string_view JobTypeName(const Job& job);

}  // namespace quarvel::database
