/*
 * Pins down the wire format byte by byte: message and response codes, request bodies, responses
 * and the records inside them. Expected bytes are assembled by hand from little-endian pieces.
 * Readers get them through an in-memory source that can deliver in small steps, wrapped in a
 * buffered reader, and are then checked for the decoded value, for what they leave unread and for
 * the error on a body cut short. Encoders are checked against such bytes or by decoding their
 * output again. Readers take the body only, so the type byte has to be consumed or skipped before
 * they are called.
 */
#include "protocol/proto.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>

#include "foundation/bufreader.h"
#include "protocol/byte_streams.h"
#include "protocol/readers.h"
#include "testutil/le_bytes.h"

namespace quarvel::proto {
namespace {

using prototest::Bytes;
using prototest::BytesSource;

// Far smaller than the longer list bodies below, so those need many refills and items straddle
// them.
constexpr int kServerBufSize = 128;

using testutil::append;
using testutil::cat;
using testutil::f64;
using testutil::u16;
using testutil::u32;

// A code without a name gives an empty text, not a failure.
TEST(ErrorCodeToText, NamesTheKnownCodesOnly) {
  const std::vector<std::pair<std::uint16_t, std::string>> cases = {
      {ErrNoMetric, "NoMetric"},
      {ErrDuplicate, "Duplicate"},
      {ErrWrongMetricType, "WrongMetricType"},
      {ErrWrongFracDigits, "WrongFracDigits"},
      {ErrExpiredMeasure, "ExpiredMeasure"},
      {ErrNonMonotonicValue, "NonMonotonicValue"},
      {ErrEmptyMetricID, "EmptyMetricID"},
      {ErrInvalidRange, "InvalidRange"},
      {ErrUnexpected, "Unexpected"},
      {0, ""},
      {10, ""},
      {12, ""},
      {65535, ""},
  };
  for (const auto& [code, text] : cases) EXPECT_EQ(ErrorCodeToText(code), text) << code;
}

// The one place a request's first byte and a response's code byte become
// enums: every byte is tried, the named ones come back as themselves and no
// other byte is taken.
TEST(ByteConversions, NameExactlyTheWireCodes) {
  const std::map<int, std::string_view> types = {
      {1, "DeleteMeasures"},
      {2, "ListCurrentValues"},
      {3, "ListInstantMeasures"},
      {4, "ListInstantPeriods"},
      {5, "GetMetric"},
      {6, "AddMetric"},
      {8, "ListAllInstantMeasures"},
      {9, "RangeTotal"},
      {10, "AppendMeasure"},
      {11, "AppendMeasures"},
      {12, "DeleteMetric"},
      {33, "ListCumulativeMeasures"},
      {44, "ListCumulativePeriods"},
      {88, "ListAllCumulativeMeasures"},
  };
  // The counter is an int because an 8-bit one would wrap from 255 to 0 and the loop would never
  // end.
  for (int b = 0; b < 256; ++b) {
    const auto t = MessageTypeOfByte(static_cast<std::uint8_t>(b));
    const auto it = types.find(b);
    // Gaps count as well: 7 lies between two known types and must be refused.
    ASSERT_EQ(t.has_value(), it != types.end()) << b;
    if (t) {
      EXPECT_EQ(ByteOf(*t), b);
      EXPECT_EQ(MessageTypeName(*t), it->second);
    }
    const auto c = ResponseCodeOfByte(static_cast<std::uint8_t>(b));
    // The response codes are the top five byte values, 251 to 255.
    ASSERT_EQ(c.has_value(), b >= 251) << b;
    if (c) {
      EXPECT_EQ(ByteOf(*c), b);
    }
  }
}

// One case per fixed-body reader: a body, and a call that reads it and checks
// the record it yields.
struct FixedCase {
  const char* name;
  Bytes body;
  std::function<Status(bufreader::BufferedReader&)> read;
};

// Builds the read function of a FixedCase. The closure keeps copies of the reader and the wanted
// record, since both arguments are gone when it runs. A failed read is returned, so that the
// cut-short test can inspect its message; a wrong value is reported on the spot and still returns
// Ok.
template <class T, class F>
std::function<Status(bufreader::BufferedReader&)> expect(F reader, T want) {
  return [reader, want](bufreader::BufferedReader& r) -> Status {
    auto got = reader(r);
    if (!got) return Fail(got.error());
    EXPECT_EQ(*got, want);
    return Ok();
  };
}

std::vector<FixedCase> fixedCases() {
  // Bodies stand without their type byte. The odd-type case shows that the reader does not judge
  // the metric type: 0 comes through unchanged, so rejecting it is left to whoever uses the
  // record.
  return {
      {"AddMetric", cat({u32(7), {2, 200}}),
       expect(ReadAddMetricReq, AddMetricReq{7, MetricType::Instant, 200})},
      {"AddMetricOddType", cat({u32(1), {0, 9}}),
       expect(ReadAddMetricReq, AddMetricReq{1, static_cast<MetricType>(0), 9})},
      {"GetMetric", u32(0xDEADBEEF), expect(ReadGetMetricReq, GetMetricReq{0xDEADBEEF})},
      {"DeleteMetric", u32(3), expect(ReadDeleteMetricReq, DeleteMetricReq{3})},
      {"ListAllInstant", u32(4),
       expect(ReadListAllInstantMeasuresReq, ListAllInstantMetricMeasuresReq{4})},
      {"ListAllCumulative", u32(5),
       expect(ReadListAllCumulativeMeasuresReq, ListAllCumulativeMeasuresReq{5})},
      {"AppendMeasure", cat({u32(9), u32(1700000000), f64(-2.5)}),
       expect(ReadAppendMeasureReq, AppendMeasureReq{9, 1700000000, -2.5})},
      {"DeleteMeasures", cat({u32(9), u32(1234)}),
       expect(ReadDeleteMeasuresReq, DeleteMeasuresReq{9, 1234})},
      {"ListInstantMeasures", cat({u32(1), u32(100), u32(200), {200}}),
       expect(ReadListInstantMeasuresReq, ListInstantMeasuresReq{1, 100, 200, 200})},
      {"ListCumulativeMeasures", cat({u32(2), u32(300), u32(400), {23}}),
       expect(ReadListCumulativeMeasuresReq, ListCumulativeMeasuresReq{2, 300, 400, 23})},
      {"ListInstantPeriods", cat({u32(3), u32(10), u32(20), {3, 0, 255, 31}}),
       expect(ReadListInstantPeriodsReq,
              ListInstantPeriodsReq{3, 10, 20, GroupBy::GroupByMonth, 0, 255, 31})},
      {"ListCumulativePeriods", cat({u32(4), u32(10), u32(20), {2, 6, 250}}),
       expect(ReadListCumulativePeriodsReq,
              ListCumulativePeriodsReq{4, 10, 20, GroupBy::GroupByDay, 6, 250})},
  };
}

TEST(Readers, DecodeEveryFieldAndConsumeExactlyTheBody) {
  for (const auto& c : fixedCases()) {
    // One byte per read, then everything at once: the result must not depend on how the bytes
    // arrive.
    for (std::size_t step : {std::size_t{1}, SIZE_MAX}) {
      BytesSource src(cat({c.body, {0xAB}}), step);
      bufreader::BufferedReader r(src, kServerBufSize);
      auto st = c.read(r);
      ASSERT_TRUE(st.has_value()) << c.name << ": " << st.error().message();
      // The extra byte shows that the reader took neither too little nor too much. It is read from
      // r, not src, because the buffer may already hold it.
      auto next = r.ReadByte();
      ASSERT_TRUE(next.has_value()) << c.name;
      EXPECT_EQ(*next, 0xAB) << c.name;
    }
  }
}

TEST(Readers, CutShortBodyIsReadReqWithTheEndOfStream) {
  for (const auto& c : fixedCases()) {
    // A cut at 0 is an error too: the request had begun with its type byte, so an empty body is
    // still incomplete.
    for (std::size_t cut = 0; cut < c.body.size(); ++cut) {
      BytesSource src(Bytes(c.body.begin(), c.body.begin() + static_cast<std::ptrdiff_t>(cut)));
      bufreader::BufferedReader r(src, kServerBufSize);
      auto st = c.read(r);
      ASSERT_FALSE(st.has_value()) << c.name << " cut at " << cut;
      EXPECT_EQ(st.error().message(), "read req: EOF") << c.name << " cut at " << cut;
      // Wrapped: a cut inside a request is no clean close of the connection.
      EXPECT_FALSE(st.error().IsEndOfStream());
    }
  }
}

TEST(Readers, AppendMeasureCutAfterTenOfSeventeenBytes) {
  // The type byte and nine body bytes arrive, then the peer closes.
  Bytes wire = cat({{ByteOf(MessageType::AppendMeasure)}, u32(9), u32(1700000000), f64(1.0)});
  // Of the 17 bytes, 10 remain: the type, 4 of metric id, 4 of timestamp and the first of the 8
  // value bytes.
  wire.resize(10);
  BytesSource src(wire);
  bufreader::BufferedReader r(src, kServerBufSize);
  ASSERT_EQ(*r.ReadByte(), ByteOf(MessageType::AppendMeasure));
  auto got = ReadAppendMeasureReq(r);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "read req: EOF");
}

// Lays out 4 bytes of id, 2 of count and 12 for each measure, so measure i starts at 6 + 12 * i.
// The count is cast to 16 bits, so n must not exceed 65535. Values are multiples of 0.5, which a
// double holds exactly, so they can be compared for equality.
Bytes appendMeasuresBody(MetricID id, std::size_t n) {
  Bytes body = cat({u32(id), u16(static_cast<std::uint16_t>(n))});
  for (std::size_t i = 0; i < n; ++i) {
    append(body, u32(static_cast<std::uint32_t>(1000 + i)));
    append(body, f64(0.5 * double(i)));
  }
  return body;
}

TEST(ReadAppendMeasuresReq, ReadsAllMeasuresInOrder) {
  for (std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{500}, kMaxCount}) {
    // 700 is no multiple of 12, so deliveries end in the middle of measures.
    BytesSource src(cat({appendMeasuresBody(42, n), {0xAB}}), 700);
    bufreader::BufferedReader r(src, kServerBufSize);
    auto got = ReadAppendMeasuresReq(r);
    ASSERT_TRUE(got.has_value()) << n << ": " << got.error().message();
    EXPECT_EQ(got->metric_id, 42u);
    ASSERT_EQ(got->measures.size(), n);
    for (std::size_t i = 0; i < n; ++i) {
      ASSERT_EQ(got->measures[i], (Measure{static_cast<Timestamp>(1000 + i), 0.5 * double(i)}));
    }
    EXPECT_EQ(*r.ReadByte(), 0xAB) << n;
  }
}

