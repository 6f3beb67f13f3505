/*
 * Drives the record writers with known records over a RecordingSink and checks both the bytes and
 * how they are split into writes. Most tests feed a writer, call Close to get the last open chunk
 * and the end byte out, then cut the sink's bytes apart with parse and compare chunk counts. The
 * stream under test is a run of chunks, a 255 byte and a four-byte record count followed by that
 * many fixed-size records, then one end byte. Later tests cover buffering without writing, holding
 * output back until SendHeld or Close, and retrying after the sink fails.
 */
#include "protocol/writers.h"

#include <gtest/gtest.h>

#include <random>

#include "foundation/bin.h"
#include "protocol/byte_streams.h"

namespace quarvel::proto {
namespace {

using prototest::Bytes;
using prototest::RecordingSink;

// A record stream cut into its chunks: the record count and record bytes of
// each, and whether the end byte closed it with nothing after it.
struct Parsed {
  std::vector<std::uint32_t> counts;
  std::vector<Bytes> records;  // per chunk
  // Stays false when the stream stops without an end byte, breaks off inside a chunk or has bytes
  // after the end byte, so tests check it along with the counts.
  bool ended = false;
};

// Walks the stream from head to head, relying on recordSize to find where the next head starts.
// With a wrong size the walk lands inside a record or past the end, so matching counts also
// confirm the record size. On malformed input it returns the chunks read so far with ended false.
Parsed parse(const Bytes& s, std::size_t recordSize) {
  Parsed out;
  std::size_t i = 0;
  while (i < s.size()) {
    if (s[i] == ByteOf(ResponseCode::EndOfValue)) {
      out.ended = i + 1 == s.size();
      return out;
    }
    // An EXPECT rather than an ASSERT, because a fatal assertion can only be used in a function
    // returning void. The return on the next line does the stopping.
    EXPECT_EQ(s[i], ByteOf(ResponseCode::PartOfValue)) << "at " << i;
    // The length test comes before the count is read, so a head cut short at the end of the stream
    // is not read past.
    if (s[i] != ByteOf(ResponseCode::PartOfValue) || i + kChunkHeadSize > s.size()) return out;
    const std::uint32_t q = bin::GetUint32(&s[i + 1]);
    i += kChunkHeadSize;
    const std::size_t len = q * recordSize;
    if (i + len > s.size()) return out;
    out.counts.push_back(q);
    out.records.emplace_back(s.begin() + static_cast<std::ptrdiff_t>(i),
                             s.begin() + static_cast<std::ptrdiff_t>(i + len));
    i += len;
  }
  return out;
}

// Timestamps fall as i grows, giving newest-first order, and i must stay below 5000 to keep them
// positive. Multiples of 0.25 are exact in a double, so records can be compared with plain
// equality after a round trip.
InstantMeasure nthMeasure(int i) { return {static_cast<Timestamp>(5000 - i), 0.25 * i}; }

TEST(ChunkedResponder, EmptyStreamIsTheEndByteAlone) {
  RecordingSink sink;
  InstantMeasureWriter w(sink);
  ASSERT_TRUE(w.Close().has_value());
  ASSERT_EQ(sink.writes.size(), 1u);
  EXPECT_EQ(sink.writes[0], Bytes{ByteOf(ResponseCode::EndOfValue)});
}

TEST(ChunkedResponder, InstantMeasuresGoOutInChunksOf125) {
  struct Case {
    int n;
    std::vector<std::uint32_t> counts;
  };
  // The counts sit on both sides of the chunk limit. 125 records of 12 bytes and the 5-byte head
  // make the 1505 bytes at which a chunk leaves, so 124 records (1493 bytes) stay buffered until
  // Close.
  const std::vector<Case> cases = {
      {1, {1}},        {124, {124}},      {125, {125}},
      {126, {125, 1}}, {250, {125, 125}}, {251, {125, 125, 1}},
  };
  for (const auto& c : cases) {
    RecordingSink sink;
    InstantMeasureWriter w(sink);
    for (int i = 0; i < c.n; ++i) ASSERT_TRUE(w.WriteMeasure(nthMeasure(i)).has_value());
    ASSERT_TRUE(w.Close().has_value());
    const Bytes all = sink.all();
    Parsed p = parse(all, kInstantMeasureSize);
    EXPECT_TRUE(p.ended) << c.n;
    EXPECT_EQ(p.counts, c.counts) << c.n;
    // Each full chunk leaves in one write of 1505 bytes; the rest and the end
    // byte in one more.
    ASSERT_EQ(sink.writes.size(), c.counts.size() - (c.n % 125 == 0 ? 0 : 1) + 1) << c.n;
    // Skips the last write, which Close makes. For 126 records that is a chunk of one plus the end
    // byte; for 125 it is the end byte alone, since the full chunk has already left.
    for (std::size_t k = 0; k + 1 < sink.writes.size(); ++k)
      EXPECT_EQ(sink.writes[k].size(), 1505u);
    // Records in the order written.
    Bytes records;
    for (const auto& r : p.records) records.insert(records.end(), r.begin(), r.end());
    ASSERT_EQ(records.size(), c.n * kInstantMeasureSize);
    for (int i = 0; i < c.n; ++i) {
      ASSERT_EQ(GetInstantMeasure(&records[i * kInstantMeasureSize]), nthMeasure(i)) << c.n;
    }
  }
}

TEST(ChunkedResponder, ExactChunkBytesFor125And126) {
  RecordingSink sink;
  InstantMeasureWriter w(sink);
  for (int i = 0; i < 126; ++i) ASSERT_TRUE(w.WriteMeasure(nthMeasure(i)).has_value());
  ASSERT_TRUE(w.Close().has_value());
  const Bytes s = sink.all();
  ASSERT_EQ(s.size(), 1505u + 5 + 12 + 1);
  // The count follows the 255 marker in little-endian order, so 125 is 125, 0, 0, 0. The second
  // head is expected at offset 1505, right after the first chunk's last record.
  EXPECT_EQ(Bytes(s.begin(), s.begin() + 5), (Bytes{255, 125, 0, 0, 0}));
  EXPECT_EQ(Bytes(s.begin() + 1505, s.begin() + 1510), (Bytes{255, 1, 0, 0, 0}));
  EXPECT_EQ(s.back(), ByteOf(ResponseCode::EndOfValue));
}

TEST(ChunkedResponder, ChunkSizeFollowsTheRecordSize) {
  // The callback makes the writer and fills it, and hands it back still open, so that Close is
  // called here in one place. The sink has to outlive the writer, which keeps writing to it.
  auto countsOf = [](std::size_t recordSize, auto writeOne) {
    RecordingSink sink;
    auto w = writeOne(sink);
    EXPECT_TRUE(w->Close().has_value());
    return parse(sink.all(), recordSize).counts;
  };
  using Counts = std::vector<std::uint32_t>;
  EXPECT_EQ(countsOf(kCumulativeMeasureSize,
                     [](RecordingSink& s) {
                       auto w = std::make_unique<CumulativeMeasureWriter>(s);
                       for (int i = 0; i < 151; ++i) EXPECT_TRUE(w->WriteMeasure({1, 2, 3}));
                       return w;
                     }),
            (Counts{75, 75, 1}));
  EXPECT_EQ(countsOf(kCumulativePeriodSize,
                     [](RecordingSink& s) {
                       auto w = std::make_unique<CumulativePeriodsWriter>(s);
                       for (int i = 0; i < 109; ++i) EXPECT_TRUE(w->WritePeriod({1, 2, 3, 4, 5}));
                       return w;
                     }),
            (Counts{54, 54, 1}));
  // 36 bytes are three 4-byte times and three 8-byte aggregates, all selected by the mask 7. 41
  // records come to 1476 bytes and 42 to 1512, so a chunk closes at 42 and 85 periods leave one
  // over.
  EXPECT_EQ(countsOf(36,
                     [](RecordingSink& s) {
                       auto w = std::make_unique<InstantPeriodsWriter>(s, 7);
                       for (int i = 0; i < 85; ++i) EXPECT_TRUE(w->WritePeriod({1, 2, 3, 4, 5, 6}));
                       return w;
                     }),
            (Counts{42, 42, 1}));
}

// The record size of an instant period stream, and so its chunking, follows
// the aggregates asked for; bits above the third change nothing.
TEST(ChunkedResponder, InstantPeriodChunksFollowTheAggregates) {
  struct Case {
    std::uint8_t funcs;
    std::size_t recordSize;
    int periods;
    std::vector<std::uint32_t> counts;
  };
  // A record takes 12 bytes plus 8 for each of the low three bits set: 2 gives 20, 5 gives 28 and
  // 7 gives 36. 0xF8 has none of those bits, so it must behave like 0. With 28 bytes, 53 records
  // reach 1484 and 54 reach 1512, hence chunks of 54.
  const std::vector<Case> cases = {
      {0, 12, 251, {125, 125, 1}}, {0xF8, 12, 250, {125, 125}}, {2, 20, 151, {75, 75, 1}},
      {5, 28, 109, {54, 54, 1}},   {7, 36, 84, {42, 42}},
  };
  for (const auto& c : cases) {
    RecordingSink sink;
    InstantPeriodsWriter w(sink, c.funcs);
    for (int i = 0; i < c.periods; ++i) {
      const auto t = static_cast<std::uint32_t>(3600 * (c.periods - i));
      ASSERT_TRUE(w.WritePeriod({t, t + 1, t + 2, 1.0 * i, 2.0 * i, 3.0 * i}).has_value());
    }
    ASSERT_TRUE(w.Close().has_value());
    const Bytes all = sink.all();
    Parsed p = parse(all, c.recordSize);
    EXPECT_TRUE(p.ended) << int(c.funcs);
    EXPECT_EQ(p.counts, c.counts) << int(c.funcs);
    std::size_t records = 0;
    for (auto q : p.counts) records += q;
    // Accounts for the whole stream, so no stray byte can hide. For mask 5 that is 3 heads of 5
    // bytes, 109 records of 28 and the end byte, 3068 in all.
    EXPECT_EQ(all.size(), p.counts.size() * kChunkHeadSize + records * c.recordSize + 1)
        << int(c.funcs);
  }
}

TEST(ChunkedResponder, BufferedRecordsJoinTheFirstChunk) {
  RecordingSink sink;
  InstantMeasureWriter w(sink);
  for (int i = 0; i < 300; ++i) w.BufferMeasure(nthMeasure(i));
  EXPECT_TRUE(sink.writes.empty());  // buffering never writes
  ASSERT_TRUE(w.WriteMeasure(nthMeasure(300)).has_value());
  ASSERT_EQ(sink.writes.size(), 1u);  // the size test fires on the first written record
  // These 129 records start on an empty buffer, because the write above took all 301 before them.
  // They split into a full chunk of 125 and the 4 that Close sends.
  for (int i = 301; i < 430; ++i) ASSERT_TRUE(w.WriteMeasure(nthMeasure(i)).has_value());
  ASSERT_TRUE(w.Close().has_value());
  Parsed p = parse(sink.all(), kInstantMeasureSize);
  EXPECT_TRUE(p.ended);
  EXPECT_EQ(p.counts, (std::vector<std::uint32_t>{301, 125, 4}));
}

TEST(ChunkedResponder, InstantPeriodRecordsCarryTheSelectedAggregates) {
  struct Case {
    std::uint8_t funcs;
    std::size_t size;
    std::vector<double> aggregates;
  };
  // Mask 5 selects the first and third aggregates, so the 99 in the middle must be missing and
  // 7.25 must follow -1.5 directly, at offset 20. Mask 0 leaves only the three times.
  const std::vector<Case> cases = {{0, 12, {}}, {5, 28, {-1.5, 7.25}}};
  for (const auto& c : cases) {
    RecordingSink sink;
    InstantPeriodsWriter w(sink, c.funcs);
    ASSERT_TRUE(w.WritePeriod({100, 101, 102, -1.5, 99, 7.25}).has_value());
    ASSERT_TRUE(w.Close().has_value());
    Parsed p = parse(sink.all(), c.size);
    ASSERT_TRUE(p.ended);
    ASSERT_EQ(p.counts, std::vector<std::uint32_t>{1});
    const Bytes& r = p.records[0];
    ASSERT_EQ(r.size(), c.size);
    EXPECT_EQ(bin::GetUint32(&r[0]), 100u);
    EXPECT_EQ(bin::GetUint32(&r[4]), 101u);
    EXPECT_EQ(bin::GetUint32(&r[8]), 102u);
    for (std::size_t k = 0; k < c.aggregates.size(); ++k) {
      EXPECT_EQ(bin::GetFloat64(&r[12 + 8 * k]), c.aggregates[k]);
    }
  }
}

TEST(ChunkedResponder, CurrentValuesAreOneChunkAndTheEndInOneWrite) {
  RecordingSink sink;
  CurrentValueWriter w(sink);
  w.BufferValue({1, 10, 1.5});
  w.BufferValue({3, 30, 3.5});
  EXPECT_TRUE(sink.writes.empty());
  ASSERT_TRUE(w.Close().has_value());
  ASSERT_EQ(sink.writes.size(), 1u);
  Parsed p = parse(sink.all(), kCurrentValueSize);
  EXPECT_TRUE(p.ended);
  EXPECT_EQ(p.counts, std::vector<std::uint32_t>{2});
  // Offset 16 is where the second record starts, so this also checks that records are packed
  // without gaps.
  EXPECT_EQ(GetCurrentValue(&p.records[0][16]), (CurrentValue{3, 30, 3.5}));
}

// The same calls give the same bytes whether the responder is held for part
// of the time or not, and a held responder writes nothing.
TEST(ChunkedResponder, HeldSendingKeepsTheByteStream) {
  // A fixed seed, so that a failing round comes up again on the next run.
  std::mt19937 rng(7);
  for (int round = 0; round < 50; ++round) {
    struct Op {
      bool buffer;
      InstantMeasure m;
    };
    std::vector<Op> ops(std::uniform_int_distribution<int>(0, 600)(rng));
    for (std::size_t i = 0; i < ops.size(); ++i) {
      ops[i] = {std::uniform_int_distribution<int>(0, 3)(rng) == 0,
                nthMeasure(static_cast<int>(i))};
    }
    // The upper bound is included on purpose: when heldUntil equals ops.size() the loop never
    // reaches it, SendHeld is not called, and Close alone has to release everything, just as in
    // the odd rounds.
    const std::size_t heldUntil = std::uniform_int_distribution<std::size_t>(0, ops.size())(rng);
    const bool sendHeld = round % 2 == 0;

    RecordingSink direct;
    {
      InstantMeasureWriter w(direct);
      for (const auto& op : ops) {
        if (op.buffer) {
          w.BufferMeasure(op.m);
        } else {
          ASSERT_TRUE(w.WriteMeasure(op.m).has_value());
        }
      }
      ASSERT_TRUE(w.Close().has_value());
    }
    RecordingSink held;
    {
      InstantMeasureWriter w(held);
      w.Hold();
      for (std::size_t i = 0; i < ops.size(); ++i) {
        if (i == heldUntil && sendHeld) {
          // Up to here written records may have closed several chunks, yet none may have reached
          // the sink.
          ASSERT_TRUE(held.writes.empty());
          ASSERT_TRUE(w.SendHeld().has_value());
        }
        if (ops[i].buffer) {
          w.BufferMeasure(ops[i].m);
        } else {
          ASSERT_TRUE(w.WriteMeasure(ops[i].m).has_value());
        }
      }
      if (heldUntil == ops.size() || !sendHeld) {
        ASSERT_TRUE(held.writes.empty());
      }
      ASSERT_TRUE(w.Close().has_value());
    }
    ASSERT_EQ(held.all(), direct.all()) << "round " << round;
  }
}

TEST(ChunkedResponder, HeldChunksKeepTheirOwnHeads) {
  RecordingSink sink;
  CumulativeMeasureWriter w(sink);
  w.Hold();
  for (int i = 0; i < 160; ++i) ASSERT_TRUE(w.WriteMeasure({1, 2, 3}).has_value());
  EXPECT_TRUE(sink.writes.empty());
  // Only closed chunks go out here. Of the 160 records, 150 fill two chunks, and the remaining 10
  // stay in the open chunk until Close.
  ASSERT_TRUE(w.SendHeld().has_value());
  ASSERT_EQ(sink.writes.size(), 1u);  // both closed chunks in one write
  EXPECT_EQ(sink.writes[0].size(), 2 * (5 + 75 * kCumulativeMeasureSize));
  ASSERT_TRUE(w.Close().has_value());
  Parsed p = parse(sink.all(), kCumulativeMeasureSize);
  EXPECT_TRUE(p.ended);
  EXPECT_EQ(p.counts, (std::vector<std::uint32_t>{75, 75, 10}));
}

TEST(ChunkedResponder, WriteFailuresLeaveTheBufferAsItWas) {
  RecordingSink sink;
  InstantMeasureWriter w(sink);
  // Stops one record short of a full chunk, so the next WriteMeasure is the first call that
  // touches the sink.
  for (int i = 0; i < 124; ++i) ASSERT_TRUE(w.WriteMeasure(nthMeasure(i)).has_value());
  sink.fail = true;
  auto st = w.WriteMeasure(nthMeasure(124));
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "write: broken pipe");

