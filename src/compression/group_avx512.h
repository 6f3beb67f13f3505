// The AVX-512 VBMI2 group decoder (internal to the compression library):
// runs of groups without run-length fields decoded whole in vector
// registers, a group's entries gathered by byte permutes and compresses and
// joined by multiply-adds, the next older group often from the same load.
//
// Contract
// - plainGroupsInVectors(src, pos, bound, room, sink) decodes whole groups
//   without runs from the one whose flags byte is at pos on, giving each
//   group's eight numbers (newest first, in 64-bit lanes) to sink, and stops
//   at anything it does not take (a group with runs, the bound, an entry
//   longer than eight bytes, less than eight values of room). It reports how
//   many values it gave and where the reader goes on; the numbers are those
//   the other variants give for the same groups.
// - A source hands out a group's bytes as GroupBytes through its
//   GroupCursor (byte_sources.h); the loads are masked so that no byte
//   outside the source's memory is touched.
// - Everything here is compiled for QUARVEL_VECTOR_TARGET (group_decoder.h):
//   only code selected for a processor that CanRunGroupDecoder(kAvx512Vbmi2)
//   accepts may call it. Built on x86-64 only (QUARVEL_HAS_VECTOR_GROUPS).
//
// Threads: pure functions.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>

#include "compression/entry_format.h"
#include "compression/group_bmi2.h"
#include "compression/group_decoder.h"

#if QUARVEL_HAS_VECTOR_GROUPS
#include <immintrin.h>