TEST(ReadAppendMeasuresReq, CutShortNamesTheFieldAndTheMeasure) {
  const Bytes body = appendMeasuresBody(42, 400);
  struct Cut {
    std::size_t at;
    std::string message;
  };
  // Each cut is the number of body bytes that arrive. At 17 the value of measure 0 lacks its last
  // byte; at 18 = 6 + 12 that measure is whole and the next timestamp is missing. The last cut, 6
  // + 4788 + 11 = 4805, is one byte short of the full 4806.
  const std::vector<Cut> cuts = {
      {0, "read prefix: EOF"},
      {5, "read prefix: EOF"},
      {6, "read timestamp (#0): EOF"},
      {9, "read timestamp (#0): EOF"},
      {10, "read value (#0): EOF"},
      {17, "read value (#0): EOF"},
      {18, "read timestamp (#1): EOF"},
      {6 + 12 * 341 + 4, "read value (#341): EOF"},  // past the first slice
      {6 + 12 * 399 + 11, "read value (#399): EOF"},
  };
  for (const auto& c : cuts) {
    for (std::size_t step : {std::size_t{1}, SIZE_MAX}) {
      BytesSource src(Bytes(body.begin(), body.begin() + static_cast<std::ptrdiff_t>(c.at)), step);
      bufreader::BufferedReader r(src, kServerBufSize);
      auto got = ReadAppendMeasuresReq(r);
      ASSERT_FALSE(got.has_value()) << c.at;
      EXPECT_EQ(got.error().message(), c.message) << c.at;
    }
  }
}

