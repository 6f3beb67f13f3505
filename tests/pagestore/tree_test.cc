/*
 * Tests the index tree of the page store, from the entry layout inside one index page up to
 * appends that add levels. Appends go through AppendPage, which carries the root and last page
 * number from one call to the next in a Metric; the results are then compared with pages built by
 * hand here, with the flags in the REDO file and with the page lists from GetAllPages. An index
 * page holds 127 entries, so the interesting appends are the 128th and the one after 127 * 127.
 * Page n lies at offset (n - 1) * page size in its file, and page number 0 means none.
 */
#include "pagestore/tree.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <vector>

#include "foundation/abort.h"
#include "pagestore/atree.h"
#include "pagestore/pagestore_testing.h"
#include "pagestore/redo_reader.h"
#include "pagestore/redo_writer.h"
#include "platform/crc32.h"
#include "testutil/files.h"

namespace quarvel::atree {
namespace {

using testing::AppendPage;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using testing::FakePage;
using testing::Metric;
using testing::Store;
using testutil::ReadBytes;

using Bytes = std::vector<std::uint8_t>;

// Builds the page by fixed offsets, independently of the tree's code: 6 timestamp bytes, 3 value
// bytes right behind them, the two sizes at 8180 and 8182, the previous page at 8184 and the
// checksum of the first 8188 bytes at 8188. The two spare timestamp bytes of FakePage are left
// out, so a tree that copied them would fail the comparison.
Bytes ExpectedDataPage(std::uint32_t since, std::uint32_t prev) {
  FakePage page(since);
  Bytes b(DataPageSize);
  std::copy_n(page.timestamps.begin(), 6, b.begin());
  std::copy_n(page.values.begin(), 3, b.begin() + 6);
  bin::PutUint16(b.data() + 8180, 6);
  bin::PutUint16(b.data() + 8182, 3);
  bin::PutUint32(b.data() + 8184, prev);
  bin::PutUint32(b.data() + 8188, Crc32({b.data(), 8188}));
  return b;
}

// Copies the bytes out, so the result stays valid after the page reference is gone.
Bytes PageBytes(const PageRef& p) { return Bytes(p.data(), p.data() + p.span().size()); }

// An index page with the given flag and entries, checksum field zero.
Bytes IndexPage(bool leaf, std::vector<std::pair<std::uint32_t, std::uint32_t>> entries) {
  // Keys grow upwards from offset 0 while children grow downwards from 1013, so entry 1 has its
  // key at 4 and its child at 1009. The entry count is at 1017 and the leaf flag at 1019.
  Bytes b(IndexPageSize);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    bin::PutUint32(b.data() + 4 * i, entries[i].first);
    bin::PutUint32(b.data() + 1013 - 4 * i, entries[i].second);
  }
  bin::PutUint16(b.data() + 1017, static_cast<std::uint16_t>(entries.size()));
  b[1019] = leaf ? 1 : 0;
  return b;
}

// The checksum takes the last four bytes and covers all bytes before them, for either page size.
Bytes WithCRC(Bytes b) {
  bin::PutUint32(b.data() + b.size() - 4, Crc32({b.data(), b.size() - 4}));
  return b;
}

// A failed fetch gives empty bytes, so the caller's comparison fails too instead of reading
// through a missing page.
Bytes FetchIndex(Store& s, std::uint32_t n) {
  auto p = s.tree->fetchIndexPage(n);
  EXPECT_TRUE(p.has_value()) << (p ? "" : p.error().message());
  return p ? PageBytes(*p) : Bytes{};
}

// Collects the flag byte of each index record in file order, which is the order in which the
// append recorded the pages.
std::vector<std::uint8_t> RecordFlags(const std::string& redo_file) {
  Bytes f = ReadBytes(redo_file);
  std::vector<std::uint8_t> flags;
  // Records start after the 21-byte header and the data page and are 1 + 4 + 1024 = 1029 bytes
  // long. The bound leaves out the trailing checksum: with one record, pos goes from 8213 to 9242,
  // and 9242 + 4 is no longer below 9246.
  for (std::size_t pos = 21 + DataPageSize; pos + 4 < f.size(); pos += 1029)
    flags.push_back(f[pos]);
  return flags;
}

// The limit follows from the layout: 127 keys fill bytes 0 to 507, and the 127th child lies at
// 1013 - 4 * 126 = 509. One more pair would make the two arrays overlap, so appendPair must refuse
// it and leave the page as it was.
TEST(IndexPage, AppendPairHolds127Entries) {
  Bytes b(IndexPageSize);
  for (std::uint32_t i = 0; i < 127; ++i) ASSERT_TRUE(appendPair(b, 10 * i, 1000 + i)) << i;
  Bytes full = b;
  EXPECT_FALSE(appendPair(b, 5000, 1));
  EXPECT_EQ(b, full);  // unchanged
  EXPECT_EQ(entriesQty(b), 127);
  EXPECT_EQ(b[508], 0);  // the one unused byte between keys and children
  EXPECT_EQ(getKey(b, 126), 1260u);
  EXPECT_EQ(getPageNo(b, 126), 1126u);
  EXPECT_EQ(getLastPageNo(b), 1126u);
  EXPECT_EQ(bin::GetUint32(b.data() + 509), 1126u);
  EXPECT_EQ(listPageNumbers(b).size(), 127u);
}

// A timestamp below the first key still gives the first child, so a search always has a page to go
// down to. For 299 the keys 100 and 200 qualify and the greater one, 200, leads to page 2.
TEST(IndexPage, FindPageNoTakesGreatestKeyNotAbove) {
  Bytes b(IndexPageSize);
  appendPair(b, 100, 1);
  appendPair(b, 200, 2);
  appendPair(b, 300, 3);
  struct Case {
    std::uint32_t ts;
    std::uint32_t page;
  } cases[] = {{0, 1}, {99, 1}, {100, 1}, {150, 1}, {200, 2}, {299, 2}, {300, 3}, {4000000000u, 3}};
  for (auto c : cases) EXPECT_EQ(findPageNo(b, c.ts), c.page) << c.ts;
}

// The index is that of the greatest key not above the timestamp, and the flag tells an exact hit:
// 35 lies between 30 and 40 and gives index 2, not found. A timestamp below all keys and an empty
// page both give 0 and false, so the index alone does not prove that an entry exists.
TEST(IndexPage, BinarySearchResults) {
  Bytes b(IndexPageSize);
  for (std::uint32_t k : {10u, 20u, 30u, 40u}) appendPair(b, k, k);
  struct Case {
    std::uint32_t ts;
    int idx;
    bool found;
  } cases[] = {{5, 0, false},  {10, 0, true}, {15, 0, false}, {30, 2, true},
               {35, 2, false}, {40, 3, true}, {45, 3, false}};
  for (auto c : cases) {
    EXPECT_EQ(BinarySearch(4, ValueAtComparator(b, c.ts)), std::make_pair(c.idx, c.found)) << c.ts;
  }
  EXPECT_EQ(BinarySearch(0, ValueAtComparator(b, 10)), std::make_pair(0, false));
}

// With root 0 the metric has no tree yet, so the append makes data page 1 and a leaf, index page
// 1, that is also the root.
TEST(Tree, FirstAppendMakesARootAndA9246ByteREDOFile) {
  Store s;
  Metric m;
  redo::Report r = AppendPage(s, m, 1000);
  EXPECT_EQ(r, (redo::Report{redo::JoinREDOFileName(s.redo_dir(), 7), false, 1, true, 1, {}}));

  // The previous page number is 0 because this is the metric's first page.
  Bytes data_page = ExpectedDataPage(1000, 0);
  Bytes root = IndexPage(true, {{1000, 1}});
  // The REDO file, byte for byte: header, data page, one record, checksum.
  Bytes want(21);
  bin::PutUint32(want.data(), 7);
  // The header carries the timestamp of the measure being appended, 1000 + 1000000, and not the
  // page's first timestamp, which is the key in the index.
  bin::PutUint32(want.data() + 4, 1001000);
  bin::PutUint64(want.data() + 8, std::bit_cast<std::uint64_t>(2.5));
  want[16] = 0;
  bin::PutUint32(want.data() + 17, 1);
  want.insert(want.end(), data_page.begin(), data_page.end());
  want.push_back(redo::FlagNewRoot);
  want.insert(want.end(), {1, 0, 0, 0});
  want.insert(want.end(), root.begin(), root.end());  // checksum field as recorded: zero
  Bytes sum(4);
  bin::PutUint32(sum.data(), Crc32(want));
  want.insert(want.end(), sum.begin(), sum.end());
  Bytes got = ReadBytes(r.file_name);
  ASSERT_EQ(got.size(), 9246u);
  EXPECT_EQ(got, want);

  // The page files hold the pages, the index page with its checksum.
  EXPECT_EQ(ReadBytes(s.dir.file("test.data")), data_page);
  // The page file differs from the REDO record in the checksum field only: zero there, filled in
  // here.
  EXPECT_EQ(ReadBytes(s.dir.file("test.index")), WithCRC(root));
  // And every reference taken was given back.
  EXPECT_EQ(s.tree->cachedReferenceCount(PageKind::kData, 1), 0);
  EXPECT_EQ(s.tree->cachedReferenceCount(PageKind::kIndex, 1), 0);
}

// Reuse shows in three places that must agree: the report, byte 16 of the REDO header for the data
// page, and the flag of the index record.
TEST(Tree, FirstAppendOnReusedPagesFlagsThem) {
  Store s;
  Metric m;
  AppendPage(s, m, 10);  // grows both files to page 1
  // A new metric with root 0 starts a tree of its own, so this append needs a fresh root and can
  // take page 1 from both free lists.
  m = Metric{8};
  s.data_free.AddPages(std::vector<std::uint32_t>{1});
  s.index_free.AddPages(std::vector<std::uint32_t>{1});
  redo::Report r = AppendPage(s, m, 20);
  EXPECT_TRUE(r.is_data_page_reused);
  EXPECT_EQ(r.data_page_no, 1u);
  EXPECT_EQ(r.new_root_page_no, 1u);
  EXPECT_THAT(r.reused_index_pages, ElementsAre(1));
  Bytes f = ReadBytes(r.file_name);
  ASSERT_EQ(f.size(), 9246u);
  EXPECT_EQ(f[16], 1);
  EXPECT_THAT(RecordFlags(r.file_name), ElementsAre(redo::FlagNewRoot | redo::FlagReused));
  EXPECT_EQ(FetchIndex(s, 1), WithCRC(IndexPage(true, {{20, 1}})));
}

TEST(Tree, The128thPageAddsALevel) {
  Store s;
  Metric m;
  for (std::uint32_t i = 1; i <= 127; ++i) {
    redo::Report r = AppendPage(s, m, 100 * i);
    // Only the first append makes a root. The next 126 change that one leaf in place, so each
    // records a single page without flags.
    ASSERT_EQ(r.is_root_changed, i == 1);
    ASSERT_THAT(RecordFlags(r.file_name), ElementsAre(i == 1 ? redo::FlagNewRoot : 0));
  }
  EXPECT_EQ(m.root, 1u);
  EXPECT_EQ(entriesQty(FetchIndex(s, 1)), 127);

  s.index_free.AddPages(std::vector<std::uint32_t>{50});  // the new leaf reuses 50
  redo::Report r = AppendPage(s, m, 12800);
  // The old root stays on page 1 as a leaf. The new leaf goes to the free page 50, and with the
  // free list used up the new root takes page 2, the next one at the end of the file.
  EXPECT_EQ(r.data_page_no, 128u);
  EXPECT_TRUE(r.is_root_changed);
  EXPECT_EQ(r.new_root_page_no, 2u);
  EXPECT_THAT(r.reused_index_pages, ElementsAre(50));
  // The leaf is recorded before the root that points to it.
  EXPECT_THAT(RecordFlags(r.file_name), ElementsAre(redo::FlagReused, redo::FlagNewRoot));
  EXPECT_EQ(FetchIndex(s, 50), WithCRC(IndexPage(true, {{12800, 128}})));
  // The new root's first key is the first key of the old root, 100, and its second is the key of
  // the page just added.
  EXPECT_EQ(FetchIndex(s, 2), WithCRC(IndexPage(false, {{100, 1}, {12800, 50}})));

  // The next append finds room in the new leaf and records just that page.
  r = AppendPage(s, m, 12900);
  EXPECT_FALSE(r.is_root_changed);
  EXPECT_THAT(RecordFlags(r.file_name), ElementsAre(0));
  EXPECT_EQ(ReadBytes(r.file_name).size(), 9246u);
  EXPECT_EQ(FetchIndex(s, 50), WithCRC(IndexPage(true, {{12800, 128}, {12900, 129}})));

  auto lists = s.tree->GetAllPages(m.root);
  ASSERT_TRUE(lists.has_value());
  // A parent is listed before its children, and the children in key order, so the root comes first
  // and leaf 1 precedes leaf 50.
  EXPECT_THAT(lists->index_pages, ElementsAre(2, 1, 50));
  std::vector<std::uint32_t> data(129);
  for (std::uint32_t i = 0; i < 129; ++i) data[i] = i + 1;
  EXPECT_EQ(lists->data_pages, data);
}

// A full leaf alone does not add a level: while its parent has room, the new leaf is entered there
// and the root keeps its page number.
TEST(Tree, FullLeavesUnderARootWithRoomGetSiblings) {
  Store s;
  Metric m;
  for (std::uint32_t i = 1; i <= 3 * 127; ++i) AppendPage(s, m, 10 * i);
  // Leaves 1, 2 and 4 are full; the root (3, made by the 128th page) has room.
  redo::Report r = AppendPage(s, m, 10 * (3 * 127 + 1));
  EXPECT_FALSE(r.is_root_changed);
  EXPECT_THAT(RecordFlags(r.file_name), ElementsAre(0, 0));  // the new leaf, then the root
  // Each key is the first one of its leaf. Leaves start with data pages 1, 128, 255 and 382, which
  // gives 10, 1280, 2550 and 3820.
  EXPECT_EQ(FetchIndex(s, 3),
            WithCRC(IndexPage(false, {{10, 1}, {1280, 2}, {2550, 4}, {3820, 5}})));
  EXPECT_EQ(FetchIndex(s, 5), WithCRC(IndexPage(true, {{3820, 382}})));
  auto lists = s.tree->GetAllPages(m.root);
  ASSERT_TRUE(lists.has_value());
  EXPECT_THAT(lists->index_pages, ElementsAre(3, 1, 2, 4, 5));
  EXPECT_EQ(lists->data_pages.size(), 382u);
  EXPECT_TRUE(std::is_sorted(lists->data_pages.begin(), lists->data_pages.end()));
}

// Writes a full two-level tree straight into the page files: 127 leaves
// (pages 1 to 127) of 127 data pages each under root 128, data page j with
// key 10 * j. The data pages themselves are a sparse hole: appending reads
// only the right edge of the index.
void WriteFullTwoLevelTree(Store& s) {
  // The root's number follows the 127 leaves, so the file is exactly 128 index pages long and the
  // next index page made is 129.
  const std::uint32_t root_no = 128;
  Bytes file(IndexPageSize * root_no);
  Bytes root(IndexPageSize);
  // Zero marks the children as index pages; the leaves set 1 because their children are data
  // pages.
  root[isDataPageNumbersIdx] = 0;
  for (std::uint32_t leaf = 1; leaf <= 127; ++leaf) {
    Bytes b(IndexPageSize);
    b[isDataPageNumbersIdx] = 1;
    for (std::uint32_t i = 0; i < 127; ++i) {
      // Numbers run on from leaf to leaf: leaf 2 starts with (2 - 1) * 127 + 0 + 1 = 128, whose
      // key is 1280.
      const std::uint32_t data_no = (leaf - 1) * 127 + i + 1;
      ASSERT_TRUE(appendPair(b, 10 * data_no, data_no));
    }
    ASSERT_TRUE(appendPair(root, getSince(b), leaf));
    // The checksum is computed once the leaf is complete, since a later change of an entry would
    // make it wrong.
    b = WithCRC(b);
    std::copy(b.begin(), b.end(), file.begin() + (leaf - 1) * IndexPageSize);
  }
  root = WithCRC(root);
  std::copy(root.begin(), root.end(), file.begin() + (root_no - 1) * IndexPageSize);
  auto& fsys = fs::DefaultFileSystem();
  auto index = fsys.Open(s.dir.file("test.index"), fs::kWrite | fs::kTruncate);
  ASSERT_TRUE(index.has_value());
  ASSERT_TRUE((*index)->WriteAt(file, 0).has_value());
  auto data = fsys.Open(s.dir.file("test.data"), fs::kWrite);
  ASSERT_TRUE(data.has_value());
  // Sets the file's length without writing pages. The length matters because the reopened tree
  // must count 127 * 127 data pages and number the next one after them.
  ASSERT_TRUE((*data)->Truncate(std::uint64_t{127} * 127 * DataPageSize).has_value());
}

// The files are replaced while no tree is open on them, and the tree is opened again afterwards so
// that it starts from the new contents.
TEST(Tree, ThePageAfter127x127MakesThreeLevels) {
  Store s;
  s.tree.reset();
  WriteFullTwoLevelTree(s);
  // A failed ASSERT inside the helper returns from the helper only, so the test has to stop itself
  // here.
  if (HasFatalFailure()) return;
  s.Open();
  const std::uint32_t n = 127 * 127;
  ASSERT_EQ(s.tree->allocatedPagesQty(PageKind::kData), n);
  // The record must name the tree's real last page, n, as the previous one; an append with any
  // other number ends the process.
  Metric m{7, 128, n};

  redo::Report r = AppendPage(s, m, 10 * (n + 1));
  EXPECT_EQ(r.data_page_no, n + 1);
  EXPECT_TRUE(r.is_root_changed);
  // Leaf 127 and root 128 are both full, so the append needs 129 for the leaf, 130 for a middle
  // page beside the old root and 131 for the root above both.
  EXPECT_EQ(r.new_root_page_no, 131u);
  // A new leaf, a new page on the middle level, then the new root.
  EXPECT_THAT(RecordFlags(r.file_name), ElementsAre(0, 0, redo::FlagNewRoot));
  EXPECT_EQ(FetchIndex(s, 129), WithCRC(IndexPage(true, {{10 * (n + 1), n + 1}})));
  EXPECT_EQ(FetchIndex(s, 130), WithCRC(IndexPage(false, {{10 * (n + 1), 129}})));
  EXPECT_EQ(FetchIndex(s, 131), WithCRC(IndexPage(false, {{10, 128}, {10 * (n + 1), 130}})));

  auto path = s.tree->findPathToLastPage(m.root);
  ASSERT_TRUE(path.has_value());
  ASSERT_EQ(path->legs.size(), 3u);
  EXPECT_EQ(path->last_page_no, n + 1);
  path->legs.clear();

  auto lists = s.tree->GetAllPages(m.root);
  ASSERT_TRUE(lists.has_value());
  // Depth first again: the old root with its 127 leaves comes before the new middle page 130 and
  // its only leaf 129.
  std::vector<std::uint32_t> index_pages = {131, 128};
  for (std::uint32_t i = 1; i <= 127; ++i) index_pages.push_back(i);
  index_pages.insert(index_pages.end(), {130, 129});
  EXPECT_EQ(lists->index_pages, index_pages);
  ASSERT_EQ(lists->data_pages.size(), n + 1);
  for (std::uint32_t i = 0; i <= n; ++i) ASSERT_EQ(lists->data_pages[i], i + 1);

  auto page = s.tree->findDataPage(m.root, 4000000000u);
  ASSERT_TRUE(page.has_value());
  EXPECT_EQ(page->pageNo(), n + 1);
  EXPECT_EQ(PageBytes(*page), ExpectedDataPage(10 * (n + 1), n));

  // The next page goes into the new leaf, three levels down.
  r = AppendPage(s, m, 10 * (n + 2));
  EXPECT_FALSE(r.is_root_changed);
  EXPECT_THAT(RecordFlags(r.file_name), ElementsAre(0));
}

// With 130 pages, leaf 1 holds data pages 1 to 127, leaf 2 holds 128 to 130, and page 3 is the
// root. For 12750 the root's keys are 100 and 12800, so the search takes leaf 1 and ends at its
// last entry, page 127.
TEST(Tree, FindDataPageBelowAtBetweenAndAboveTheKeys) {
  Store s;
  Metric m;
  for (std::uint32_t i = 1; i <= 130; ++i) AppendPage(s, m, 100 * i);  // two levels
  struct Case {
    const char* name;
    std::uint32_t ts;
    std::uint32_t page;
  } cases[] = {
      {"below the first key", 5, 1},
      {"at the first key", 100, 1},
      {"between keys", 150, 1},
      {"at a key", 4200, 42},
      {"at the first key of a leaf", 12800, 128},
      {"between leaves", 12750, 127},
      {"above all keys", 99999, 130},
  };
  for (const Case& c : cases) {
    auto page = s.tree->findDataPage(m.root, c.ts);
    ASSERT_TRUE(page.has_value()) << c.name;
    EXPECT_EQ(page->pageNo(), c.page) << c.name;
    EXPECT_EQ(PageBytes(*page), ExpectedDataPage(100 * c.page, c.page - 1)) << c.name;
    // The one reference is the one held by the local variable page; it is given back at the end of
    // each round.
    EXPECT_EQ(s.tree->cachedReferenceCount(PageKind::kData, c.page), 1) << c.name;
  }
  for (std::uint32_t n = 1; n <= 3; ++n) {
    EXPECT_EQ(s.tree->cachedReferenceCount(PageKind::kIndex, n), 0) << n;  // descent held none
  }
}

// Here the root is itself a leaf, so its children must be listed as data pages and not followed as
// index pages.
TEST(Tree, GetAllPagesOfOneLevelTree) {
  Store s;
  Metric m;
  for (std::uint32_t i = 1; i <= 3; ++i) AppendPage(s, m, i);
  auto lists = s.tree->GetAllPages(m.root);
  ASSERT_TRUE(lists.has_value());
  EXPECT_THAT(lists->index_pages, ElementsAre(1));
  EXPECT_THAT(lists->data_pages, ElementsAre(1, 2, 3));
  EXPECT_EQ(s.tree->cachedReferenceCount(PageKind::kIndex, 1), 0);
}

// Both metrics draw page numbers from the same files, so their data pages alternate, yet each tree
// lists only its own.
TEST(Tree, TwoMetricsInterleaveInOneFile) {
  Store s;
  Metric a{1};
  Metric b{2};
  for (std::uint32_t i = 1; i <= 3; ++i) {
    AppendPage(s, a, 10 * i);
    AppendPage(s, b, 10 * i + 5);
  }
  auto la = s.tree->GetAllPages(a.root);
  auto lb = s.tree->GetAllPages(b.root);
  ASSERT_TRUE(la && lb);
  EXPECT_THAT(la->data_pages, ElementsAre(1, 3, 5));
  EXPECT_THAT(lb->data_pages, ElementsAre(2, 4, 6));
  // Each data page links back to the metric's previous one.
  auto p = s.tree->fetchDataPage(6);
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(bin::GetUint32(p->data() + prevPageIdx), 4u);
}

TEST(TreeDeathTest, WrongPrevPageNoStopsTheProcess) {
  // In this style the child runs the test binary afresh instead of going on from a fork, which
  // matters in a process that may have other threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  testing::DeathTestScratch scratch;
  EXPECT_EXIT(
      {
        Store s;
        Metric m;
        AppendPage(s, m, 1);
        AppendPage(s, m, 2);
        m.last = 1;  // the metric record disagrees with the tree
        AppendPage(s, m, 3);
      },
      ::testing::ExitedWithCode(ExitCodeOf(AbortCode::WrongPrevPageNo)), "");
}

TEST(Tree, FetchErrorsNameThePage) {
  Store s;
  Metric m;
  AppendPage(s, m, 1);
  // The damage below is made on disk, so the fetch has to read the file again and not be served a
  // page cached by the append.
  s.tree->DeleteIndexPages(std::vector<std::uint32_t>{1});
  s.tree->DeleteDataPages(std::vector<std::uint32_t>{1});
  // Damage the data page on disk; the index page is still sound.
  {
    auto f = fs::DefaultFileSystem().Open(s.dir.file("test.data"), fs::kWrite);
    ASSERT_TRUE(f.has_value());
    const std::uint8_t junk[1] = {0x5A};
    // Offset 100 lies behind the 9 bytes of payload, where the page is zero, so 0x5A surely
    // changes a byte that the checksum covers.
    ASSERT_TRUE((*f)->WriteAt(junk, 100).has_value());
  }
  auto page = s.tree->findDataPage(m.root, 1);
  ASSERT_FALSE(page.has_value());
  EXPECT_THAT(page.error().message(),
              ::testing::MatchesRegex("fetchDataPage\\(1\\): calculatedCRC [0-9]+ not equal "
                                      "storedCRC [0-9]+"));
  // Page 9 lies beyond the end of the index file, so the read gives 0 bytes. The two calls report
  // this with a different first letter, fetchIndexPage here and FetchIndexPage below, and the test
  // holds both spellings fixed.
  auto lists = s.tree->GetAllPages(9);
  ASSERT_FALSE(lists.has_value());
  EXPECT_EQ(lists.error().message(), "fetchIndexPage(9): read 0 instead of 1024");
  auto path = s.tree->findPathToLastPage(9);
  ASSERT_FALSE(path.has_value());
  EXPECT_EQ(path.error().message(), "FetchIndexPage(9): read 0 instead of 1024");
}

}  // namespace
}  // namespace quarvel::atree
