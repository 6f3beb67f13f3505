/*
 * Checks the variable-length integers, zigzag mapping, fixed-width fields and stream helpers of
 * the bin code. Pure encoders and decoders are compared with byte sequences written out by hand,
 * forwards and in reverse. Stream reads run against scripted sources, where each step is one Read
 * call with its bytes and an optional error, so a test fixes how data is cut up and when an error
 * arrives. Stream writes go to a sink that can accept less than it is offered.
 */
#include "foundation/bin.h"

#include <gtest/gtest.h>

#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "testutil/scripted_source.h"

namespace quarvel::bin {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Pairs a number with its forward encoding: seven bits per byte, lowest group first, with 0x80
// marking the last byte. So 300 = 2 * 128 + 44 becomes 0x2C, then 0x82.
struct VarintCase {
  std::uint64_t value;
  Bytes bytes;
};

TEST(Varint, EncodesTheWorkedExamples) {
  // The cases sit on both sides of each length change tested. Eight bytes carry 56 bits, so 2^56
  // needs a ninth, which holds eight full bits and no mark; that is why the maximum ends in 0xFF
  // and nine bytes are enough.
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
    // The reverse form is the same bytes mirrored: the lowest group lies at the highest address
    // and decoding walks down from the end.
    Bytes reversed(c.bytes.rbegin(), c.bytes.rend());
    auto back = ReverseGetVarUint64(reversed);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->value, c.value);
    EXPECT_EQ(back->length, static_cast<int>(c.bytes.size()));
    std::uint8_t rbuf[9];
    // The reverse writer takes the address just past the space and fills downwards, so the result
    // occupies the rlen bytes before rbuf + 9.
    int rlen = ReversePutVarUint64(rbuf + 9, c.value);
    EXPECT_EQ(Bytes(rbuf + 9 - rlen, rbuf + 9), reversed);
  }
}

TEST(Varint, MissingEndMarkIsEndOfStream) {
  // Neither byte carries the 0x80 mark and there are fewer than nine, so the number is still open
  // when the input runs out.
  auto fwd = GetVarUint64(Bytes{0x00, 0x00});
  ASSERT_FALSE(fwd.has_value());
  EXPECT_TRUE(fwd.error().IsEndOfStream());
  auto rev = ReverseGetVarUint64(Bytes{0x00});
  ASSERT_FALSE(rev.has_value());
  EXPECT_TRUE(rev.error().IsEndOfStream());
}

TEST(Varint, ReverseReadsFromTheEnd) {
  // The final byte 0x82 already has the mark, so decoding stops there with 2 and leaves 0x2C
  // unread. Swapped, 0x2C comes first as the low group and 0x82 closes the number: 44 + 2 * 128 =
  // 300.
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
  // The position in the array is the expected code, so -2 at index 3 must encode to 3 and decode
  // back.
  const std::int64_t xs[] = {0, -1, 1, -2, 2};
  for (std::uint64_t i = 0; i < 5; ++i) {
    EXPECT_EQ(EncodeZigZag(xs[i]), i);
    EXPECT_EQ(DecodeZigZag(i), xs[i]);
  }
  // The extremes use all 64 bits, where a mapping that overflowed or lost the sign would not come
  // back to the same value.
  for (std::int64_t x : {INT64_MIN, INT64_MAX, std::int64_t{-123456789}}) {
    EXPECT_EQ(DecodeZigZag(EncodeZigZag(x)), x);
  }
}

using testutil::ScriptedSource;

TEST(Streams, ReadNIntoGivesUpAfterFiveEmptyReads) {
  // The sixth step does hold a byte, but the limit is reached first; the call count proves that it
  // was not asked for.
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
  // A negative count is refused with its own message, which names the value.
  EXPECT_EQ(ReadN(src, -1).error().message(), "wrong n=-1");
}

TEST(Streams, ShortFixedReadNamesTheCount) {
  // The source delivers three of four bytes without an error, so the reader itself must report the
  // shortfall.
  ScriptedSource src({{{1, 2, 3}, {}}});
  auto got = ReadUint32(src);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "read 3 bytes only");
}

