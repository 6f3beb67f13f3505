// The start step of a listing, over a metric's in-memory page, on the worker
// thread: the page's measures go to the job's listing a block at a time, and
// the listing decides whether the answer goes on on disk.
#include "compression/timestamp_codec.h"
#include "compression/value_codec.h"
#include "foundation/abort.h"
#include "pagestore/listing.h"
#include "server/query.h"

namespace quarvel::database {

namespace {

// The measures of the in-memory page newest first, a block at a time: the
// same measures as _metric::ReverseWalk, without a call per measure. A
// timestamp without a value stops the process.
template <class Values>
class PageBlocks final : public atree::MeasureBlocks {
 public:
  PageBlocks(const PageBuffers& page, Values values)
      : times_(page.timestampsBuf(), page.timestamps.Size()), values_(std::move(values)) {}

  Result<int> Next(std::uint32_t* ts, double* vs, int max) override {
    const int n = times_.NextBlock(ts, max);
    for (int got = 0; got < n;) {
      const int m = values_.NextBlock(vs + got, n - got);
      if (m == 0) [[unlikely]]
        Abort(AbortCode::HasTimestampNoValueBug, "has timestamp but no value");
      got += m;
    }
    return n;
  }

 private:
  chunkenc::ReverseTimeDeltaOfDeltaDecompressor times_;
  Values values_;
};

// An empty page: its value chunk is never decoded.
class NoBlocks final : public atree::MeasureBlocks {
 public:
  Result<int> Next(std::uint32_t*, double*, int) override { return 0; }
};

ResultCode CodeOf(atree::DiskStart start) {
  switch (start) {
    case atree::DiskStart::kFromLastPage:
      return UntilFound;
    case atree::DiskStart::kFromRoot:
      return UntilNotFound;
    case atree::DiskStart::kNone:
      break;
  }
  return QueryDone;
}

}  // namespace

ResultCode StartListing(const _metric& m, atree::Listing& listing) {
  const atree::MemoryPage facts{m.since,        m.since_value,  m.until,
                                m.fracDigits(), m.root_page_no, m.last_page_no};
  if (m.since == 0) {
    NoBlocks none;
    return CodeOf(listing.StartInMemory(facts, none));
  }
  const PageBuffers& page = m.page();
  if (m.metricType() == MetricType::Cumulative) {
    PageBlocks blocks(page, chunkenc::ReverseCumulativeDeltaDecompressor(
                                page.valuesBuf(), page.values->Size(), m.fracDigits()));
    return CodeOf(listing.StartInMemory(facts, blocks));
  }
  PageBlocks blocks(page, chunkenc::ReverseInstantDeltaDecompressor(
                              page.valuesBuf(), page.values->Size(), m.fracDigits()));
  return CodeOf(listing.StartInMemory(facts, blocks));
}

}  // namespace quarvel::database
