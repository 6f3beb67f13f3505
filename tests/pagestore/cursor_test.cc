/*
 * Runs a BackwardCursor over fake pages and checks both the measures it yields and the page
 * references it takes and returns. Most tests build pages with Series and AddMetric, fetch the
 * start page through Options, read with Drain and then close the cursor. Drain goes through Prev
 * or PrevBlock, so one expected result covers both ways of reading. FakePages keeps the reference
 * counts and the fetch and release log, which show that a page is returned after normal reading,
 * refusal, damage or a failed fetch.
 */
#include "pagestore/cursor.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "read_fixture.h"

namespace quarvel::atree {
namespace {

using testing::FakePages;

// Timestamps ascend, so the newest measure is last: Series(4, 50, 1, 1, 1) gives timestamps 50 to
// 53 with values 1 to 4.
std::vector<Measure> Series(int n, std::uint32_t t0, std::uint32_t step, double v0, double dv) {
  std::vector<Measure> out;
  for (int i = 0; i < n; ++i) out.push_back({t0 + i * step, v0 + i * dv});
  return out;
}

// Fetches the start page itself, so this fetch comes first in the log and its reference travels to
// the cursor inside the options.
BackwardCursorOptions Options(FakePages& pages, MetricType type, std::uint8_t fracDigits,
                              PageNo start) {
  auto held = pages.FetchDataPage(start);
  EXPECT_TRUE(held.has_value());
  return {type, fracDigits, start, *held, &pages};
}

// Reads everything the cursor yields, newest first, until done or an error:
// by Prev when block is 0, else by PrevBlock with up to `block` a call.
Result<std::vector<Measure>> Drain(BackwardCursor& cursor, int block = 0) {
  std::vector<Measure> out;
  // Both buffers are empty when block is 0, which is fine because that path never touches them.
  std::vector<std::uint32_t> ts(static_cast<std::size_t>(block));
  std::vector<double> vs(static_cast<std::size_t>(block));
  for (;;) {
    if (block > 0) {
      auto n = cursor.PrevBlock(ts.data(), vs.data(), block);
      if (!n) return Fail(n.error());
      // Checked before the copy below, so a wrong count is reported as an error and never indexes
      // past the buffers.
      if (*n < 0 || *n > block) return Fail("PrevBlock count out of bounds");
      if (*n == 0) return out;
      for (int i = 0; i < *n; ++i) out.push_back({ts[i], vs[i]});
      continue;
    }
    auto m = cursor.Prev();
    if (!m) return Fail(m.error());
    // The end is told by the done flag, not by a value, so a measure of 0 at timestamp 0 would
    // still be collected.
    if (m->done) return out;
    out.push_back({m->timestamp, m->value});
  }
}

// Prev, and PrevBlock with blocks smaller than, equal to and larger than a page.
constexpr int kBlocks[] = {0, 1, 3, 5, 256};

TEST(BackwardCursorTest, CrossesPagesNewestFirstGivingEachBackFirst) {
  for (int block : kBlocks)
    for (MetricType type : {MetricType::Instant, MetricType::Cumulative}) {
      SCOPED_TRACE(block);
      FakePages pages;
      // Values move by 0.5 or -0.25 from 20.5, which two decimals and a double both hold exactly,
      // so the results can be compared with ==.
      const auto measures =
          Series(12, 1000, 60, 20.5, type == MetricType::Cumulative ? 0.5 : -0.25);
      pages.AddMetric(type, 2, measures, 5);  // pages 1, 2, 3 with 5, 5, 2 measures
      auto cursor = NewBackwardCursor(Options(pages, type, 2, 3));
      ASSERT_TRUE(cursor.has_value()) << cursor.error().message();
      auto got = Drain(*cursor, block);
      ASSERT_TRUE(got.has_value()) << got.error().message();
      EXPECT_EQ(*got, std::vector<Measure>(measures.rbegin(), measures.rend()));
      // Done stays done and keeps the first page.
      EXPECT_TRUE(cursor->Prev()->done);
      // Reaching the end does not release page 1; the "release 1" in the log below comes from
      // Close.
      EXPECT_EQ(pages.Refs(1), 1);
      cursor->Close();
      // The second Close must do nothing, since the log expects a single "release 1". The log also
      // shows each page released before the next is fetched, so at most one is held.
      cursor->Close();
      EXPECT_EQ(pages.log(), (std::vector<std::string>{"fetch 3", "release 3", "fetch 2",
                                                       "release 2", "fetch 1", "release 1"}));
      EXPECT_TRUE(pages.AllReleased());
    }
}

TEST(BackwardCursorTest, DestructionGivesThePageBack) {
  FakePages pages;
  pages.AddMetric(MetricType::Instant, 0, Series(4, 50, 1, 1, 1), 2);
  {
    // Two measures a page puts 52 and 53 on page 2, so the first Prev gives 53. The inner block
    // ends the life of both cursors before the final check, with no Close called.
    auto cursor = NewBackwardCursor(Options(pages, MetricType::Instant, 0, 2));
    ASSERT_TRUE(cursor.has_value());
    BackwardCursor moved = std::move(*cursor);  // the moved-from cursor holds nothing
    EXPECT_EQ(moved.Prev()->timestamp, 53u);
  }
  EXPECT_TRUE(pages.AllReleased());
}

TEST(BackwardCursorTest, RefusesBadOptions) {
  FakePages pages;
  pages.AddMetric(MetricType::Instant, 0, Series(3, 50, 1, 1, 1), 10);
  HeldDataPage held = *pages.FetchDataPage(1);
  struct Case {
    // Each case spoils one option and keeps the others valid, so the message can only come from
    // that option.
    BackwardCursorOptions opts;
    const char* message;
  } cases[] = {
      {{MetricType{0}, 0, 1, held, &pages}, "MetricType option has wrong value: 0"},
      {{MetricType{3}, 0, 1, held, &pages}, "MetricType option has wrong value: 3"},
      {{MetricType::Instant, 8, 1, held, &pages}, "FracDigits option is required"},
      {{MetricType::Instant, 0, 1, held, nullptr}, "Atree option is required"},
      {{MetricType::Instant, 0, 0, held, &pages}, "PageNo option is required"},
      {{MetricType::Instant, 0, 1, {}, &pages}, "PageData option is required"},
  };
  for (const Case& c : cases) {
    auto cursor = NewBackwardCursor(c.opts);
    ASSERT_FALSE(cursor.has_value()) << c.message;
    EXPECT_EQ(cursor.error().message(), c.message);
  }
  // The options shared one reference; refused cursors give theirs back.
  EXPECT_EQ(pages.Refs(1), 1);
  // The test's own handle and the copies in cases must let go too before the fake can report that
  // nothing is held.
  held.release();
  for (auto& c : cases) c.opts.PageData.release();
  EXPECT_TRUE(pages.AllReleased());
}

TEST(BackwardCursorTest, CorruptedPageSizes) {
  FakePages pages;
  pages.AddMetric(MetricType::Instant, 0, Series(6, 50, 1, 1, 1), 3);
  // Sets the two chunk sizes of page 1 to 8000 and 181. Their sum, 8181, is the size in the
  // message; page 2 stays intact.
  bin::PutUint16(pages.page(1).data() + 8180, 8000);
  bin::PutUint16(pages.page(1).data() + 8182, 181);
  const char* kMessage = "corrupted data page 1: timestamps + values size 8181 gt payload size";

  auto first = NewBackwardCursor(Options(pages, MetricType::Instant, 0, 1));
  ASSERT_FALSE(first.has_value());
  EXPECT_EQ(first.error().message(), kMessage);
  EXPECT_TRUE(pages.AllReleased());  // a refused cursor gives its page back

  // Met when crossing: the cursor holds the bad page until closed.
  for (int block : kBlocks) {
    // Starting on intact page 2 succeeds, so the damage shows up only after 55, 54 and 53 have
    // been read and the cursor crosses to page 1.
    auto cursor = NewBackwardCursor(Options(pages, MetricType::Instant, 0, 2));
    ASSERT_TRUE(cursor.has_value());
    auto got = Drain(*cursor, block);
    ASSERT_FALSE(got.has_value()) << block;
    EXPECT_EQ(got.error().message(), kMessage);
    EXPECT_EQ(pages.Refs(1), 1);
    cursor->Close();
    EXPECT_TRUE(pages.AllReleased());
  }
}

// Page 2 is released before page 1 is asked for, so when that fetch fails the cursor has no page
// left and Close adds nothing to the log.
TEST(BackwardCursorTest, FailedFetchLeavesNothingHeld) {
  FakePages pages;
  pages.AddMetric(MetricType::Cumulative, 1, Series(6, 50, 1, 1, 1), 3);
  pages.FailFetch(1);
  auto cursor = NewBackwardCursor(Options(pages, MetricType::Cumulative, 1, 2));
  ASSERT_TRUE(cursor.has_value());
  auto got = Drain(*cursor);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "atree.fetchDataPage(1): read 0 instead of 8192");
  cursor->Close();
  EXPECT_TRUE(pages.AllReleased());
  EXPECT_EQ(pages.log().back(), "fetch 1");  // nothing released after the failed fetch
}

// Creation succeeds even when the start page is the damaged one; the error comes from reading. The
// message for missing values differs between the start page and a page reached by crossing.
TEST(BackwardCursorTest, PagesWithoutTimestampsOrValues) {
  struct Case {
    const char* name;
    PageNo damaged;        // page whose chunk sizes are changed
    std::uint16_t tsSize;  // new sizes, or keep (0xFFFF)
    std::uint16_t valuesSize;
    const char* message;
  } cases[] = {
      {"older page without timestamps", 1, 0, 0xFFFF, "corrupted data page 1: no timestamps"},
      {"older page without values", 1, 0xFFFF, 0, "corrupted data page 1: no values"},
      {"first page without values", 2, 0xFFFF, 0, "corrupted data page 2: has timestamp, no value"},
  };
  for (int block : kBlocks)
    for (const Case& c : cases) {
      SCOPED_TRACE(block);
      FakePages pages;
      pages.AddMetric(MetricType::Instant, 0, Series(6, 50, 1, 1, 1), 3);
      auto& page = pages.page(c.damaged);
      // A size of 0 is a real test value here, so 0xFFFF marks the size to leave as AddMetric
      // wrote it.
      if (c.tsSize != 0xFFFF) bin::PutUint16(page.data() + 8180, c.tsSize);
      if (c.valuesSize != 0xFFFF) bin::PutUint16(page.data() + 8182, c.valuesSize);
      auto cursor = NewBackwardCursor(Options(pages, MetricType::Instant, 0, 2));
      ASSERT_TRUE(cursor.has_value()) << c.name;
      auto got = Drain(*cursor, block);
      ASSERT_FALSE(got.has_value()) << c.name;
      EXPECT_EQ(got.error().message(), c.message) << c.name;
      cursor->Close();
      EXPECT_TRUE(pages.AllReleased()) << c.name;
    }
}

}  // namespace
}  // namespace quarvel::atree
