// The start steps of the six listings, over a metric's in-memory page, on the
// worker thread. Each walks the page newest first, puts the matching records
// into the job's (held) writer and tells whether the answer goes on on disk.
#include <optional>
#include <type_traits>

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
    m.ReverseWalk([&](std::uint32_t t, double v) {
      req.response_writer->BufferMeasure({t, v});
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
    m.ReverseWalk([&](std::uint32_t t, double v) {
      if (open) (void)req.response_writer->WriteMeasure({T, V, V - v});
      open = true;
      T = t;
      V = v;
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
  m.ReverseWalk([&](std::uint32_t t, double v) {
    if (t > req.until) return true;
    if (t < req.since) {
      done = true;
      return false;
    }
    req.response_writer->BufferMeasure({t, v});
    if (t == req.since) {
      done = true;  // nothing older can be in the range
      return false;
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
  m.ReverseWalk([&](std::uint32_t t, double v) {
    if (t > req.until) return true;
    if (open) (void)req.response_writer->WriteMeasure({T, V, V - v});
    if (t < req.since) {
      done = true;
      return false;
    }
    open = true;
    T = t;
    V = v;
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

std::uint8_t startListInstantPeriods(const _metric& m, tryListInstantPeriodsReq& req) {
  if (auto r = rangeOutsidePage(m, req.since, req.until)) {
    req.result_ch->set(*r);
    return r->result_code;
  }
  atree::InstantAggregator& agg = *req.aggregator;
  atree::InstantPeriod period;
  bool done = false;
  m.ReverseWalk([&](std::uint32_t t, double v) {
    if (t > req.until) return true;
    if (t < req.since) {
      if (agg.entries() > 0) {
        agg.FillPeriod(t, &period);
        (void)req.response_writer->WritePeriod(period);
      }
      done = true;
      return false;
    }
    if (agg.Feed(t, v, &period)) (void)req.response_writer->WritePeriod(period);
    return true;
  });
  instantPeriodsResult r{QueryDone, m.fracDigits(), 0};
  if (!done) {
    if (m.last_page_no != 0) {
      r = {UntilFound, m.fracDigits(), m.last_page_no};  // the open period goes on on disk
    } else if (agg.entries() > 0) {
      agg.FillPeriod(m.since, &period);
      (void)req.response_writer->WritePeriod(period);
    }
  }
  req.result_ch->set(r);
  return r.result_code;
}

std::uint8_t startListCumulativePeriods(const _metric& m, tryListCumulativePeriodsReq& req) {
  if (auto r = rangeOutsidePage(m, req.since, req.until)) {
    req.result_ch->set(*r);
    return r->result_code;
  }
  atree::CumulativeAggregator& agg = *req.aggregator;
  atree::CumulativePeriod period;
  bool done = false;
  m.ReverseWalk([&](std::uint32_t t, double v) {
    if (t > req.until) return true;
    if (t < req.since) {
      if (agg.entries() > 0) {
        agg.FillPeriod(t, v, &period);
        (void)req.response_writer->WritePeriod(period);
      }
      done = true;
      return false;
    }
    if (agg.Feed(t, v, &period)) (void)req.response_writer->WritePeriod(period);
    return true;
  });
  cumulativePeriodsResult r{QueryDone, m.fracDigits(), 0};
  if (!done) {
    if (m.last_page_no != 0) {
      r = {UntilFound, m.fracDigits(), m.last_page_no};
    } else if (agg.entries() > 0) {
      agg.FillPeriod(m.since, m.since_value, &period);
      (void)req.response_writer->WritePeriod(period);
    }
  }
  req.result_ch->set(r);
  return r.result_code;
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
