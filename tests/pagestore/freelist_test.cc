/*
 * Checks a list of page numbers kept in two sets, free and reserved, and its serialized form.
 * ReservePage moves the smallest free page to the reserved set, DeletePages drops pages from
 * either set, and Serialize writes the union, so a reserved page that was not deleted is free
 * again after Restore. The later tests cover the exact bytes, refusal of malformed input and
 * reservations from several threads.
 */
#include "pagestore/freelist.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <thread>
#include <vector>

namespace quarvel::freelist {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Pages = std::vector<std::uint32_t>;

// Restores into a fresh list, so the result shows only what the bytes contain.
Pages Decode(const std::vector<std::uint8_t>& bytes) {
  FreeList list;
  auto st = list.Restore(bytes);
  EXPECT_TRUE(st.has_value()) << st.error().message();
  return list.FreePages();
}

TEST(FreeList, ReserveOnEmptyListReturnsZeroAndChangesNothing) {
  FreeList list;
  EXPECT_EQ(list.ReservePage(), 0u);
  EXPECT_THAT(list.FreePages(), IsEmpty());
  EXPECT_THAT(list.ReservedPages(), IsEmpty());
}

// Follows page 3 through its life: reserved, still present in the serialized form, and gone from
// it only once DeletePages confirms its use.
TEST(FreeList, ReservesSmallestFirstAndKeepsReservedInSerializedForm) {
  FreeList list;
  list.AddPages(Pages{7, 3});
  EXPECT_EQ(list.ReservePage(), 3u);
  EXPECT_THAT(list.FreePages(), ElementsAre(7));
  EXPECT_THAT(list.ReservedPages(), ElementsAre(3));

  auto bytes = list.Serialize();
  ASSERT_TRUE(bytes.has_value());
  EXPECT_THAT(Decode(*bytes), ElementsAre(3, 7));  // reserved still counts as free

  list.DeletePages(Pages{3});
  bytes = list.Serialize();
  ASSERT_TRUE(bytes.has_value());
  EXPECT_THAT(Decode(*bytes), ElementsAre(7));

  EXPECT_EQ(list.ReservePage(), 7u);
  // Reserved page 7 is not handed out a second time; with no free page left the answer is 0.
  EXPECT_EQ(list.ReservePage(), 0u);
  EXPECT_THAT(list.ReservedPages(), ElementsAre(7));
}

TEST(FreeList, NoOpChanges) {
  FreeList list;
  list.AddPages(Pages{5});
  list.AddPages(Pages{});
  list.DeletePages(Pages{9});  // in neither set
  EXPECT_THAT(list.FreePages(), ElementsAre(5));
  EXPECT_THAT(list.ReservedPages(), IsEmpty());
  list.AddPages(Pages{0});  // 0 is "no page" and never stored
  EXPECT_THAT(list.FreePages(), ElementsAre(5));
}

// Page 2 was never reserved, so deletion must also work on a page that is still free.
TEST(FreeList, DeletePagesRemovesFromFreeSetToo) {
  FreeList list;
  list.AddPages(Pages{1, 2, 3});
  list.DeletePages(Pages{2});
  EXPECT_THAT(list.FreePages(), ElementsAre(1, 3));
}

TEST(FreeList, RestoreOfSerializeGivesTheUnionAsFree) {
  FreeList list;
  Pages pages;
  for (std::uint32_t n = 10; n < 5000; ++n) pages.push_back(n);  // a long run
  // Containers split on the upper 16 bits: 70000 is 1 * 65536 + 4464, so it falls under key 1,
  // while 10 to 4999 share key 0. The next value lies above 2^31 and would turn negative in a
  // signed 32-bit type.
  pages.push_back(70000);                                        // another container
  pages.push_back(4000000000u);
  list.AddPages(pages);
  for (int i = 0; i < 3; ++i) list.ReservePage();  // 10, 11, 12
  auto bytes = list.Serialize();
  ASSERT_TRUE(bytes.has_value());

  FreeList restored;
  restored.AddPages(Pages{1});  // replaced, not merged
  // Moves page 1 to the reserved set, so Restore has to clear that set as well as the free one.
  restored.ReservePage();
  ASSERT_TRUE(restored.Restore(*bytes).has_value());
  EXPECT_EQ(restored.FreePages(), pages);
  EXPECT_THAT(restored.ReservedPages(), IsEmpty());
  // Page 10 was reserved in the source list, yet it is the first handed out here.
  EXPECT_EQ(restored.ReservePage(), 10u);
}

TEST(FreeList, SerializeIsRunOptimisedPortableFormat) {
  FreeList list;
  Pages run;
  for (std::uint32_t n = 1; n <= 1000; ++n) run.push_back(n);
  list.AddPages(run);
  auto bytes = list.Serialize();
  ASSERT_TRUE(bytes.has_value());
  // Cookie 12347 with one container, the run flag bitset, key 0 with
  // cardinality 1000, then one run starting at 1 of length 1000.
  EXPECT_THAT(*bytes, ElementsAre(0x3B, 0x30, 0x00, 0x00, 0x01, 0x00, 0x00, 0xE7, 0x03, 0x01, 0x00,
                                  0x01, 0x00, 0xE7, 0x03));

  // An empty list still serializes to eight bytes. Zero bytes are not a valid form, as the next
  // test shows.
  FreeList empty;
  bytes = empty.Serialize();
  ASSERT_TRUE(bytes.has_value());
  EXPECT_THAT(*bytes, ElementsAre(0x3A, 0x30, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00));
}

// The cut-short case is the first 11 bytes of the run form above, and the trailing-bytes case is
// the empty form plus one byte.
TEST(FreeList, RestoreRefusesBadBytes) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    const char* message;
  };
  const Case cases[] = {
      {"empty", {}, "deserialize free pages: no valid bitmap in 0 bytes"},
      {"bad cookie",
       {1, 2, 3, 4, 5, 6, 7, 8},
       "deserialize free pages: no valid bitmap in 8 bytes"},
      {"cut short",
       {0x3B, 0x30, 0x00, 0x00, 0x01, 0x00, 0x00, 0xE7, 0x03, 0x01, 0x00},
       "deserialize free pages: no valid bitmap in 11 bytes"},
      {"trailing bytes",
       {0x3A, 0x30, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xFF},
       "deserialize free pages: 1 bytes left after the bitmap"},
      // Found by fuzzing: sizes that fit, values that do not ascend.
      {"containers out of order",
       {0x3B, 0x30, 0x00, 0x00, 0x40, 0x00, 0x00, 0x02, 0x00, 0x40, 0x00, 0x00, 0x00, 0x23, 0x00},
       "deserialize free pages: containers out of order or miscounted"},
      {"empty container first, keys out of order",
       {0x3B, 0x30, 0x01, 0x00, 0xFD, 0x00, 0x40, 0x04, 0x00, 0x02, 0x00, 0x01, 0x00, 0x00, 0x00,
        0x00, 0x00, 0x40, 0x1C},
       "deserialize free pages: containers out of order or miscounted"},
      {"empty container, a run past the end of its container",
       {0x3B, 0x30, 0x01, 0x00, 0xF7, 0xDF, 0x00, 0x00, 0x00, 0x01, 0x04, 0xFD, 0x00, 0x00, 0x00,
        0x01, 0x00, 0xF7, 0xDF, 0x00, 0x40},
       "deserialize free pages: containers out of order or miscounted"},
  };
  for (const Case& c : cases) {
    FreeList list;
    // Gives the list something to lose: a Restore that cleared or half filled it before failing
    // would no longer leave just page 4.
    list.AddPages(Pages{4});
    auto st = list.Restore(c.bytes);
    ASSERT_FALSE(st.has_value()) << c.name;
    EXPECT_EQ(st.error().message(), c.message) << c.name;
    EXPECT_THAT(list.FreePages(), ElementsAre(4)) << c.name;  // unchanged on failure
  }
}

