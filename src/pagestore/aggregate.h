// Period aggregation: one record per local hour, day or month.
//
// Measures reach an aggregator newest first, first from the metric's in-memory
// page (on the worker), then from its stored pages (on the connection thread),
// so one aggregator object is carried across both. It serves one request and is
// used by one thread at a time; it is not locked.
//
// A period is a half-open span of time [start, next start) in the process's
// local time zone (TZ honoured); its period value is the Unix time of its first
// second. The grouping:
//   hour   local HH:00:00 to the next HH:00:00;
//   day    local 00:00:00 to the next midnight, or, with FirstHourOfDay h > 0,
//          from h o'clock to h o'clock of the next day (hours count modulo 24);
//   month  the 1st at 00:00:00 to the next 1st; with LastDayOfMonth L > 0 a month
//          ends with its day L (with its last day when it is shorter) and the
//          next one begins on the day after; with FirstHourOfDay h > 0 each of
//          those days begins at h o'clock.
// A local time that does not exist (a spring-forward gap) moves forward by the
// gap; one that occurs twice (autumn) is taken at its first occurrence. Period
// values never increase as timestamps decrease.
#pragma once

#include <algorithm>
#include <cstdint>

#include "foundation/quarvel.h"
#include "platform/error.h"
#include "protocol/proto.h"

namespace quarvel::atree {

// The period records of the listings; their fields are those of the stream.
using proto::CumulativePeriod;
using proto::InstantPeriod;

// Period value of a timestamp for the plain groupings.
[[nodiscard]] std::uint32_t groupByHour(std::uint32_t t);
[[nodiscard]] std::uint32_t groupByDay(std::uint32_t t);
[[nodiscard]] std::uint32_t groupByMonth(std::uint32_t t);

// The grouping function of one aggregator (its time2period). Calling it
// remembers the span of the period it found, and the spans over which the
// zone's UTC offset is known, so that a run of timestamps in one period costs a
// comparison each and the calendar is consulted about once per period.
class PeriodGrouping {
 public:
  // Error "unknown groupBy %d option" for a GroupBy other than 1, 2 or 3.
  [[nodiscard]] static Result<PeriodGrouping> Make(GroupBy groupBy, int firstHourOfDay,
                                                   int lastDayOfMonth);

  std::uint32_t operator()(std::uint32_t t) {
    if (t >= start_ && t < end_) return value_;
    return Locate(t);
  }

  // The four groupings that read FirstHourOfDay and LastDayOfMonth, whatever
  // this grouping's own kind; each works from scratch.
  [[nodiscard]] std::uint32_t groupByDayUsingFHD(std::uint32_t t) const;
  [[nodiscard]] std::uint32_t groupByMonthUsingFHD(std::uint32_t t) const;
  [[nodiscard]] std::uint32_t groupByMonthUsingLDM(std::uint32_t t) const;
  [[nodiscard]] std::uint32_t groupByMonthUsingFHDAndLDM(std::uint32_t t) const;

  // Unix seconds [start, end) of the period holding t; start lies before 1970
  // for the earliest timestamps in zones west of Greenwich (the period value
  // is then 0).
  struct Span {
    std::int64_t start = 0;
    std::int64_t end = 0;
    std::int64_t index = 0;  // the period's count (Boundary's argument)
  };
  [[nodiscard]] Span SpanOf(std::uint32_t t);

  enum class Kind : std::uint8_t { kHour, kDay, kMonth };
  PeriodGrouping(Kind kind, int firstHourOfDay, int lastDayOfMonth);

  // The span remembered by the last call that found one, if its period value
  // is `value`: every t in [start, end) then groups to `value` without the
  // calendar. False when nothing is remembered or it is another period.
  bool Remembered(std::uint32_t value, std::int64_t* start, std::int64_t* end) const {
    if (start_ >= end_ || value_ != value) return false;
    *start = start_;
    *end = end_;
    return true;
  }

 private:
  // A stretch of time over which the zone's UTC offset is known to be constant.
  struct OffsetSpan {
    std::int64_t lo = 1;
    std::int64_t hi = 0;
    std::int64_t offset = 0;
  };
  static constexpr int kOffsetSpans = 8;

  std::uint32_t Locate(std::uint32_t t);
  std::uint32_t Remember(const Span& span);
  std::int64_t OffsetAt(std::int64_t instant);
  // The first instant at which local clocks show localSeconds (seconds since
  // 1970-01-01 00:00 local); a time inside a gap moves forward by the gap.
  std::int64_t FromLocal(std::int64_t localSeconds);
  std::int64_t Boundary(std::int64_t index);

