// Fixtures shared by the page-store tests: a temporary database directory, an
// Atree over it with its two free lists, and a page append as the database
// makes it.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "foundation/bin.h"
#include "pagestore/atree.h"
#include "pagestore/freelist.h"
#include "pagestore/tree.h"
#include "platform/fs.h"
#include "testutil/scoped_env.h"
#include "testutil/temp_dir.h"

namespace quarvel::atree::testing {

using testutil::TempDir;

// For death tests: a child that dies runs no destructors, so while this lives
// every temporary directory (the child's too, through TMPDIR) is made inside
// one that this removes.
class DeathTestScratch {
 public:
  DeathTestScratch() : tmpdir_("TMPDIR", dir_.path()) {}

 private:
  TempDir dir_;
  testutil::ScopedEnv tmpdir_;  // after dir_: TMPDIR is put back before dir_ goes
};

// A database directory with its REDO directory and an Atree that runs.
struct Store {
  explicit Store(fs::FileSystem& fsys = fs::DefaultFileSystem()) : file_system(&fsys) {
    std::filesystem::create_directories(redo_dir());
    Open();
  }
  std::string redo_dir() const { return dir.file("redo"); }
  Options options() {
    return Options{dir.path(), redo_dir(), "test", &data_free, &index_free, file_system};
  }
  void Open() {
    tree.reset();
    auto t = Atree::New(options());
    ASSERT_TRUE(t.has_value()) << t.error().message();
    tree = std::move(*t);
    tree->Run();
  }

  TempDir dir;
  fs::FileSystem* file_system;
  freelist::FreeList data_free;
  freelist::FreeList index_free;
  std::unique_ptr<Atree> tree;
};

// The in-memory page of a metric reduced to what the tree stores: two
// "chunks" whose bytes identify the page.
struct FakePage {
  std::uint32_t since = 0;
  std::vector<std::uint8_t> timestamps;
  std::vector<std::uint8_t> values;

  // The first 6 timestamp bytes and 3 value bytes are the page's; the last two
  // timestamp bytes are spare room of the last chunk and must not be copied.
  explicit FakePage(std::uint32_t since_ts) : since(since_ts), timestamps(8), values(3) {
    bin::PutUint32(timestamps.data(), since_ts);
    timestamps[4] = 0xAA;
    timestamps[5] = 0xBB;
    timestamps[6] = 0xCC;
    timestamps[7] = 0xDD;
    values = {0x11, 0x22, static_cast<std::uint8_t>(since_ts)};
  }
};

struct Metric {
  std::uint32_t id = 7;
  std::uint32_t root = 0;
  std::uint32_t last = 0;
};

// Appends one page the way the database does, and commits the result into
// the metric record and the free lists; the error when AppendDataPage fails.
inline Result<redo::Report> TryAppendPage(Store& s, Metric& m, std::uint32_t since) {
  FakePage page(since);
  AppendDataPageReq req;
  req.metric_id = m.id;
  req.timestamp = since + 1000000;
  req.value = 2.5;
  req.since = since;
  req.root_page_no = m.root;
  req.prev_page_no = m.last;
  // The timestamps arrive split over two chunks, the second longer than needed.
  req.timestamps_chunks = {std::span(page.timestamps).first(4),
                           std::span(page.timestamps).subspan(4)};
  req.timestamps_size = 6;
  req.values_chunks = {std::span(page.values)};
  req.values_size = 3;
  auto report = s.tree->AppendDataPage(req);
  if (!report) return report;
  m.last = report->data_page_no;
  if (report->is_root_changed) m.root = report->new_root_page_no;
  if (report->is_data_page_reused) {
    std::uint32_t n = report->data_page_no;
    s.data_free.DeletePages(std::span(&n, 1));
  }
  s.index_free.DeletePages(report->reused_index_pages);
  return report;
}

// TryAppendPage, expected to succeed.
inline redo::Report AppendPage(Store& s, Metric& m, std::uint32_t since) {
  auto report = TryAppendPage(s, m, since);
  EXPECT_TRUE(report.has_value()) << report.error().message();
  if (!report) return {};
  return *report;
}

}  // namespace quarvel::atree::testing
