/*
 * Tests the page store beneath the metric trees: opening and repairing the page files, handing out
 * page numbers, fetching through a counted cache, writing pages in the background and surviving
 * failures. Appends first make a REDO file durable and then pass the pages to the page writer, so
 * faults injected before that point must leave no trace, while faults in the page writer stop the
 * process. Page guards hold cache references until released, and cachedReferenceCount tells a
 * cached but unheld page (0) from an uncached one (no value). Some tests reopen the store on the
 * same directory to see what really reached the files.
 */
#include "pagestore/atree.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <thread>
#include <vector>

#include "foundation/abort.h"
#include "pagestore/pagestore_testing.h"
#include "pagestore/redo_reader.h"
#include "pagestore/redo_writer.h"
#include "pagestore/tree.h"
#include "platform/crc32.h"
#include "platform/fault_fs.h"
#include "testutil/files.h"

namespace quarvel::atree {
namespace {

using testing::AppendPage;
using ::testing::ElementsAre;
using ::testing::MatchesRegex;
using testing::Metric;
using testing::Store;
using testing::TempDir;
using testutil::ReadBytes;
using testutil::WriteBytes;
using Bytes = std::vector<std::uint8_t>;

// Pages written through the page writer, then dropped from the cache so that
// the next fetch reads them from the file.
void WritePages(Store& s, std::uint32_t data_page_no, const Bytes& data,
                std::vector<std::pair<std::uint32_t, Bytes>> index_pages) {
  // The page buffers start zeroed at full size, so the bytes passed in may be shorter than a page.
  // Writing through the page writer also gives an index page a fresh checksum, which the repair
  // test depends on.
  WriteTask task;
  task.data_page = {data_page_no, PageBuf::Zeroed(DataPageSize)};
  std::copy(data.begin(), data.end(), task.data_page.data.data());
  std::vector<std::uint32_t> index_nos;
  for (auto& [no, bytes] : index_pages) {
    redo::PageToWrite p{no, PageBuf::Zeroed(IndexPageSize)};
    std::copy(bytes.begin(), bytes.end(), p.data.data());
    task.index_pages.push_back(p);
    index_nos.push_back(no);
  }
  s.tree->ApplyREDO(std::move(task));
}

// The checksum covers all of the page but its last four bytes, as a fetch checks it, so a page
// made here can be put straight into a file and read back.
Bytes SoundDataPage(std::uint8_t fill) {
  Bytes b(DataPageSize, fill);
  bin::PutUint32(b.data() + dataCRC32Idx, Crc32({b.data(), DataPageSize - 4}));
  return b;
}

// Each case fills in one option more than the one before, and the first one still missing must be
// named. The last case fails too, so no files are opened.
TEST(AtreeNew, ChecksOptionsInOrder) {
  freelist::FreeList fl;
  struct Case {
    Options options;
    const char* message;
  } cases[] = {
      {{"", "", "", nullptr, nullptr}, "Dir option is required"},
      {{"d", "", "", nullptr, nullptr}, "RedoDir option is required"},
      {{"d", "r", "", nullptr, nullptr}, "DatabaseName option is required"},
      {{"d", "r", "n", nullptr, nullptr}, "DataFreeList option is required"},
      {{"d", "r", "n", &fl, nullptr}, "IndexFreeList option is required"},
  };
  for (const Case& c : cases) {
    auto t = Atree::New(c.options);
    ASSERT_FALSE(t.has_value()) << c.message;
    EXPECT_EQ(t.error().message(), c.message);
  }
}

// The file that exists has exactly one whole page, so only its missing partner can be the reason
// for the refusal.
TEST(AtreeNew, RefusesPageFilesThatDoNotMatch) {
  struct Case {
    const char* name;
    std::size_t index_size;  // SIZE_MAX: no file
    std::size_t data_size;
    std::string message;
  } cases[] = {
      {"index only", 1024, SIZE_MAX, "not found data file"},
      {"data only", SIZE_MAX, 8192, "not found index file"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    if (c.index_size != SIZE_MAX) WriteBytes(dir.file("db.index"), Bytes(c.index_size));
    if (c.data_size != SIZE_MAX) WriteBytes(dir.file("db.data"), Bytes(c.data_size));
    freelist::FreeList a, b;
    auto t = Atree::New({dir.path(), dir.path(), "db", &a, &b});
    ASSERT_FALSE(t.has_value()) << c.name;
    EXPECT_EQ(t.error().message(), c.message) << c.name;
  }
}

// Collects log output in memory and reports each write as complete, so that the logger sees no
// error.
struct TextSink final : ByteSink {
  IoResult Write(std::span<const std::uint8_t> buf) override {
    text.append(reinterpret_cast<const char*>(buf.data()), buf.size());
    return {static_cast<std::ptrdiff_t>(buf.size()), std::nullopt};
  }
  std::string text;
};

// A page write cut short (a full disk, a crash) leaves part of a page at the
// end of the file; no page there was ever complete, so the open cuts it off
// and says so.
TEST(AtreeNew, APartialPageAtTheEndIsCutBackWithALogLine) {
  // In the torn data case the file has 8193 + 4096 = 12289 bytes: one whole page of 8192 stays and
  // 4097 bytes are dropped. The torn index has only 1000 of 1024 bytes, so no page is left and the
  // file becomes empty.
  struct Case {
    const char* name;
    std::size_t index_size, data_size;
    std::uint32_t index_pages, data_pages;
    std::string log;  // a regular expression
  } cases[] = {
      {"torn index", 1000, 8192, 0, 1,
       ".*db.index: cut back to 0 bytes, 1000 bytes of a partial page beyond the last whole page "
       "dropped \\(a page write cut short\\)\n"},
      {"torn data", 2048, 8193 + 4096, 2, 1,
       ".*db.data: cut back to 8192 bytes, 4097 bytes of a partial page beyond the last whole "
       "page dropped \\(a page write cut short\\)\n"},
      {"whole pages", 2048, 8192, 2, 1, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    WriteBytes(dir.file("db.index"), Bytes(c.index_size));
    WriteBytes(dir.file("db.data"), Bytes(c.data_size));
    TextSink sink;
    Logger logger(sink);
    freelist::FreeList a, b;
    Options opts{dir.path(), dir.path(), "db", &a, &b};
    opts.logger = &logger;
    auto t = Atree::New(opts);
    ASSERT_TRUE(t.has_value()) << t.error().message();
    EXPECT_EQ((*t)->allocatedPagesQty(PageKind::kIndex), c.index_pages);
    EXPECT_EQ((*t)->allocatedPagesQty(PageKind::kData), c.data_pages);
    // The files themselves must have shrunk, not just the page counts, or the next page would be
    // written behind the leftover bytes.
    EXPECT_EQ(ReadBytes(dir.file("db.index")).size(), c.index_pages * IndexPageSize);
    EXPECT_EQ(ReadBytes(dir.file("db.data")).size(), c.data_pages * DataPageSize);
    if (c.log.empty()) {
      EXPECT_EQ(sink.text, "");
    } else {
      // The expression has to match the whole log, so a second line would fail the test too; the
      // leading wildcard covers the directory path.
      EXPECT_THAT(sink.text, MatchesRegex(c.log));
    }
  }
}

TEST(AtreeNew, CreatedPageFilesSurviveAPowerCut) {
  TempDir dir;
  fs::FaultyFileSystem faulty;
  // Tracking begins before the open, so that the creation of both files is subject to the power
  // cut.
  faulty.TrackUnsynced();
  freelist::FreeList a, b;
  auto t = Atree::New({dir.path(), dir.path(), "db", &a, &b, &faulty});
  ASSERT_TRUE(t.has_value()) << t.error().message();
  // The tree is closed first, so nothing of it is still at work when the power cut is played out.
  t->reset();
  ASSERT_TRUE(faulty.PowerCut().has_value());
  EXPECT_EQ(fs::DefaultFileSystem().Exists(dir.file("db.index")), true);
  EXPECT_EQ(fs::DefaultFileSystem().Exists(dir.file("db.data")), true);
}

// Sparse files stand in for page files at the limit of 4294967295 pages.
void MakeSparse(const std::string& path, std::uint64_t size) {
  // Extending the file by Truncate writes no data, so even a file of 4 TiB takes hardly any space
  // where sparse files are supported.
  auto f = fs::DefaultFileSystem().Open(path, fs::kWrite | fs::kCreate | fs::kTruncate);
  ASSERT_TRUE(f.has_value());
  ASSERT_TRUE((*f)->Truncate(size).has_value());
}

TEST(AtreeNew, RefusesAFileOfMoreThanTheMostPages) {
  TempDir dir;
  // Widened to 64 bits before adding 1, since 4294967295 + 1 would wrap to 0 in 32 bits. The
  // result is one page more than page numbers can address.
  MakeSparse(dir.file("db.index"), (std::uint64_t{kMaxPages} + 1) * IndexPageSize);
  MakeSparse(dir.file("db.data"), 0);
  freelist::FreeList a, b;
  auto t = Atree::New({dir.path(), dir.path(), "db", &a, &b});
  ASSERT_FALSE(t.has_value());
  EXPECT_EQ(t.error().message(),
            "open index file: allocated pages 4294967296 is > max pages 4294967295");
}

// Runs in the child process of the death test. The exit codes 99, for a failed open, and 0, for
// allocations that returned, tell those outcomes from the expected abort.
void AllocateWithTheIndexFileFull() {
  TempDir dir;
  MakeSparse(dir.file("db.index"), std::uint64_t{kMaxPages} * IndexPageSize);
  MakeSparse(dir.file("db.data"), 0);
  freelist::FreeList a, b;
  auto t = Atree::New({dir.path(), dir.path(), "db", &a, &b});
  if (!t) std::exit(99);
  (*t)->allocDataPage();   // the data file still has room
  (*t)->allocIndexPage();  // the index file has none
  std::exit(0);
}

TEST(AtreeDeathTest, NoPageNumberLeftStopsTheProcess) {
  // In this style the child runs the test binary anew instead of carrying on from a bare fork,
  // which matters where threads may exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  testing::DeathTestScratch scratch;
  EXPECT_EXIT(AllocateWithTheIndexFileFull(),
              ::testing::ExitedWithCode(ExitCodeOf(AbortCode::MaxAtreeSizeExceeded)), "");
}

// Free pages are handed out in ascending order, 3 and then 7, although they were added as 7, 3.
// After that come new numbers, one past the file's count: 2 data pages give 3, and 3 index pages
// give 4, 5, 6. The number 3 shows up twice only because the free list here was filled
// independently of the file size.
TEST(Atree, AllocationNumbersPagesAfterThoseInTheFileAndReusesFreeOnesFirst) {
  TempDir dir;
  WriteBytes(dir.file("db.index"), Bytes(3 * IndexPageSize));
  WriteBytes(dir.file("db.data"), Bytes(2 * DataPageSize));
  freelist::FreeList data_free, index_free;
  data_free.AddPages(std::vector<std::uint32_t>{7, 3});
  auto t = Atree::New({dir.path(), dir.path(), "db", &data_free, &index_free});
  ASSERT_TRUE(t.has_value()) << t.error().message();
  Atree& tree = **t;
  EXPECT_EQ(tree.allocatedPagesQty(PageKind::kIndex), 3u);
  EXPECT_EQ(tree.allocatedPagesQty(PageKind::kData), 2u);

  std::vector<std::pair<std::uint32_t, bool>> data, index;
  for (int i = 0; i < 3; ++i) {
    AllocatedPage d = tree.allocDataPage();
    AllocatedPage x = tree.allocIndexPage();
    EXPECT_EQ(d.page.span().size(), DataPageSize);
    EXPECT_EQ(x.page.span().size(), IndexPageSize);
    EXPECT_EQ(tree.cachedReferenceCount(PageKind::kData, d.page.pageNo()), 1);
    data.emplace_back(d.page.pageNo(), d.is_reused);
    index.emplace_back(x.page.pageNo(), x.is_reused);
  }
  EXPECT_THAT(data, ElementsAre(std::pair(3u, true), std::pair(7u, true), std::pair(3u, false)));
  EXPECT_THAT(index, ElementsAre(std::pair(4u, false), std::pair(5u, false), std::pair(6u, false)));
  // Reused pages do not leave the free list at once; they stay on it as reserved.
  EXPECT_THAT(data_free.ReservedPages(), ElementsAre(3, 7));
  // The guards gave every reference back.
  EXPECT_EQ(tree.cachedReferenceCount(PageKind::kIndex, 4), 0);
}

TEST(Atree, ConcurrentFetchesOfOnePageShareOneRead) {
  // No fault is injected here; this file system serves only to count the reads.
  fs::FaultyFileSystem counting;
  Store s(counting);
  const Bytes page = SoundDataPage(0x42);
  WritePages(s, 1, page, {});
  ASSERT_FALSE(s.tree->cachedReferenceCount(PageKind::kData, 1).has_value());

  const int reads_before = counting.Calls(fs::FsOp::kReadAt);
  std::vector<Result<PageRef>> got;
  // One slot per thread is made before the threads start, so they write to separate elements of a
  // vector that no longer grows, and need no lock.
  for (int i = 0; i < 8; ++i) got.emplace_back(Fail("not run"));
  std::vector<std::thread> threads;
  for (auto& g : got) threads.emplace_back([&s, &g] { g = s.tree->fetchDataPage(1); });
  for (auto& t : threads) t.join();
  // This holds however the threads are scheduled: those arriving during the read wait for it, and
  // later ones find the page in the cache.
  EXPECT_EQ(counting.Calls(fs::FsOp::kReadAt) - reads_before, 1);
  EXPECT_EQ(s.tree->cachedReferenceCount(PageKind::kData, 1), 8);
  for (auto& g : got) {
    ASSERT_TRUE(g.has_value()) << g.error().message();
    EXPECT_EQ(Bytes(g->data(), g->data() + DataPageSize), page);
    EXPECT_TRUE(g->buf().SharesWith(got[0]->buf()));
  }
  // Destroying the guards gives back the eight references. The page itself stays cached with a
  // count of 0.
  got.clear();
  EXPECT_EQ(s.tree->cachedReferenceCount(PageKind::kData, 1), 0);
}

// The new data file is empty, so a read of page 3 gets 0 bytes. Threads that wait for another
// thread's read must get its error too, and no entry may stay behind that would answer later
// fetches.
TEST(Atree, FetchBeyondTheEndFailsEveryWaiterAndCachesNothing) {
  Store s;
  std::vector<Result<PageRef>> got;
  for (int i = 0; i < 4; ++i) got.emplace_back(Fail("not run"));
  std::vector<std::thread> threads;
  for (auto& g : got) threads.emplace_back([&s, &g] { g = s.tree->fetchDataPage(3); });
  for (auto& t : threads) t.join();
  for (auto& g : got) {
    ASSERT_FALSE(g.has_value());
    EXPECT_EQ(g.error().message(), "read 0 instead of 8192");
  }
  EXPECT_FALSE(s.tree->cachedReferenceCount(PageKind::kData, 3).has_value());
  auto index = s.tree->fetchIndexPage(1);
  ASSERT_FALSE(index.has_value());
  EXPECT_EQ(index.error().message(), "read 0 instead of 1024");
}

TEST(Atree, DamagedPageFailsEveryFetchUntilRepaired) {
  Store s;
  Bytes page(IndexPageSize, 0x17);
  // Stores a checksum that does not belong to the content. The same bytes are written again below,
  // and only the page writer's own checksum makes them valid.
  bin::PutUint32(page.data() + indexCRC32Idx, 12345);
  // The tree is closed while its files are replaced, then opened on the new ones. The data file
  // needs a page as well only to make a matching pair.
  s.tree.reset();
  WriteBytes(s.dir.file("test.index"), page);
  WriteBytes(s.dir.file("test.data"), SoundDataPage(1));
  s.Open();

  const std::string want = fmt::format("calculatedCRC {} not equal storedCRC 12345",
                                       Crc32({page.data(), IndexPageSize - 4}));
  // The second attempt shows that a failed fetch leaves nothing in the cache: the page is read and
  // checked again, with the same error.
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto got = s.tree->fetchIndexPage(1);
    ASSERT_FALSE(got.has_value()) << attempt;
    EXPECT_EQ(got.error().message(), want) << attempt;
    EXPECT_FALSE(s.tree->cachedReferenceCount(PageKind::kIndex, 1).has_value()) << attempt;
  }
  // Writing the page again (the page writer sets a fresh checksum) repairs it.
  WritePages(s, 1, SoundDataPage(1), {{1, page}});
  auto got = s.tree->fetchIndexPage(1);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(s.tree->cachedReferenceCount(PageKind::kIndex, 1), 1);
  EXPECT_TRUE(verifyCRC(got->span()).has_value());
}

// A page of zeros is not valid either, because the checksum of 1020 zero bytes is not 0. The
// checksum sits in the last four bytes, at 1020, and changing a byte before it makes the page fail
// again.
TEST(Atree, VerifyCRCMessage) {
  Bytes page(IndexPageSize);
  EXPECT_FALSE(verifyCRC(page).has_value());
  bin::PutUint32(page.data() + 1020, Crc32({page.data(), 1020}));
  EXPECT_TRUE(verifyCRC(page).has_value());
  page[0] = 1;
  auto st = verifyCRC(page);
  ASSERT_FALSE(st.has_value());
  EXPECT_THAT(st.error().message(),
              MatchesRegex("calculatedCRC [0-9]+ not equal storedCRC [0-9]+"));
}

TEST(Atree, ReleasingAnUncachedPageDoesNothing) {
  Store s;
  s.tree->releaseIndexPage(99);
  s.tree->releaseDataPage(99);
  AllocatedPage p = s.tree->allocDataPage();
  const std::uint32_t n = p.page.pageNo();
  // Removes the entry while the guard p still holds a reference, so the release that follows finds
  // nothing to count down and must not be taken for a counting error.
  s.tree->DeleteDataPages(std::vector<std::uint32_t>{n});
  p.page.release();  // its entry is gone: nothing to give back
  EXPECT_FALSE(s.tree->cachedReferenceCount(PageKind::kData, n).has_value());
}

// The first index page of an empty store is number 1. Its guard brings the count to 0, so
// releasing it again by number would go below zero. Unlike a release of an uncached page, this
// stops the process.
TEST(AtreeDeathTest, ReleasingAPageNobodyHoldsStopsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  testing::DeathTestScratch scratch;
  EXPECT_EXIT(
      {
        Store s;
        AllocatedPage p = s.tree->allocIndexPage();
        p.page.release();
        s.tree->releaseIndexPage(1);
      },
      ::testing::ExitedWithCode(ExitCodeOf(AbortCode::ReferenceCountBug)), "");
}

// The first append of a metric also writes an index page, so the fault on the index file is
// certain to be hit. By then the REDO file is durable, so the process can stop without losing the
// append.
TEST(AtreeDeathTest, AFailedPageWriteStopsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  testing::DeathTestScratch scratch;
  EXPECT_EXIT(
      {
        fs::FaultyFileSystem faulty;
        Store s(faulty);
        fs::Fault f;
        f.op = fs::FsOp::kWriteAt;
        f.path_contains = "test.index";
        faulty.Inject(f);
        Metric m;
        AppendPage(s, m, 1);
      },
      ::testing::ExitedWithCode(ExitCodeOf(AbortCode::WriteToAtreeFailed)), "");
}

// Same outcome as for a failed write, this time from the sync of the data file: pages do not count
// as stored until they are synced.
TEST(AtreeDeathTest, AFailedPageSyncStopsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  testing::DeathTestScratch scratch;
  EXPECT_EXIT(
      {
        fs::FaultyFileSystem faulty;
        Store s(faulty);
        fs::Fault f;
        f.op = fs::FsOp::kSync;
        f.path_contains = "test.data";
        faulty.Inject(f);
        Metric m;
        AppendPage(s, m, 1);
      },
      ::testing::ExitedWithCode(ExitCodeOf(AbortCode::WriteToAtreeFailed)), "");
}

// Once AppendDataPage returns, a power cut loses neither its pages nor its
// REDO file.
TEST(AtreeDurability, AnAppendThatReturnedSurvivesAPowerCut) {
  fs::FaultyFileSystem faulty;
  // Must come before the store is opened, so that the creation of its files is tracked as well.
  faulty.TrackUnsynced();
  Store s(faulty);
  Metric m;
  redo::Report first = AppendPage(s, m, 100);
  // Both appends belong to one metric and so use the same REDO file name; the first file has to go
  // before the second append can make its own.
  ASSERT_TRUE(faulty.Remove(first.file_name).has_value());  // committed: the log deletes it
  ASSERT_TRUE(faulty.SyncDir(s.redo_dir()).has_value());
  redo::Report second = AppendPage(s, m, 200);
  // Comes before the tree is closed, so closing it cannot rescue data that the append left
  // unsynced.
  ASSERT_TRUE(faulty.PowerCut().has_value());
  s.tree.reset();

  s.file_system = &fs::DefaultFileSystem();
  s.Open();
  EXPECT_EQ(s.tree->allocatedPagesQty(PageKind::kData), 2u);
  auto lists = s.tree->GetAllPages(m.root);
  ASSERT_TRUE(lists.has_value()) << lists.error().message();
  EXPECT_THAT(lists->data_pages, ElementsAre(1, 2));
  // Page 2 begins at 200 and is the last one, so the time 250 falls into it. Finding it shows that
  // the index entry survived along with the data page.
  auto page = s.tree->findDataPage(m.root, 250);
  ASSERT_TRUE(page.has_value()) << page.error().message();
  EXPECT_EQ(page->pageNo(), 2u);
  // The REDO file of the second append was not deleted, so it must still be there, complete and
  // describing page 2.
  auto redo = redo::ReadREDOFile({second.file_name, DataPageSize, IndexPageSize});
  ASSERT_TRUE(redo.has_value()) << redo.error().message();
  EXPECT_EQ(redo->data_page.page_no, 2u);
}

// Nothing of an append reaches the page files unless its REDO file, with its
// directory entry, is durable first.
TEST(AtreeDurability, NoPageIsWrittenBeforeTheREDOFileIsDurable) {
  // Each fault hits one step that makes the REDO file durable: its content, its sync and the sync
  // of its directory. The file is named after the metric, hence m7 for id 7.
  struct Case {
    const char* name;
    fs::FsOp op;
    const char* path;
  } cases[] = {
      {"file sync", fs::FsOp::kSync, "m7.redo"},
      {"directory sync", fs::FsOp::kSyncDir, "redo"},
      {"record write", fs::FsOp::kWriteAt, "m7.redo"},
  };
  for (const Case& c : cases) {
    fs::FaultyFileSystem faulty;
    Store s(faulty);
    fs::Fault f;
    f.op = c.op;
    f.path_contains = c.path;
    f.errnum = EIO;
    faulty.Inject(f);
    AppendDataPageReq req;
    req.metric_id = 7;
    req.since = 1;
    auto r = s.tree->AppendDataPage(req);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_THAT(r.error().message(), ::testing::HasSubstr("input/output error")) << c.name;
    // Empty files show that the page writer was not given the pages, not merely that the append
    // reported an error.
    EXPECT_EQ(ReadBytes(s.dir.file("test.data")).size(), 0u) << c.name;
    EXPECT_EQ(ReadBytes(s.dir.file("test.index")).size(), 0u) << c.name;
  }
}

}  // namespace
}  // namespace quarvel::atree

namespace quarvel::atree {
namespace {

// A page append that fails for want of space, wherever it fails, leaves the
// tree, the cached pages and the files as they were, leaves no REDO file, and
// gives its page numbers back: the next append, once there is space, takes
// the same numbers and the files grow without a hole.
TEST(AtreeFullDisk, AFailedAppendChangesNothingAndGivesItsPagesBack) {
  struct Case {
    const char* name;
    fs::FsOp op;
    const char* path;
    bool new_metric;  // the append starts a tree, so it adds an index page
  } cases[] = {
      {"data page space", fs::FsOp::kReserve, "test.data", false},
      {"index page space", fs::FsOp::kReserve, "test.index", true},
      {"REDO file write", fs::FsOp::kWriteAt, "m", false},
      {"REDO file sync", fs::FsOp::kSync, "m", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::FaultyFileSystem faulty;
    Store s(faulty);
    Metric full{7};
    // Gives metric 7 three data pages, starting at 100, 200 and 300, so there is an existing tree
    // that the failed append could harm.
    for (std::uint32_t since = 100; since < 400; since += 100) AppendPage(s, full, since);
    Metric fresh{8};
    // A reference, so that the failed append and the retry work on the same metric and its root
    // and last page can be compared.
    Metric& m = c.new_metric ? fresh : full;
    const std::uint32_t dataPages = s.tree->allocatedPagesQty(PageKind::kData);
    const std::uint32_t indexPages = s.tree->allocatedPagesQty(PageKind::kIndex);
    auto before = s.tree->GetAllPages(full.root);
    ASSERT_TRUE(before.has_value());

    // The log writer deletes a REDO file once its append is committed.
    std::filesystem::remove(redo::JoinREDOFileName(s.redo_dir(), m.id));

    fs::Fault f;
    f.op = c.op;
    // Space is reserved in the page files, which lie directly in the store's directory, while the
    // other two faults concern files in its redo subdirectory. The directory is part of the
    // pattern because a bare "m" could match other paths.
    f.path_contains =
        std::string(s.dir.path()) + (c.op == fs::FsOp::kReserve ? "/" : "/redo/") + c.path;
    // The fault stays until ClearFaults, like a disk that remains full, so trying again inside the
    // append cannot get past it.
    f.sticky = true;
    f.errnum = ENOSPC;
    faulty.Inject(f);
    const Metric unchanged = m;
    auto failed = TryAppendPage(s, m, 1000);
    ASSERT_FALSE(failed.has_value());
    EXPECT_TRUE(failed.error().Is(Error::Kind::kNoSpace)) << failed.error().message();
    EXPECT_EQ(m.root, unchanged.root);
    EXPECT_EQ(m.last, unchanged.last);
    EXPECT_FALSE(std::filesystem::exists(redo::JoinREDOFileName(s.redo_dir(), m.id)));
    // The cached right edge still ends at the metric's last page.
    auto after = s.tree->GetAllPages(full.root);
    ASSERT_TRUE(after.has_value());
    EXPECT_EQ(after->data_pages, before->data_pages);
    EXPECT_EQ(after->index_pages, before->index_pages);
    // The append works from a cached path to the last page. If the failure had left the new page
    // in it, the next append would link to a page that does not exist.
    auto path = s.tree->findPathToLastPage(full.root);
    ASSERT_TRUE(path.has_value());
    EXPECT_EQ(path->last_page_no, full.last);

    faulty.ClearFaults();
    redo::Report next = AppendPage(s, m, 1000);
    // With three data pages stored, the retry must get number 4, the one the failed append had
    // taken. The file then measures exactly 4 * 8192 = 32768 bytes, so no page was skipped.
    EXPECT_EQ(next.data_page_no, dataPages + 1);
    if (c.new_metric) {
      // Only a new metric is sure to need another index page; an append to the existing tree can
      // find room in the one it has.
      EXPECT_EQ(next.new_root_page_no, indexPages + 1);
    }
    EXPECT_EQ(ReadBytes(s.dir.file("test.data")).size(), (dataPages + 1) * DataPageSize);
    auto lists = s.tree->GetAllPages(m.root);
    ASSERT_TRUE(lists.has_value());
    EXPECT_EQ(lists->data_pages.back(), next.data_page_no);
  }
}

}  // namespace
}  // namespace quarvel::atree

namespace quarvel::atree {
namespace {

// A page cache of four data pages' worth of bytes.
struct SmallCache : Store {
  // The base class has already opened a tree with its own cache size, so that one is closed before
  // the same files are opened again with a budget of 4 * 8192 = 32768 bytes.
  SmallCache() {
    tree.reset();
    Options opts = options();
    opts.cache_size = 4 * DataPageSize;
    auto t = Atree::New(opts);
    EXPECT_TRUE(t.has_value()) << t.error().message();
    tree = std::move(*t);
  }
  bool cached(std::uint32_t n) { return tree->cachedReferenceCount(PageKind::kData, n).has_value(); }
  // Data page n, with fill bytes and its checksum, written to the file and
  // cached as the page writer leaves it.
  void writeDataPage(std::uint32_t n, std::uint8_t fill) {
    // The number is chosen by the tree, so callers must ask for pages in the order in which they
    // are allocated. The tree must be running as well, because the wait below ends only when the
    // page writer has done the task.
    AllocatedPage p = tree->allocDataPage();
    ASSERT_EQ(p.page.pageNo(), n);
    const Bytes bytes = SoundDataPage(fill);
    std::copy(bytes.begin(), bytes.end(), p.page.data());
    auto done = std::make_shared<WaitHandle>();
    tree->appendWriteTaskToQueue(WriteTask{done, {n, p.page.buf()}, {}});
    done->wait();
  }
};

TEST(AtreeCache, UnheldPagesBeyondTheBudgetAreEvictedAndReadBackChecked) {
  SmallCache s;
  std::vector<std::pair<std::uint32_t, std::string>> damaged;
  s.tree->SetDamagedPageHandler([&damaged](PageKind, std::uint32_t n, const Error& err) {
    damaged.emplace_back(n, err.message());
  });
  s.tree->Run();
  // This page exists only in memory. If the cache evicted it despite the reference, its content
  // could not be read back, which the marker bytes would reveal.
  auto held = s.tree->allocDataPage();  // page 1, never written, held throughout
  std::fill_n(held.page.data(), 16, 0x5A);
  for (std::uint32_t n = 2; n <= 10; ++n) s.writeDataPage(n, static_cast<std::uint8_t>(n));

  // Page 1 is held; of the rest, only the three released last fit beside it.
  EXPECT_EQ(s.tree->cachedBytes(), 4 * DataPageSize);
  EXPECT_EQ(s.tree->cachedReferenceCount(PageKind::kData, 1), 1);
  for (std::uint32_t n = 2; n <= 7; ++n) EXPECT_FALSE(s.cached(n)) << n;
  for (std::uint32_t n = 8; n <= 10; ++n) EXPECT_TRUE(s.cached(n)) << n;
  EXPECT_EQ(held.page.data()[15], 0x5A);

  // An evicted page comes back from the file as it was written.
  for (std::uint32_t n = 2; n <= 10; ++n) {
    auto page = s.tree->fetchDataPage(n);
    ASSERT_TRUE(page.has_value()) << n << ": " << page.error().message();
    EXPECT_EQ(Bytes(page->data(), page->data() + DataPageSize),
              SoundDataPage(static_cast<std::uint8_t>(n)))
        << n;
  }
  EXPECT_LE(s.tree->cachedBytes(), 4 * DataPageSize);
  EXPECT_TRUE(s.cached(1));

  // Damage on disk after the page left the cache is found on the re-read.
  ASSERT_FALSE(s.cached(3));
  Bytes file = ReadBytes(s.dir.file("test.data"));
  // Page numbers start at 1, so page 3 begins at 2 * 8192 and the changed byte is at 16484.
  file[2 * DataPageSize + 100] ^= 0xFF;
  WriteBytes(s.dir.file("test.data"), file);
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto page = s.tree->fetchDataPage(3);
    ASSERT_FALSE(page.has_value()) << attempt;
    EXPECT_TRUE(page.error().Is(Error::Kind::kDamaged)) << page.error().message();
    EXPECT_THAT(page.error().message(), MatchesRegex("calculatedCRC [0-9]+ not equal storedCRC [0-9]+"));
  }
  // Both fetches fail, but the handler is told about the page just once.
  ASSERT_EQ(damaged.size(), 1u);
  EXPECT_EQ(damaged[0].first, 3u);
  EXPECT_FALSE(s.cached(3));
}

TEST(AtreeCache, APageWaitingForTheWriterStaysCachedUntilWritten) {
  SmallCache s;  // not run yet: a queued task waits
  auto waiting = s.tree->allocDataPage();
  const Bytes bytes = SoundDataPage(0x77);
  std::copy(bytes.begin(), bytes.end(), waiting.page.data());
  auto done = std::make_shared<WaitHandle>();
  s.tree->appendWriteTaskToQueue(WriteTask{done, {1, waiting.page.buf()}, {}});
  // From here on no guard holds page 1. Only the queued write keeps it in the cache, since its
  // content is not in the file yet and eviction would lose it.
  waiting.page.release();
  for (int i = 0; i < 8; ++i) (void)s.tree->allocDataPage();  // each released at once
  // A count of 0, not a missing one: eight later pages went through a cache of four and page 1 was
  // passed over.
  EXPECT_EQ(s.tree->cachedReferenceCount(PageKind::kData, 1), 0);
  EXPECT_EQ(s.tree->cachedBytes(), 4 * DataPageSize);

  // Only now does the page writer start, and done is signalled once page 1 has been written. After
  // that four newer pages are enough to push it out.
  s.tree->Run();
  done->wait();
  // Written, it is an unheld page like the others and gives way to newer ones.
  for (int i = 0; i < 4; ++i) (void)s.tree->allocDataPage();
  EXPECT_FALSE(s.cached(1));
  // The page is no longer cached, so these bytes come from the file and prove that the write took
  // place before the eviction.
  auto page = s.tree->fetchDataPage(1);
  ASSERT_TRUE(page.has_value()) << page.error().message();
  EXPECT_EQ(Bytes(page->data(), page->data() + DataPageSize), bytes);
}

// Appends and walks of trees whose index pages do not all fit: every page read
// again is the one written.
TEST(AtreeCache, TreesLargerThanTheCacheReadBackWhole) {
  SmallCache s;
  s.tree->Run();
  std::vector<Metric> metrics(2);
  for (std::size_t i = 0; i < metrics.size(); ++i) metrics[i].id = static_cast<std::uint32_t>(i + 1);
  constexpr std::uint32_t kPages = 150;  // more entries than an index page holds
  for (std::uint32_t p = 1; p <= kPages; ++p) {
    // The two metrics take turns, so their pages alternate in the file and compete for the same
    // cache. The start times differ by the id: 11, 21, 31 for the first and 12, 22, 32 for the
    // second.
    for (Metric& m : metrics) AppendPage(s, m, p * 10 + m.id);
  }
  EXPECT_LE(s.tree->cachedBytes(), 4 * DataPageSize);
  for (Metric& m : metrics) {
    auto lists = s.tree->GetAllPages(m.root);
    ASSERT_TRUE(lists.has_value()) << lists.error().message();
    ASSERT_EQ(lists->data_pages.size(), kPages);
    // More than one index page is needed for the test to mean anything, as it is about index pages
    // being evicted and read again.
    EXPECT_GT(lists->index_pages.size(), 1u);
    for (std::uint32_t p = 1; p <= kPages; ++p) {
      auto page = s.tree->findDataPage(m.root, p * 10 + m.id);
      ASSERT_TRUE(page.has_value()) << page.error().message();
      EXPECT_EQ(page->pageNo(), lists->data_pages[p - 1]);
      // The page number alone would not show that the right content came back. The first four
      // bytes hold the start time, which is different for each page here.
      EXPECT_EQ(bin::GetUint32(page->data()), p * 10 + m.id);  // FakePage's since
    }
  }
}

}  // namespace
}  // namespace quarvel::atree