  Kind kind_;
  int firstHourOfDay_;      // as requested
  int lastDayOfMonth_;      // as requested
  int hourOfDay_;           // 0 to 23: the hour at which days begin
  int monthEndDay_;         // 0: months end on their last day
  std::int64_t start_ = 1;  // remembered period span; empty at first
  std::int64_t end_ = 0;
  std::int64_t index_ = 0;  // the remembered period's count
  std::uint32_t value_ = 0;
  OffsetSpan offsets_[kOffsetSpans];
  int nextOffsetSpan_ = 0;
};

// How many leading timestamps of ts[0..n) (decreasing) lie in [since, until]
// and in the remembered span of the period being accumulated (value `period`,
// with `entries` measures so far): the run FeedRun takes. Decreasing
// timestamps leave the run at its older end only, once the first is in it.
inline int RunLength(const PeriodGrouping& grouping, int entries, std::uint32_t period,
                     const std::uint32_t* ts, int n, std::uint32_t since, std::uint32_t until) {
  std::int64_t lo = 0;
  std::int64_t hi = 0;
  if (n == 0 || entries == 0 || !grouping.Remembered(period, &lo, &hi)) return 0;
  lo = std::max<std::int64_t>(lo, since);
  hi = std::min<std::int64_t>(hi, static_cast<std::int64_t>(until) + 1);
  if (ts[0] < lo || ts[0] >= hi) return 0;
  // lo is at most ts[0], so it fits once raised to 0.
  const std::uint32_t first = static_cast<std::uint32_t>(std::max<std::int64_t>(lo, 0));
  // The run's older end by halving rather than a test per measure: the
  // timestamps decrease, so those in the run come first. A run that reaches
  // the block's end costs one test.
  if (ts[n - 1] >= first) return n;
  return static_cast<int>(std::partition_point(ts + 1, ts + n - 1,
                                               [first](std::uint32_t t) { return t >= first; }) -
                          ts);
}

struct InstantAggregatorOptions {
  quarvel::GroupBy GroupBy = quarvel::GroupBy::GroupByHour;
  int FirstHourOfDay = 0;  // 0 or below: not used
  int LastDayOfMonth = 0;  // 0 or below: not used
};

struct CumulativeAggregatorOptions {
  quarvel::GroupBy GroupBy = quarvel::GroupBy::GroupByHour;
  int FirstHourOfDay = 0;
  int LastDayOfMonth = 0;
};

// Minimum, maximum and average of the values of each period.
class InstantAggregator {
 public:
  // Measures must be fed with decreasing timestamps. Returns true when (t, v)
  // closed the period being accumulated, which is then written into *period.
  bool Feed(std::uint32_t t, double v, InstantPeriod* period) {
    const std::uint32_t p = time2period_(t);
    if (entries_ == 0) {
      Start(p, t, v);
      return false;
    }
    if (p != currentPeriod_) {
      FillPeriod(t, period);
      Start(p, t, v);
      return true;
    }
    // Without branches: extremes of a wandering gauge are too frequent to
    // predict. Stored values are never NaN, so this equals the if/else form.
    min_ = v < min_ ? v : min_;
    max_ = v > max_ ? v : max_;
    total_ += v;
    ++entries_;
    since_ = t;
    return false;
  }

  // Feeds the leading measures of ts[0..n) (decreasing timestamps) that lie in
  // [since, until] and in the remembered span of the period being
  // accumulated, in one loop without the grouping; returns how many it took
  // (0 when the first is not such a measure). Each is taken exactly as Feed
  // would take it, sums in the same order.
  int FeedRun(const std::uint32_t* ts, const double* vs, int n, std::uint32_t since,
              std::uint32_t until) {
    const int k = RunLength(time2period_, entries_, currentPeriod_, ts, n, since, until);
    if (k == 0) return 0;
    // The values alone, in one loop: the sum is the loop's only chain.
    double mn = min_;
    double mx = max_;
    double total = total_;
    for (int i = 0; i < k; ++i) {
      const double v = vs[i];
      mn = v < mn ? v : mn;
      mx = v > mx ? v : mx;
      total += v;
    }
    min_ = mn;
    max_ = mx;
    total_ = total;
    entries_ += k;
    since_ = ts[k - 1];
    return k;
  }

