/*
 * Checks the transaction log's record codec against bytes written out by hand, so encoder and
 * decoder cannot agree on a shared mistake. One table of records and their encodings feeds the
 * tests for round trips, for several records in one body and for truncated input. Other tests
 * build malformed bodies and expect an error result, while records too big to encode must end the
 * process, which is checked in death-test children. The last test checks that a record built from
 * an append's report equals one built from a REDO file.
 */
#include "durability/txlog_records.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "testutil/le_bytes.h"

namespace quarvel::txlog {
namespace {

using Bytes = std::vector<std::uint8_t>;

template <class R>
Bytes encode(const R& r) {
  Bytes out;
  AppendEncoded(out, r);
  return out;
}

using testutil::cat;
using testutil::u32;

// Abort prints on standard output; death tests read standard error.
template <class F>
void abortingToStderr(F f) {
  ::dup2(2, 1);
  f();
}

// The bytes include the leading type code, so they serve both as the encoder's expected output and
// as a complete body for ParseRecords.
struct RecordCase {
  std::string name;
  LogRecord record;
  Bytes bytes;
};

// Every code with its bytes written out by hand; 1.5 is 0x3FF8000000000000.
std::vector<RecordCase> recordCases() {
  const Bytes onePointFive = {0, 0, 0, 0, 0, 0, 0xF8, 0x3F};
  // Page lists in deletions start with a varint whose last byte has the high bit set: 0x80 is 0
  // and 0x82 is 2. Measures use a fixed two-byte count and reused index pages a single byte. Where
  // the root is unchanged its page number must be 0 here, because the field is not encoded and
  // could not come back equal.
  return {
      {"AddedMetric",
       AddedMetric{0x01020304, MetricType::Instant, 7},
       {1, 0x04, 0x03, 0x02, 0x01, 2, 7}},
      {"DeletedMetricWithoutPages", DeletedMetric{9, {}, {}}, {2, 9, 0, 0, 0, 0x80, 0x80}},
      {"DeletedMetric", DeletedMetric{9, {5, 6}, {300}},
       cat({{2}, u32(9), {0x82}, u32(5), u32(6), {0x81}, u32(300)})},
      {"AppendedMeasure", AppendedMeasure{7, 1700000000, 1.5},
       cat({{4}, u32(7), u32(1700000000), onePointFive})},
      {"AppendedMeasuresEmpty", AppendedMeasures{3, {}}, cat({{5}, u32(3), {0, 0}})},
      {"AppendedMeasures", AppendedMeasures{3, {{10, 1.5}, {11, 1.5}}},
       cat({{5}, u32(3), {2, 0}, u32(10), onePointFive, u32(11), onePointFive})},
      {"OverflowRootUnchanged", AppendedMeasureWithOverflow{8, 100, 1.5, true, 44, false, 0, {}},
       cat({{6}, u32(8), u32(100), onePointFive, {1}, u32(44), {0}, {0}})},
      {"OverflowNewRootAndReusedPages",
       AppendedMeasureWithOverflow{8, 100, 1.5, false, 44, true, 12, {3, 4}},
       cat({{6}, u32(8), u32(100), onePointFive, {0}, u32(44), {1}, u32(12), {2}, u32(3), u32(4)})},
      {"DeletedMeasures", DeletedMeasures{0xFFFFFFFF, {}, {1}},
       cat({{7}, u32(0xFFFFFFFF), {0x80}, {0x81}, u32(1)})},
  };
}

TEST(TxlogRecords, EncodeToTheDocumentedBytesAndDecodeBack) {
  for (const auto& c : recordCases()) {
    SCOPED_TRACE(c.name);
    Bytes got = std::visit([](const auto& r) { return encode(r); }, c.record);
    EXPECT_EQ(got, c.bytes);
    // The size is compared with the handwritten length, not with the encoder's output, so it is an
    // independent check.
    EXPECT_EQ(std::visit([](const auto& r) { return EncodedSize(r); }, c.record), c.bytes.size());
    auto back = ParseRecords(c.bytes);
    ASSERT_TRUE(back.has_value()) << back.error().message();
    ASSERT_EQ(back->size(), 1u);
    EXPECT_EQ((*back)[0], c.record);
  }
}

TEST(TxlogRecords, OverflowRecordLengthFollowsTheRootFlag) {
  AppendedMeasureWithOverflow r{1, 2, 3, false, 4, false, 0, {1, 2, 3}};
  // 1 code + 4 metric + 4 timestamp + 8 value + 1 flag + 4 data page + 1 root flag + 1 count = 24,
  // then 4 for each page.
  EXPECT_EQ(encode(r).size(), 24u + 4 * 3);
  r.IsRootChanged = true;
  EXPECT_EQ(encode(r).size(), 28u + 4 * 3);
  r.ReusedIndexPages.assign(kMaxReusedIndexPages, 9);
  // With the root field and 255 pages this is 28 + 4 * 255 = 1048 bytes.
  EXPECT_EQ(encode(r).size(), kMaxOverflowRecordSize);
}

TEST(TxlogRecords, BodyDecodesToItsRecordsInOrder) {
  Bytes body;
  std::vector<LogRecord> want;
  for (const auto& c : recordCases()) {
    body.insert(body.end(), c.bytes.begin(), c.bytes.end());
    want.push_back(c.record);
  }
  // Nothing separates the records, so a wrong length for one would shift the decoding of those
  // after it.
  auto got = ParseRecords(body);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(*got, want);
  // An empty body is a valid list of no records, not an end-of-stream error.
  auto empty = ParseRecords({});
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
}

TEST(TxlogRecords, RootByteOtherThanOneMeansNoRootField) {
  // A root byte of 2 reads as unchanged, so the count follows it at once.
  Bytes b = cat({{6}, u32(8), u32(100), {0, 0, 0, 0, 0, 0, 0, 0}, {2}, u32(44), {2}, {0}});
  auto got = ParseRecords(b);
  // Had the root byte 2 counted as changed, four bytes of page number would be needed and only one
  // is left.
  ASSERT_TRUE(got.has_value()) << got.error().message();
  const auto& r = std::get<AppendedMeasureWithOverflow>((*got)[0]);
  EXPECT_FALSE(r.IsDataPageReused);
  EXPECT_FALSE(r.IsRootChanged);
  EXPECT_TRUE(r.ReusedIndexPages.empty());
}

TEST(TxlogRecords, UnknownCodesFail) {
  for (std::uint8_t code : {0, 3, 8, 255}) {
    // The valid record in front shows that one bad code fails the whole body; the zeros behind it
    // keep the input from simply running out.
    Bytes body = cat({encode(AppendedMeasure{1, 2, 3}), {code}, Bytes(20, 0)});
    auto got = ParseRecords(body);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(), "unknown record type code: " + std::to_string(code));
  }
}

// Every cut of every record fails; which error depends on the field cut.
TEST(TxlogRecords, CutShortRecordsFailWithTheReadError) {
  for (const auto& c : recordCases()) {
    // Cuts start at 1 because a cut to nothing is a valid empty body.
    for (std::size_t len = 1; len < c.bytes.size(); ++len) {
      SCOPED_TRACE(c.name + " cut at " + std::to_string(len));
      auto got = ParseRecords(std::span(c.bytes).first(len));
      ASSERT_FALSE(got.has_value());
      const Error& e = got.error();
      EXPECT_TRUE(e.IsEndOfStream() || e.message().starts_with("read ")) << e.message();
    }
  }
  // A uint32 with two of its bytes present is the "read %d bytes only" case.
  auto partial = ParseRecords(Bytes{2, 9, 0});
  ASSERT_FALSE(partial.has_value());
  EXPECT_EQ(partial.error().message(), "read 2 bytes only");
  // Whole-record reads and the varint end with end-of-stream.
  for (Bytes b : {Bytes{1, 1, 2}, Bytes{4, 1}, Bytes{2, 9, 0, 0, 0}, Bytes{2, 9, 0, 0, 0, 0x01}}) {
    // The last input ends in 0x01, which lacks the high bit, so the varint still expects another
    // byte.
    auto got = ParseRecords(b);
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(got.error().IsEndOfStream()) << got.error().message();
  }
}

TEST(TxlogRecords, HugePageCountFailsWithoutHugeAllocation) {
  // A varint of 2^62 pages followed by a single page number.
  Bytes b = cat({{7}, u32(1), {0, 0, 0, 0, 0, 0, 0, 0, 0x40}, u32(5)});
  auto got = ParseRecords(b);
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().IsEndOfStream());
}