// Pins the order of precedence in ReadNInto: a full buffer beats an error that came with the last
// bytes, while an error before that is passed on. The empty-read limit is not reset by progress:
// four empty reads, one byte and a fifth empty read already fail.
TEST(Streams, ReadNIntoRules) {
  const Error boom("boom");
  struct Case {
    const char* name;
    std::deque<ScriptedSource::Step> steps;
    std::size_t want;
    std::optional<std::string> err;  // nothing: success
  };
  // A source that reports more than it was asked for, or a negative count.
  class Liar : public ByteSource {
   public:
    explicit Liar(std::ptrdiff_t extra) : extra_(extra) {}
    IoResult Read(std::span<std::uint8_t> buf) override {
      // For a four-byte buffer, an extra of 1 reports 5 bytes and a negative extra is reported as
      // it stands; neither sets an error, so only the count can give it away.
      return {extra_ < 0 ? extra_ : static_cast<std::ptrdiff_t>(buf.size()) + extra_, std::nullopt};
    }

   private:
    std::ptrdiff_t extra_;
  };
  const std::vector<Case> cases = {
      {"bytes with an error still fill", {{{1, 2, 3}, boom}}, 3, std::nullopt},
      {"error before the end", {{{1}, {}}, {{2}, boom}}, 3, "boom"},
      {"end of stream before the end", {{{1, 2}, Error::EndOfStream()}}, 3, "EOF"},
      {"empty reads count across the whole call",
       {{}, {}, {}, {}, {{1}, {}}, {}, {}, {}, {}, {{2}, {}}},
       2,
       "multiple Read calls return no data or error"},
      {"nothing needed", {}, 0, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedSource src(c.steps);
    Bytes a(c.want);
    auto st = ReadNInto(src, a);
    if (!c.err) {
      EXPECT_TRUE(st);
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message(), *c.err);
    }
  }
  Bytes a(4);
  Liar over(1), negative(-1);
  EXPECT_EQ(ReadNInto(over, a).error().message(), "bin: reader returned 'n' > bufsize");
  EXPECT_EQ(ReadNInto(negative, a).error().message(), "bin: reader returned negative 'n'");
}

TEST(Streams, FixedReadsPassSourceErrorsOn) {
  // All four bytes came, but the error is returned as it is.
  ScriptedSource src({{{1, 0, 0, 0}, Error::EndOfStream()}});
  // Unlike ReadNInto, a fixed-width read lets the error win even when the value is complete.
  auto got = ReadUint32(src);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().IsEndOfStream());
  // Fields are little-endian: 0x34, 0x12 reads as 0x1234, and the eight bytes ending in 0xF8, 0x3F
  // are the double 1.5.
  ScriptedSource ok({{{0x34, 0x12}, {}}, {{0, 0, 0, 0, 0, 0, 0xF8, 0x3F}, {}}});
  EXPECT_EQ(*ReadUint16(ok), 0x1234);
  EXPECT_EQ(*ReadFloat64(ok), 1.5);
}

TEST(Streams, ReadVarUint64TakesOneByteAtATime) {
  const Bytes nine = {0, 0, 0, 0, 0, 0, 0, 0, 0x80};  // 2^63: the ninth byte is whole
  std::deque<ScriptedSource::Step> steps;
  for (std::uint8_t b : nine) steps.push_back({{b}, {}});
  ScriptedSource src(std::move(steps));
  StreamVarint v = ReadVarUint64(src);
  EXPECT_FALSE(v.err);
  EXPECT_EQ(v.value, std::uint64_t{1} << 63);
  EXPECT_EQ(v.consumed, 9);
  // Nine calls for nine bytes: the reader must not ask for more once the number is complete, or it
  // would take bytes belonging to whatever follows.
  EXPECT_EQ(src.calls, 9);
  // A cut-short number reports the bytes it consumed.
  ScriptedSource cut({{{0x2C}, {}}, {{}, Error::EndOfStream()}});
  StreamVarint c = ReadVarUint64(cut);
  ASSERT_TRUE(c.err);
  EXPECT_TRUE(c.err->IsEndOfStream());
  EXPECT_EQ(c.consumed, 1);
}

TEST(Fixed, Uint16FieldsCutIntegersToTheirLowBits) {
  std::uint8_t b[2];
  PutIntAsUint16(b, 0x12345);
  // The value comes back unsigned, so -1 is stored as 0xFFFF and read as 65535.
  EXPECT_EQ(GetUint16AsInt(b), 0x2345);
  PutIntAsUint16(b, -1);
  EXPECT_EQ(GetUint16AsInt(b), 0xFFFF);
}

// Accepts at most limit_ bytes per call, not in total, and reports the smaller count without an
// error.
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
  // Five of the eight bytes are taken and the sink reports no error, so the writer has to compare
  // the counts itself.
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
