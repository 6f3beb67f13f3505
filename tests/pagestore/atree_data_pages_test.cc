// The stored pages of a metric read back through the read path: pages built
// from real compressed chunks by AppendDataPage, walked by the backward cursor
// over the Atree's page cache.
#include "pagestore/atree_data_pages.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "compression/timestamp_codec.h"
#include "compression/value_codec.h"
#include "pagestore/cursor.h"
#include "pagestore/pagestore_testing.h"

namespace quarvel::atree {
namespace {

using testing::Store;

// The spans only point into the chunks of buf, so buf must outlive them and must not be changed
// while they are in use.
std::vector<std::span<const std::uint8_t>> Spans(const conbuf::ContinuousBuffer& buf) {
  std::vector<std::span<const std::uint8_t>> out;
  for (const auto& chunk : buf.Chunks()) out.emplace_back(chunk->data(), chunk->size());
  return out;
}

// Stores pages of 1500 instant measures each, 10 to 22 s apart, value
// (i % 97 - 40) / 10.
std::vector<Measure> StorePages(Store& s, int pages, std::uint32_t& root, std::uint32_t& last) {
  std::vector<Measure> all;
  std::uint32_t t = 1700000000;
  for (int p = 0; p < pages; ++p) {
    chunkenc::ReverseTimeDeltaOfDeltaCompressor ts;
    auto values =
        chunkenc::NewValueCompressor(MetricType::Instant, conbuf::ContinuousBuffer(), 0, 1);
    // Taken before the loop moves t on, so it is the first timestamp of this page.
    const std::uint32_t since = t;
    for (int i = 0; i < 1500; ++i, t += 10 + (i * 7) % 13) {
      // The index runs on across pages, from -4.0 up to 5.6 and round again. The cast to int comes
      // before the subtraction, because an unsigned size would wrap instead of going below zero.
      const Measure m{t, (static_cast<int>(all.size()) % 97 - 40) / 10.0};
      ts.Append(m.timestamp);
      values->Append(m.value);
      all.push_back(m);
    }
    // The encoded columns must fit one page together, as no splitting is done here.
    EXPECT_LE(ts.Size() + values->Size(), DataPagePayloadSize);
    EXPECT_GT(ts.Buffer().NumChunks(), 1);  // the copy crosses chunk boundaries
    AppendDataPageReq req;
    req.metric_id = 3;
    req.timestamp = t;
    req.value = 0;
    req.since = since;
    req.root_page_no = root;
    req.prev_page_no = last;
    // Kept in named vectors, as the request refers to them until AppendDataPage has copied the
    // bytes.
    auto ts_chunks = Spans(ts.Buffer());
    auto value_chunks = Spans(values->Buffer());
    req.timestamps_chunks = ts_chunks;
    req.timestamps_size = static_cast<std::uint16_t>(ts.Size());
    req.values_chunks = value_chunks;
    req.values_size = static_cast<std::uint16_t>(values->Size());
    auto r = s.tree->AppendDataPage(req);
    EXPECT_TRUE(r.has_value()) << r.error().message();
    if (!r) return all;
    last = r->data_page_no;
    // The root changes only on some appends, while the last page changes on each one. Both go into
    // the next request, starting from 0 for a metric without pages.
    if (r->is_root_changed) root = r->new_root_page_no;
  }
  return all;
}

TEST(AtreeDataPages, TheCursorReadsStoredPagesNewestFirst) {
  Store s;
  std::uint32_t root = 0, last = 0;
  const std::vector<Measure> want = StorePages(s, 3, root, last);
  // The checks in StorePages do not stop this test by themselves, so it ends here if one of them
  // failed.
  ASSERT_FALSE(::testing::Test::HasFailure());
  // Read from the files, not from the pages the appends left in the cache.
  std::vector<std::uint32_t> pages = {1, 2, 3};
  s.tree->DeleteDataPages(pages);

  AtreeDataPages source(*s.tree);
  {
    // The block ends the life of the cursor and its page before the reference counts are checked
    // below.
    auto page = source.FetchDataPage(last);
    ASSERT_TRUE(page.has_value()) << page.error().message();
    BackwardCursorOptions opts;
    opts.MetricType = MetricType::Instant;
    opts.FracDigits = 1;
    opts.PageNo = last;
    opts.PageData = std::move(*page);
    opts.Atree = &source;
    auto cursor = NewBackwardCursor(opts);
    ASSERT_TRUE(cursor.has_value()) << cursor.error().message();
    // The cursor starts at the last page and has to step back to pages 2 and 1 by itself. One more
    // Prev after the 4500 measures reports done, not an error.
    for (auto it = want.rbegin(); it != want.rend(); ++it) {
      auto m = cursor->Prev();
      ASSERT_TRUE(m.has_value()) << m.error().message();
      ASSERT_FALSE(m->done);
      ASSERT_EQ(m->timestamp, it->timestamp);
      ASSERT_NEAR(m->value, it->value, 1e-9);  // the codec keeps 1 digit, not the bits
    }
    auto end = cursor->Prev();
    ASSERT_TRUE(end.has_value());
    EXPECT_TRUE(end->done);
  }
  // A count of 0 differs from no count: the pages are still cached, but nobody holds them.
  for (std::uint32_t n : pages) EXPECT_EQ(s.tree->cachedReferenceCount(PageKind::kData, n), 0) << n;

  // Pages hold 1500 measures, so index 1700 lies in the second one.
  auto found = source.FindDataPage(root, want[1700].timestamp);
  ASSERT_TRUE(found.has_value()) << found.error().message();
  EXPECT_EQ(found->pageNo, 2u);
  EXPECT_EQ(s.tree->cachedReferenceCount(PageKind::kData, 2), 1);
  HeldDataPage copy = *found;  // shares the one reference
  found->release();
  EXPECT_EQ(s.tree->cachedReferenceCount(PageKind::kData, 2), 1);
  copy.release();
  EXPECT_EQ(s.tree->cachedReferenceCount(PageKind::kData, 2), 0);

  auto missing = source.FetchDataPage(9);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "read 0 instead of 8192");
}

}  // namespace
}  // namespace quarvel::atree
