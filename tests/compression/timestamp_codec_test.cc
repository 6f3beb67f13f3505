#include "compression/timestamp_codec.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "block_check.h"
#include "compression/enc.h"

namespace quarvel::chunkenc {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes chunkBytes(const ReverseTimeDeltaOfDeltaCompressor& c) {
  return c.Buffer().Slice(0, c.Size());
}

// Appends every timestamp, checking CalcRequiredSpace against the growth.
ReverseTimeDeltaOfDeltaCompressor compress(const std::vector<std::uint32_t>& ts) {
  ReverseTimeDeltaOfDeltaCompressor c;
  for (std::uint32_t t : ts) {
    int want = c.CalcRequiredSpace(t);
    int before = c.Size();
    c.Append(t);
    EXPECT_EQ(c.Size() - before, want) << "at " << t;
  }
  return c;
}

template <class D>
std::vector<std::uint32_t> drain(D& d) {
  std::vector<std::uint32_t> out;
  while (true) {
    auto [t, done] = d.NextValue();
    if (done) {
      EXPECT_EQ(t, 0u);
      break;
    }
    out.push_back(t);
  }
  // Done stays done.
  EXPECT_TRUE(d.NextValue().second);
  return out;
}

// Decodes with both decompressors and checks they agree; newest first.
// Both also give the same by blocks.
std::vector<std::uint32_t> decodeBoth(const ReverseTimeDeltaOfDeltaCompressor& c) {
  ReverseTimeDeltaOfDeltaDecompressor d(c.Buffer(), c.Size());
  std::vector<std::uint32_t> fromBuffer = drain(d);
  Bytes bytes = chunkBytes(c);
  enc::ReverseTimeDeltaOfDeltaDecompressor e(bytes);
  EXPECT_EQ(drain(e), fromBuffer);
  {
    SCOPED_TRACE("buffer blocks");
    testing_blocks::expectBlocksMatchValues(
        [&](GroupDecoder g) { return ReverseTimeDeltaOfDeltaDecompressor(c.Buffer(), c.Size(), g); },
        fromBuffer);
  }
  {
    SCOPED_TRACE("array blocks");
    testing_blocks::expectBlocksMatchValues(
        [&](GroupDecoder g) { return enc::ReverseTimeDeltaOfDeltaDecompressor(bytes, g); },
        fromBuffer);
  }
  return fromBuffer;
}

std::vector<std::uint32_t> reversed(std::vector<std::uint32_t> v) { return {v.rbegin(), v.rend()}; }

std::vector<std::uint32_t> regular(std::uint32_t start, std::uint32_t interval, int n) {
  std::vector<std::uint32_t> ts;
  for (int i = 0; i < n; ++i) ts.push_back(start + interval * static_cast<std::uint32_t>(i));
  return ts;
}

struct ExampleCase {
  const char* name;
  std::vector<std::uint32_t> timestamps;
  Bytes chunk;
};

TEST(TimestampCodec, WorkedExamplesByteForByte) {
  std::vector<std::uint32_t> run130 = regular(5, 7, 130);
  std::vector<std::uint32_t> run131 = regular(5, 7, 131);
  const std::vector<ExampleCase> cases = {
      {"empty", {}, {}},
      {"one", {1000}, {0xE8, 0x03, 0x00, 0x00}},
      {"two", {1000, 1060}, {0x24, 0x04, 0x00, 0x00, 0xBC, 0x80, 0x00, 0x01}},
      {"mixed",
       {1000, 1060, 1120, 1180, 1250},
       {0xE2, 0x04, 0x00, 0x00, 0xBC, 0x01, 0x80, 0x94, 0x80, 0x02}},
      {"run of 129 entries", run130, {0x8C, 0x03, 0x00, 0x00, 0x87, 0x7F, 0x80, 0x80, 0x01}},
      {"run widens at 130", run131, {0x93, 0x03, 0x00, 0x00, 0x87, 0x01, 0x80, 0x80, 0x80, 0x01}},
      {"negative dod", {100, 110, 119}, {0x77, 0x00, 0x00, 0x00, 0x8A, 0x80, 0x81, 0x00, 0x02}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ReverseTimeDeltaOfDeltaCompressor comp = compress(c.timestamps);
    EXPECT_EQ(chunkBytes(comp), c.chunk);
    EXPECT_EQ(decodeBoth(comp), reversed(c.timestamps));
  }
}

TEST(TimestampCodec, OneTimestampNeedsFourBytesForTheNext) {
  ReverseTimeDeltaOfDeltaCompressor c = compress({1000});
  EXPECT_EQ(c.Size(), 4);
  EXPECT_EQ(c.CalcRequiredSpace(1060), 4);
  EXPECT_EQ(decodeBoth(c), (std::vector<std::uint32_t>{1000}));
}

TEST(TimestampCodec, RunLimitStartsANewEntry) {
  // 2^15 + 1 timestamps: one entry standing for 2^15 of them.
  std::vector<std::uint32_t> ts = regular(1, 60, (1 << 15) + 1);
  ReverseTimeDeltaOfDeltaCompressor c = compress(ts);
  Bytes b = chunkBytes(c);
  ASSERT_EQ(b.size(), 10u);
  EXPECT_EQ(Bytes(b.begin() + 5, b.end()), (Bytes{0xFF, 0xFE, 0x80, 0x80, 0x01}));
  ts.push_back(ts.back() + 60);
  c.Append(ts.back());
  b = chunkBytes(c);
  EXPECT_EQ(Bytes(b.begin() + 5, b.end()), (Bytes{0xFF, 0xFE, 0x80, 0x80, 0x80, 0x02}));
  EXPECT_EQ(decodeBoth(c), reversed(ts));
}

TEST(TimestampCodec, NinthEntryReplacesTheCountByte) {
  // Alternating intervals give a new entry per timestamp.
  std::vector<std::uint32_t> ts = {1000};
  for (int i = 0; i < 9; ++i) ts.push_back(ts.back() + (i % 2 == 0 ? 10 : 11));
  // Entries: dod 0 (for ts[1]), then 1, 0, 1, ... eight entries after ts[8].
  ReverseTimeDeltaOfDeltaCompressor c =
      compress(std::vector<std::uint32_t>(ts.begin(), ts.end() - 1));
  Bytes eight = chunkBytes(c);
  ASSERT_EQ(eight.back(), 8);
  c.Append(ts.back());
  Bytes nine = chunkBytes(c);
  ASSERT_EQ(nine.size(), eight.size() + 2);
  // The full group keeps its flags byte; the ninth entry takes the count's place.
  EXPECT_EQ(Bytes(nine.begin() + 4, nine.begin() + static_cast<long>(eight.size()) - 1),
            Bytes(eight.begin() + 4, eight.end() - 1));
  EXPECT_EQ(Bytes(nine.end() - 3, nine.end()), (Bytes{0x80, 0x00, 0x01}));
  EXPECT_EQ(decodeBoth(c), reversed(ts));
}

TEST(TimestampCodec, RunEditsAcrossTheChunkBorder) {
  // One-byte entries move the newest entry through every offset around the
  // first chunk border; a run then starts, widens at 130 and grows there.
  for (int prefix = 430; prefix < 480; ++prefix) {
    SCOPED_TRACE(prefix);
    std::vector<std::uint32_t> ts = {1000, 1010};
    for (int i = 0; i < prefix; ++i) ts.push_back(ts.back() + (i % 2 == 0 ? 11 : 10));
    for (int i = 0; i < 135; ++i) ts.push_back(ts.back() + 13);
    ReverseTimeDeltaOfDeltaCompressor c = compress(ts);
    ASSERT_EQ(decodeBoth(c), reversed(ts));
    ReverseTimeDeltaOfDeltaCompressor r(conbuf::ContinuousBuffer::NewFromBuffer(chunkBytes(c)),
                                        c.Size());
    r.Append(ts.back() + 13);
    c.Append(ts.back() + 13);
    ASSERT_EQ(chunkBytes(r), chunkBytes(c));
  }
}

TEST(EntryArea, TableVarintLengthAgreesWithBin) {
  for (int bits = 0; bits <= 64; ++bits) {
    for (std::uint64_t n : {bits == 0 ? 0 : (std::uint64_t{1} << (bits - 1)),
                            bits == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << bits) - 1}) {
      ASSERT_EQ(detail::varintLength(n), bin::CalcVarUint64Length(n)) << n;
    }
  }
}

TEST(TimestampCodec, GetTimeRange) {
  EXPECT_EQ(enc::GetTimeRange({}), (enc::TimeRange{0, 0}));
  const Bytes one = {0xE8, 0x03, 0x00, 0x00};
  EXPECT_EQ(enc::GetTimeRange(one), (enc::TimeRange{1000, 1000}));
  const Bytes mixed = {0xE2, 0x04, 0x00, 0x00, 0xBC, 0x01, 0x80, 0x94, 0x80, 0x02};
  EXPECT_EQ(enc::GetTimeRange(mixed), (enc::TimeRange{1000, 1250}));
}

TEST(TimestampCodec, CopyIsIndependent) {
  ReverseTimeDeltaOfDeltaCompressor a = compress({10, 20, 30});
  ReverseTimeDeltaOfDeltaCompressor b = a.Copy();
  b.Append(45);
  EXPECT_EQ(decodeBoth(a), (std::vector<std::uint32_t>{30, 20, 10}));
  EXPECT_EQ(decodeBoth(b), (std::vector<std::uint32_t>{45, 30, 20, 10}));
  EXPECT_EQ(a.LastUnixtime(), 30u);
}

TEST(TimestampCodec, BlocksEndWhereEntriesEndInAnOddChunk) {
  // Damaged bytes that still decode: the older group holds five entries
  // instead of eight, and the bytes below them (newest timestamp, base
  // delta) carry end marks. Reading stops at the entry area's start, by
  // blocks as one at a time.
  const Bytes odd = {0x80, 0x80, 0x80, 0x80, 0x81, 0x82, 0x82,
                     0x82, 0x82, 0x82, 0x00, 0x84, 0x00, 0x01};
  enc::ReverseTimeDeltaOfDeltaDecompressor e(odd);
  const std::vector<std::uint32_t> want = drain(e);
  ASSERT_EQ(want.size(), 7u);
  testing_blocks::expectBlocksMatchValues(
      [&](GroupDecoder g) { return enc::ReverseTimeDeltaOfDeltaDecompressor(odd, g); }, want);
  const conbuf::ContinuousBuffer buf = conbuf::ContinuousBuffer::NewFromBuffer(odd);
  testing_blocks::expectBlocksMatchValues(
      [&](GroupDecoder g) {
        return ReverseTimeDeltaOfDeltaDecompressor(buf, static_cast<int>(odd.size()), g);
      },
      want);
}

TEST(TimestampCodecDeathTest, DamagedChunksStopTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // A base delta without end mark inside the array.
  const Bytes badBase = {0xE8, 0x03, 0x00, 0x00, 0x01};
  EXPECT_DEATH(
      {
        enc::ReverseTimeDeltaOfDeltaDecompressor d(badBase);
        d.NextValue();
        d.NextValue();
      },
      "EOF");
  // A newest entry whose varint runs below address 0.
  const Bytes badEntry = {0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_DEATH(
      {
        ReverseTimeDeltaOfDeltaCompressor c(conbuf::ContinuousBuffer::NewFromBuffer(badEntry), 10);
      },
      "EOF");
  EXPECT_DEATH({ ReverseTimeDeltaOfDeltaCompressor().DeleteLast(); }, "not supported");
}

// Timestamps in segments of constant interval whose lengths straddle the
// run-length limits, mixed with irregular stretches.
std::vector<std::uint32_t> randomTimestamps(std::mt19937_64& rng) {
  const int runLengths[] = {1, 2, 3, 8, 128, 129, 130, 131, 300, 32767, 32768, 32769, 32770};
  std::vector<std::uint32_t> ts = {static_cast<std::uint32_t>(1'000'000'000 + rng() % 1000)};
  for (int seg = 0; seg < 60; ++seg) {
    if (rng() % 3 == 0) {
      int n = static_cast<int>(rng() % 40) + 1;
      for (int i = 0; i < n; ++i)
        ts.push_back(ts.back() + 1 + static_cast<std::uint32_t>(rng() % 100000));
      continue;
    }
    int n = runLengths[rng() % std::size(runLengths)];
    if (n > 1000 && rng() % 4 != 0) n = runLengths[rng() % 9];  // keep the total moderate
    std::uint32_t interval = 1 + static_cast<std::uint32_t>(rng() % 600);
    for (int i = 0; i < n; ++i) ts.push_back(ts.back() + interval);
  }
  return ts;
}

TEST(TimestampCodec, RandomRoundTripWithRestores) {
  for (std::uint64_t seed : {1u, 2u, 3u}) {
    SCOPED_TRACE(seed);
    std::mt19937_64 rng(seed);
    std::vector<std::uint32_t> ts = randomTimestamps(rng);
    ReverseTimeDeltaOfDeltaCompressor never;  // never stopped
    ReverseTimeDeltaOfDeltaCompressor restored;
    int run = 0;  // timestamps the newest entry stands for, as the format counts them
    for (std::size_t i = 0; i < ts.size(); ++i) {
      int want = never.CalcRequiredSpace(ts[i]);
      int before = never.Size();
      never.Append(ts[i]);
      ASSERT_EQ(never.Size() - before, want) << i;
      // Restores right where the run-length field appears, widens or ends
      // matter most; elsewhere now and then.
      const bool boundary = run == 1 || run == 2 || run == 129 || run == 130 ||
                            run == (1 << 15) - 1 || run == 1 << 15;
      if (i >= 1) {
        const bool sameDod = i >= 2 && ts[i] - ts[i - 1] == ts[i - 1] - ts[i - 2];
        run = sameDod && run < (1 << 15) ? run + 1 : 1;
      }
      if (boundary || rng() % 500 == 0 || i < 12) {
        // Rebuild from the stored bytes, as a snapshot load or batch does.
        restored = ReverseTimeDeltaOfDeltaCompressor(
            conbuf::ContinuousBuffer::NewFromBuffer(chunkBytes(restored)), restored.Size());
      }
      ASSERT_EQ(restored.CalcRequiredSpace(ts[i]), want) << i;
      restored.Append(ts[i]);
    }
    ASSERT_EQ(chunkBytes(restored), chunkBytes(never));
    EXPECT_EQ(decodeBoth(never), reversed(ts));
  }
}

}  // namespace
}  // namespace quarvel::chunkenc
