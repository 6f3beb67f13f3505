// The start steps of the six listings, over a metric's in-memory page, on the
// worker thread. Each walks the page newest first, puts the matching records
// into the job's (held) writer and tells whether the answer goes on on disk.
#include <optional>
#include <type_traits>

#include "compression/timestamp_codec.h"
#include "compression/value_codec.h"
#include "foundation/abort.h"
#include "pagestore/aggregate.h"
#include "protocol/writers.h"
#include "server/query.h"

namespace quarvel::database {

namespace {

template <class T>
constexpr bool kIsListJob =
    std::is_same_v<T, tryListAllInstantMeasuresReq> ||
    std::is_same_v<T, tryListAllCumulativeMeasuresReq> ||
    std::is_same_v<T, tryListInstantMeasuresReq> ||
    std::is_same_v<T, tryListCumulativeMeasuresReq> ||
    std::is_same_v<T, tryListInstantPeriodsReq> || std::is_same_v<T, tryListCumulativePeriodsReq>;

template <class T>
constexpr MetricType kListType = std::is_same_v<T, tryListAllInstantMeasuresReq> ||
                                         std::is_same_v<T, tryListInstantMeasuresReq> ||
                                         std::is_same_v<T, tryListInstantPeriodsReq>
                                     ? MetricType::Instant
                                     : MetricType::Cumulative;

bool onDisk(std::uint8_t code) { return code == UntilFound || code == UntilNotFound; }

// Measures decoded per block of the in-memory page: a few kilobytes on the
// worker's stack.
constexpr int kBlock = 256;

// Decodes up to kBlock measures, newest first; 0 at the end. A timestamp
// without a value stops the process.
template <class Values>
int decodeBlock(chunkenc::ReverseTimeDeltaOfDeltaDecompressor& times, Values& values,
                std::uint32_t* ts, double* vs) {
  const int n = times.NextBlock(ts, kBlock);
  for (int got = 0; got < n;) {
    const int m = values.NextBlock(vs + got, n - got);
    if (m == 0) [[unlikely]]
      Abort(HasTimestampNoValueBug, "has timestamp but no value");
    got += m;
  }
  return n;
}

// The measures of the in-memory page newest first, a block at a time:
// visit(ts, vs, n) for each block until it returns false. The same measures
// as _metric::ReverseWalk, without a call per measure.
template <class Visit>
void walkPageBlocks(const _metric& m, Visit&& visit) {
  if (m.since == 0) return;  // an empty value chunk is never decoded
  const PageBuffers& page = m.page();
  chunkenc::ReverseTimeDeltaOfDeltaDecompressor times(page.timestampsBuf(),
                                                      page.timestamps.Size());
  auto walk = [&](auto values) {
    std::uint32_t ts[kBlock];
    double vs[kBlock];
    for (;;) {
      const int n = decodeBlock(times, values, ts, vs);
      if (n == 0 || !visit(static_cast<const std::uint32_t*>(ts), static_cast<const double*>(vs),
                           n)) {
        return;
      }
    }
  };
  if (m.metricType() == MetricType::Cumulative) {
    walk(chunkenc::ReverseCumulativeDeltaDecompressor(page.valuesBuf(), page.values->Size(),
                                                      m.fracDigits()));
  } else {
    walk(chunkenc::ReverseInstantDeltaDecompressor(page.valuesBuf(), page.values->Size(),
                                                   m.fracDigits()));
  }
}

// Steps 1 and 2 of every range start step. Returns the result when the
// in-memory page plays no part: nothing in or after the range (QueryDone), or
// the range wholly before the page (UntilNotFound from the root, or QueryDone
// without a tree).
std::optional<instantMeasuresResult> rangeOutsidePage(const _metric& m, std::uint32_t since,
                                                      std::uint32_t until) {
  if (m.since == 0 || m.until < since) return instantMeasuresResult{QueryDone, m.fracDigits(), 0};
  if (until < m.since) {
    if (m.root_page_no != 0) {
      return instantMeasuresResult{UntilNotFound, m.fracDigits(), m.root_page_no};
    }
    return instantMeasuresResult{QueryDone, m.fracDigits(), 0};
  }
  return std::nullopt;
}

instantMeasuresResult continueFromLastPage(const _metric& m) {
  if (m.last_page_no != 0) return {UntilFound, m.fracDigits(), m.last_page_no};
  return {QueryDone, m.fracDigits(), 0};
}

std::uint8_t startListAllInstantMeasures(const _metric& m, tryListAllInstantMeasuresReq& req) {
  instantMeasuresResult r{QueryDone, m.fracDigits(), 0};
  if (m.since != 0) {
    walkPageBlocks(m, [&](const std::uint32_t* ts, const double* vs, int n) {
      for (int i = 0; i < n; ++i) req.response_writer->BufferMeasure({ts[i], vs[i]});
      return true;
    });
    r = continueFromLastPage(m);
  }
  req.result_ch->set(r);
  return r.result_code;
}

std::uint8_t startListAllCumulativeMeasures(const _metric& m,
                                            tryListAllCumulativeMeasuresReq& req) {
  cumulativeMeasuresResult r{QueryDone, m.fracDigits(), 0, 0, 0};
  if (m.since != 0) {
    // The open record (T, V) waits for the next older value for its total.
    bool open = false;
    std::uint32_t T = 0;
    double V = 0;
    walkPageBlocks(m, [&](const std::uint32_t* ts, const double* vs, int n) {
      for (int i = 0; i < n; ++i) {
        if (open) (void)req.response_writer->WriteMeasure({T, V, V - vs[i]});
        open = true;
        T = ts[i];
        V = vs[i];
      }
      return true;
    });
    if (m.last_page_no != 0) {
      r = {UntilFound, m.fracDigits(), m.last_page_no, T, V};
    } else {
      // The metric's oldest measure counts its whole value.
      (void)req.response_writer->WriteMeasure({T, V, V});
    }
  }
  req.result_ch->set(r);
  return r.result_code;
}

std::uint8_t startListInstantMeasures(const _metric& m, tryListInstantMeasuresReq& req) {
  if (auto r = rangeOutsidePage(m, req.since, req.until)) {
    req.result_ch->set(*r);
    return r->result_code;
  }
  bool done = false;
  walkPageBlocks(m, [&](const std::uint32_t* ts, const double* vs, int n) {
    for (int i = 0; i < n; ++i) {
      const std::uint32_t t = ts[i];
      if (t > req.until) continue;
      if (t < req.since) {
        done = true;
        return false;
      }
      req.response_writer->BufferMeasure({t, vs[i]});
      if (t == req.since) {
        done = true;  // nothing older can be in the range
        return false;
      }
    }
    return true;
  });
  instantMeasuresResult r =
      done ? instantMeasuresResult{QueryDone, m.fracDigits(), 0} : continueFromLastPage(m);
  req.result_ch->set(r);
  return r.result_code;
}

std::uint8_t startListCumulativeMeasures(const _metric& m, tryListCumulativeMeasuresReq& req) {
  if (auto r = rangeOutsidePage(m, req.since, req.until)) {
    req.result_ch->set({r->result_code, r->frac_digits, r->page_no, 0, 0});
    return r->result_code;
  }
  bool done = false;
  bool open = false;
  std::uint32_t T = 0;
  double V = 0;
  walkPageBlocks(m, [&](const std::uint32_t* ts, const double* vs, int n) {
    for (int i = 0; i < n; ++i) {
      const std::uint32_t t = ts[i];
      if (t > req.until) continue;
      if (open) (void)req.response_writer->WriteMeasure({T, V, V - vs[i]});
      if (t < req.since) {
        done = true;
        return false;
      }
      open = true;
      T = t;
      V = vs[i];
    }
    return true;
  });
  cumulativeMeasuresResult r{QueryDone, m.fracDigits(), 0, 0, 0};
  // Reaching the end of the page means its oldest measure lies in the range,
  // so a record is open.
  if (!done && open) {
    if (m.last_page_no != 0) {
      r = {UntilFound, m.fracDigits(), m.last_page_no, T, V};
    } else {
      (void)req.response_writer->WriteMeasure({T, V, V});
    }
  }
  req.result_ch->set(r);
  return r.result_code;
}

// Closes the open period with the measure (t, v) just older than it: an
// instant period needs only its time, a cumulative one the value too.
template <class Aggregator, class Period>
void fillPeriod(Aggregator& agg, std::uint32_t t, double v, Period* period) {
  if constexpr (std::is_same_v<Aggregator, atree::CumulativeAggregator>) {
    agg.FillPeriod(t, v, period);
  } else {
    agg.FillPeriod(t, period);
  }
}

// The two period start steps. The periods closed on the way are written; one
// still open at the end of the page goes on on disk, or, without stored pages,
// is closed by the page's oldest measure.
template <class Aggregator, class Period, class Req>
std::uint8_t startListPeriods(const _metric& m, Req& req) {
  if (auto r = rangeOutsidePage(m, req.since, req.until)) {
    req.result_ch->set(*r);
    return r->result_code;
  }
  Aggregator& agg = *req.aggregator;
  Period period;
  bool done = false;
  auto emit = [&](const Period& p) {
    (void)req.response_writer->WritePeriod(p);
    return true;
  };
  walkPageBlocks(m, [&](const std::uint32_t* ts, const double* vs, int n) {
    const int at = FeedMeasures(agg, ts, vs, n, req.since, req.until, &period, emit);
    if (at == n) return true;
    // ts[at] is the measure just older than the range.
    if (agg.entries() > 0) {
      fillPeriod(agg, ts[at], vs[at], &period);
      (void)req.response_writer->WritePeriod(period);
    }
    done = true;
    return false;
  });
  instantPeriodsResult r{QueryDone, m.fracDigits(), 0};  // the same for both kinds
  if (!done) {
    if (m.last_page_no != 0) {
      r = {UntilFound, m.fracDigits(), m.last_page_no};  // the open period goes on on disk
    } else if (agg.entries() > 0) {
      fillPeriod(agg, m.since, m.since_value, &period);
      (void)req.response_writer->WritePeriod(period);
    }
  }
  req.result_ch->set(r);
  return r.result_code;
}

std::uint8_t startListInstantPeriods(const _metric& m, tryListInstantPeriodsReq& req) {
  return startListPeriods<atree::InstantAggregator, atree::InstantPeriod>(m, req);
}

std::uint8_t startListCumulativePeriods(const _metric& m, tryListCumulativePeriodsReq& req) {
  return startListPeriods<atree::CumulativeAggregator, atree::CumulativePeriod>(m, req);
}

}  // namespace

bool IsListJob(const Job& job) {
  return std::visit([](const auto& req) { return kIsListJob<std::decay_t<decltype(req)>>; }, job);
}

ListTarget ListJobTarget(const Job& job) {
  return std::visit(
      [](const auto& req) -> ListTarget {
        using T = std::decay_t<decltype(req)>;
        if constexpr (kIsListJob<T>) {
          return {req.metric_id, kListType<T>};
        } else {
          return {};
        }
      },
      job);
}

void AnswerListJob(Job& job, std::uint8_t resultCode) {
  std::visit(
      [resultCode](auto& req) {
        using T = std::decay_t<decltype(req)>;
        if constexpr (kIsListJob<T>) {
          decltype(req.result_ch->get()) r{};
          r.result_code = resultCode;
          req.result_ch->set(r);
        }
      },
      job);
}

bool StartListJob(const _metric& metric, Job& job) {
  return std::visit(
      [&metric](auto& req) {
        using T = std::decay_t<decltype(req)>;
        if constexpr (std::is_same_v<T, tryListAllInstantMeasuresReq>) {
          return onDisk(startListAllInstantMeasures(metric, req));
        } else if constexpr (std::is_same_v<T, tryListAllCumulativeMeasuresReq>) {
          return onDisk(startListAllCumulativeMeasures(metric, req));
        } else if constexpr (std::is_same_v<T, tryListInstantMeasuresReq>) {
          return onDisk(startListInstantMeasures(metric, req));
        } else if constexpr (std::is_same_v<T, tryListCumulativeMeasuresReq>) {
          return onDisk(startListCumulativeMeasures(metric, req));
        } else if constexpr (std::is_same_v<T, tryListInstantPeriodsReq>) {
          return onDisk(startListInstantPeriods(metric, req));
        } else if constexpr (std::is_same_v<T, tryListCumulativePeriodsReq>) {
          return onDisk(startListCumulativePeriods(metric, req));
        } else {
          return false;
        }
      },
      job);
}

}  // namespace quarvel::database
