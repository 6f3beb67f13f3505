#include "compression/value_codec.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "block_check.h"
#include "compression/enc.h"

namespace quarvel::chunkenc {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes chunkBytes(const ValueChunkCompressor& c) { return c.Buffer().Slice(0, c.Size()); }

std::unique_ptr<ValueChunkCompressor> newCompressor(MetricType type, std::uint8_t digits) {
  return NewValueCompressor(type, conbuf::ContinuousBuffer(), 0, digits);
}

// Appends every value, checking CalcRequiredSpace against the growth.
std::unique_ptr<ValueChunkCompressor> compress(MetricType type, std::uint8_t digits,
                                               const std::vector<double>& values) {
  auto c = newCompressor(type, digits);
  for (double v : values) {
    EXPECT_TRUE(c->CanAppend(v)) << v;
    int want = c->CalcRequiredSpace(v);
    int before = c->Size();
    c->Append(v);
    EXPECT_EQ(c->Size() - before, want) << "at " << v;
  }
  return c;
}

std::vector<double> drain(ValueDecompressor& d) {
  std::vector<double> out;
  while (true) {
    auto [v, done] = d.NextValue();
    if (done) {
      EXPECT_EQ(v, 0.0);
      break;
    }
    out.push_back(v);
  }
  EXPECT_TRUE(d.NextValue().second);
  return out;
}

bool sameBits(const std::vector<double>& a, const std::vector<double>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::bit_cast<std::uint64_t>(a[i]) != std::bit_cast<std::uint64_t>(b[i])) return false;
  }
  return true;
}

// Decodes with both decompressors, checks they agree bit for bit; newest first.
// Both also give the same by blocks.
template <class BufferDecompressor, class ArrayDecompressor>
void expectBlocksMatch(const ValueChunkCompressor& c, std::uint8_t digits,
                       const std::vector<double>& want) {
  const Bytes bytes = chunkBytes(c);
  {
    SCOPED_TRACE("buffer blocks");
    testing_blocks::expectBlocksMatchValues(
        [&](GroupDecoder g) { return BufferDecompressor(c.Buffer(), c.Size(), digits, g); }, want);
  }
  {
    SCOPED_TRACE("array blocks");
    testing_blocks::expectBlocksMatchValues(
        [&](GroupDecoder g) { return ArrayDecompressor(bytes, digits, g); }, want);
  }
}

std::vector<double> decodeBoth(const ValueChunkCompressor& c, std::uint8_t digits) {
  auto d = NewValueDecompressor(c.Type(), c.Buffer(), c.Size(), digits);
  std::vector<double> fromBuffer = drain(*d);
  Bytes bytes = chunkBytes(c);
  auto e = enc::NewValueDecompressor(c.Type(), bytes, digits);
  EXPECT_TRUE(sameBits(drain(*e), fromBuffer));
  if (c.Type() == MetricType::Instant) {
    expectBlocksMatch<ReverseInstantDeltaDecompressor, enc::ReverseInstantDeltaDecompressor>(
        c, digits, fromBuffer);
  } else {
    expectBlocksMatch<ReverseCumulativeDeltaDecompressor, enc::ReverseCumulativeDeltaDecompressor>(
        c, digits, fromBuffer);
  }
  return fromBuffer;
}

std::vector<double> reversed(const std::vector<double>& v) { return {v.rbegin(), v.rend()}; }

struct ExampleCase {
  const char* name;
  MetricType type;
  std::uint8_t digits;
  std::vector<double> values;
  Bytes chunk;
  std::vector<double> decoded;  // newest first
};