namespace quarvel::detail {


// Where a source keeps the 64 bytes below address a and the byte at a:
// byte i (address a - 64 + i) is cur[i] where bit i of inCur is set, else
// prev[i], or 0 without prev (addresses below 0); the byte at a is cur[64].
// The pointers may point outside their memory where their mask leaves the
// bytes unread (masked loads do not touch them).
struct GroupBytes {
  const std::uint8_t* cur = nullptr;
  const std::uint8_t* prev = nullptr;
  std::uint64_t inCur = 0;
};

// p + d as an address only, for the masked loads above.
inline const std::uint8_t* offsetAddress(const std::uint8_t* p, std::ptrdiff_t d) {
  return reinterpret_cast<const std::uint8_t*>(reinterpret_cast<std::uintptr_t>(p) +
                                               static_cast<std::uintptr_t>(d));
}

// Byte i of the tables: i, 63 - i, i % 8 (the byte's place in its 64-bit
// lane), i / 8 and 8 + i / 8 (its lane).
alignas(64) inline constexpr auto kLaneBytes = [] {
  struct {
    std::uint8_t iota[64], reversed[64], inLane[64], lane[64], secondLane[64];
  } t{};
  for (int i = 0; i < 64; ++i) {
    t.iota[i] = static_cast<std::uint8_t>(i);
    t.reversed[i] = static_cast<std::uint8_t>(63 - i);
    t.inLane[i] = static_cast<std::uint8_t>(i % 8);
    t.lane[i] = static_cast<std::uint8_t>(i / 8);
    t.secondLane[i] = static_cast<std::uint8_t>(8 + i / 8);
  }
  return t;
}();

// The 64 bytes described by g.
[[gnu::always_inline]] QUARVEL_VECTOR_TARGET inline __m512i loadGroupBytes(const GroupBytes& g) {
  if (g.inCur == ~std::uint64_t{0}) [[likely]]
    return _mm512_loadu_si512(g.cur);
  const __m512i low =
      g.prev == nullptr ? _mm512_setzero_si512() : _mm512_maskz_loadu_epi8(~g.inCur, g.prev);
  return _mm512_mask_loadu_epi8(low, g.inCur, g.cur);
}

// Whether no entry of the group whose oldest end mark is bit s of the
// marks m (the bits above 63 counting as marks) is longer than eight bytes:
// no eight bytes in a row from s on without a mark.
inline bool entriesFitWords(std::uint64_t m, std::uint64_t s) {
  const std::uint64_t none = ~m;  // bit i: q[i] is no end mark
  const std::uint64_t two = none & (none >> 1);
  const std::uint64_t four = two & (two >> 2);
  return ((four & (four >> 4)) >> s) == 0;
}

// The entries of the newest groups in the 64 bytes w below a flags byte, in
// address order reversed (the newest entry's first byte first), and their
// places: byte j of marks is the place of the j-th newest end mark, byte j
// of tops that of the first byte of that mark's entry (right above the next
// newer mark, or above the flags byte that ends a group: byte 8 is the
// second group's newest entry). A compress of a byte index under the marks
// gives those places at once, without waiting for the count of the marks.
struct ReversedGroups {
  __m512i bytes;
  __m128i marks;
  __m128i tops;
};

[[gnu::always_inline]] QUARVEL_VECTOR_TARGET inline ReversedGroups reverseGroups(__m512i w) {
  constexpr __mmask64 kAllBytes = ~__mmask64{0};
  const __m512i iota = _mm512_load_si512(kLaneBytes.iota);
  const __m512i bytes =
      _mm512_maskz_permutexvar_epi8(kAllBytes, _mm512_load_si512(kLaneBytes.reversed), w);
  const __m128i marks = _mm512_maskz_extracti32x4_epi32(
      0xF, _mm512_maskz_compress_epi8(_mm512_movepi8_mask(bytes), iota), 0);
  const __m128i tops =
      _mm_add_epi8(_mm_bslli_si128(_mm_add_epi8(marks, _mm_set1_epi8(1)), 1), _mm_set_epi64x(1, 0));
  return {bytes, marks, tops};
}

// The numbers of the group-th (0 or 1) group of r, in 64-bit lanes newest
// first: lane k of a byte permute gathers entry k's bytes, its first byte at
// the lane's bottom and the rest cleared; two multiply-adds and a shift
// join their 7-bit groups. The caller checks that the group is one without
// runs whose entries fit words (entriesFitWords).
[[gnu::always_inline]] QUARVEL_VECTOR_TARGET inline __m512i decodePlainGroupInVectors(
    const ReversedGroups& r, int group) {
  // (Full masks where a plain intrinsic would do: g++ 12 warns of the
  // plain ones' undefined pass-through operand.)
  constexpr __mmask64 kAllBytes = ~__mmask64{0};
  constexpr __mmask8 kAllLanes = 0xFF;
  const __m512i lane = _mm512_load_si512(group == 0 ? kLaneBytes.lane : kLaneBytes.secondLane);
  const __m512i at = _mm512_add_epi8(
      _mm512_maskz_permutexvar_epi8(kAllBytes, lane, _mm512_zextsi128_si512(r.tops)),
      _mm512_load_si512(kLaneBytes.inLane));
  const __m512i last =
      _mm512_maskz_permutexvar_epi8(kAllBytes, lane, _mm512_zextsi128_si512(r.marks));
  const __m512i bytes =
      _mm512_maskz_permutexvar_epi8(_mm512_cmple_epu8_mask(at, last), at, r.bytes);
  const __m512i groups = _mm512_and_si512(bytes, _mm512_set1_epi8(0x7F));
  // Pairs of 7-bit groups (the constant's bytes are 1 and 128, unsigned),
  // pairs of those, then the two 28-bit halves of every lane.
  const __m512i g14 = _mm512_maddubs_epi16(_mm512_set1_epi16(static_cast<short>(0x8001)), groups);
  const __m512i g28 = _mm512_madd_epi16(g14, _mm512_set1_epi32(0x40000001));
  return _mm512_ternarylogic_epi64(_mm512_set1_epi64(0x0FFFFFFF), g28,
                                   _mm512_maskz_srli_epi64(kAllLanes, g28, 4), 0xCA);
}

// The zig-zag form's signed numbers, lane by lane.
[[gnu::always_inline]] QUARVEL_VECTOR_TARGET inline __m512i decodeZigZag8(__m512i u) {
  const __m512i sign =
      _mm512_sub_epi64(_mm512_setzero_si512(), _mm512_and_si512(u, _mm512_set1_epi64(1)));
  return _mm512_xor_si512(_mm512_maskz_srli_epi64(0xFF, u, 1), sign);
}

// How many values the group loop below gave, and where it stopped: the
// flags byte of the group it did not read.
struct VectorRun {
  int values = 0;
  int pos = 0;
};

// Decodes whole groups without runs from the one whose flags byte is at pos
// on (the entry area starting at bound), each read from the source as one
// vector and given to sink(nums, k) with k the index of its first value (0,
// 8, ...), as long as 8 more values fit room. Stops at anything else (a
// group with runs, the bound, an entry the vector decoder refuses).
template <class Source, class Sink>
[[gnu::always_inline]] QUARVEL_VECTOR_TARGET inline VectorRun plainGroupsInVectors(
    const Source& src, int pos, int bound, int room, Sink& sink) {
  int n = 0;
  typename Source::GroupCursor bytesAt(src);
  while (room - n >= kGroupSize && pos > bound) {
    GroupBytes g;
    if (!bytesAt(pos, g)) break;
    if (g.cur[64] != 0) break;  // a group with runs
    const __m512i w = loadGroupBytes(g);
    const std::uint64_t m = _mm512_movepi8_mask(w);
    const int marks = std::popcount(m);
    if (marks < kGroupSize) [[unlikely]]
      break;
    // The oldest entry's mark; all of it above the bound (its first byte is
    // all the entry-at-a-time path asks), every entry at most eight bytes.
    const auto s = static_cast<std::uint64_t>(
        std::countr_zero(bitops::pdep(std::uint64_t{1} << (marks - kGroupSize), m)));
    const int next = pos - 65 + static_cast<int>(s);  // the older group's flags byte
    if (next + 1 < bound || !entriesFitWords(m, s)) [[unlikely]]
      break;
    const ReversedGroups groups = reverseGroups(w);
    sink(decodePlainGroupInVectors(groups, 0), n);
    n += kGroupSize;
    pos = next;
    // The older group too when all of it lies in w, as it mostly does with
    // short entries: its flags byte lies right below the oldest mark, and
    // without runs it holds no mark, so its own oldest mark is the 16th
    // highest. That takes one load and mask off the way from group to group.
    if (marks < 2 * kGroupSize || room - n < kGroupSize || pos <= bound) continue;
    const std::uint64_t flagsAt = s - 1;
    const std::uint64_t nonzero = _mm512_test_epi8_mask(w, w);
    const auto s2 = static_cast<std::uint64_t>(
        std::countr_zero(bitops::pdep(std::uint64_t{1} << (marks - 2 * kGroupSize), m)));
    const int next2 = pos - static_cast<int>(s - s2);
    // (The flags byte ends the newest entry's bytes as a mark would.)
    if (((nonzero >> flagsAt) & 1) != 0 || next2 + 1 < bound ||
        !entriesFitWords(m | (std::uint64_t{1} << flagsAt), s2)) [[unlikely]]
      break;
    sink(decodePlainGroupInVectors(groups, 1), n);
    n += kGroupSize;
    pos = next2;
  }
  return {n, pos};
}

}  // namespace quarvel::detail

#endif  // QUARVEL_HAS_VECTOR_GROUPS