TEST(TxlogRecordsDeathTest, RecordsBeyondTheLimitsAbortInsteadOfWrapping) {
  AppendedMeasures tooMany{1, std::vector<Measure>(kMaxMeasuresPerRecord + 1)};
  // The count field has two bytes, so 65536 would be stored as 0 and the measures after it read as
  // further records.
  EXPECT_EXIT(abortingToStderr([&] { encode(tooMany); }), testing::ExitedWithCode(4),
              "65536 measures");
  AppendedMeasureWithOverflow tooManyPages{
      1, 2, 3, false, 4, false, 0, std::vector<PageNo>(kMaxReusedIndexPages + 1)};
  // This count has one byte, where 256 would likewise become 0.
  EXPECT_EXIT(abortingToStderr([&] { encode(tooManyPages); }), testing::ExitedWithCode(4),
              "256 reused index pages");
  // The largest legal record still round-trips.
  AppendedMeasures most{1, std::vector<Measure>(kMaxMeasuresPerRecord, Measure{5, 0.25})};
  auto back = ParseRecords(encode(most));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(std::get<AppendedMeasures>((*back)[0]), most);
}

TEST(TxlogRecords, OverflowRecordTakesThePageFactsOfTheAppend) {
  const AppendedMeasureWithOverflow want{8, 100, 1.5, true, 44, true, 12, {3, 4}};
  redo::Report report{"redo/m8.redo", true, 44, true, 12, {3, 4}};
  // The report's REDO path has no place in the record; metric, timestamp and value are passed
  // separately here, while a REDOFile carries them itself.
  EXPECT_EQ(OverflowRecord(8, 100, 1.5, report), want);
  redo::REDOFile file;
  file.metric_id = 8;
  file.timestamp = 100;
  file.value = 1.5;
  file.is_data_page_reused = true;
  file.data_page.page_no = 44;
  file.is_root_changed = true;
  file.root_page_no = 12;
  file.reused_index_pages = {3, 4};
  EXPECT_EQ(OverflowRecord(file), want);
}

}  // namespace
}  // namespace quarvel::txlog
