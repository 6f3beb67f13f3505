#include "pagestore/aggregate.h"

#include <time.h>

#include <algorithm>
#include <limits>

namespace quarvel::atree {

namespace {

constexpr std::int64_t kSecondsPerHour = 3600;
constexpr std::int64_t kSecondsPerDay = 86400;

// Two probes this far apart that show the same UTC offset are taken to mean
// that the offset did not change in between: no zone changes its clocks twice
// within half a day.
constexpr std::int64_t kOffsetProbe = 12 * kSecondsPerHour;

// How far a first guess of a period may be off (a gap or a repeated hour moves
// a boundary by at most one period).
constexpr int kMaxAdjustSteps = 4;

std::int64_t FloorDiv(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// Days since 1970-01-01 of a proleptic Gregorian date (month 1 to 12).
std::int64_t DaysFromCivil(std::int64_t y, int m, int d) {
  y -= m <= 2;
  const std::int64_t era = FloorDiv(y, 400);
  const std::int64_t yoe = y - era * 400;
  const std::int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

struct CivilDate {
  std::int64_t y;
  int m;  // 1 to 12
  int d;  // 1 to 31
};

CivilDate CivilFromDays(std::int64_t z) {
  z += 719468;
  const std::int64_t era = FloorDiv(z, 146097);
  const std::int64_t doe = z - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const int d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  const int m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  return {yoe + era * 400 + (m <= 2), m, d};
}

int DaysInMonth(std::int64_t y, int m) {
  static constexpr int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (m != 2) return kDays[m - 1];
  const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  return leap ? 29 : 28;
}

// The zone's UTC offset at an instant, in seconds east of Greenwich.
std::int64_t RawOffset(std::int64_t instant) {
  const time_t t = static_cast<time_t>(instant);
  struct tm fields;
  if (localtime_r(&t, &fields) == nullptr) return 0;
  return fields.tm_gmtoff;
}

std::uint32_t PeriodValue(std::int64_t start) {
  return static_cast<std::uint32_t>(
      std::clamp<std::int64_t>(start, 0, std::numeric_limits<std::uint32_t>::max()));
}

}  // namespace

PeriodGrouping::PeriodGrouping(Kind kind, int firstHourOfDay, int lastDayOfMonth)
    : kind_(kind),
      firstHourOfDay_(firstHourOfDay),
      lastDayOfMonth_(lastDayOfMonth),
      hourOfDay_(firstHourOfDay > 0 ? firstHourOfDay % 24 : 0),
      monthEndDay_(lastDayOfMonth > 0 ? lastDayOfMonth : 0) {}

Result<PeriodGrouping> PeriodGrouping::Make(GroupBy groupBy, int firstHourOfDay,
                                            int lastDayOfMonth) {
  // An hourly grouping reads neither option and a daily one not the month's
  // last day (Boundary ignores them).
  switch (groupBy) {
    case GroupBy::GroupByHour:
      return PeriodGrouping(Kind::kHour, firstHourOfDay, lastDayOfMonth);
    case GroupBy::GroupByDay:
      return PeriodGrouping(Kind::kDay, firstHourOfDay, lastDayOfMonth);
    case GroupBy::GroupByMonth:
      return PeriodGrouping(Kind::kMonth, firstHourOfDay, lastDayOfMonth);
  }
  return Failf("unknown groupBy {} option", static_cast<int>(groupBy));
}

std::int64_t PeriodGrouping::OffsetAt(std::int64_t instant) {
  for (const OffsetSpan& span : offsets_) {
    if (instant >= span.lo && instant <= span.hi) return span.offset;
  }
  // A walk through the periods asks just beyond a known span again and again:
  // one probe a probe's distance past its end, if it shows the same offset,
  // grows the span over the instant (the same rule as below), so that a week
  // of hours costs a few zone look-ups instead of three per half day.
  for (OffsetSpan& span : offsets_) {
    if (span.lo > span.hi) continue;
    if (instant < span.lo && instant >= span.lo - kOffsetProbe) {
      if (RawOffset(span.lo - kOffsetProbe) != span.offset) continue;
      span.lo -= kOffsetProbe;
      return span.offset;
    }
    if (instant > span.hi && instant <= span.hi + kOffsetProbe) {
      if (RawOffset(span.hi + kOffsetProbe) != span.offset) continue;
      span.hi += kOffsetProbe;
      return span.offset;
    }
  }
  const std::int64_t offset = RawOffset(instant);
  OffsetSpan span{instant, instant, offset};
  if (RawOffset(instant - kOffsetProbe) == offset) span.lo = instant - kOffsetProbe;
  if (RawOffset(instant + kOffsetProbe) == offset) span.hi = instant + kOffsetProbe;
  offsets_[nextOffsetSpan_] = span;
  nextOffsetSpan_ = (nextOffsetSpan_ + 1) % kOffsetSpans;
  return offset;
}

std::int64_t PeriodGrouping::FromLocal(std::int64_t localSeconds) {
  // Offsets range within a day of Greenwich, so the offsets in force a day
  // before and a day after are the only candidates.
  const std::int64_t before = OffsetAt(localSeconds - kSecondsPerDay);
  const std::int64_t after = OffsetAt(localSeconds + kSecondsPerDay);
  // The usual case: one offset around, and every branch below gives a.
  if (before == after) return localSeconds - before;
  const std::int64_t a = localSeconds - before;
  const std::int64_t b = localSeconds - after;
  const bool aShows = OffsetAt(a) == before;
  const bool bShows = OffsetAt(b) == after;
  if (aShows && bShows) return std::min(a, b);  // shown twice: the first time
  if (aShows) return a;
  if (bShows) return b;
  // A gap: read with the offset from before the change, the time lands as far
  // after the gap's start as it lies after the last time shown before it.
  return a;
}

// The first instant of period `index`: an hour count, a day count or a month
// count (year × 12 + month − 1), all in local time.
std::int64_t PeriodGrouping::Boundary(std::int64_t index) {
  const std::int64_t hour = hourOfDay_ * kSecondsPerHour;
  switch (kind_) {
    case Kind::kHour:
      return FromLocal(index * kSecondsPerHour);
    case Kind::kDay:
      return FromLocal(index * kSecondsPerDay + hour);
    case Kind::kMonth: {
      // Month `index` begins on the day after the previous month's end.
      const std::int64_t prev = index - 1;
      const std::int64_t py = FloorDiv(prev, 12);
      const int pm = static_cast<int>(prev - py * 12) + 1;
      const int length = DaysInMonth(py, pm);
      const int endDay = monthEndDay_ > 0 ? std::min(monthEndDay_, length) : length;
      return FromLocal((DaysFromCivil(py, pm, 1) + endDay) * kSecondsPerDay + hour);
    }
  }
  return 0;
}

PeriodGrouping::Span PeriodGrouping::SpanOf(std::uint32_t t) {
  const std::int64_t local = static_cast<std::int64_t>(t) + OffsetAt(t);
  const std::int64_t days = FloorDiv(local, kSecondsPerDay);
  std::int64_t index = 0;
  switch (kind_) {
    case Kind::kHour:
      index = FloorDiv(local, kSecondsPerHour);
      break;
    case Kind::kDay:
      index = days;
      break;
    case Kind::kMonth: {
      const CivilDate date = CivilFromDays(days);
      index = date.y * 12 + date.m - 1;
      break;
    }
  }
  // The local calendar fields give the period of t except around a day start
  // that is not midnight, a month end that is not the last day, and changes of
  // the clocks: step to the period whose boundaries enclose t.
  std::int64_t start = Boundary(index);
  for (int step = 0; step < kMaxAdjustSteps && t < start; ++step) start = Boundary(--index);
  std::int64_t end = Boundary(index + 1);
  for (int step = 0; step < kMaxAdjustSteps && t >= end; ++step) {
    start = end;
    end = Boundary(++index + 1);
  }
  return {start, end, index};
}

std::uint32_t PeriodGrouping::Locate(std::uint32_t t) {
  // Queries walk backwards, so t most often lies in the period just before
  // the remembered one, which ends where that one starts: one boundary to
  // find. Boundaries never decrease with the index, so the period found is the one
  // SpanOf finds; an empty period (a boundary in a gap) takes the long way.
  if (start_ < end_ && t < start_) {
    const std::int64_t start = Boundary(index_ - 1);
    if (start <= t) return Remember({start, start_, index_ - 1});
  }
  const Span span = SpanOf(t);
  if (span.start <= t && t < span.end) return Remember(span);
  return PeriodValue(span.start);
}

std::uint32_t PeriodGrouping::Remember(const Span& span) {
  start_ = span.start;
  end_ = span.end;
  index_ = span.index;
  value_ = PeriodValue(span.start);
  return value_;
}

std::uint32_t PeriodGrouping::groupByDayUsingFHD(std::uint32_t t) const {
  return PeriodGrouping(Kind::kDay, firstHourOfDay_, 0).Locate(t);
}
std::uint32_t PeriodGrouping::groupByMonthUsingFHD(std::uint32_t t) const {
  return PeriodGrouping(Kind::kMonth, firstHourOfDay_, 0).Locate(t);
}
std::uint32_t PeriodGrouping::groupByMonthUsingLDM(std::uint32_t t) const {
  return PeriodGrouping(Kind::kMonth, 0, lastDayOfMonth_).Locate(t);
}
std::uint32_t PeriodGrouping::groupByMonthUsingFHDAndLDM(std::uint32_t t) const {
  return PeriodGrouping(Kind::kMonth, firstHourOfDay_, lastDayOfMonth_).Locate(t);
}

std::uint32_t groupByHour(std::uint32_t t) {
  return PeriodGrouping(PeriodGrouping::Kind::kHour, 0, 0)(t);
}
std::uint32_t groupByDay(std::uint32_t t) {
  return PeriodGrouping(PeriodGrouping::Kind::kDay, 0, 0)(t);
}
std::uint32_t groupByMonth(std::uint32_t t) {
  return PeriodGrouping(PeriodGrouping::Kind::kMonth, 0, 0)(t);
}

void InstantAggregator::FillPeriod(std::uint32_t prevTimestamp, InstantPeriod* period) const {
  period->period = currentPeriod_;
  period->since = prevTimestamp != 0 ? prevTimestamp : since_;
  period->until = until_;
  period->min = min_;
  period->max = max_;
  period->avg = total_ / entries_;
}

void CumulativeAggregator::FillPeriod(std::uint32_t prevTimestamp, double value,
                                      CumulativePeriod* period) const {
  period->period = currentPeriod_;
  if (prevTimestamp != 0) {
    period->since = prevTimestamp;
    period->total = untilValue_ - value;
  } else {
    period->since = since_;
    period->total = untilValue_ - sinceValue_;
  }
  period->until = until_;
  period->end_value = untilValue_;
}

Result<InstantAggregator> NewInstantAggregator(const InstantAggregatorOptions& opts) {
  auto grouping = PeriodGrouping::Make(opts.GroupBy, opts.FirstHourOfDay, opts.LastDayOfMonth);
  if (!grouping) return Fail(grouping.error());
  return InstantAggregator(*grouping);
}

Result<CumulativeAggregator> NewCumulativeAggregator(const CumulativeAggregatorOptions& opts) {
  auto grouping = PeriodGrouping::Make(opts.GroupBy, opts.FirstHourOfDay, opts.LastDayOfMonth);
  if (!grouping) return Fail(grouping.error());
  return CumulativeAggregator(*grouping);
}

}  // namespace quarvel::atree