TEST(ReadListCurrentValuesReq, KeepsOrderAndDuplicates) {
  // No identifiers, a repeated one, and 3000 zeros, whose body of 2 + 4 * 3000 = 12002 bytes is
  // far larger than the buffer.
  const std::vector<std::vector<MetricID>> cases = {{}, {5, 1, 5, 0}, std::vector<MetricID>(3000)};
  for (const auto& ids : cases) {
    Bytes body = u16(static_cast<std::uint16_t>(ids.size()));
    for (MetricID id : ids) append(body, u32(id));
    BytesSource src(cat({body, {0xAB}}));
    bufreader::BufferedReader r(src, kServerBufSize);
    auto got = ReadListCurrentValuesReq(r);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    // Nothing is sorted or merged, so a client can match answers to its request by position.
    EXPECT_EQ(*got, ids);
    EXPECT_EQ(*r.ReadByte(), 0xAB);
  }
}

TEST(ReadListCurrentValuesReq, CutShortNamesTheIdentifier) {
  Bytes body = u16(2000);
  for (std::uint32_t i = 0; i < 2000; ++i) append(body, u32(i + 1));
  // The 2-byte count fails as "read req", and after it the message gives the index of the
  // unfinished identifier. 2 + 4 * 1500 + 3 leaves #1500 with three of its four bytes.
  const std::vector<std::pair<std::size_t, std::string>> cuts = {
      {0, "read req: EOF"},           {1, "read req: EOF"},
      {2, "read metricID (#0): EOF"}, {5, "read metricID (#0): EOF"},
      {6, "read metricID (#1): EOF"}, {2 + 4 * 1500 + 3, "read metricID (#1500): EOF"},
  };
  for (const auto& [at, message] : cuts) {
    // Steps of 3 bytes split the 4-byte identifiers across reads.
    BytesSource src(Bytes(body.begin(), body.begin() + static_cast<std::ptrdiff_t>(at)), 3);
    bufreader::BufferedReader r(src, kServerBufSize);
    auto got = ReadListCurrentValuesReq(r);
    ASSERT_FALSE(got.has_value()) << at;
    EXPECT_EQ(got.error().message(), message) << at;
  }
}