  sink.fail = false;
  sink.take_at_most = 100;
  st = w.WriteMeasure(nthMeasure(125));
  ASSERT_FALSE(st.has_value());
  // 1517 is the head and 126 records of 12 bytes, which shows that the record whose write failed
  // was kept and the next one added behind it.
  EXPECT_EQ(st.error().message(), "incomplete write 100 bytes instead of 1517");

  // Drops what the sink recorded during the short write, so that the parsed stream begins at a
  // chunk head. The retry then sends all 127 records as one chunk, beyond the usual 125.
  sink.writes.clear();
  sink.take_at_most.reset();
  ASSERT_TRUE(w.WriteMeasure(nthMeasure(126)).has_value());
  ASSERT_TRUE(w.Close().has_value());
  Parsed p = parse(sink.all(), kInstantMeasureSize);
  EXPECT_TRUE(p.ended);
  EXPECT_EQ(p.counts, std::vector<std::uint32_t>{127});
}

TEST(ChunkedResponder, FlushFailureIsReturnedAndCanBeRetried) {
  RecordingSink sink;
  InstantMeasureWriter w(sink);
  sink.fail = true;
  auto st = w.Close();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "write: broken pipe");
  sink.fail = false;
  // The failed Close must not leave its end byte in the buffer. If it did, that byte would come
  // before this record's chunk, and parse would stop there with no counts and ended false.
  ASSERT_TRUE(w.WriteMeasure(nthMeasure(0)).has_value());
  ASSERT_TRUE(w.Close().has_value());
  Parsed p = parse(sink.all(), kInstantMeasureSize);
  EXPECT_TRUE(p.ended);
  EXPECT_EQ(p.counts, std::vector<std::uint32_t>{1});
}

}  // namespace
}  // namespace quarvel::proto
