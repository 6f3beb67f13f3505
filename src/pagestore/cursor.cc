/*
 * Walks data pages from a given one back through their previous-page links and hands out their
 * measures in blocks. NewBackwardCursor checks the options and sets up the first page's decoders;
 * PrevBlock drains them and, once they run dry, calls PrevPage to swap in the older page. The
 * cursor holds one page at a time, and the decoders read straight from its bytes, so they are
 * dropped before the page is and built anew for the next one.
 */
#include "pagestore/cursor.h"

#include <utility>

#include "foundation/bin.h"
#include "pagestore/page_layout.h"

namespace quarvel::atree {

// Builds no decoders, since that can fail; NewBackwardCursor calls MakeDecompressors afterwards.
BackwardCursor::BackwardCursor(BackwardCursorOptions&& opts)
    : metricType_(opts.MetricType),
      fracDigits_(opts.FracDigits),
      atree_(opts.Atree),
      pageNo_(opts.PageNo),
      pageData_(std::move(opts.PageData)) {}

BackwardCursor::BackwardCursor(BackwardCursor&& other) noexcept
    : metricType_(other.metricType_),
      fracDigits_(other.fracDigits_),
      atree_(other.atree_),
      pageNo_(other.pageNo_),
      noValue_(other.noValue_),
      pageData_(std::exchange(other.pageData_, {})),
      // The decompressors read the page buffer, not the cursor: they move as
      // they are.
      timestamps_(std::move(other.timestamps_)),
      instantValues_(std::move(other.instantValues_)),
      cumulativeValues_(std::move(other.cumulativeValues_)) {
  // A moved-from optional still counts as set, so without these resets the source would keep
  // decoders for a page it no longer holds.
  other.timestamps_.reset();
  other.instantValues_.reset();
  other.cumulativeValues_.reset();
}

void BackwardCursor::Close() {
  timestamps_.reset();
  instantValues_.reset();
  cumulativeValues_.reset();
  pageData_.release();
}

Status BackwardCursor::MakeDecompressors() {
  timestamps_.reset();
  instantValues_.reset();
  cumulativeValues_.reset();
  const std::span<const std::uint8_t> page = pageData_.bytes;
  // Only a page from the cache reaches here, and those have the page size;
  // anything else is refused rather than read past its end.
  if (page.size() != DataPageSize) {
    return Fail(fmt::format("corrupted data page {}: size {} instead of {}", pageNo_, page.size(),
                            DataPageSize),
                Error::Kind::kDamaged);
  }
  const std::size_t tsSize = bin::GetUint16(page.data() + timestampsSizeIdx);
  const std::size_t valuesSize = bin::GetUint16(page.data() + valuesSizeIdx);
  // Each stored size can be as large as 65535, far beyond the page, so the sum is checked before
  // any subspan is cut.
  if (tsSize + valuesSize > static_cast<std::size_t>(DataPagePayloadSize)) {
    return Fail(fmt::format("corrupted data page {}: timestamps + values size {} gt payload size",
                            pageNo_, tsSize + valuesSize),
                Error::Kind::kDamaged);
  }
  // Values follow the timestamps directly: sizes 100 and 300 put timestamps in bytes 0 to 99 and
  // values in bytes 100 to 399.
  const auto values = page.subspan(tsSize, valuesSize);
  switch (metricType_) {
    case MetricType::Cumulative:
      // An empty value chunk cannot be decoded; it simply has no values.
      if (valuesSize > 0) cumulativeValues_.emplace(values, fracDigits_);
      break;
    case MetricType::Instant:
      if (valuesSize > 0) instantValues_.emplace(values, fracDigits_);
      break;
    default:
      return Failf("bug: wrong metricType {}", static_cast<int>(metricType_));
  }
  timestamps_.emplace(page.subspan(0, tsSize));
  return Ok();
}

Result<CursorMeasure> BackwardCursor::NoValueError() const {
  return Fail(fmt::format("corrupted data page {}: has timestamp, no value", pageNo_),
              Error::Kind::kDamaged);
}

Result<CursorMeasure> BackwardCursor::PrevPage() {
  if (!pageData_.held()) return Fail("bug: BackwardCursor.Prev without a page");
  const PageNo prevPageNo = bin::GetUint32(pageData_.bytes.data() + prevPageIdx);
  // The oldest page stays held here, unlike on the path below.
  if (prevPageNo == 0) return CursorMeasure{0, 0, true};

  // Give the newer page back before taking the older one.
  Close();
  pageNo_ = prevPageNo;
  auto page = atree_->FetchDataPage(prevPageNo);
  if (!page) {
    return Fail(page.error().wrap(fmt::format("atree.fetchDataPage({})", prevPageNo)));
  }
  pageData_ = std::move(*page);

  if (auto made = MakeDecompressors(); !made) return Fail(made.error());
  // The first measure is decoded at once, which proves that the linked page is not empty;
  // PrevBlock passes it on as a block of one.
  const auto [t, tsDone] = timestamps_->NextValue();
  if (tsDone)
    return Fail(fmt::format("corrupted data page {}: no timestamps", pageNo_),
                Error::Kind::kDamaged);
  const auto [v, valuesDone] = NextPageValue();
  if (valuesDone)
    return Fail(fmt::format("corrupted data page {}: no values", pageNo_), Error::Kind::kDamaged);
  return CursorMeasure{t, v, false};
}

template <class Values>
int BackwardCursor::DecodeBlock(Values& values, std::uint32_t* ts, double* vs, int max) {
  // A block of timestamps, then the values that go with them, each decoded
  // a group of entries at a time.
  const int n = timestamps_->NextBlock(ts, max);
  if (n == 0) return 0;
  const int got = values.NextBlock(vs, n);
  // With 64 timestamps but 60 values, this call returns 60 and the next PrevBlock fails.
  if (got < n) noValue_ = true;  // the measures before the first missing value count
  return got;
}

// Returns the number of measures stored in ts and vs, which need room for max entries. With a
// positive max, 0 means no older page is left. A page reached through PrevPage gives one measure
// first, and later calls decode the rest.
Result<int> BackwardCursor::PrevBlock(std::uint32_t* ts, double* vs, int max) {
  if (noValue_) return Fail(NoValueError().error());
  if (max <= 0) return 0;
  int n = 0;
  if (timestamps_) {
    if (instantValues_) {
      n = DecodeBlock(*instantValues_, ts, vs, max);
    } else if (cumulativeValues_) {
      n = DecodeBlock(*cumulativeValues_, ts, vs, max);
    } else {
      // An empty value chunk: a timestamp here has no value.
      const auto [t, tsDone] = timestamps_->NextValue();
      (void)t;
      // With no timestamp either, the page is simply empty and the walk goes on to the older one.
      if (!tsDone) noValue_ = true;
    }
    if (n > 0) return n;
    // Not even one value was decoded, so there is nothing to return first and the error is due
    // now.
    if (noValue_) return Fail(NoValueError().error());
  }
  auto m = PrevPage();
  if (!m) return Fail(m.error());
  if (m->done) return 0;
  ts[0] = m->timestamp;
  vs[0] = m->value;
  return 1;
}

Result<BackwardCursor> NewBackwardCursor(BackwardCursorOptions opts) {
  if (!IsValidMetricType(opts.MetricType)) {
    return Failf("MetricType option has wrong value: {}", static_cast<int>(opts.MetricType));
  }
  if (opts.FracDigits > MaxFracDigits) return Fail("FracDigits option is required");
  if (opts.Atree == nullptr) return Fail("Atree option is required");
  if (opts.PageNo == 0) return Fail("PageNo option is required");
  // Only emptiness is refused here; MakeDecompressors checks the exact size.
  if (opts.PageData.bytes.empty()) return Fail("PageData option is required");
  BackwardCursor cursor(std::move(opts));
  if (auto made = cursor.MakeDecompressors(); !made) return Fail(made.error());
  return cursor;
}

}  // namespace quarvel::atree