  // Fills *period from the current period; prevTimestamp is the timestamp of
  // the measure just older than the period, 0 when there is none.
  void FillPeriod(std::uint32_t prevTimestamp, InstantPeriod* period) const;

  int entries() const { return entries_; }

 private:
  friend Result<InstantAggregator> NewInstantAggregator(const InstantAggregatorOptions& opts);
  explicit InstantAggregator(PeriodGrouping time2period) : time2period_(time2period) {}

  void Start(std::uint32_t p, std::uint32_t t, double v) {
    currentPeriod_ = p;
    since_ = until_ = t;
    min_ = max_ = total_ = v;
    entries_ = 1;
  }

  PeriodGrouping time2period_;  // reads FirstHourOfDay and LastDayOfMonth
  std::uint32_t currentPeriod_ = 0;
  std::uint32_t since_ = 0;
  std::uint32_t until_ = 0;
  double min_ = 0;
  double max_ = 0;
  double total_ = 0;
  int entries_ = 0;
};

// End value and increase of a running total in each period.
class CumulativeAggregator {
 public:
  bool Feed(std::uint32_t t, double v, CumulativePeriod* period) {
    const std::uint32_t p = time2period_(t);
    if (entries_ == 0) {
      Start(p, t, v);
      return false;
    }
    if (p == currentPeriod_) {
      since_ = t;
      sinceValue_ = v;
      ++entries_;
      return false;
    }
    FillPeriod(t, v, period);
    Start(p, t, v);
    return true;
  }

  // As InstantAggregator::FeedRun.
  int FeedRun(const std::uint32_t* ts, const double* vs, int n, std::uint32_t since,
              std::uint32_t until) {
    const int k = RunLength(time2period_, entries_, currentPeriod_, ts, n, since, until);
    if (k > 0) {
      since_ = ts[k - 1];
      sinceValue_ = vs[k - 1];
      entries_ += k;
    }
    return k;
  }

  // prevTimestamp and value are those of the measure just older than the
  // period; prevTimestamp 0 when there is none (value is then not read).
  void FillPeriod(std::uint32_t prevTimestamp, double value, CumulativePeriod* period) const;

  int entries() const { return entries_; }

 private:
  friend Result<CumulativeAggregator> NewCumulativeAggregator(
      const CumulativeAggregatorOptions& opts);
  explicit CumulativeAggregator(PeriodGrouping time2period) : time2period_(time2period) {}

  void Start(std::uint32_t p, std::uint32_t t, double v) {
    currentPeriod_ = p;
    since_ = until_ = t;
    sinceValue_ = untilValue_ = v;
    entries_ = 1;
  }

  PeriodGrouping time2period_;  // reads FirstHourOfDay and LastDayOfMonth
  std::uint32_t currentPeriod_ = 0;
  std::uint32_t since_ = 0;
  std::uint32_t until_ = 0;
  double sinceValue_ = 0;
  double untilValue_ = 0;
  int entries_ = 0;
};

// Feeds the measures of ts[0..n), vs[0..n) (decreasing timestamps) that lie
// in [since, until] to the aggregator (either kind), by runs of one period
// where it can: measures above until are passed over, and the first one below
// since ends the feeding. Each period closed on the way goes to emit(period),
// which returns false to stop. Returns the index of the measure below since, n
// when there is none, or -1 when emit stopped. The periods are those of
// feeding each measure in turn to Feed.
template <class Aggregator, class Period, class Emit>
int FeedMeasures(Aggregator& agg, const std::uint32_t* ts, const double* vs, int n,
                 std::uint32_t since, std::uint32_t until, Period* period, Emit&& emit) {
  for (int i = 0; i < n;) {
    // Most measures continue the period being accumulated.
    if (const int k = agg.FeedRun(ts + i, vs + i, n - i, since, until); k > 0) {
      i += k;
      continue;
    }
    const std::uint32_t t = ts[i];
    if (t < since) return i;
    if (t <= until && agg.Feed(t, vs[i], period) && !emit(*period)) return -1;
    ++i;
  }
  return n;
}

[[nodiscard]] Result<InstantAggregator> NewInstantAggregator(const InstantAggregatorOptions& opts);
[[nodiscard]] Result<CumulativeAggregator> NewCumulativeAggregator(
    const CumulativeAggregatorOptions& opts);

}  // namespace quarvel::atree
