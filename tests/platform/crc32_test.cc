#include "platform/crc32.h"

#include <gtest/gtest.h>

#include <string_view>
#include <vector>

namespace quarvel {
namespace {

std::span<const std::uint8_t> Bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

TEST(Crc32, IeeeCheckValue) {
  EXPECT_EQ(Crc32(Bytes("123456789")), 0xCBF43926u);
  EXPECT_EQ(Crc32(Bytes("")), 0u);
}

TEST(Crc32, RunningFormEqualsOneShot) {
  std::vector<std::uint8_t> data(10000);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 31 + 7);
  std::uint32_t whole = Crc32(data);
  for (std::size_t cut : {std::size_t{0}, std::size_t{1}, std::size_t{4096}, data.size()}) {
    std::span<const std::uint8_t> all(data);
    EXPECT_EQ(Crc32Update(Crc32(all.first(cut)), all.subspan(cut)), whole) << cut;
  }
}

// An empty span whose pointer is null (an empty vector's) leaves the running
// value as it is; zlib alone would answer 0 for a null buffer.
TEST(Crc32, AnEmptyNullSpanChangesNothing) {
  const std::uint32_t crc = Crc32(Bytes("1234"));
  EXPECT_EQ(Crc32Update(crc, std::span<const std::uint8_t>()), crc);
  EXPECT_EQ(Crc32Update(crc, std::vector<std::uint8_t>()), crc);
}

}  // namespace
}  // namespace quarvel