TEST(ValueCodec, WorkedExamplesByteForByte) {
  const std::vector<ExampleCase> cases = {
      {"instant",
       MetricType::Instant,
       1,
       {20.5, 20.5, 21.0, 19.5},
       {0x1A, 0x83, 0x00, 0x80, 0x8A, 0x93, 0x80, 0x03},
       {19.5, 21.0, 20.5, 20.5}},
      {"cumulative",
       MetricType::Cumulative,
       2,
       {100.0, 100.25, 100.25, 100.25, 101.0},
       {0x10, 0xCE, 0x80, 0x01, 0x99, 0xE4, 0x40, 0x03},
       {101.0, 100.25, 100.25, 100.25, 100.0}},
      {"instant small steps",
       MetricType::Instant,
       2,
       {0.29, 0.30},
       {0xBA, 0x80, 0x82, 0x00, 0x02},
       {0.30, 0.29}},
      {"instant negative difference",
       MetricType::Instant,
       0,
       {5, 3},
       {0x8A, 0x80, 0x83, 0x00, 0x02},
       {3, 5}},
      {"negative zero extends the run",
       MetricType::Instant,
       3,
       {0.0, -0.0},
       {0x80, 0x00, 0x80, 0x80, 0x01},
       {0.0, 0.0}},
      {"one value", MetricType::Cumulative, 0, {7}, {0x87, 0x80, 0x00, 0x01}, {7}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto comp = compress(c.type, c.digits, c.values);
    EXPECT_EQ(chunkBytes(*comp), c.chunk);
    EXPECT_EQ(decodeBoth(*comp, c.digits), c.decoded);
  }
}

TEST(ValueCodec, RunLengthWidensAt130AndStopsAt2To15) {
  struct Case {
    int repeats;
    Bytes tail;  // after F
  };
  const std::vector<Case> cases = {
      {129, {0x7F, 0x80, 0x80, 0x01}},
      {130, {0x01, 0x80, 0x80, 0x80, 0x01}},
      {1 << 15, {0xFF, 0xFE, 0x80, 0x80, 0x01}},
      {(1 << 15) + 1, {0xFF, 0xFE, 0x80, 0x80, 0x80, 0x02}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.repeats);
    std::vector<double> values(static_cast<std::size_t>(c.repeats), 1.5);
    auto comp = compress(MetricType::Instant, 1, values);
    Bytes b = chunkBytes(*comp);
    EXPECT_EQ(Bytes(b.begin() + 1, b.end()), c.tail);  // F = 15, one varint byte
    EXPECT_EQ(decodeBoth(*comp, 1), values);
  }
}

TEST(ValueCodec, GetValueBounds) {
  const Bytes instant = {0x1A, 0x83, 0x00, 0x80, 0x8A, 0x93, 0x80, 0x03};
  EXPECT_EQ(enc::GetValueBounds(instant, MetricType::Instant, 1), (enc::ValueBounds{20.5, 19.5}));
  const Bytes cumulative = {0x10, 0xCE, 0x80, 0x01, 0x99, 0xE4, 0x40, 0x03};
  EXPECT_EQ(enc::GetValueBounds(cumulative, MetricType::Cumulative, 2),
            (enc::ValueBounds{100.0, 101.0}));
  EXPECT_EQ(enc::GetValueBounds({}, MetricType::Instant, 1), (enc::ValueBounds{0, 0}));
}

TEST(ValueCodec, CanAppendRefusesWhatTheIntegersCannotHold) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* name;
    MetricType type;
    std::uint8_t digits;
    std::vector<double> before;  // appended first
    double value;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"instant NaN first", MetricType::Instant, 2, {}, nan, false},
      {"instant NaN later", MetricType::Instant, 2, {1}, nan, false},
      {"instant +inf", MetricType::Instant, 0, {}, inf, false},
      {"instant -inf later", MetricType::Instant, 0, {1}, -inf, false},
      {"instant 1e12 with 7 digits", MetricType::Instant, 7, {}, 1e12, false},
      {"instant 9e11 with 7 digits", MetricType::Instant, 7, {}, 9e11, true},
      {"instant far below the first", MetricType::Instant, 7, {9e11}, -9e11, false},
      {"instant -9e11 alone", MetricType::Instant, 7, {}, -9e11, true},
      {"instant largest double", MetricType::Instant, 0, {}, 1.7e308, false},
      {"instant ordinary", MetricType::Instant, 3, {-12.5}, 1e6, true},
      {"cumulative negative first", MetricType::Cumulative, 0, {}, -1, false},
      {"cumulative negative later", MetricType::Cumulative, 0, {0}, -0.5, false},
      {"cumulative negative zero", MetricType::Cumulative, 0, {}, -0.0, true},
      {"cumulative NaN", MetricType::Cumulative, 1, {}, nan, false},
      {"cumulative +inf later", MetricType::Cumulative, 1, {5}, inf, false},
      {"cumulative 1e12 with 7 digits", MetricType::Cumulative, 7, {}, 1e12, true},
      {"cumulative 2e12 with 7 digits", MetricType::Cumulative, 7, {}, 2e12, false},
      {"cumulative far below the first", MetricType::Cumulative, 0, {100}, 98, false},
      {"cumulative ordinary", MetricType::Cumulative, 2, {100}, 100.25, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto comp = compress(c.type, c.digits, c.before);
    EXPECT_EQ(comp->CanAppend(c.value), c.ok);
    if (c.ok) {
      int want = comp->CalcRequiredSpace(c.value);
      int before = comp->Size();
      comp->Append(c.value);
      EXPECT_EQ(comp->Size() - before, want);
      std::vector<double> got = decodeBoth(*comp, c.digits);
      ASSERT_EQ(got.size(), c.before.size() + 1);
      EXPECT_NEAR(got[0], c.value, std::abs(c.value) * 1e-12 + 1e-7);
    }
  }
}

