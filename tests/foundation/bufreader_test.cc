/*
 * Checks how a buffered reader passes on bytes, counts and errors from a scripted source. Small
 * reads are served from the buffer and large ones go around it, and the tests tell them apart by
 * the source's call count and last request size. Errors that come along with data must not hide
 * that data. TotalRead follows the bytes handed to the caller, not those fetched.
 */
#include "foundation/bufreader.h"

#include <gtest/gtest.h>

#include <deque>
#include <vector>

#include "testutil/scripted_source.h"

namespace quarvel::bufreader {
namespace {

using Bytes = std::vector<std::uint8_t>;

using testutil::ScriptedSource;

TEST(BufferedReader, KeepsBytesDeliveredWithEndOfStream) {
  // Both bytes and the end of stream arrive in one step, so the reader has to hold the error back
  // until the buffer is drained.
  ScriptedSource src({{{7, 8}, Error::EndOfStream()}});
  BufferedReader r(src, 128);
  EXPECT_EQ(*r.ReadByte(), 7);
  EXPECT_EQ(*r.ReadByte(), 8);
  auto end = r.ReadByte();
  ASSERT_FALSE(end);
  EXPECT_TRUE(end.error().IsEndOfStream());
  EXPECT_EQ(r.TotalRead(), 2);
}

TEST(BufferedReader, FiveEmptyReadsGiveNoProgress) {
  ScriptedSource src({{}, {}, {}, {}, {}, {{1}, {}}});
  BufferedReader r(src, 16);
  auto b = r.ReadByte();
  ASSERT_FALSE(b);
  EXPECT_TRUE(b.error().IsNoProgress());
  // Stopping at five keeps a silent source from looping forever; the byte in the sixth step stays
  // unread.
  EXPECT_EQ(src.calls, 5);
}

TEST(BufferedReader, LargeReadsBypassTheBuffer) {
  Bytes big(300);
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i);
  ScriptedSource src({{{1, 2, 3}, {}}, {big, {}}});
  BufferedReader r(src, 128);
  EXPECT_EQ(*r.ReadByte(), 1);  // buffers 1,2,3
  Bytes out(302);
  // The two buffered bytes go out first; the remaining 300 exceed the 128-byte buffer and are
  // requested in one piece.
  IoResult res = r.Read(out);
  EXPECT_FALSE(res.err);
  EXPECT_EQ(res.n, 302);
  EXPECT_EQ(out[0], 2);
  EXPECT_EQ(out[1], 3);
  EXPECT_EQ(out[2], 0);
  // The pattern wraps at 256, so the last element is 299 - 256 = 43.
  EXPECT_EQ(out[301], static_cast<std::uint8_t>(299));
  EXPECT_EQ(src.lastRequest, 300u);  // straight into the caller's array
  EXPECT_EQ(r.TotalRead(), 303);
}

TEST(BufferedReader, ReadNFailsWithoutArrayOnCutShortStream) {
  ScriptedSource src({{{1, 2}, Error::EndOfStream()}});
  BufferedReader r(src, 128);
  // Two of four bytes arrive, and the caller gets the error in place of a partly filled array.
  auto got = r.ReadN(4);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().IsEndOfStream());
}

TEST(BufferedReader, SmallReadsComeFromTheBuffer) {
  ScriptedSource src({{{1, 2, 3, 4, 5, 6}, {}}});
  BufferedReader r(src, 16);
  EXPECT_EQ(*r.ReadByte(), 1);
  Bytes out(4);
  IoResult res = r.Read(out);
  EXPECT_EQ(res.n, 4);
  EXPECT_FALSE(res.err);
  EXPECT_EQ(out, (Bytes{2, 3, 4, 5}));
  EXPECT_EQ(src.calls, 1);
  // One byte plus four were handed out; the sixth sits in the buffer and is not counted yet.
  EXPECT_EQ(r.TotalRead(), 5);
}

TEST(BufferedReader, LargeReadEndingWithTheStreamSucceeds) {
  ScriptedSource src({{{1}, {}}, {{2, 3, 4}, Error::EndOfStream()}});
  BufferedReader r(src, 2);
  Bytes out(4);
  IoResult res = r.Read(out);
  EXPECT_EQ(res.n, 4);
  // The request was filled completely, so the end of stream that came with its last bytes is not
  // reported by this call.
  EXPECT_FALSE(res.err);
  EXPECT_EQ(out, (Bytes{1, 2, 3, 4}));
  // An error part way keeps the count of what came.
  ScriptedSource broken({{{1, 2}, {}}, {{}, Error("reset")}});
  BufferedReader b(broken, 1);
  res = b.Read(out);
  EXPECT_EQ(res.n, 2);
  ASSERT_TRUE(res.err);
  EXPECT_EQ(res.err->message(), "reset");
  EXPECT_EQ(b.TotalRead(), 2);
}

TEST(BufferedReader, NegativeCountIsAnError) {
  class Negative : public ByteSource {
   public:
    // A count of -1 with no error must be caught before it is used to move buffer positions.
    IoResult Read(std::span<std::uint8_t>) override { return {-1, std::nullopt}; }
  } negative;
  BufferedReader r(negative, 8);
  EXPECT_EQ(r.ReadByte().error().message(), "bufreader: reader returned negative 'n'");
}

TEST(BufferedReader, OverflowingSourceIsAnError) {
  class Liar : public ByteSource {
   public:
    IoResult Read(std::span<std::uint8_t> buf) override {
      // Claims one byte more than there was room for; believing it would expose bytes outside the
      // buffer.
      return {static_cast<std::ptrdiff_t>(buf.size() + 1), std::nullopt};
    }
  } liar;
  BufferedReader r(liar, 8);
  EXPECT_EQ(r.ReadByte().error().message(), "bufreader: reader returned 'n' > bufsize");
}

}  // namespace
}  // namespace quarvel::bufreader
