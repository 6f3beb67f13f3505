// Checks that a decompressor's NextBlock yields exactly what its NextValue
// yields: the same values bit for bit, the same end, whatever the block sizes
// and however the two calls are mixed, with every group decoder this
// processor can run.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "compression/group_decoder.h"

namespace quarvel::testing_blocks {

template <class T>
bool sameBits(const std::vector<T>& a, const std::vector<T>& b) {
  return a.size() == b.size() &&
         (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(T)) == 0);
}

// Reads one block of at most max values into got; checks that nothing is
// written past max and that a short block is the last one. Returns the count.
template <class T, class D>
int readBlock(D& d, int max, std::vector<T>& got) {
  constexpr int kGuard = 16;
  std::vector<T> buf(static_cast<std::size_t>(max + kGuard));
  std::memset(static_cast<void*>(buf.data()), 0xA5, buf.size() * sizeof(T));
  const std::vector<T> untouched(buf.begin() + max, buf.end());
  const int n = d.NextBlock(buf.data(), max);
  EXPECT_GE(n, 0);
  EXPECT_LE(n, max);
  EXPECT_TRUE(sameBits(std::vector<T>(buf.begin() + max, buf.end()), untouched))
      << "written past the block";
  got.insert(got.end(), buf.begin(), buf.begin() + n);
  return n;
}

// make() gives a fresh decompressor over the chunk; want is its NextValue
// sequence.
template <class T, class Make>
void expectBlocksMatchValuesOnce(Make make, const std::vector<T>& want);

// make(decoder) gives a fresh decompressor that decodes blocks with that
// group decoder; each variant the processor can run is checked (NextValue
// does not depend on it).
template <class T, class MakeWith>
void expectBlocksMatchValues(MakeWith make, const std::vector<T>& want) {
  for (int i = 0; i < chunkenc::kGroupDecoderCount; ++i) {
    const auto decoder = static_cast<chunkenc::GroupDecoder>(i);
    if (!chunkenc::CanRunGroupDecoder(decoder)) continue;
    SCOPED_TRACE(chunkenc::GroupDecoderName(decoder));
    expectBlocksMatchValuesOnce<T>([&] { return make(decoder); }, want);
  }
}

template <class T, class Make>
void expectBlocksMatchValuesOnce(Make make, const std::vector<T>& want) {
  const int all = static_cast<int>(want.size());
  // Fixed sizes (ends inside and at the edges of groups of eight, one block
  // for everything), then random sizes, then random mixes with NextValue.
  for (int size : {1, 2, 7, 8, 9, 15, 17, 64, 256, all + 3}) {
    SCOPED_TRACE(::testing::Message() << "blocks of " << size);
    auto d = make();
    std::vector<T> got;
    while (true) {
      const int n = readBlock(d, size, got);
      if (n < size) break;
    }
    ASSERT_TRUE(sameBits(got, want));
    std::vector<T> more;
    EXPECT_EQ(readBlock(d, size, more), 0) << "the end stays the end";
    EXPECT_TRUE(d.NextValue().second);
  }
  std::mt19937_64 rng(static_cast<std::uint64_t>(all) * 7919 + 1);
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(::testing::Message() << "round " << round);
    const bool mixed = round >= 2;
    auto d = make();
    std::vector<T> got;
    while (true) {
      if (mixed && rng() % 3 == 0) {
        auto [v, done] = d.NextValue();
        if (done) break;
        got.push_back(v);
        continue;
      }
      const int size =
          rng() % 4 == 0 ? 1 + static_cast<int>(rng() % 9) : 1 + static_cast<int>(rng() % 300);
      if (readBlock(d, size, got) < size) break;
    }
    ASSERT_TRUE(sameBits(got, want));
    EXPECT_EQ(d.NextBlock(static_cast<T*>(nullptr), 0), 0);
    std::vector<T> more;
    EXPECT_EQ(readBlock(d, 5, more), 0);
  }
}

}  // namespace quarvel::testing_blocks
