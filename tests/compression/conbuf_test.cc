/*
 * Exercises ContinuousBuffer, which presents a row of 512-byte chunks as one range of byte
 * positions. The positions are chosen around 511, 512 and 1024, where an operation has to cross
 * from one chunk to the next. Writes may reach into the chunk just past the end, which is then
 * appended; reads never grow the buffer. A varint that finds no end is reported through its ok
 * flag, whereas a position out of range stops the process, as the death tests at the end check.
 */
#include "compression/conbuf.h"

#include <gtest/gtest.h>

#include <vector>

namespace quarvel::conbuf {
namespace {

using Bytes = std::vector<std::uint8_t>;

ContinuousBuffer withChunks(int n) {
  std::vector<ChunkPtr> chunks;
  for (int i = 0; i < n; ++i) chunks.push_back(std::make_shared<Chunk>());
  return ContinuousBuffer::New(std::move(chunks));
}

// 300 is 2 * 128 + 44. The low seven bits go first as 0x2C, and the remaining 2 carries the 0x80
// mark of the last byte, giving 0x82. The mark thus ends a number here instead of announcing
// another byte.
TEST(ContinuousBuffer, VarintAcrossChunkBorderGrowsByOneChunk) {
  ContinuousBuffer b = withChunks(1);
  EXPECT_EQ(b.PutVarUint64(511, 300), 2);
  ASSERT_EQ(b.NumChunks(), 2);
  EXPECT_EQ(b.GetByte(511), 0x2C);
  EXPECT_EQ(b.GetByte(512), 0x82);
  auto r = b.GetVarUint64(511);
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.value, 300u);
  EXPECT_EQ(r.length, 2);
}

// The same two bytes in mirrored order: the low group sits at the highest position, so reading
// starts at 11 and goes down to the marked byte at 10.
TEST(ContinuousBuffer, ReverseVarintRoundTrip) {
  ContinuousBuffer b = withChunks(1);
  EXPECT_EQ(b.ReversePutVarUint64(10, 300), 2);
  EXPECT_EQ(b.GetByte(10), 0x82);
  EXPECT_EQ(b.GetByte(11), 0x2C);
  auto r = b.ReverseGetVarUint64(11);
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.value, 300u);
  EXPECT_EQ(r.length, 2);
}

TEST(ContinuousBuffer, VarintsOfEveryLengthAtEveryChunkOffset) {
  // Both the in-chunk fast paths and the byte-wise border paths.
  const std::vector<std::uint64_t> values = {0, 127, 128, 300, (1ull << 56) - 1, 1ull << 56, ~0ull};
  for (std::uint64_t v : values) {
    // From 500 the longest values just touch or cross the border, and from 512 on the write starts
    // in a chunk that does not exist yet. (1 << 56) - 1 fills eight groups of seven bits, and 1 <<
    // 56 is the first value to need a ninth byte.
    for (int pos = 500; pos < 520; ++pos) {
      ContinuousBuffer b = withChunks(1);
      int n = b.PutVarUint64(pos, v);
      auto f = b.GetVarUint64(pos);
      EXPECT_TRUE(f.ok && f.value == v && f.length == n) << v << " at " << pos;
      ContinuousBuffer s = withChunks(1);
      // Halving v first keeps it within the signed range, so the negation cannot overflow even for
      // ~0.
      int k = s.PutVarInt64(pos, -static_cast<std::int64_t>(v >> 1));
      auto h = s.GetVarInt64(pos);
      EXPECT_TRUE(h.ok && h.value == -static_cast<std::int64_t>(v >> 1) && h.length == k)
          << v << " at " << pos;
      ContinuousBuffer r = withChunks(1);
      int m = r.ReversePutVarInt64(pos, static_cast<std::int64_t>(v));
      // A reverse read starts at the number's last byte, which is pos + m - 1 for a number of m
      // bytes written at pos.
      auto g = r.ReverseGetVarInt64(pos + m - 1);
      EXPECT_TRUE(g.ok && g.value == static_cast<std::int64_t>(v) && g.length == m)
          << v << " at " << pos;
    }
  }
}

