// Range selection over a metric's stored pages: the disk part of every query.
//
// The database serves the measures of a metric's in-memory page first (they
// are newer than anything stored); it then calls one of these operations to go
// on into the stored pages:
//   IterateAll...        the whole history, from the newest data page;
//   ContinueIterate...   a range that goes on from the newest data page;
//   FindAndIterate...    a range that ends before the in-memory measures, found
//                        in the tree from its root;
//   Find...Periods       period aggregates of such a range;
//   ContinueCollect...Periods  period aggregates going on with the aggregator
//                        the database already fed from memory.
// Ranges are inclusive at both ends. Records go to the request's writer newest
// first; the first failure (a page that cannot be read or decoded, a write to
// the client that fails) ends the operation with that error, and the database
// then answers with an error instead of ending the stream.
//
// Every operation gives back every page reference it took, on every way out.
// Threads: the calling connection thread. REQUIRES: the metric's shared lock.
#pragma once

#include <cstdint>

#include "foundation/quarvel.h"
#include "pagestore/aggregate.h"
#include "pagestore/atree_data_pages.h"
#include "pagestore/cursor.h"
#include "platform/error.h"
#include "protocol/writers.h"

namespace quarvel::atree {

struct IterateAllInstantByTreeCursorReq {
  std::uint8_t FracDigits = 0;
  quarvel::PageNo PageNo = 0;  // the metric's last data page
  proto::InstantMeasureWriter* ResponseWriter = nullptr;
};

struct ContinueIterateInstantByTreeCursorReq {
  std::uint8_t FracDigits = 0;
  std::uint32_t Since = 0;
  std::uint32_t Until = 0;
  quarvel::PageNo LastPageNo = 0;
  proto::InstantMeasureWriter* ResponseWriter = nullptr;
};

struct FindAndIterateInstantByTreeCursorReq {
  std::uint8_t FracDigits = 0;
  std::uint32_t Since = 0;
  std::uint32_t Until = 0;
  quarvel::PageNo RootPageNo = 0;
  proto::InstantMeasureWriter* ResponseWriter = nullptr;
};

// EndTimestamp and EndValue: the oldest measure already read from memory whose
// record still needs the next older value for its total.
struct IterateAllCumulativeByTreeCursorReq {
  std::uint8_t FracDigits = 0;
  quarvel::PageNo PageNo = 0;
  std::uint32_t EndTimestamp = 0;
  double EndValue = 0;
  proto::CumulativeMeasureWriter* ResponseWriter = nullptr;
};

struct ContinueIterateCumulativeByTreeCursorReq {
  std::uint8_t FracDigits = 0;
  std::uint32_t Since = 0;
  std::uint32_t Until = 0;
  quarvel::PageNo LastPageNo = 0;
  std::uint32_t EndTimestamp = 0;
  double EndValue = 0;
  proto::CumulativeMeasureWriter* ResponseWriter = nullptr;
};

struct FindAndIterateCumulativeByTreeCursorReq {
  std::uint8_t FracDigits = 0;
  std::uint32_t Since = 0;
  std::uint32_t Until = 0;
  quarvel::PageNo RootPageNo = 0;
  proto::CumulativeMeasureWriter* ResponseWriter = nullptr;
};

struct FindInstantPeriodsReq {
  std::uint8_t FracDigits = 0;
  proto::InstantPeriodsWriter* ResponseWriter = nullptr;
  quarvel::PageNo RootPageNo = 0;
  std::uint32_t Since = 0;
  std::uint32_t Until = 0;
  quarvel::GroupBy GroupBy = quarvel::GroupBy::GroupByHour;
  int FirstHourOfDay = 0;
  int LastDayOfMonth = 0;
};

struct FindCumulativePeriodsReq {
  std::uint8_t FracDigits = 0;
  proto::CumulativePeriodsWriter* ResponseWriter = nullptr;
  quarvel::PageNo RootPageNo = 0;
  std::uint32_t Since = 0;
  std::uint32_t Until = 0;
  quarvel::GroupBy GroupBy = quarvel::GroupBy::GroupByHour;
  int FirstHourOfDay = 0;
  int LastDayOfMonth = 0;
};

struct ContinueCollectInstantPeriodsReq {
  std::uint8_t FracDigits = 0;
  InstantAggregator* Aggregator = nullptr;  // fed from memory by the database
  proto::InstantPeriodsWriter* ResponseWriter = nullptr;
  quarvel::PageNo LastPageNo = 0;
  std::uint32_t Since = 0;
  std::uint32_t Until = 0;
};

struct ContinueCollectCumulativePeriodsReq {
  std::uint8_t FracDigits = 0;
  CumulativeAggregator* Aggregator = nullptr;
  proto::CumulativePeriodsWriter* ResponseWriter = nullptr;
  quarvel::PageNo LastPageNo = 0;
  std::uint32_t Since = 0;
  std::uint32_t Until = 0;
};

// `atree` is the page store of the database (its data pages and trees); the
// overloads below take the Atree itself.
[[nodiscard]] Status IterateAllInstantByTreeCursor(DataPageSource& atree,
                                                   const IterateAllInstantByTreeCursorReq& req);
// A stored timestamp above Until stops the process ("continue instant
// timestamp > req.Until"): stored pages are always older than memory.
[[nodiscard]] Status ContinueIterateInstantByTreeCursor(
    DataPageSource& atree, const ContinueIterateInstantByTreeCursorReq& req);
[[nodiscard]] Status FindAndIterateInstantByTreeCursor(
    DataPageSource& atree, const FindAndIterateInstantByTreeCursorReq& req);

[[nodiscard]] Status IterateAllCumulativeByTreeCursor(
    DataPageSource& atree, const IterateAllCumulativeByTreeCursorReq& req);
// Stops the process on a stored timestamp above Until ("continue cumulative
// but timestamp > req.Until").
[[nodiscard]] Status ContinueIterateCumulativeByTreeCursor(
    DataPageSource& atree, const ContinueIterateCumulativeByTreeCursorReq& req);
[[nodiscard]] Status FindAndIterateCumulativeByTreeCursor(
    DataPageSource& atree, const FindAndIterateCumulativeByTreeCursorReq& req);

// An unknown GroupBy fails with "unknown groupBy %d option".
[[nodiscard]] Status FindInstantPeriods(DataPageSource& atree, const FindInstantPeriodsReq& req);
[[nodiscard]] Status FindCumulativePeriods(DataPageSource& atree,
                                           const FindCumulativePeriodsReq& req);
[[nodiscard]] Status ContinueCollectInstantPeriods(DataPageSource& atree,
                                                   const ContinueCollectInstantPeriodsReq& req);
[[nodiscard]] Status ContinueCollectCumulativePeriods(
    DataPageSource& atree, const ContinueCollectCumulativePeriodsReq& req);

// The same operations over the database's Atree.
[[nodiscard]] inline Status IterateAllInstantByTreeCursor(
    Atree& atree, const IterateAllInstantByTreeCursorReq& req) {
  AtreeDataPages pages(atree);
  return IterateAllInstantByTreeCursor(pages, req);
}
[[nodiscard]] inline Status ContinueIterateInstantByTreeCursor(
    Atree& atree, const ContinueIterateInstantByTreeCursorReq& req) {
  AtreeDataPages pages(atree);
  return ContinueIterateInstantByTreeCursor(pages, req);
}
[[nodiscard]] inline Status FindAndIterateInstantByTreeCursor(
    Atree& atree, const FindAndIterateInstantByTreeCursorReq& req) {
  AtreeDataPages pages(atree);
  return FindAndIterateInstantByTreeCursor(pages, req);
}
[[nodiscard]] inline Status IterateAllCumulativeByTreeCursor(
    Atree& atree, const IterateAllCumulativeByTreeCursorReq& req) {
  AtreeDataPages pages(atree);
  return IterateAllCumulativeByTreeCursor(pages, req);
}
[[nodiscard]] inline Status ContinueIterateCumulativeByTreeCursor(
    Atree& atree, const ContinueIterateCumulativeByTreeCursorReq& req) {
  AtreeDataPages pages(atree);
  return ContinueIterateCumulativeByTreeCursor(pages, req);
}
[[nodiscard]] inline Status FindAndIterateCumulativeByTreeCursor(
    Atree& atree, const FindAndIterateCumulativeByTreeCursorReq& req) {
  AtreeDataPages pages(atree);
  return FindAndIterateCumulativeByTreeCursor(pages, req);
}
[[nodiscard]] inline Status FindInstantPeriods(Atree& atree, const FindInstantPeriodsReq& req) {
  AtreeDataPages pages(atree);
  return FindInstantPeriods(pages, req);
}
[[nodiscard]] inline Status FindCumulativePeriods(Atree& atree,
                                                  const FindCumulativePeriodsReq& req) {
  AtreeDataPages pages(atree);
  return FindCumulativePeriods(pages, req);
}
[[nodiscard]] inline Status ContinueCollectInstantPeriods(
    Atree& atree, const ContinueCollectInstantPeriodsReq& req) {
  AtreeDataPages pages(atree);
  return ContinueCollectInstantPeriods(pages, req);
}
[[nodiscard]] inline Status ContinueCollectCumulativePeriods(
    Atree& atree, const ContinueCollectCumulativePeriodsReq& req) {
  AtreeDataPages pages(atree);
  return ContinueCollectCumulativePeriods(pages, req);
}

}  // namespace quarvel::atree
