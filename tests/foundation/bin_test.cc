#include "foundation/bin.h"

#include <gtest/gtest.h>

#include <deque>
#include <vector>

namespace quarvel::bin {
namespace {

using Bytes = std::vector<std::uint8_t>;

struct VarintCase {
  std::uint64_t value;
  Bytes bytes;
};

TEST(Varint, EncodesTheWorkedExamples) {
  const std::vector<VarintCase> cases = {
      {0, {0x80}},
      {1, {0x81}},
      {127, {0xFF}},
      {128, {0x00, 0x81}},
      {300, {0x2C, 0x82}},
      {(std::uint64_t{1} << 56) - 1, {0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0xFF}},
      {std::uint64_t{1} << 56, {0, 0, 0, 0, 0, 0, 0, 0, 0x01}},
      {std::uint64_t{1} << 63, {0, 0, 0, 0, 0, 0, 0, 0, 0x80}},
      {~std::uint64_t{0}, {0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0xFF}},
  };
  for (const auto& c : cases) {
    std::uint8_t buf[9];
    int len = PutVarUint64(buf, c.value);
    EXPECT_EQ(Bytes(buf, buf + len), c.bytes) << c.value;
    EXPECT_EQ(CalcVarUint64Length(c.value), static_cast<int>(c.bytes.size())) << c.value;
    auto got = GetVarUint64(c.bytes);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->value, c.value);
    EXPECT_EQ(got->length, static_cast<int>(c.bytes.size()));
    Bytes reversed(c.bytes.rbegin(), c.bytes.rend());
    auto back = ReverseGetVarUint64(reversed);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->value, c.value);
    EXPECT_EQ(back->length, static_cast<int>(c.bytes.size()));
    std::uint8_t rbuf[9];
    int rlen = ReversePutVarUint64(rbuf + 9, c.value);
    EXPECT_EQ(Bytes(rbuf + 9 - rlen, rbuf + 9), reversed);
  }
}

TEST(Varint, MissingEndMarkIsEndOfStream) {
  auto fwd = GetVarUint64(Bytes{0x00, 0x00});
  ASSERT_FALSE(fwd.has_value());
  EXPECT_TRUE(fwd.error().IsEndOfStream());
  auto rev = ReverseGetVarUint64(Bytes{0x00});
  ASSERT_FALSE(rev.has_value());
  EXPECT_TRUE(rev.error().IsEndOfStream());
}

TEST(Varint, ReverseReadsFromTheEnd) {
  auto a = ReverseGetVarUint64(Bytes{0x2C, 0x82});
  ASSERT_TRUE(a);
  EXPECT_EQ(a->value, 2u);
  EXPECT_EQ(a->length, 1);
  auto b = ReverseGetVarUint64(Bytes{0x82, 0x2C});
  ASSERT_TRUE(b);
  EXPECT_EQ(b->value, 300u);
  EXPECT_EQ(b->length, 2);
}

TEST(ZigZag, MapsSmallMagnitudesToSmallNumbers) {
  const std::int64_t xs[] = {0, -1, 1, -2, 2};
  for (std::uint64_t i = 0; i < 5; ++i) {
    EXPECT_EQ(EncodeZigZag(xs[i]), i);
    EXPECT_EQ(DecodeZigZag(i), xs[i]);
  }
  for (std::int64_t x : {INT64_MIN, INT64_MAX, std::int64_t{-123456789}}) {
    EXPECT_EQ(DecodeZigZag(EncodeZigZag(x)), x);
  }
}

// A source that plays back a script of (bytes, error) answers.
class ScriptedSource : public ByteSource {
 public:
  struct Step {
    Bytes data;
    std::optional<Error> err;
  };
  explicit ScriptedSource(std::deque<Step> steps) : steps_(std::move(steps)) {}
  IoResult Read(std::span<std::uint8_t> buf) override {
    ++calls;
    if (steps_.empty()) return {0, Error::EndOfStream()};
    Step s = std::move(steps_.front());
    steps_.pop_front();
    std::size_t n = std::min(s.data.size(), buf.size());
    std::copy_n(s.data.begin(), n, buf.begin());
    return {static_cast<std::ptrdiff_t>(n), s.err};
  }
  int calls = 0;

 private:
  std::deque<Step> steps_;
};

TEST(Streams, ReadNIntoGivesUpAfterFiveEmptyReads) {
  ScriptedSource src({{}, {}, {}, {}, {}, {{1}, {}}});
  Bytes a(1);
  auto st = ReadNInto(src, a);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().IsNoProgress());
  EXPECT_EQ(src.calls, 5);
}

TEST(Streams, ReadNIntoFillsFromOneByteReads) {
  std::deque<ScriptedSource::Step> steps;
  for (std::uint8_t i = 0; i < 10; ++i) steps.push_back({{i}, {}});
  ScriptedSource src(std::move(steps));
  auto got = ReadN(src, 10);
  ASSERT_TRUE(got);
  EXPECT_EQ((*got)[9], 9);
  EXPECT_EQ(ReadN(src, -1).error().message(), "wrong n=-1");
}

TEST(Streams, ShortFixedReadNamesTheCount) {
  ScriptedSource src({{{1, 2, 3}, {}}});
  auto got = ReadUint32(src);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "read 3 bytes only");
}

class LimitedSink : public ByteSink {
 public:
  explicit LimitedSink(std::size_t limit) : limit_(limit) {}
  IoResult Write(std::span<const std::uint8_t> buf) override {
    std::size_t n = std::min(limit_, buf.size());
    written.insert(written.end(), buf.begin(), buf.begin() + n);
    return {static_cast<std::ptrdiff_t>(n), std::nullopt};
  }
  Bytes written;

 private:
  std::size_t limit_;
};

TEST(Streams, WritesReportIncompleteWrites) {
  LimitedSink all(100);
  EXPECT_TRUE(WriteFloat64(all, 1.5));
  EXPECT_EQ(GetFloat64(all.written.data()), 1.5);
  LimitedSink five(5);
  auto st = WriteFloat64(five, 1.5);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "incomplete write");
  LimitedSink v(100);
  auto n = WriteVarUint64(v, 300);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 2);
  EXPECT_EQ(v.written, (Bytes{0x2C, 0x82}));
}

}  // namespace
}  // namespace quarvel::bin