TEST(ValueCodec, ChecksAfterTheFirstAppendMeasureFromTheFirstValue) {
  // The compressor keeps its last answer for the append path's repeated
  // questions; the first value changes what a value's encoding is.
  auto c = newCompressor(MetricType::Instant, 7);
  EXPECT_TRUE(c->CanAppend(9e11));  // as a first value it fits
  EXPECT_EQ(c->CalcRequiredSpace(9e11), 9 + 3);
  c->Append(-9e11);
  EXPECT_FALSE(c->CanAppend(9e11));  // its difference from -9e11 does not
  EXPECT_TRUE(c->CanAppend(-9e11));
  EXPECT_EQ(c->CalcRequiredSpace(-9e11), 1);
}

TEST(ValueCodec, RestoredCompressorContinuesAsTheOriginal) {
  // The value given first has more digits than the chunk keeps: differences
  // must still be taken from the stored first value on both paths.
  auto a = compress(MetricType::Instant, 1, {20.57, 20.63});
  auto b = NewValueCompressor(
      MetricType::Instant, conbuf::ContinuousBuffer::NewFromBuffer(chunkBytes(*a)), a->Size(), 1);
  EXPECT_EQ(b->FirstValue(), a->FirstValue());
  for (double v : {20.69, 20.71, 20.71}) {
    a->Append(v);
    b->Append(v);
  }
  EXPECT_EQ(chunkBytes(*a), chunkBytes(*b));
  auto c = a->Copy();
  c->Append(30);
  EXPECT_EQ(decodeBoth(*a, 1).size(), 5u);
  EXPECT_EQ(decodeBoth(*c, 1).front(), 30);
}

TEST(ValueCodecDeathTest, MisuseAndDamageStopTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH({ newCompressor(MetricType::Instant, 2)->Append(std::nan("")); },
               "cannot be stored");
  EXPECT_DEATH({ (void)newCompressor(MetricType::Cumulative, 0)->CalcRequiredSpace(-3); },
               "cannot be stored");
  EXPECT_DEATH({ (void)enc::GetValueBounds({}, static_cast<MetricType>(3), 1); },
               "unknown metricType 3");
  EXPECT_DEATH({ (void)newCompressor(static_cast<MetricType>(0), 1); }, "unknown metricType 0");
  // An empty chunk is never decoded: the first value is missing.
  EXPECT_DEATH(
      {
        conbuf::ContinuousBuffer empty;
        ReverseInstantDeltaDecompressor d(empty, 0, 1);
        d.NextValue();
      },
      "out of range");
  EXPECT_DEATH(
      {
        enc::ReverseCumulativeDeltaDecompressor d({}, 1);
        d.NextValue();
      },
      "EOF");
  // Nine bytes of a first value without end mark, then a newest entry whose
  // varint runs below address 0.
  const Bytes badLast = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01};
  EXPECT_DEATH(
      {
        ReverseCumulativeDeltaCompressor c(conbuf::ContinuousBuffer::NewFromBuffer(badLast), 10, 0);
      },
      "bug: get last delta: EOF");
}