// What the client writes is what the server reads back.
TEST(Encode, RequestsReadBackThroughTheReaders) {
  // Only copies the encoder's result into a Bytes, whatever container it comes in; decoding is
  // done in the blocks below.
  auto readBack = [](auto encoded) {
    Bytes wire(encoded.begin(), encoded.end());
    return wire;
  };
  {
    Bytes wire = readBack(EncodeAddMetricReq({77, MetricType::Cumulative, 3}));
    EXPECT_EQ(wire, cat({{ByteOf(MessageType::AddMetric)}, u32(77), {1, 3}}));
  }
  {
    ListInstantPeriodsReq req{5, 10, 20, GroupBy::GroupByDay, 5, 200, 31};
    Bytes wire = readBack(EncodeListInstantPeriodsReq(req));
    ASSERT_EQ(wire[0], ByteOf(MessageType::ListInstantPeriods));
    // The unpack functions expect the body, so the type byte is skipped.
    EXPECT_EQ(UnpackListInstantPeriodsReq(std::span(wire).subspan(1)), req);
  }
  {
    ListCumulativePeriodsReq req{5, 10, 20, GroupBy::GroupByHour, 7, 28};
    Bytes wire = readBack(EncodeListCumulativePeriodsReq(req));
    ASSERT_EQ(wire[0], ByteOf(MessageType::ListCumulativePeriods));
    EXPECT_EQ(UnpackListCumulativePeriodsReq(std::span(wire).subspan(1)), req);
  }
  {
    Bytes wire = readBack(EncodeAppendMeasureReq({3, 99, 1.25}));
    EXPECT_EQ(wire, cat({{ByteOf(MessageType::AppendMeasure)}, u32(3), u32(99), f64(1.25)}));
  }
  {
    std::vector<Measure> ms = {{1, 1.5}, {2, -3}};
    Bytes wire = EncodeAppendMeasuresReq(8, ms);
    // Drops the type byte, which a server has already read by the time it picks this reader.
    BytesSource src(Bytes(wire.begin() + 1, wire.end()));
    bufreader::BufferedReader r(src, kServerBufSize);
    auto got = ReadAppendMeasuresReq(r);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, (AppendMeasuresReq{8, ms}));
  }
}

