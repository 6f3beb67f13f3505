// What a page append leaves behind when the process dies at each of its crash
// points, and that replaying its REDO file makes the tree whole again.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "pagestore/atree.h"
#include "pagestore/freelist.h"
#include "pagestore/pagestore_testing.h"
#include "pagestore/redo_reader.h"
#include "pagestore/redo_writer.h"
#include "testutil/files.h"

#ifdef QUARVEL_CRASH_POINTS

namespace quarvel::atree {
namespace {

using ::testing::ElementsAre;
using testutil::ReadBytes;

constexpr const char* kDirVariable = "QUARVEL_TEST_CRASH_DIR";

// One directory shared by the test and its death-test child, which inherits
// the variable.
class CrashDir {
 public:
  CrashDir() {
    if (const char* d = std::getenv(kDirVariable)) {
      path_ = d;
      child_ = true;
      return;
    }
    std::string pattern = (std::filesystem::temp_directory_path() / "quarvel-crash-XXXXXX");
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    path_ = pattern;
    std::filesystem::create_directories(path_ + "/redo");
    setenv(kDirVariable, path_.c_str(), 1);
  }
  ~CrashDir() {
    if (child_) return;
    unsetenv(kDirVariable);
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  std::string file(const std::string& name) const { return path_ + "/" + name; }
  Options options(freelist::FreeList& a, freelist::FreeList& b) const {
    return Options{path_, file("redo"), "test", &a, &b};
  }

 private:
  std::string path_;
  bool child_ = false;
};

// Two appends to metric 7, the process killed at the point's second passage.
void AppendUntilKilled(const CrashDir& dir, const std::string& point) {
  setenv("QUARVEL_CRASH_AT", (point + ":2").c_str(), 1);
  testing::Store s;  // only for its AppendPage bookkeeping: swap in our files
  s.tree.reset();
  auto t = Atree::New(dir.options(s.data_free, s.index_free));
  if (!t) std::exit(99);
  s.tree = std::move(*t);
  s.tree->Run();
  testing::Metric m;
  testing::AppendPage(s, m, 100);
  testing::AppendPage(s, m, 200);
  std::exit(98);  // not killed
}

// Replays the REDO file into the files as recovery would, and checks that the
// tree holds both pages.
void ExpectRepairedByReplay(const CrashDir& dir) {
  auto redo = redo::ReadREDOFile({dir.file("redo/m7.redo"), DataPageSize, IndexPageSize});
  ASSERT_TRUE(redo.has_value()) << redo.error().message();
  EXPECT_EQ(redo->data_page.page_no, 2u);
  freelist::FreeList a, b;
  auto t = Atree::New(dir.options(a, b));
  ASSERT_TRUE(t.has_value()) << t.error().message();
  Atree& tree = **t;
  tree.Run();
  tree.ApplyREDO(WriteTask{nullptr, redo->data_page, redo->index_pages});
  auto lists = tree.GetAllPages(1);
  ASSERT_TRUE(lists.has_value()) << lists.error().message();
  EXPECT_THAT(lists->data_pages, ElementsAre(1, 2));
  auto page = tree.findDataPage(1, 250);
  ASSERT_TRUE(page.has_value()) << page.error().message();
  EXPECT_EQ(page->pageNo(), 2u);
}

class AppendCrash : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
  testing::DeathTestScratch scratch_;  // made before each test's CrashDir
};

TEST_F(AppendCrash, InsideTheREDOFileLeavesAnIncompleteFileAndNoPage) {
  CrashDir dir;
  EXPECT_EXIT(AppendUntilKilled(dir, "redo.after-record"), ::testing::KilledBySignal(SIGKILL), "");
  auto redo = redo::ReadREDOFile({dir.file("redo/m7.redo"), DataPageSize, IndexPageSize});
  ASSERT_FALSE(redo.has_value());
  EXPECT_THAT(redo.error().message(), ::testing::StartsWith("written checksum"));
  EXPECT_EQ(ReadBytes(dir.file("test.data")).size(), DataPageSize);  // the first append only
}

TEST_F(AppendCrash, AfterTheREDOFileNoPageIsWritten) {
  CrashDir dir;
  EXPECT_EXIT(AppendUntilKilled(dir, "atree.after-redo"), ::testing::KilledBySignal(SIGKILL), "");
  EXPECT_EQ(ReadBytes(dir.file("test.data")).size(), DataPageSize);
  ExpectRepairedByReplay(dir);
}

TEST_F(AppendCrash, BetweenDataAndIndexPagesTheTreeIsRepairedByReplay) {
  CrashDir dir;
  EXPECT_EXIT(AppendUntilKilled(dir, "atree.after-data-page"), ::testing::KilledBySignal(SIGKILL),
              "");
  EXPECT_EQ(ReadBytes(dir.file("test.data")).size(), 2 * DataPageSize);
  {
    freelist::FreeList a, b;
    auto t = Atree::New(dir.options(a, b));
    ASSERT_TRUE(t.has_value());
    (*t)->Run();
    auto lists = (*t)->GetAllPages(1);
    ASSERT_TRUE(lists.has_value());
    EXPECT_THAT(lists->data_pages, ElementsAre(1));  // torn: the index misses page 2
  }
  ExpectRepairedByReplay(dir);
}

TEST_F(AppendCrash, AfterThePagesAreWrittenReplayIsHarmless) {
  CrashDir dir;
  EXPECT_EXIT(AppendUntilKilled(dir, "atree.after-write"), ::testing::KilledBySignal(SIGKILL), "");
  ExpectRepairedByReplay(dir);
}

}  // namespace
}  // namespace quarvel::atree

#endif  // QUARVEL_CRASH_POINTS