// Numbers of every varint length (one to nine bytes), alone and with one-
// and two-byte run-length fields, at every position around the chunk
// borders of the buffer: the word-at-a-time reader and the byte-wise one
// must agree with each other and with the values.
TEST(ValueCodec, EntriesOfEveryLengthAroundChunkBorders) {
  for (int filler = 0; filler < 24; ++filler) {
    SCOPED_TRACE(filler);
    std::vector<double> values(static_cast<std::size_t>(480 + filler), 0.0);
    for (std::size_t i = 1; i < values.size(); ++i) values[i] = static_cast<double>(i % 2);
    for (int bits = 0; bits <= 62; bits += 3) {
      for (int repeats : {1, 2, 131}) {
        for (double sign : {1.0, -1.0}) {
          const double v = sign * std::ldexp(1.0, bits);
          values.insert(values.end(), static_cast<std::size_t>(repeats), v);
        }
      }
    }
    auto comp = compress(MetricType::Instant, 0, values);
    ASSERT_EQ(decodeBoth(*comp, 0), reversed(values));
  }
}

// Values that differ from one to the next by steps of random magnitude
// (entries of one to eight bytes in random order, so groups of every shape,
// one or two in 64 bytes), with every number of fractional digits: groups
// decoded whole give the quotients of the division bit for bit.
TEST(ValueCodec, JumpingValuesOfEveryDigitCount) {
  std::mt19937_64 rng(5);
  for (MetricType type : {MetricType::Instant, MetricType::Cumulative}) {
    for (int digits = 0; digits <= MaxFracDigits; ++digits) {
      SCOPED_TRACE(testing::Message() << "type " << static_cast<int>(type) << " digits " << digits);
      const double coef = digits == 0 ? 1.0 : std::pow(10.0, digits);
      // Entries store the difference from the first value: an instant
      // value wanders around it, mostly close (short entries, two groups in
      // 64 bytes), now and then up to 2^49 away; a counter rises by small
      // steps, later by large ones.
      const std::int64_t first = 1'000'000'000'000'000;
      std::int64_t units = first;
      std::vector<double> values;
      for (int i = 0; i < 1500; ++i) {
        values.push_back(static_cast<double>(units) / coef);
        const bool far = rng() % 4 == 0;
        if (type == MetricType::Instant) {
          const int bits = static_cast<int>(far ? rng() % 50 : rng() % 12);
          const auto offset = static_cast<std::int64_t>(rng() % (std::uint64_t{1} << bits));
          units = rng() % 2 == 0 ? first + offset : first - offset;
        } else {
          const int bits = static_cast<int>(far && i > 1000 ? rng() % 40 : rng() % 4);
          units += static_cast<std::int64_t>(rng() % (std::uint64_t{1} << bits));
        }
      }
      auto c = compress(type, static_cast<std::uint8_t>(digits), values);
      const std::vector<double> decoded = decodeBoth(*c, static_cast<std::uint8_t>(digits));
      ASSERT_EQ(decoded.size(), values.size());
      // Within what scaling to integers keeps (a unit of the last digit).
      for (std::size_t i = 0; i < values.size(); ++i) {
        ASSERT_NEAR(decoded[values.size() - 1 - i], values[i],
                    std::abs(values[i]) * 1e-12 + 1.01 / coef);
      }
    }
  }
}