TEST(Responses, FixedShapes) {
  auto bytes = [](auto a) { return Bytes(a.begin(), a.end()); };
  // The braces make a vector of one element, 252, not one of 252 zeros.
  EXPECT_EQ(bytes(kSuccessResponse), Bytes{252});
  EXPECT_EQ(bytes(EncodeErrorResponse(ErrorCode::InvalidRange)), (Bytes{253, 8, 0}));
  // A code with two different bytes shows the order, low byte first: 0x1234 goes out as 0x34,
  // 0x12.
  EXPECT_EQ(bytes(EncodeErrorResponse(static_cast<ErrorCode>(0x1234))), (Bytes{253, 0x34, 0x12}));
  // Seven bytes: the response code, the id with its low byte first, the metric type and the
  // fraction digits.
  EXPECT_EQ(bytes(EncodeValueResponse(0x01020304, MetricType::Instant, 7)),
            (Bytes{251, 4, 3, 2, 1, 2, 7}));
}

// A record is 12 bytes of header plus 8 for each of the bits 1 (min), 2 (max) and 4 (avg) that is
// set, in that order. With 5 it holds min and avg, 12 + 16 = 28 bytes, with no gap for max.
TEST(Records, InstantPeriodPacksOnlySelectedAggregates) {
  const InstantPeriod p{1, 2, 3, 10.5, 20.5, 30.5};
  struct Case {
    std::uint8_t funcs;
    std::vector<double> sent;
  };
  const std::vector<Case> cases = {
      {0, {}},
      {1, {10.5}},
      {2, {20.5}},
      {4, {30.5}},
      {5, {10.5, 30.5}},
      {6, {20.5, 30.5}},
      {7, {10.5, 20.5, 30.5}},
      {0xF8 | 2, {20.5}},  // bits above the third are ignored
  };
  for (const auto& c : cases) {
    std::uint8_t buf[kMaxInstantPeriodSize];
    std::size_t n = PutInstantPeriod(buf, c.funcs, p);
    // The size computed from the mask must equal what is written, or a sender that reserves space
    // by it would overrun or leave stray bytes.
    ASSERT_EQ(n, InstantPeriodSize(c.funcs)) << int(c.funcs);
    Bytes want = cat({u32(1), u32(2), u32(3)});
    for (double d : c.sent) want = cat({want, f64(d)});
    EXPECT_EQ(Bytes(buf, buf + n), want) << int(c.funcs);
    // The record does not carry its mask, so the reader must pass the same one. Aggregates that
    // were not sent come back as 0, which looks the same as a real 0.
    InstantPeriod back = GetInstantPeriod(buf, c.funcs);
    EXPECT_EQ(back.min, (c.funcs & 1) ? 10.5 : 0) << int(c.funcs);
    EXPECT_EQ(back.max, (c.funcs & 2) ? 20.5 : 0) << int(c.funcs);
    EXPECT_EQ(back.avg, (c.funcs & 4) ? 30.5 : 0) << int(c.funcs);
  }
}

TEST(Records, FixedRecordLayouts) {
  // The largest record here is the cumulative period, with 3 * 4 + 2 * 8 = 28 bytes.
  std::uint8_t buf[32];
  // The put call returns the record's length and runs before the vector is built, so the bytes
  // copied are the new ones.
  EXPECT_EQ(Bytes(buf, buf + PutInstantMeasure(buf, {5, 1.5})), cat({u32(5), f64(1.5)}));
  EXPECT_EQ(Bytes(buf, buf + PutCumulativeMeasure(buf, {5, 1.5, 0.5})),
            cat({u32(5), f64(1.5), f64(0.5)}));
  EXPECT_EQ(Bytes(buf, buf + PutCurrentValue(buf, {9, 5, 1.5})), cat({u32(9), u32(5), f64(1.5)}));
  EXPECT_EQ(Bytes(buf, buf + PutCumulativePeriod(buf, {1, 2, 3, 4.5, 5.5})),
            cat({u32(1), u32(2), u32(3), f64(4.5), f64(5.5)}));
  PutCumulativePeriod(buf, {1, 2, 3, 4.5, 5.5});
  EXPECT_EQ(GetCumulativePeriod(buf), (CumulativePeriod{1, 2, 3, 4.5, 5.5}));
  // Every record shares buf and overwrites the one before, so each is written again right before
  // it is read back.
  PutCurrentValue(buf, {9, 5, 1.5});
  EXPECT_EQ(GetCurrentValue(buf), (CurrentValue{9, 5, 1.5}));
  PutCumulativeMeasure(buf, {5, 1.5, 0.5});
  EXPECT_EQ(GetCumulativeMeasure(buf), (CumulativeMeasure{5, 1.5, 0.5}));
}

}  // namespace
}  // namespace quarvel::proto
