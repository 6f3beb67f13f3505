/*
 * Turns blocks of measures, newest first, into the records of one listing and writes them as they
 * are found. The shape fixes a kind, and the kind fixes which writer and aggregator the listing
 * holds and which feeder runs. Both the in-memory step and the disk step go through Feed, whose
 * phase parameter decides how newer measures and write errors are treated. Feed's result steers
 * what follows: true means nothing older is needed, false means the source ran out, so the caller
 * goes on to stored pages or calls Finish. The open cumulative record and the aggregator live in
 * the object, so they survive block and page borders.
 */
#include "pagestore/listing.h"

#include <fmt/format.h>

#include <type_traits>
#include <utility>

#include "foundation/abort.h"

namespace quarvel::atree {

namespace {

// The stored measures from the cursor's page on, newest first.
class CursorBlocks final : public MeasureBlocks {
 public:
  // The cursor is borrowed, so it must outlive this adapter; ListOnDisk keeps both on its stack
  // and closes the cursor only after feeding ends.
  explicit CursorBlocks(BackwardCursor& cursor) : cursor_(cursor) {}
  Result<int> Next(std::uint32_t* ts, double* vs, int max) override {
    return cursor_.PrevBlock(ts, vs, max);
  }

 private:
  BackwardCursor& cursor_;
};

// Closes the period being accumulated with the measure (t, v) just older than
// it: an instant period needs only its time, a cumulative one the value too.
void FillPeriod(const InstantAggregator& agg, std::uint32_t t, double, InstantPeriod* period) {
  agg.FillPeriod(t, period);
}
void FillPeriod(const CumulativeAggregator& agg, std::uint32_t t, double v,
                CumulativePeriod* period) {
  agg.FillPeriod(t, v, period);
}

}  // namespace

Listing::Listing(const ListingSpec& shape) : shape_(shape) {
  const bool instant = shape.type == MetricType::Instant;
  if (shape.scope == ListingScope::kPeriods) {
    kind_ = instant ? Kind::kInstantPeriods : Kind::kCumulativePeriods;
  } else {
    kind_ = instant ? Kind::kInstant : Kind::kCumulative;
  }
  // With the widened bounds the feeders need not know the scope: no 32-bit timestamp is below 0 or
  // above UINT32_MAX.
  if (shape.scope == ListingScope::kAll) {
    shape_.since = 0;
    shape_.until = UINT32_MAX;
  }
}

// The alternatives emplaced here must match kind_, because the feeders and Finish fetch them with
// std::get, which throws on a mismatch. If the aggregator cannot be made, the half-built listing
// is freed on return.
Result<std::unique_ptr<Listing>> Listing::Make(ByteSink& out, const ListingSpec& shape) {
  std::unique_ptr<Listing> listing(new Listing(shape));
  switch (listing->kind_) {
    case Kind::kInstant:
      listing->writer_.emplace<proto::InstantMeasureWriter>(out);
      break;
    case Kind::kCumulative:
      listing->writer_.emplace<proto::CumulativeMeasureWriter>(out);
      break;
    case Kind::kInstantPeriods: {
      auto agg =
          NewInstantAggregator({shape.group_by, shape.first_hour_of_day, shape.last_day_of_month});
      if (!agg) return Fail(agg.error());
      listing->aggregator_.emplace<InstantAggregator>(std::move(*agg));
      listing->writer_.emplace<proto::InstantPeriodsWriter>(out, shape.aggregate_funcs);
      break;
    }
    case Kind::kCumulativePeriods: {
      auto agg =
          NewCumulativeAggregator({shape.group_by, shape.first_hour_of_day, shape.last_day_of_month});
      if (!agg) return Fail(agg.error());
      listing->aggregator_.emplace<CumulativeAggregator>(std::move(*agg));
      listing->writer_.emplace<proto::CumulativePeriodsWriter>(out);
      break;
    }
  }
  return listing;
}

void Listing::Hold() {
  std::visit(
      [](auto& w) {
        // The visitor must compile for every alternative of the variant, and std::monostate has no
        // Hold.
        if constexpr (!std::is_same_v<std::decay_t<decltype(w)>, std::monostate>) w.Hold();
      },
      writer_);
}

Status Listing::SendHeld() {
  return std::visit(
      [](auto& w) -> Status {
        if constexpr (std::is_same_v<std::decay_t<decltype(w)>, std::monostate>) {
          return Ok();
        } else {
          return w.SendHeld();
        }
      },
      writer_);
}

Status Listing::Close() {
  return std::visit(
      [](auto& w) -> Status {
        if constexpr (std::is_same_v<std::decay_t<decltype(w)>, std::monostate>) {
          return Ok();
        } else {
          return w.Close();
        }
      },
      writer_);
}

// For a page holding 100 to 200: a range from 201 on needs nothing, a range up to 99 starts at the
// root, 150 to 180 is complete once a measure below 150 is met, and 50 to 180 exhausts the page
// and goes on at the newest data page.
DiskStart Listing::StartInMemory(const MemoryPage& page, MeasureBlocks& memory) {
  fracDigits_ = page.frac_digits;
  // Set first because the early returns below hand back kNone unless a later branch picks a page.
  diskStart_ = DiskStart::kNone;
  diskPageNo_ = 0;
  // Nothing in the range or after it.
  if (page.since == 0 || page.until < shape_.since) return diskStart_;
  // The range lies wholly before the page: the tree holds all of it.
  if (shape_.until < page.since) {
    if (page.root_page_no != 0) {
      diskStart_ = DiskStart::kFromRoot;
      diskPageNo_ = page.root_page_no;
    }
    return diskStart_;
  }
  Result<bool> complete = Feed<Phase::kMemory>(memory);
  if (!complete) Panic(fmt::format("in-memory page: {}", complete.error().message()));
  if (*complete) return diskStart_;
  if (page.last_page_no != 0) {
    diskStart_ = DiskStart::kFromLastPage;
    diskPageNo_ = page.last_page_no;
    return diskStart_;
  }
  // Nothing is stored: the page's oldest measure is the metric's oldest.
  (void)Finish(page.since, page.since_value);
  return diskStart_;
}

// Sets the three fields that ListOnDisk reads and that StartInMemory would otherwise fill in.
void Listing::StartOnDisk(DiskStart start, PageNo pageNo, std::uint8_t fracDigits) {
  diskStart_ = start;
  diskPageNo_ = pageNo;
  fracDigits_ = fracDigits;
}

Status Listing::ListOnDisk(DataPageSource& pages) {
  Result<HeldDataPage> page = HeldDataPage{};
  switch (diskStart_) {
    case DiskStart::kNone:
      return Ok();
    case DiskStart::kFromLastPage:
      page = pages.FetchDataPage(diskPageNo_);
      // A whole listing returns the fetch's own error; a range names the page it went on to.
      if (!page && shape_.scope == ListingScope::kAll) return Fail(page.error());
      if (!page) return Fail(page.error().wrap(fmt::format("fetchDataPage({})", diskPageNo_)));
      break;
    case DiskStart::kFromRoot:
      page = pages.FindDataPage(diskPageNo_, shape_.until);
      if (!page) return Fail(page.error());
      break;
  }
  // Read before the page is moved into the cursor's options.
  const PageNo pageNo = page->pageNo;
  // The cursor takes the page reference over, and gives it back on failure.
  auto cursor = NewBackwardCursor({shape_.type, fracDigits_, pageNo, std::move(*page), &pages});
  if (!cursor) return Fail(cursor.error());
  CursorBlocks blocks(*cursor);
  // Only a page found from the root may hold measures newer than the range, so only kFind skips
  // them.
  const Result<bool> complete = diskStart_ == DiskStart::kFromLastPage
                                    ? Feed<Phase::kContinue>(blocks)
                                    : Feed<Phase::kFind>(blocks);
  // Running out of stored measures leaves the oldest record or period open, and Finish writes it.
  // After an error it is not written.
  Status status = !complete ? Fail(complete.error()) : *complete ? Ok() : Finish(0, 0);
  cursor->Close();
  return status;
}

template <Listing::Phase P>
Result<bool> Listing::Feed(MeasureBlocks& blocks) {
  std::uint32_t ts[kBlock];
  double vs[kBlock];
  for (;;) {
    auto got = blocks.Next(ts, vs, kBlock);
    if (!got) return Fail(got.error());
    // An empty block means the source ended while the range could still reach further back.
    if (*got == 0) return false;
    auto complete = FeedBlock<P>(ts, vs, *got);
    if (!complete || *complete) return complete;
  }
}

template <Listing::Phase P>
Result<bool> Listing::FeedBlock(const std::uint32_t* ts, const double* vs, int n) {
  switch (kind_) {
    case Kind::kInstant:
      return FeedInstant<P>(ts, vs, n);
    case Kind::kCumulative:
      return FeedCumulative<P>(ts, vs, n);
    case Kind::kInstantPeriods:
      return FeedPeriods<P, InstantAggregator, InstantPeriod, proto::InstantPeriodsWriter>(ts, vs,
                                                                                           n);
    case Kind::kCumulativePeriods:
      return FeedPeriods<P, CumulativeAggregator, CumulativePeriod, proto::CumulativePeriodsWriter>(
          ts, vs, n);
  }
  return true;
}

template <Listing::Phase P>
Result<bool> Listing::FeedInstant(const std::uint32_t* ts, const double* vs, int n) {
  auto& writer = std::get<proto::InstantMeasureWriter>(writer_);
  const std::uint32_t since = shape_.since;
  const std::uint32_t until = shape_.until;
  for (int i = 0; i < n; ++i) {
    const std::uint32_t t = ts[i];
    if (t > until) {
      if constexpr (P == Phase::kContinue) Panic("continue instant timestamp > req.Until");
      continue;
    }
    if (t < since) return true;
    if constexpr (P == Phase::kMemory) {
      writer.BufferMeasure({t, vs[i]});
      // Nothing older can be in the range: the stored pages play no part.
      if (t == since) return true;
    } else {
      if (auto w = writer.WriteMeasure({t, vs[i]}); !w) return Fail(w.error());
    }
  }
  return false;
}

template <Listing::Phase P>
Result<bool> Listing::FeedCumulative(const std::uint32_t* ts, const double* vs, int n) {
  auto& writer = std::get<proto::CumulativeMeasureWriter>(writer_);
  const std::uint32_t since = shape_.since;
  const std::uint32_t until = shape_.until;
  for (int i = 0; i < n; ++i) {
    const std::uint32_t t = ts[i];
    const double v = vs[i];
    if (t > until) {
      if constexpr (P == Phase::kContinue) Panic("continue cumulative but timestamp > req.Until");
      continue;
    }
    // A record can be written only once the next older value is known. For the range 10 to 30 and
    // measures (40, 9), (30, 7), (20, 4), (5, 1): 40 is skipped, 30 opens, 20 writes {30, 7, 3}
    // and opens, and 5 writes {20, 4, 3} and completes the listing.
    if (open_) {
      Status w = writer.WriteMeasure({openT_, openV_, openV_ - v});
      if constexpr (P != Phase::kMemory) {
        if (!w) return Fail(w.error());
      }
    }
    // The measure just older than the range only gave the last total.
    if (t < since) {
      // Cleared so that open_record() no longer reports a record already written.
      open_ = false;
      return true;
    }
    open_ = true;
    openT_ = t;
    openV_ = v;
  }
  return false;
}

template <Listing::Phase P, class Aggregator, class Period, class Writer>
Result<bool> Listing::FeedPeriods(const std::uint32_t* ts, const double* vs, int n) {
  auto& agg = std::get<Aggregator>(aggregator_);
  auto& writer = std::get<Writer>(writer_);
  // Scratch space for one block; the period being accumulated is kept in the aggregator, which is
  // why a fresh Period per block is enough.
  Period period;
  Status written = Ok();
  auto emit = [&](const Period& p) {
    written = writer.WritePeriod(p);
    // The held writer of the start step only buffers.
    return P == Phase::kMemory || written.has_value();
  };
  const int at = FeedMeasures(agg, ts, vs, n, shape_.since, shape_.until, &period, emit);
  // FeedMeasures returns just an index, so emit keeps the failure in written for this line.
  if (at < 0) return Fail(written.error());
  if (at == n) return false;
  // ts[at] is the measure just older than the range: it closes the last period.
  if (agg.entries() > 0) {
    FillPeriod(agg, ts[at], vs[at], &period);
    Status w = writer.WritePeriod(period);
    if constexpr (P != Phase::kMemory) {
      if (!w) return Fail(w.error());
    }
  }
  return true;
}

// The older measure passed in matters only to the period kinds. An open cumulative record (20, 4)
// is written as {20, 4, 4} whatever the arguments are, and instant measures leave nothing pending.
Status Listing::Finish(std::uint32_t olderT, double olderV) {
  switch (kind_) {
    case Kind::kInstant:
      return Ok();
    case Kind::kCumulative: {
      if (!open_) return Ok();
      open_ = false;
      // The metric's oldest measure counts its whole value.
      return std::get<proto::CumulativeMeasureWriter>(writer_).WriteMeasure(
          {openT_, openV_, openV_});
    }
    case Kind::kInstantPeriods: {
      const auto& agg = std::get<InstantAggregator>(aggregator_);
      if (agg.entries() == 0) return Ok();
      InstantPeriod period;
      FillPeriod(agg, olderT, olderV, &period);
      return std::get<proto::InstantPeriodsWriter>(writer_).WritePeriod(period);
    }
    case Kind::kCumulativePeriods: {
      const auto& agg = std::get<CumulativeAggregator>(aggregator_);
      if (agg.entries() == 0) return Ok();
      CumulativePeriod period;
      FillPeriod(agg, olderT, olderV, &period);
      return std::get<proto::CumulativePeriodsWriter>(writer_).WritePeriod(period);
    }
  }
  return Ok();
}

}  // namespace quarvel::atree