// None of the bytes set here has the 0x80 mark, so one read runs below position 0 and the other
// past 511. Both must stop and report failure, the forward one with length 0.
TEST(ContinuousBuffer, VarintRunningOffEitherEndIsEndOfStream) {
  ContinuousBuffer b = withChunks(1);
  b.SetByte(0, 0x05);
  EXPECT_FALSE(b.ReverseGetVarUint64(0).ok);
  b.SetByte(510, 0x01);
  b.SetByte(511, 0x02);
  auto r = b.GetVarUint64(510);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.length, 0);
}

TEST(ContinuousBuffer, ShiftOnePosToRightAcrossChunkBorder) {
  ContinuousBuffer b = withChunks(1);
  for (int i = 0; i < 512; ++i) b.SetByte(i, static_cast<std::uint8_t>(i));
  // The end is exclusive: bytes 5 to 511 move up by one, and the last of them, 255, lands at 512
  // and makes the buffer grow.
  b.ShiftOnePosToRight(5, 512);
  ASSERT_EQ(b.NumChunks(), 2);
  EXPECT_EQ(b.GetByte(512), static_cast<std::uint8_t>(511));
  EXPECT_EQ(b.GetByte(6), 5);
  EXPECT_EQ(b.GetByte(5), 5);  // keeps its old content
  EXPECT_EQ(b.GetByte(4), 4);
}

TEST(ContinuousBuffer, ShiftOnePosToRightInsideAChunk) {
  ContinuousBuffer b = ContinuousBuffer::NewFromBuffer(Bytes{1, 2, 3, 4});
  b.ShiftOnePosToRight(1, 4);
  EXPECT_EQ(b.Slice(0, 5), (Bytes{1, 2, 2, 3, 4}));
}

TEST(ContinuousBuffer, SetByteGrowsOnlyAtTheNextChunk) {
  ContinuousBuffer b = withChunks(1);
  b.SetByte(512, 7);
  EXPECT_EQ(b.NumChunks(), 2);
  EXPECT_EQ(b.GetByte(512), 7);
  // SetFlag ORs the bits in: 0x07 with 0x80 gives 0x87.
  b.SetFlag(512, 0x80);
  EXPECT_EQ(b.GetByte(512), 0x87);
}

TEST(ContinuousBuffer, CopyEndingAtChunkBorderAppendsNoEmptyChunk) {
  ContinuousBuffer b;
  b.CopyTo(0, Bytes(512, 1));
  EXPECT_EQ(b.NumChunks(), 1);
  b.CopyTo(510, Bytes{9, 8, 7});
  EXPECT_EQ(b.NumChunks(), 2);
  EXPECT_EQ(b.Slice(509, 513), (Bytes{1, 9, 8, 7}));
  // The source's first byte goes to the highest position: 1 to 1024, 2 to 1023 and 3 to 1022.
  // Position 1024 needs the third chunk.
  b.ReverseCopyTo(1022, Bytes{1, 2, 3});
  EXPECT_EQ(b.NumChunks(), 3);
  EXPECT_EQ(b.Slice(1022, 1025), (Bytes{3, 2, 1}));
}

// Run lengths are read downwards and stored less 2. 0x05 has no high bit, so it is 5 + 2 = 7 in
// one byte. 0x85 continues in the byte below: 5 + 3 * 128 + 2 = 391 in two bytes.
TEST(ContinuousBuffer, DecodeRunLength) {
  ContinuousBuffer b = ContinuousBuffer::NewFromBuffer(Bytes{0x05, 0x03, 0x85});
  EXPECT_EQ(b.DecodeRunLength(0), (std::pair<std::uint16_t, int>{7, 1}));
  EXPECT_EQ(b.DecodeRunLength(2), (std::pair<std::uint16_t, int>{391, 2}));
}

