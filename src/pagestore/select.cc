/*
 * Serves reads over a metric's stored measures by walking its data pages backwards, newest measure
 * first. Each public function gets a starting page, either by number or by searching the tree for
 * Until, and hands it through WithCursor to the code that consumes the measures: IterateInstant, a
 * cumulative loop or Collect. The cumulative loops hold back one measure, because its growth is
 * known once the next older one has been read. Timestamps descend, so a walk can end at the first
 * one below Since without looking at older pages. A failed fetch, cursor step or write ends the
 * call with that error.
 */
#include "pagestore/select.h"

#include <optional>
#include <type_traits>
#include <utility>

#include "foundation/abort.h"

namespace quarvel::atree {

namespace {

// Hands the starting page to a cursor and runs `body` over it. The page
// references are given back on every way out: by the cursor, or with the
// options when the cursor cannot be made.
template <class Body>
Status WithCursor(DataPageSource& atree, MetricType type, std::uint8_t fracDigits,
                  HeldDataPage page, Body&& body) {
  // Copied out first because `page` itself is moved into the cursor's options below.
  const PageNo pageNo = page.pageNo;
  auto cursor = NewBackwardCursor(
      {static_cast<std::uint8_t>(type), fracDigits, pageNo, std::move(page), &atree});
  if (!cursor) return Fail(cursor.error());
  // The status is kept rather than returned at once, so that Close also runs when the body stops
  // early or fails.
  Status status = body(*cursor);
  cursor->Close();
  return status;
}

// Adds the page number to the error, so a failure on the last page a caller named can be told from
// one found by tree search.
Result<HeldDataPage> FetchLastPage(DataPageSource& atree, PageNo pageNo) {
  auto page = atree.FetchDataPage(pageNo);
  if (!page) return Fail(page.error().wrap(fmt::format("fetchDataPage({})", pageNo)));
  return page;
}

// Measures decoded per PrevBlock call: a few kilobytes on the stack, enough
// that the per-call cost is spread thin.
constexpr int kBlock = 256;

// Instant measures newest first. `continuing`: the range goes on from the
// newest stored page, so no stored measure can lie above Until.
Status IterateInstant(BackwardCursor& cursor, proto::InstantMeasureWriter& writer,
                      std::uint32_t since, std::uint32_t until, bool continuing) {
  std::uint32_t ts[kBlock];
  double vs[kBlock];
  for (;;) {
    // A block may be shorter than kBlock; a count of 0, not a short block, marks the end of the
    // data.
    auto got = cursor.PrevBlock(ts, vs, kBlock);
    if (!got) return Fail(got.error());
    const int n = *got;
    if (n == 0) return Ok();
    for (int i = 0; i < n; ++i) {
      const std::uint32_t t = ts[i];
      // Both bounds are inclusive. With since 100 and until 200, the timestamps 250, 200, 150, 90
      // give: 250 skipped, 200 and 150 written, 90 ends the walk. Skipping must not end it,
      // because measures inside the range are still to come.
      if (t > until) {
        if (continuing) Panic("continue instant timestamp > req.Until");
        continue;
      }
      if (t < since) return Ok();
      if (auto w = writer.WriteMeasure({t, vs[i]}); !w) return w;
    }
  }
}

// `v` is the reading at `t`, and `total` is how much it grew since the next older measure, which
// the callers work out.
Status WriteCumulative(proto::CumulativeMeasureWriter& writer, std::uint32_t t, double v,
                       double total) {
  return writer.WriteMeasure({t, v, total});
}

// Groups measures into periods and writes each as it completes. The loop ends when the data runs
// out or when a measure stops the feed; that measure's timestamp and value then close the period
// still open. `Aggregator` and `Period` must match, as FillPeriod and WritePeriod take them
// together.
template <class Aggregator, class Period, class Writer>
Status Collect(BackwardCursor& cursor, Aggregator& aggregator, Writer& writer, std::uint32_t since,
               std::uint32_t until) {
  Period period;
  std::uint32_t stopTimestamp = 0;  // 0: the data ran out
  double stopValue = 0;
  std::uint32_t ts[kBlock];
  double vs[kBlock];
  Status written = Ok();
  // The callback can report only yes or no to FeedMeasures, so the writer's error is parked in
  // `written` for Collect to return.
  auto emit = [&](const Period& p) {
    written = writer.WritePeriod(p);
    return written.has_value();
  };
  for (;;) {
    auto got = cursor.PrevBlock(ts, vs, kBlock);
    if (!got) return Fail(got.error());
    const int n = *got;
    if (n == 0) break;
    // The result is read three ways: negative means a write failed, an index below n is the
    // measure that stopped the feed, and n means the block was used up and the next is needed.
    const int at = FeedMeasures(aggregator, ts, vs, n, since, until, &period, emit);
    if (at < 0) return written;
    if (at < n) {
      stopTimestamp = ts[at];
      stopValue = vs[at];
      break;
    }
  }
  // The oldest period has had no later measure to complete it, so it is written here. With no
  // entries gathered there is nothing to write, and an empty range yields no period.
  if (aggregator.entries() > 0) {
    // The cumulative FillPeriod also takes the value of the stopping measure, the reading just
    // older than the period. `if constexpr` is needed because the call for the other aggregator
    // would not compile.
    if constexpr (std::is_same_v<Aggregator, CumulativeAggregator>) {
      aggregator.FillPeriod(stopTimestamp, stopValue, &period);
    } else {
      aggregator.FillPeriod(stopTimestamp, &period);
    }
    if (auto w = writer.WritePeriod(period); !w) return w;
  }
  return Ok();
}

}  // namespace

Status IterateAllInstantByTreeCursor(DataPageSource& atree,
                                     const IterateAllInstantByTreeCursorReq& req) {
  auto page = atree.FetchDataPage(req.PageNo);
  if (!page) return Fail(page.error());
  return WithCursor(atree, MetricType::Instant, req.FracDigits, std::move(*page),
                    [&](BackwardCursor& cursor) {
                      // The bounds 0 and UINT32_MAX admit every 32-bit timestamp, so the walk ends
                      // when the data does.
                      return IterateInstant(cursor, *req.ResponseWriter, 0, UINT32_MAX, false);
                    });
}

Status ContinueIterateInstantByTreeCursor(DataPageSource& atree,
                                          const ContinueIterateInstantByTreeCursorReq& req) {
  auto page = FetchLastPage(atree, req.LastPageNo);
  if (!page) return Fail(page.error());
  return WithCursor(
      atree, MetricType::Instant, req.FracDigits, std::move(*page), [&](BackwardCursor& cursor) {
        // Passing true turns a stored timestamp above Until into a panic instead of a skip: the
        // caller has stated that the range already reaches past the newest stored page.
        return IterateInstant(cursor, *req.ResponseWriter, req.Since, req.Until, true);
      });
}

Status FindAndIterateInstantByTreeCursor(DataPageSource& atree,
                                         const FindAndIterateInstantByTreeCursorReq& req) {
  // The page found for Until may also hold newer measures, hence the false below, which lets them
  // be skipped.
  auto page = atree.FindDataPage(req.RootPageNo, req.Until);
  if (!page) return Fail(page.error());
  return WithCursor(
      atree, MetricType::Instant, req.FracDigits, std::move(*page), [&](BackwardCursor& cursor) {
        return IterateInstant(cursor, *req.ResponseWriter, req.Since, req.Until, false);
      });
}

// Writes the end measure from the request, then every stored measure, each with its growth. With
// an end of 130 and stored values 120 and 100, the output is 130 with total 10, 120 with 20, and
// 100 with 100. The end measure starts as the pending one, so it is written even when the cursor
// yields nothing.
Status IterateAllCumulativeByTreeCursor(DataPageSource& atree,
                                        const IterateAllCumulativeByTreeCursorReq& req) {
  auto page = atree.FetchDataPage(req.PageNo);
  if (!page) return Fail(page.error());
  auto& writer = *req.ResponseWriter;
  return WithCursor(
      atree, MetricType::Cumulative, req.FracDigits, std::move(*page),
      [&](BackwardCursor& cursor) -> Status {
        std::uint32_t pendingT = req.EndTimestamp;
        double pendingV = req.EndValue;
        for (;;) {
          auto m = cursor.Prev();
          if (!m) return Fail(m.error());
          // No older measure exists to subtract, so the oldest one counts its whole value.
          if (m->done) return WriteCumulative(writer, pendingT, pendingV, pendingV);
          if (auto w = WriteCumulative(writer, pendingT, pendingV, pendingV - m->value); !w) {
            return w;
          }
          pendingT = m->timestamp;
          pendingV = m->value;
        }
      });
}

// Same one-measure delay as above, but bounded by Since. EndTimestamp is not compared with the
// range here, so the caller must pass an end measure that belongs in it.
Status ContinueIterateCumulativeByTreeCursor(DataPageSource& atree,
                                             const ContinueIterateCumulativeByTreeCursorReq& req) {
  auto page = FetchLastPage(atree, req.LastPageNo);
  if (!page) return Fail(page.error());
  auto& writer = *req.ResponseWriter;
  return WithCursor(
      atree, MetricType::Cumulative, req.FracDigits, std::move(*page),
      [&](BackwardCursor& cursor) -> Status {
        std::uint32_t pendingT = req.EndTimestamp;
        double pendingV = req.EndValue;
        for (;;) {
          auto m = cursor.Prev();
          if (!m) return Fail(m.error());
          if (m->done) return WriteCumulative(writer, pendingT, pendingV, pendingV);
          if (m->timestamp > req.Until) Panic("continue cumulative but timestamp > req.Until");
          // This write comes before the Since test because the pending measure is in the range
          // even when the one just read is not.
          if (auto w = WriteCumulative(writer, pendingT, pendingV, pendingV - m->value); !w) {
            return w;
          }
          // The measure just older than the range only gave the last total.
          if (m->timestamp < req.Since) return Ok();
          pendingT = m->timestamp;
          pendingV = m->value;
        }
      });
}

Status FindAndIterateCumulativeByTreeCursor(DataPageSource& atree,
                                            const FindAndIterateCumulativeByTreeCursorReq& req) {
  auto page = atree.FindDataPage(req.RootPageNo, req.Until);
  if (!page) return Fail(page.error());
  auto& writer = *req.ResponseWriter;
  return WithCursor(atree, MetricType::Cumulative, req.FracDigits, std::move(*page),
                    [&](BackwardCursor& cursor) -> Status {
                      // Empty until a measure at or below Until is read; unlike the other
                      // cumulative loops, there is no end measure from the request to start with.
                      std::optional<std::pair<std::uint32_t, double>> pending;
                      for (;;) {
                        auto m = cursor.Prev();
                        if (!m) return Fail(m.error());
                        if (m->done) break;
                        // Skipped before `pending` is touched, so a measure above Until is neither
                        // written nor used for a total.
                        if (m->timestamp > req.Until) continue;
                        if (pending) {
                          if (auto w = WriteCumulative(writer, pending->first, pending->second,
                                                       pending->second - m->value);
                              !w) {
                            return w;
                          }
                        }
                        // For the range 20 to 30 and measures (40, 150), (30, 130), (20, 120),
                        // (10, 100): 40 is skipped, 30 is written with total 10 and 20 with total
                        // 20, then 10 stops the walk. If the first measure at or below Until is
                        // already older than Since, nothing is pending and nothing is written.
                        if (m->timestamp < req.Since) return Ok();
                        pending.emplace(m->timestamp, m->value);
                      }
                      // The metric's oldest measure counts its whole value.
                      if (pending)
                        return WriteCumulative(writer, pending->first, pending->second,
                                               pending->second);
                      // Reached when the data ran out without a measure at or below Until; an
                      // empty result is a success.
                      return Ok();
                    });
}

Status FindInstantPeriods(DataPageSource& atree, const FindInstantPeriodsReq& req) {
  auto page = atree.FindDataPage(req.RootPageNo, req.Until);
  if (!page) return Fail(page.error());
  // A new aggregator per call, so periods are built from stored measures alone.
  auto aggregator = NewInstantAggregator({req.GroupBy, req.FirstHourOfDay, req.LastDayOfMonth});
  if (!aggregator) return Fail(aggregator.error());  // the page goes back with `page`
  return WithCursor(atree, MetricType::Instant, req.FracDigits, std::move(*page),
                    [&](BackwardCursor& cursor) {
                      return Collect<InstantAggregator, InstantPeriod>(
                          cursor, *aggregator, *req.ResponseWriter, req.Since, req.Until);
                    });
}

Status FindCumulativePeriods(DataPageSource& atree, const FindCumulativePeriodsReq& req) {
  auto page = atree.FindDataPage(req.RootPageNo, req.Until);
  if (!page) return Fail(page.error());
  auto aggregator = NewCumulativeAggregator({req.GroupBy, req.FirstHourOfDay, req.LastDayOfMonth});
  if (!aggregator) return Fail(aggregator.error());  // the page goes back with `page`
  return WithCursor(atree, MetricType::Cumulative, req.FracDigits, std::move(*page),
                    [&](BackwardCursor& cursor) {
                      // The range's oldest period needs the reading just before Since for its
                      // growth, which Collect takes from the measure that stopped the feed.
                      return Collect<CumulativeAggregator, CumulativePeriod>(
                          cursor, *aggregator, *req.ResponseWriter, req.Since, req.Until);
                    });
}

// Uses the caller's aggregator instead of a new one, so entries it already holds flow into the
// first period. They are written even if the stored pages add none, because Collect looks at the
// aggregator's entries and not at what it read.
Status ContinueCollectInstantPeriods(DataPageSource& atree,
                                     const ContinueCollectInstantPeriodsReq& req) {
  auto page = FetchLastPage(atree, req.LastPageNo);
  if (!page) return Fail(page.error());
  return WithCursor(atree, MetricType::Instant, req.FracDigits, std::move(*page),
                    [&](BackwardCursor& cursor) {
                      return Collect<InstantAggregator, InstantPeriod>(
                          cursor, *req.Aggregator, *req.ResponseWriter, req.Since, req.Until);
                    });
}

// The aggregator is changed by the call and must outlive it. Aggregator and ResponseWriter are
// dereferenced unchecked, so both must be set.
Status ContinueCollectCumulativePeriods(DataPageSource& atree,
                                        const ContinueCollectCumulativePeriodsReq& req) {
  auto page = FetchLastPage(atree, req.LastPageNo);
  if (!page) return Fail(page.error());
  return WithCursor(atree, MetricType::Cumulative, req.FracDigits, std::move(*page),
                    [&](BackwardCursor& cursor) {
                      return Collect<CumulativeAggregator, CumulativePeriod>(
                          cursor, *req.Aggregator, *req.ResponseWriter, req.Since, req.Until);
                    });
}

}  // namespace quarvel::atree