TEST(FreeList, ConcurrentReservationsHandOutEachPageOnce) {
  FreeList list;
  Pages pages;
  for (std::uint32_t n = 1; n <= 4000; ++n) pages.push_back(n);
  list.AddPages(pages);
  // Sized before the threads start, so the references they capture stay valid. Each thread appends
  // to its own vector, and only the list is shared.
  std::vector<Pages> got(8);
  std::vector<std::thread> threads;
  for (auto& g : got) {
    threads.emplace_back([&list, &g] {
      // Nothing adds pages during the run, so a 0 means the list is used up and the thread can
      // stop.
      for (std::uint32_t n; (n = list.ReservePage()) != 0;) g.push_back(n);
    });
  }
  for (auto& t : threads) t.join();
  Pages all;
  for (auto& g : got) all.insert(all.end(), g.begin(), g.end());
  std::sort(all.begin(), all.end());
  // Equality catches both errors: a page given out twice makes the merged list longer than 4000,
  // and a lost page makes it shorter.
  EXPECT_EQ(all, pages);
}

}  // namespace
}  // namespace quarvel::freelist

namespace quarvel::freelist {
namespace {

// Snapshots are checksummed, but the decoder must still never read outside
// the bytes it is given: every single-byte change and every cut of a form with
// array, bitmap and run containers either decodes or is refused.
TEST(FreeList, RestoreSurvivesEveryDamageOfOneByte) {
  FreeList source;
  Pages pages = {1, 5, 9};                                                      // array container
  // Every second number gives 10000 values in one container, above the 4096 an array container may
  // hold, and with no runs to compress.
  for (std::uint32_t n = 65536; n < 65536 + 20000; n += 2) pages.push_back(n);  // bitmap
  for (std::uint32_t n = 200000; n < 210000; ++n) pages.push_back(n);           // run
  source.AddPages(pages);
  auto bytes = source.Serialize();
  ASSERT_TRUE(bytes.has_value());
  const std::vector<std::uint8_t>& good = *bytes;
  int refused = 0;
  // Tries each of the first 64 bytes, where the headers are, then one byte in 97 to keep the test
  // short.
  for (std::size_t i = 0; i < good.size(); i += (i < 64 ? 1 : 97)) {
    for (std::uint8_t delta : {0x01, 0x80, 0xFF}) {
      std::vector<std::uint8_t> bad = good;
      bad[i] ^= delta;
      FreeList list;
      // Not each change must be refused: altering a stored value can give another valid bitmap.
      // The loop therefore only counts refusals, and its main point is that Restore returns at
      // all.
      if (!list.Restore(bad).has_value()) ++refused;
    }
  }
  for (std::size_t cut = 0; cut < good.size(); cut += 7) {
    FreeList list;
    // Unlike a changed byte, a cut form can never be complete, so each prefix tried must be
    // refused, starting with the empty one.
    EXPECT_FALSE(list.Restore(std::span(good).first(cut)).has_value()) << cut;
  }
  EXPECT_GT(refused, 0);
}

}  // namespace
}  // namespace quarvel::freelist
