// The portable group decoder (internal to the compression library): the
// eight entries of a full group read at once with word operations that every
// x86-64 processor has (SSE2), or plain C++ elsewhere.
//
// Contract
// - plainGroup and runGroup take q, the kGroupSpan bytes that end with the
//   group's flags byte (entry_format.h), and `room`, how far above the entry
//   area's bound the newest entry may start. They give the eight numbers
//   newest first (and for runGroup the run lengths and their sum) and return
//   the bytes the entries take, or -1 when the group cannot be read whole
//   this way (an entry longer than eight bytes, a two-byte run-length field,
//   an entry below the bound, bytes that are no group): the reader then
//   falls back to the entry-at-a-time path, so -1 never changes a result.
// - They never read outside q, whatever the bytes hold.
// - The other variants (group_bmi2.h, group_avx512.h) give the same numbers
//   for the same q; tests/compression/block_check.h checks that bit for bit.
//
// Threads: pure functions.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "compression/entry_format.h"
#include "foundation/bin.h"

namespace quarvel::detail {

// Bit i set when q[i] has its top bit set (an end mark), for q[0..63].
inline std::uint64_t endMarks(const std::uint8_t* q) {
#if defined(__SSE2__)
  const auto* v = reinterpret_cast<const __m128i*>(q);
  const std::uint64_t m0 = static_cast<std::uint16_t>(_mm_movemask_epi8(_mm_loadu_si128(v)));
  const std::uint64_t m1 = static_cast<std::uint16_t>(_mm_movemask_epi8(_mm_loadu_si128(v + 1)));
  const std::uint64_t m2 = static_cast<std::uint16_t>(_mm_movemask_epi8(_mm_loadu_si128(v + 2)));
  const std::uint64_t m3 = static_cast<std::uint16_t>(_mm_movemask_epi8(_mm_loadu_si128(v + 3)));
  return m0 | (m1 << 16) | (m2 << 32) | (m3 << 48);
#else
  std::uint64_t m = 0;
  for (int i = 0; i < 8; ++i) {
    // The eight top bits of a word, gathered into its top byte by one product.
    const std::uint64_t tops = (bin::GetUint64(q + 8 * i) >> 7) & 0x0101010101010101ull;
    m |= ((tops * 0x0102040810204080ull) >> 56) << (8 * i);
  }
  return m;
#endif
}

// The number of an entry of at most W bytes (W is 2, 4 or 8) whose first
// byte (least significant group) is at e[W - 1], the others below it down to
// the end mark: 7 bits a byte, gathered with word operations instead of a
// loop, as entries vary in length.
template <int W>
[[gnu::always_inline]] inline std::uint64_t entryNumber(const std::uint8_t* e) {
  if constexpr (W <= 4) {
    std::uint32_t x;
    std::memcpy(&x, e + W - 4, 4);
    x = __builtin_bswap32(x);  // the first byte in bits 0..7
    const std::uint32_t marks = x & 0x80808080u;
    x &= marks ^ (marks - 1);  // up to the lowest end mark
    x = (x & 0x007F007Fu) | ((x >> 1) & 0x3F803F80u);
    if constexpr (W == 4) x = (x & 0x00003FFFu) | ((x >> 2) & 0x0FFFC000u);
    return x;
  } else {
    std::uint64_t x = __builtin_bswap64(bin::GetUint64(e));
    const std::uint64_t marks = x & 0x8080808080808080ull;
    x &= marks ^ (marks - 1);
    x = (x & 0x007F007F007F007Full) | ((x >> 1) & 0x3F803F803F803F80ull);
    x = (x & 0x00003FFF00003FFFull) | ((x >> 2) & 0x0FFFC0000FFFC000ull);
    return (x & 0x000000000FFFFFFFull) | ((x >> 4) & 0x00FFFFFFF0000000ull);
  }
}

// Decodes a group without run-length fields (flags byte 0) in q whose
// newest entry starts at most `room` bytes above the entry area's bound into
// nums[0..7], newest first, and returns the bytes the entries take. Returns
// -1 (nums then hold nothing of use) when an entry is longer than eight
// bytes (a nine-byte number, or bytes that are no group of eight) or starts
// below the bound: the entry-at-a-time path handles those. The end marks
// come from one vector compare, and a short bit-count chain over them gives
// every entry's place, so the eight loads are independent of each other;
// without the bit operations the numbers are gathered, once all places are
// known, with the narrowest word that holds the longest entry.
[[gnu::always_inline]] inline int decodePlainGroup(const std::uint8_t* q, int room,
                                                   std::uint64_t* nums) {
  std::uint64_t m = endMarks(q + kMarksAt);
  unsigned longest = 0;     // the bits of every entry's length minus one
  int off[kGroupSize + 1];  // bytes above entry k in the group
  off[0] = 0;
  for (int k = 0; k < kGroupSize; ++k) {
    const int z = std::countl_zero(m);
    longest |= static_cast<unsigned>(z);
    off[k + 1] = off[k] + z + 1;
    m <<= (z + 1) & 63;  // with no mark left the group fails anyway
  }
  if (longest >= 8 || off[kGroupSize - 1] > room) [[unlikely]]
    return -1;
  // Entry k's first byte is q[kFirstLoad + 7 - off[k]].
  const auto each = [&]<int W>() {
    for (int k = 0; k < kGroupSize; ++k) nums[k] = entryNumber<W>(q + kFirstLoad + 8 - W - off[k]);
  };
  if (longest < 2) {
    each.template operator()<2>();
  } else if (longest < 4) {
    each.template operator()<4>();
  } else {
    each.template operator()<8>();
  }
  return off[kGroupSize];
}

// As decodePlainGroup for a group with run-length fields (flags byte
// `flags`, bit k for entry k): also gives every entry's run length in
// runs[0..7] (1 without a field) and their sum in values. The field is the
// byte below the number; a two-byte field (runs of 130 and more, whose
// first byte has its top bit set) fails the group, as the place of the next
// entry would then wait for that byte.
[[gnu::always_inline]] inline int decodeRunGroup(const std::uint8_t* q, unsigned flags, int room,
                                                 std::uint64_t* nums, std::uint32_t* runs,
                                                 int& values) {
  std::uint64_t m = endMarks(q + kMarksAt);
  unsigned longest = 0;
  unsigned wide = 0;  // the run-length fields' first bytes together
  const std::uint8_t* e = q + kFirstLoad;
  int lowestTop = 0;
  int total = 0;
  for (int k = 0; k < kGroupSize; ++k) {
    const auto z = static_cast<std::uint64_t>(std::countl_zero(m));
    longest |= static_cast<unsigned>(z);
    if (k == kGroupSize - 1) lowestTop = static_cast<int>(q + kFirstLoad - e);
    // Wrong lengths (which fail the group) still keep every read inside q.
    const std::uint64_t len = (z & 7) + 1;
    nums[k] = entryNumber<8>(e);
    const std::uint64_t flagged = (flags >> k) & 1;
    // The flags vary from entry to entry: a mask, not a branch.
    const unsigned field = e[7 - len] & (0u - static_cast<unsigned>(flagged));
    wide |= field;
    runs[k] = field + 1 + static_cast<unsigned>(flagged);  // L = field + 2
    total += static_cast<int>(runs[k]);
    m <<= len + flagged;
    e -= len + flagged;
  }
  if (longest >= 8 || (wide & 0x80) != 0 || lowestTop > room) [[unlikely]]
    return -1;
  values = total;
  return static_cast<int>(q + kFirstLoad - e);
}

// The group decoders as functions of their own: with only their own values
// live, their loops keep everything in registers, which the block loops
// around them would not leave them. `all` is the numbers ORed, which the
// portable decoder does not gather.
[[gnu::noinline]] inline int plainGroup(const std::uint8_t* q, int room, std::uint64_t* nums,
                                        std::uint64_t& all) {
  all = ~std::uint64_t{0};  // not gathered: as if some number were large
  return decodePlainGroup(q, room, nums);
}
[[gnu::noinline]] inline int runGroup(const std::uint8_t* q, unsigned flags, int room,
                                      std::uint64_t* nums, std::uint32_t* runs, int& values) {
  return decodeRunGroup(q, flags, room, nums, runs, values);
}

}  // namespace quarvel::detail