TEST(ValueCodec, ValuesWithTheMetricsDigitsComeBackAsGivenAtLargeMagnitudes) {
  // Scaled, these lie beyond 10^9 units, where value x coef is off by more
  // than 1e-6 and cutting towards zero used to lose a unit of the last digit.
  // Decimals beyond the digits are still cut off.
  struct Case {
    MetricType type;
    std::uint8_t digits;
    std::vector<double> values;
    std::vector<const char*> want;  // oldest first, with the metric's digits
  } cases[] = {
      {MetricType::Instant, 3, {229700948.774, 229700140.841, -229700140.841},
       {"229700948.774", "229700140.841", "-229700140.841"}},
      {MetricType::Instant, 2, {12000079730.44, 12000083688.55}, {"12000079730.44", "12000083688.55"}},
      {MetricType::Instant, 2, {200014715.65, 200019540.17}, {"200014715.65", "200019540.17"}},
      {MetricType::Instant, 7, {120000.1656099, 120000.1586642}, {"120000.1656099", "120000.1586642"}},
      {MetricType::Cumulative, 3, {229706206.817, 229707167.255}, {"229706206.817", "229707167.255"}},
      {MetricType::Cumulative, 5, {980000002.20922, 980000011.73888},
       {"980000002.20922", "980000011.73888"}},
      {MetricType::Instant, 2, {1.239, -1.239, 2.509}, {"1.23", "-1.23", "2.50"}},
      {MetricType::Cumulative, 2, {1.239, 1.2399}, {"1.23", "1.23"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "digits " << int{c.digits} << " first " << c.values[0]);
    auto comp = compress(c.type, c.digits, c.values);
    const std::vector<double> decoded = reversed(decodeBoth(*comp, c.digits));
    ASSERT_EQ(decoded.size(), c.want.size());
    for (std::size_t i = 0; i < decoded.size(); ++i) {
      EXPECT_EQ(fmt::format("{:.{}f}", decoded[i], c.digits), c.want[i]) << i;
    }
  }
}

// Values in runs whose lengths straddle the run-length limits, as integer
// units of the chunk's digits, so that the expected decoding is exact.
struct Series {
  std::vector<double> values;
  std::vector<double> expected;  // what decoding must give, oldest first
};

Series randomSeries(std::mt19937_64& rng, MetricType type, std::uint8_t digits) {
  const double coef = digits == 0 ? 1.0 : std::pow(10.0, digits);
  const int runLengths[] = {1, 1, 1, 2, 3, 8, 9, 128, 129, 130, 131, 32767, 32768, 32769};
  Series s;
  std::int64_t units = static_cast<std::int64_t>(rng() % 1'000'000);
  const std::int64_t first = units;
  for (int seg = 0; seg < 400; ++seg) {
    int n = runLengths[rng() % std::size(runLengths)];
    if (n > 1000 && rng() % 8 != 0) n = 1;
    for (int i = 0; i < n; ++i) {
      double v = static_cast<double>(units) / coef;
      s.values.push_back(v);
      s.expected.push_back(static_cast<double>(units - first) / coef +
                           static_cast<double>(first) / coef);
    }
    std::int64_t step = static_cast<std::int64_t>(rng() % (rng() % 2 ? 100 : 100'000'000));
    if (type == MetricType::Instant && rng() % 2) step = -step;
    units += step;
  }
  return s;
}

TEST(ValueCodec, RandomRoundTripWithRestores) {
  for (MetricType type : {MetricType::Instant, MetricType::Cumulative}) {
    for (std::uint64_t seed : {11u, 12u}) {
      std::mt19937_64 rng(seed);
      std::uint8_t digits = static_cast<std::uint8_t>(rng() % (MaxFracDigits + 1));
      SCOPED_TRACE(testing::Message() << "type " << static_cast<int>(type) << " seed " << seed
                                      << " digits " << static_cast<int>(digits));
      Series s = randomSeries(rng, type, digits);
      auto never = newCompressor(type, digits);
      auto restored = newCompressor(type, digits);
      int run = 0;  // values the newest entry stands for
      for (std::size_t i = 0; i < s.values.size(); ++i) {
        double v = s.values[i];
        ASSERT_TRUE(never->CanAppend(v)) << i;
        int want = never->CalcRequiredSpace(v);
        int before = never->Size();
        never->Append(v);
        ASSERT_EQ(never->Size() - before, want) << i;
        // Restores where the run-length field appears, widens or ends, and
        // now and then elsewhere.
        const bool boundary = run == 1 || run == 2 || run == 129 || run == 130 ||
                              run == (1 << 15) - 1 || run == 1 << 15;
        run = i > 0 && v == s.values[i - 1] && run < (1 << 15) ? run + 1 : 1;
        if (boundary || rng() % 300 == 0 || i < 12) {
          restored = NewValueCompressor(
              type, conbuf::ContinuousBuffer::NewFromBuffer(chunkBytes(*restored)),
              restored->Size(), digits);
        }
        ASSERT_EQ(restored->CalcRequiredSpace(v), want) << i;
        restored->Append(v);
      }
      ASSERT_EQ(chunkBytes(*restored), chunkBytes(*never));
      EXPECT_TRUE(sameBits(decodeBoth(*never, digits), reversed(s.expected)));
    }
  }
}

// TryAppend against the three calls it stands for, on a compressor fed the same
// values: the same outcome for every room around the value's need, the same
// bytes after, and nothing changed when it does not append.
TEST(ValueCodec, TryAppendIsCanAppendCalcRequiredSpaceAndAppendInOne) {
  for (MetricType type : {MetricType::Instant, MetricType::Cumulative}) {
    std::mt19937_64 rng(21);
    const std::uint8_t digits = 2;
    Series s = randomSeries(rng, type, digits);
    s.values.resize(20000);
    // Values no chunk of these digits stores, spread through the series.
    const double refused[] = {std::nan(""), std::numeric_limits<double>::infinity(), 1e300,
                              -1e300};
    for (std::size_t i = 0; i < 4; ++i) s.values.insert(s.values.begin() + 5 * i, refused[i]);
    auto ref = newCompressor(type, digits);
    auto fused = newCompressor(type, digits);
    for (std::size_t i = 0; i < s.values.size(); ++i) {
      const double v = s.values[i];
      SCOPED_TRACE(testing::Message() << "type " << static_cast<int>(type) << " #" << i);
      if (!ref->CanAppend(v)) {
        const int before = fused->Size();
        EXPECT_EQ(fused->TryAppend(v, 1 << 20), AppendOutcome::kUnstorable);
        EXPECT_EQ(fused->TryAppend(v, -5), AppendOutcome::kUnstorable);
        ASSERT_EQ(fused->Size(), before);
        continue;
      }
      const int need = ref->CalcRequiredSpace(v);
      const int before = fused->Size();
      ASSERT_EQ(fused->TryAppend(v, need - 1), AppendOutcome::kNoRoom);
      ASSERT_EQ(fused->Size(), before);
      ASSERT_EQ(fused->TryAppend(v, i % 2 == 0 ? need : need + 100), AppendOutcome::kAppended);
      ref->Append(v);
      ASSERT_EQ(fused->Size(), ref->Size());
    }
    EXPECT_EQ(chunkBytes(*fused), chunkBytes(*ref));
  }
}

// Arbitrary bit patterns: whatever CanAppend admits is stored without
// undefined behaviour (the sanitizer build checks) and decodes to finite values.
TEST(ValueCodec, ArbitraryDoublesAreCheckedBeforeStoring) {
  std::mt19937_64 rng(99);
  for (MetricType type : {MetricType::Instant, MetricType::Cumulative}) {
    for (int round = 0; round < 200; ++round) {
      std::uint8_t digits = static_cast<std::uint8_t>(rng() % (MaxFracDigits + 1));
      auto c = newCompressor(type, digits);
      std::size_t stored = 0;
      for (int i = 0; i < 50; ++i) {
        double v;
        switch (rng() % 4) {
          case 0:
            v = std::bit_cast<double>(rng());
            break;
          case 1:
            v = static_cast<double>(static_cast<std::int64_t>(rng())) / 1e3;
            break;
          case 2:
            v = std::ldexp(static_cast<double>(rng() % 1000), static_cast<int>(rng() % 140) - 70);
            break;
          default:
            v = -std::ldexp(1.0, static_cast<int>(rng() % 80));
            break;
        }
        if (!c->CanAppend(v)) continue;
        int want = c->CalcRequiredSpace(v);
        int before = c->Size();
        c->Append(v);
        ASSERT_EQ(c->Size() - before, want);
        ++stored;
      }
      std::vector<double> got = decodeBoth(*c, digits);
      ASSERT_EQ(got.size(), stored);
      for (double g : got) ASSERT_TRUE(std::isfinite(g));
    }
  }
}

}  // namespace
}  // namespace quarvel::chunkenc
