/*
 * Checks the REDO file format from both ends: a writer turns one append into a file, a reader
 * turns that file back into pages, and ApplyREDO puts those pages into page files. The layout the
 * tests rely on is a 21-byte header, the 8192-byte data page, one 1029-byte record per index page
 * and a 4-byte checksum of everything before it, so a file with one record is 21 + 8192 + 1029 + 4
 * = 9246 bytes. WriteFile makes the sample files, and the damage cases are cut from one of them.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <vector>

#include "pagestore/atree.h"
#include "pagestore/pagestore_testing.h"
#include "pagestore/redo_reader.h"
#include "pagestore/redo_writer.h"
#include "pagestore/tree.h"
#include "platform/crc32.h"
#include "testutil/files.h"

namespace quarvel::redo {
namespace {

using atree::testing::TempDir;
using ::testing::ElementsAre;
using testutil::ReadBytes;
using Bytes = std::vector<std::uint8_t>;

atree::PageBuf Filled(std::size_t size, std::uint8_t fill) {
  atree::PageBuf b = atree::PageBuf::Zeroed(size);
  std::fill(b.data(), b.data() + size, fill);
  return b;
}

// A complete file with records of the given flags; index page i holds 0x10 + i.
Result<Report> WriteFile(const std::string& dir, std::vector<std::uint8_t> flags) {
  // The options take the value before the timestamp, while the file stores the timestamp first, so
  // keep the two orders apart when editing either.
  auto w = NewWriter({dir, 42, -1.25, 1700000000, true, 9, Filled(8192, 0xD0)});
  if (!w) return Fail(w.error());
  for (std::size_t i = 0; i < flags.size(); ++i) {
    auto st = (*w)->AppendIndexPage(static_cast<std::uint32_t>(100 + i),
                                    Filled(1024, static_cast<std::uint8_t>(0x10 + i)), flags[i]);
    if (!st) return Fail(st.error());
  }
  // The report is taken only after Close has succeeded, so a failed close reaches the caller as an
  // error and not as a report.
  if (auto st = (*w)->Close(); !st) return Fail(st.error());
  return (*w)->GetReport();
}

// Truncates first, since most damage cases are shorter than the file they replace and a leftover
// tail would move the checksum away from the end.
void Overwrite(const std::string& path, const Bytes& bytes) {
  auto f = fs::DefaultFileSystem().Open(path, fs::kWrite | fs::kTruncate);
  ASSERT_TRUE(f.has_value());
  ASSERT_TRUE((*f)->WriteAt(bytes, 0).has_value());
}

Result<REDOFile> Read(const std::string& path) {
  return ReadREDOFile({path, atree::DataPageSize, atree::IndexPageSize});
}

// One slash separates directory and name whether or not the directory already ends in one, and the
// largest 32-bit id is printed unsigned.
TEST(REDOFileName, IsMAndTheMetricId) {
  EXPECT_EQ(JoinREDOFileName("redo", 42), "redo/m42.redo");
  EXPECT_EQ(JoinREDOFileName("/a/b/", 4294967295u), "/a/b/m4294967295.redo");
}

// Each case fills in one more option than the case before, so the message shows which check comes
// first. Zero counts as missing for the metric id and for the data page number.
TEST(REDOWriter, ChecksOptionsInOrder) {
  struct Case {
    WriterOptions options;
    const char* message;
  } cases[] = {
      {{"", 0, 0, 0, false, 0, {}}, "Dir option is required"},
      {{"d", 0, 0, 0, false, 0, {}}, "MetricID option is required"},
      {{"d", 1, 0, 0, false, 0, {}}, "DataPageNo option is required"},
  };
  for (const Case& c : cases) {
    auto w = NewWriter(c.options);
    ASSERT_FALSE(w.has_value());
    EXPECT_EQ(w.error().message(), c.message);
  }
}

TEST(REDOWriter, WritesTheFileByteForByte) {
  TempDir dir;
  auto report = WriteFile(dir.path(), {FlagReused, FlagReused | FlagNewRoot});
  ASSERT_TRUE(report.has_value()) << report.error().message();
  // The new root is 101 because the second record carries FlagNewRoot; both pages are listed as
  // reused because both records carry FlagReused.
  EXPECT_EQ(*report, (Report{dir.file("m42.redo"), true, 9, true, 101, {100, 101}}));

  Bytes want = {42, 0, 0, 0};
  // Scratch room for one little field at a time: the 4-byte fields use only its first half, the
  // double's bit pattern uses all of it.
  Bytes word(8);
  bin::PutUint32(word.data(), 1700000000);
  want.insert(want.end(), word.begin(), word.begin() + 4);
  bin::PutUint64(word.data(), std::bit_cast<std::uint64_t>(-1.25));
  want.insert(want.end(), word.begin(), word.end());
  want.insert(want.end(), {1, 9, 0, 0, 0});
  want.insert(want.end(), 8192, 0xD0);
  want.insert(want.end(), {1, 100, 0, 0, 0});
  want.insert(want.end(), 1024, 0x10);
  want.insert(want.end(), {3, 101, 0, 0, 0});
  want.insert(want.end(), 1024, 0x11);
  // The checksum goes in last because it covers the header, the data page and both records.
  bin::PutUint32(word.data(), Crc32(want));
  want.insert(want.end(), word.begin(), word.begin() + 4);
  EXPECT_EQ(ReadBytes(report->file_name), want);
}

// The first file has three records, 21 + 8192 + 3 * 1029 + 4 = 11304 bytes. Were its tail kept,
// the second file's checksum would no longer be the last four bytes.
TEST(REDOWriter, ReplacesAStaleLongerFile) {
  TempDir dir;
  ASSERT_TRUE(WriteFile(dir.path(), {0, 0, FlagNewRoot}).has_value());
  ASSERT_TRUE(WriteFile(dir.path(), {FlagNewRoot}).has_value());
  EXPECT_EQ(ReadBytes(dir.file("m42.redo")).size(), 9246u);
  auto f = Read(dir.file("m42.redo"));
  ASSERT_TRUE(f.has_value()) << f.error().message();
  EXPECT_EQ(f->index_pages.size(), 1u);
}

TEST(REDOReader, ReadsWhatTheWriterWrote) {
  TempDir dir;
  ASSERT_TRUE(WriteFile(dir.path(), {FlagReused, 0, FlagReused | FlagNewRoot}).has_value());
  auto f = Read(dir.file("m42.redo"));
  ASSERT_TRUE(f.has_value()) << f.error().message();
  EXPECT_EQ(f->metric_id, 42u);
  EXPECT_EQ(f->timestamp, 1700000000u);
  EXPECT_EQ(f->value, -1.25);
  EXPECT_TRUE(f->is_data_page_reused);
  EXPECT_EQ(f->data_page.page_no, 9u);
  ASSERT_EQ(f->data_page.data.size(), 8192u);
  EXPECT_EQ(f->data_page.data.data()[8191], 0xD0);
  EXPECT_TRUE(f->is_root_changed);
  // Records are numbered from 100, so the third one, which has FlagNewRoot, is page 102. The
  // middle record has no flag and must stay out of the reused list.
  EXPECT_EQ(f->root_page_no, 102u);
  EXPECT_THAT(f->reused_index_pages, ElementsAre(100, 102));
  ASSERT_EQ(f->index_pages.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(f->index_pages[i].page_no, 100 + i);
    ASSERT_EQ(f->index_pages[i].data.size(), 1024u);
    EXPECT_EQ(f->index_pages[i].data.data()[0], 0x10 + i);
    EXPECT_EQ(f->index_pages[i].data.data()[1023], 0x10 + i);
  }
}

TEST(REDOReader, RefusesDamagedAndIncompleteFiles) {
  TempDir dir;
  ASSERT_TRUE(WriteFile(dir.path(), {FlagNewRoot}).has_value());
  const std::string path = dir.file("m42.redo");
  const Bytes sound = ReadBytes(path);
  ASSERT_EQ(sound.size(), 9246u);
  // Gives a cut body a matching checksum, so that the case fails for its missing bytes and not for
  // a checksum mismatch.
  auto withChecksum = [](Bytes b) {
    Bytes sum(4);
    bin::PutUint32(sum.data(), Crc32(b));
    b.insert(b.end(), sum.begin(), sum.end());
    return b;
  };
  const Bytes body(sound.begin(), sound.end() - 4);

  // Only the stored checksum is changed. The calculated one is therefore still that of the intact
  // body, which lets the test spell out the whole message.
  Bytes last_changed = sound;
  last_changed.back() ^= 0xFF;
  const std::uint32_t calculated = Crc32(body);
  struct Case {
    const char* name;
    Bytes bytes;
    std::string message;
  } cases[] = {
      {"last byte changed", last_changed,
       fmt::format("written checksum {} not equal calculated checksum {}",
                   bin::GetUint32(last_changed.data() + 9242), calculated)},
      {"24 bytes", withChecksum(Bytes(body.begin(), body.begin() + 20)), "EOF"},
      {"empty", {}, "EOF"},
      {"cut inside the data page", withChecksum(Bytes(body.begin(), body.begin() + 5000)), "EOF"},
      {"cut inside a record", withChecksum(Bytes(body.begin(), body.end() - 1)), "EOF"},
      {"only a record head", withChecksum(Bytes(body.begin(), body.begin() + 8213 + 5)), "EOF"},
  };
  // A file that ends too early must report end of stream, and a checksum mismatch must not, so
  // callers can tell the two apart.
  for (const Case& c : cases) {
    Overwrite(path, c.bytes);
    auto f = Read(path);
    ASSERT_FALSE(f.has_value()) << c.name;
    EXPECT_EQ(f.error().message(), c.message) << c.name;
    EXPECT_EQ(f.error().IsEndOfStream(), c.message == "EOF") << c.name;
  }

  // No records at all is a whole file, too (the append wrote none).
  Overwrite(path, withChecksum(Bytes(body.begin(), body.begin() + 8213)));
  auto f = Read(path);
  ASSERT_TRUE(f.has_value()) << f.error().message();
  EXPECT_TRUE(f->index_pages.empty());

  // A file that does not exist is an error of its own kind, distinct from one that was cut short.
  auto missing = Read(dir.file("m1.redo"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_FALSE(missing.error().IsEndOfStream());
}

// Replaying a REDO file puts its pages into fresh page files, the index pages
// with valid checksums, just as the interrupted append would have.
TEST(ApplyREDO, WritesTheRecordedPages) {
  atree::testing::Store original;
  atree::testing::Metric m;
  for (std::uint32_t i = 1; i <= 128; ++i) atree::testing::AppendPage(original, m, 10 * i);
  // Every append of metric 7 writes to this same name, so after the loop the file describes the
  // 128th append alone.
  const std::string redo_file = JoinREDOFileName(original.redo_dir(), 7);
  auto f = Read(redo_file);
  ASSERT_TRUE(f.has_value()) << f.error().message();
  // The 128th page finds the single leaf full at 127 entries, so the append records a new leaf and
  // a new root.
  ASSERT_EQ(f->index_pages.size(), 2u);

  // A copy of the files from before the 128th append would lack these pages;
  // replay them into empty files instead and compare with the originals.
  atree::testing::Store replay;
  atree::WriteTask task;
  task.data_page = f->data_page;
  task.index_pages = f->index_pages;
  replay.tree->ApplyREDO(std::move(task));
  // The pages are compared with the original tree and not with the REDO file, where index pages
  // are recorded with a zero checksum field.
  for (const PageToWrite& p : f->index_pages) {
    auto got = replay.tree->fetchIndexPage(p.page_no);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    auto want = original.tree->fetchIndexPage(p.page_no);
    ASSERT_TRUE(want.has_value());
    EXPECT_TRUE(std::equal(got->data(), got->data() + 1024, want->data())) << p.page_no;
  }
  auto got = replay.tree->fetchDataPage(128);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  auto want = original.tree->fetchDataPage(128);
  ASSERT_TRUE(want.has_value());
  EXPECT_TRUE(std::equal(got->data(), got->data() + 8192, want->data()));
}

}  // namespace
}  // namespace quarvel::redo