TEST(ContinuousBuffer, NewFromBufferPadsTheLastChunk) {
  Bytes data(513, 0xAB);
  ContinuousBuffer b = ContinuousBuffer::NewFromBuffer(data);
  ASSERT_EQ(b.NumChunks(), 2);
  EXPECT_EQ(b.GetByte(512), 0xAB);
  for (int i = 513; i < 1024; ++i) ASSERT_EQ(b.GetByte(i), 0) << i;
  EXPECT_EQ(ContinuousBuffer::NewFromBuffer({}).NumChunks(), 0);
}

TEST(ContinuousBuffer, SliceMayEndAtTheCapacity) {
  // A chunk filled to its last byte must still be copyable whole.
  Bytes data(1024);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7);
  ContinuousBuffer b = ContinuousBuffer::NewFromBuffer(data);
  EXPECT_EQ(b.Slice(0, 1024), data);
  EXPECT_TRUE(b.Slice(5, 5).empty());
  Bytes prefix(700);
  b.CopyPrefix(700, prefix.data());
  EXPECT_EQ(prefix, Bytes(data.begin(), data.begin() + 700));
}

TEST(ContinuousBuffer, CopyIsIndependentAndNewSharesChunks) {
  ContinuousBuffer a = ContinuousBuffer::NewFromBuffer(Bytes{1, 2, 3});
  ContinuousBuffer c = a.Copy();
  c.SetByte(0, 9);
  EXPECT_EQ(a.GetByte(0), 1);
  // Chunks are held by shared pointers, so a buffer built from a's chunks writes into the same
  // memory, unlike the result of Copy().
  ContinuousBuffer shared = ContinuousBuffer::New(a.Chunks());
  shared.SetByte(1, 8);
  EXPECT_EQ(a.GetByte(1), 8);
  // Little-endian over the bytes 1, 8, 3 and a zero from the padding of the last chunk.
  EXPECT_EQ(a.GetUint32(0), 0x00030801u);
  a.PutUint32(510, 0x11223344);  // crosses the border into a new chunk
  EXPECT_EQ(a.GetUint32(510), 0x11223344u);
  // A buffer moved from is empty and grows again from nothing.
  ContinuousBuffer moved = std::move(a);
  // Two chunks, because the write at 510 to 513 made the buffer grow before the move.
  EXPECT_EQ(moved.Capacity(), 1024);
  EXPECT_EQ(a.Capacity(), 0);  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(a.NumChunks(), 0);
  a.SetByte(0, 5);
  EXPECT_EQ(a.Capacity(), 512);
  EXPECT_EQ(moved.GetByte(0), 1);
}

using ContinuousBufferDeathTest = ::testing::Test;

TEST_F(ContinuousBufferDeathTest, ProgrammingErrorsStopTheProcess) {
  // The threadsafe style runs each death test in a freshly started copy of the test program
  // instead of a plain fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* name;
    void (*run)();
    const char* message;
  };
  // With one chunk, writes may reach position 1023 and reads 511, so the failing cases sit one
  // step beyond: writing 1024, reading 512, slicing up to 513. Shifting up to 1024 fails as well,
  // because its last byte would land at 1024.
  const Case cases[] = {
      {"shift empty range", [] { withChunks(1).ShiftOnePosToRight(5, 5); }, "since >= until"},
      {"shift negative", [] { withChunks(1).ShiftOnePosToRight(-1, 5); }, "since < 0"},
      {"shift past next chunk", [] { withChunks(1).ShiftOnePosToRight(5, 1024); }, "out of range"},
      {"write two chunks out", [] { withChunks(1).SetByte(1024, 1); }, "out of range"},
      {"read past capacity", [] { (void)withChunks(1).GetByte(512); }, "out of range"},
      {"read negative", [] { (void)withChunks(1).GetByte(-1); }, "out of range"},
      {"slice past capacity", [] { (void)withChunks(1).Slice(0, 513); }, "out of range"},
      {"null chunk", [] { (void)ContinuousBuffer::New({nullptr}); }, "wrong chunk #0 size 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_DEATH(c.run(), c.message);
  }
}

}  // namespace
}  // namespace quarvel::conbuf
