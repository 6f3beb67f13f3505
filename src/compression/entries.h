// The entry area shared by the timestamp and value chunks (internal to the
// compression library).
//
// An entry is an optional run-length field followed by one number written as
// a reverse varint. Entries form groups of eight; every group is followed by
// its flags byte (bit 8-k set when the entry in place k has a run length), and
// the last group additionally by the count byte, so the chunk always ends with
// "flags, count" of its newest group and decodes from its end.
//
// The writer and reader here work on the already encoded unsigned number (the
// zig-zag form for signed quantities), so equal numbers are equal encodings.
// Everything in namespace detail is an implementation aid of chunkenc and enc;
// use the codec classes instead.
#pragma once

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

#include "compression/conbuf.h"
#include "foundation/abort.h"
#include "foundation/bin.h"
#include "foundation/quarvel.h"

namespace quarvel::detail {

inline constexpr int kMaxRunLength = 1 << 15;  // runs are tested as signed 16-bit numbers
inline constexpr int kWideRunLength = 130;     // from here the field takes two bytes
inline constexpr int kGroupSize = 8;

// The flag bit of the entry in place c (1..8) of its group; a count byte
// outside 1..8 only comes from damaged bytes and then flags nothing.
inline std::uint8_t flagBit(unsigned c) {
  return (c >= 1 && c <= kGroupSize) ? static_cast<std::uint8_t>(1u << (kGroupSize - c)) : 0;
}

// bin::CalcVarUint64Length by table: the number's bit length gives its count
// of 7-bit groups (nine bytes from 57 bits on).
inline int varintLength(std::uint64_t n) {
  static constexpr std::uint8_t kGroups[65] = {1, 1, 1, 1, 1, 1, 1, 1, 2, 2, 2, 2, 2, 2, 2, 3, 3,
                                               3, 3, 3, 3, 3, 4, 4, 4, 4, 4, 4, 4, 5, 5, 5, 5, 5,
                                               5, 5, 6, 6, 6, 6, 6, 6, 6, 7, 7, 7, 7, 7, 7, 7, 8,
                                               8, 8, 8, 8, 8, 8, 9, 9, 9, 9, 9, 9, 9, 9};
  return kGroups[64 - std::countl_zero(n | 1)];  // 0 and 1 both take one byte
}

// Group decoding: the eight entries of a full group, read together from the
// kGroupSpan bytes q[0..kGroupSpan-1] that end with the group's flags byte
// (the entries lie below it, the newest first): room for eight entries of
// eight-byte numbers with two-byte run-length fields. End marks are taken
// from the 64 bytes below the flags byte.
inline constexpr int kGroupSpan = 1 + kGroupSize * (8 + 2);
inline constexpr int kMarksAt = kGroupSpan - 1 - 64;  // q[kMarksAt..] is bit 0.. of the marks
inline constexpr int kFirstLoad = kGroupSpan - 9;     // the 8 bytes ending at the newest entry

// Whether the processor has fast BMI2 bit operations (pdep, pext, bzhi,
// shlx, lzcnt, popcnt, movbe): the block decoders then take a variant
// compiled for them. Zen 1 and 2 (AMD family 17h) and older AMD cores have
// pdep and pext in microcode, far slower than the word operations. False
// until the check has run, which is merely slower. The tests clear it to
// check the portable variant too; nothing else changes it.
#if defined(__x86_64__) && defined(__GNUC__)
#define QUARVEL_BIT_OPS_TARGET [[gnu::target("bmi,bmi2,lzcnt,movbe,popcnt")]]
inline bool detectFastBitOps() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("bmi2") && __builtin_cpu_supports("abm") &&
         __builtin_cpu_supports("movbe") && __builtin_cpu_supports("popcnt") &&
         !__builtin_cpu_is("amdfam15h") && !__builtin_cpu_is("amdfam17h") &&
         !__builtin_cpu_is("amdfam10h");
}
inline bool fastBitOps = detectFastBitOps();
#else
#define QUARVEL_BIT_OPS_TARGET
inline bool fastBitOps = false;
#endif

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

// Single instructions of the variant compiled for fast bit operations
// (only it reaches them): bit deposit and extract, high bits zeroed from an
// index on. Written out, as the compiler's intrinsics would need the whole
// call chain compiled for these processors.
namespace bitops {
#if defined(__x86_64__) && defined(__GNUC__)
inline std::uint64_t pdep(std::uint64_t x, std::uint64_t mask) {
  std::uint64_t r;
  asm("pdep %2, %1, %0" : "=r"(r) : "r"(x), "r"(mask));
  return r;
}
inline std::uint64_t pext(std::uint64_t x, std::uint64_t mask) {
  std::uint64_t r;
  asm("pext %2, %1, %0" : "=r"(r) : "r"(x), "r"(mask));
  return r;
}
inline std::uint64_t bzhi(std::uint64_t x, std::uint64_t index) {
  std::uint64_t r;
  asm("bzhi %2, %1, %0" : "=r"(r) : "r"(x), "r"(index));
  return r;
}
#else
// Never called (fastBitOps is false); plain forms for completeness.
inline std::uint64_t pdep(std::uint64_t x, std::uint64_t mask) {
  std::uint64_t r = 0;
  for (std::uint64_t bit = 1; mask != 0; bit <<= 1, mask &= mask - 1) {
    if (x & bit) r |= mask & (0 - mask);
  }
  return r;
}
inline std::uint64_t pext(std::uint64_t x, std::uint64_t mask) {
  std::uint64_t r = 0;
  for (std::uint64_t bit = 1; mask != 0; bit <<= 1, mask &= mask - 1) {
    if (x & mask & (0 - mask)) r |= bit;
  }
  return r;
}
inline std::uint64_t bzhi(std::uint64_t x, std::uint64_t index) {
  return index >= 64 ? x : x & ((std::uint64_t{1} << index) - 1);
}
#endif
}  // namespace bitops

// The number of an entry of len bytes (at most 8) whose first byte (least
// significant group) is at e[7]: its bytes, the end mark's with them, and
// one extract of their 7-bit groups.
[[gnu::always_inline]] inline std::uint64_t entryNumberByExtract(const std::uint8_t* e,
                                                                 std::uint64_t len) {
  const std::uint64_t x = __builtin_bswap64(bin::GetUint64(e));
  return bitops::pext(bitops::bzhi(x, 8 * len), 0x7F7F7F7F7F7F7F7Full);
}

// The places of a group's entries from its end marks m (bit i for byte
// q[kMarksAt + i]), found independently of each other: p[k + 1] is the bit
// of entry k's end mark, the k-th highest set bit of m, and p[0] = 64. With
// fewer than eight marks, false.
[[gnu::always_inline]] inline bool markPlaces(std::uint64_t m, std::uint64_t* p) {
  const int marks = std::popcount(m);
  if (marks < kGroupSize) [[unlikely]]
    return false;
  const std::uint64_t newest = std::uint64_t{1} << (marks - 1);
  p[0] = 64;
  for (int k = 0; k < kGroupSize; ++k) {
    p[k + 1] = static_cast<std::uint64_t>(std::countr_zero(bitops::pdep(newest >> k, m)));
  }
  return true;
}

// decodePlainGroup with the bit operations: the places of all entries come
// from their end marks at once (a bit deposit selects the k-th mark), so no
// entry waits for the one before it. Also ORs the numbers into `all`.
[[gnu::always_inline]] inline int decodePlainGroupByMarks(const std::uint8_t* q, int room,
                                                          std::uint64_t* nums, std::uint64_t& all) {
  std::uint64_t p[kGroupSize + 1];
  if (!markPlaces(endMarks(q + kMarksAt), p)) return -1;
  std::uint64_t lengths = 0;  // the bits of every entry's length minus one
  std::uint64_t any = 0;
  for (int k = 0; k < kGroupSize; ++k) {
    const std::uint64_t len = p[k] - p[k + 1];
    lengths |= len - 1;
    nums[k] = entryNumberByExtract(q + kMarksAt + p[k] - 8, len);
    any |= nums[k];
  }
  // The oldest entry starts 64 - p[7] bytes below the newest one's start.
  if (lengths >= 8 || 64 - p[kGroupSize - 1] > static_cast<std::uint64_t>(room)) [[unlikely]]
    return -1;
  all = any;
  return static_cast<int>(64 - p[kGroupSize]);
}

// decodeRunGroup with the bit operations, as decodePlainGroupByMarks: a
// one-byte run-length field has no end mark; it lies between its entry's
// mark and the next entry's first byte.
[[gnu::always_inline]] inline int decodeRunGroupByMarks(const std::uint8_t* q, unsigned flags,
                                                        int room, std::uint64_t* nums,
                                                        std::uint32_t* runs, int& values) {
  std::uint64_t p[kGroupSize + 1];
  if (!markPlaces(endMarks(q + kMarksAt), p)) return -1;
  std::uint64_t lengths = 0;
  unsigned wide = 0;  // the run-length fields together
  int total = 0;
  std::uint64_t above = 64;  // one past the entry's first byte
  std::uint64_t lowestTop = 0;
  for (int k = 0; k < kGroupSize; ++k) {
    if (k == kGroupSize - 1) lowestTop = above;
    const std::uint64_t len = above - p[k + 1];
    lengths |= len - 1;  // a two-byte field's mark makes some length 0
    nums[k] = entryNumberByExtract(q + kMarksAt + above - 8, len);
    const std::uint64_t flagged = (flags >> k) & 1;
    // The field's byte is q[kMarksAt + p[k + 1] - 1], inside q also for p 0.
    const unsigned field = q[kMarksAt + p[k + 1] - 1] & (0u - static_cast<unsigned>(flagged));
    wide |= field;
    runs[k] = field + 1 + static_cast<unsigned>(flagged);  // L = field + 2
    total += static_cast<int>(runs[k]);
    above = p[k + 1] - flagged;
  }
  if (lengths >= 8 || (wide & 0x80) != 0 || 64 - lowestTop > static_cast<std::uint64_t>(room))
      [[unlikely]]
    return -1;
  values = total;
  return static_cast<int>(64 - above);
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
// around them would not leave them.
[[gnu::noinline]] inline int plainGroup(const std::uint8_t* q, int room, std::uint64_t* nums,
                                        std::uint64_t& all) {
  all = ~std::uint64_t{0};  // not gathered: as if some number were large
  return decodePlainGroup(q, room, nums);
}
[[gnu::noinline]] QUARVEL_BIT_OPS_TARGET inline int plainGroupWithBitOps(const std::uint8_t* q,
                                                                         int room,
                                                                         std::uint64_t* nums,
                                                                         std::uint64_t& all) {
  return decodePlainGroupByMarks(q, room, nums, all);
}
[[gnu::noinline]] inline int runGroup(const std::uint8_t* q, unsigned flags, int room,
                                      std::uint64_t* nums, std::uint32_t* runs, int& values) {
  return decodeRunGroup(q, flags, room, nums, runs, values);
}
[[gnu::noinline]] QUARVEL_BIT_OPS_TARGET inline int runGroupWithBitOps(const std::uint8_t* q,
                                                                       unsigned flags, int room,
                                                                       std::uint64_t* nums,
                                                                       std::uint32_t* runs,
                                                                       int& values) {
  return decodeRunGroupByMarks(q, flags, room, nums, runs, values);
}

// What a group read gave: nothing (values 0), or the numbers of its eight
// entries and the values they stand for, with run lengths when flagged.
// The scratch bytes a source may need to put a group's bytes together.
inline constexpr int kStitchSpan = 2 * kGroupSpan - 1;

// Values a group with runs takes from the block beyond its own: its last
// entry stores that many copies, whatever its run (see the block loops).
inline constexpr int kRunStores = 4;

struct GroupRead {
  int values = 0;
  bool flagged = false;
  std::uint64_t all = ~std::uint64_t{0};  // without runs: the numbers ORed (or all bits)
};

// Reads the group whose flags byte is at pos, above the bound, when it can
// be read whole (see decodePlainGroup and decodeRunGroup) and, if it has
// runs, its values and kRunStores - 1 more fit room; moves pos below it.
template <bool kBitOps, class Source>
[[gnu::always_inline]] inline GroupRead readGroup(const Source& src, int& pos, int bound, int room,
                                                  std::uint64_t* nums, std::uint32_t* runs) {
  if (pos <= bound) return {};
  std::uint8_t scratch[kStitchSpan];
  const std::uint8_t* q = src.groupSpan(pos, scratch);
  const unsigned flags = q[kGroupSpan - 1];
  if (flags == 0) [[likely]] {
    std::uint64_t all;
    const int used = kBitOps ? plainGroupWithBitOps(q, pos - 1 - bound, nums, all)
                             : plainGroup(q, pos - 1 - bound, nums, all);
    if (used < 0) return {};
    pos -= used + 1;
    return {kGroupSize, false, all};
  }
  int values = 0;
  const int used = kBitOps ? runGroupWithBitOps(q, flags, pos - 1 - bound, nums, runs, values)
                           : runGroup(q, flags, pos - 1 - bound, nums, runs, values);
  if (used < 0 || values + kRunStores - 1 > room) return {};
  pos -= used + 1;
  return {values, true};
}

// Whether the processor has the 512-bit vector operations the group loops
// below are compiled for (AVX-512 with byte permutes and compresses, VBMI
// and VBMI2, and the 64-bit integer conversions of DQ), besides the fast bit
// operations: groups without runs are then decoded whole in vector registers
// and turned into timestamps or values there. False until the check has run;
// the tests clear it, as fastBitOps, to check the other variants too.
#if defined(__x86_64__) && defined(__GNUC__)
#define QUARVEL_HAS_VECTOR_GROUPS 1
#define QUARVEL_VECTOR_TARGET                                                           \
  [[gnu::target(                                                                        \
      "avx512f,avx512bw,avx512vl,avx512dq,avx512vbmi,avx512vbmi2,bmi,bmi2,lzcnt,movbe," \
      "popcnt")]]
inline bool detectVectorGroups() {
  __builtin_cpu_init();
  return detectFastBitOps() && __builtin_cpu_supports("avx512f") &&
         __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512vl") &&
         __builtin_cpu_supports("avx512dq") && __builtin_cpu_supports("avx512vbmi") &&
         __builtin_cpu_supports("avx512vbmi2");
}
inline bool vectorGroups = detectVectorGroups();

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
#else
inline bool vectorGroups = false;
#endif

// Writes entries at the end of a chunk held in a ContinuousBuffer.
struct EntryWriter {
  int pos = 0;               // chunk size; where the next byte goes
  std::uint64_t last = 0;    // encoded number of the newest entry
  std::uint16_t length = 0;  // run length of the newest entry, 0 when it has no field
  int numIdx = 0;            // address of the first byte of the newest entry's varint

  // encodeNewDeltaOfDelta / encodeNewDelta: a new entry, then flags f and count c.
  void encodeNew(conbuf::ContinuousBuffer& buf, std::uint64_t n, std::uint8_t f, std::uint8_t c) {
    last = n;
    numIdx = pos;
    pos += buf.ReversePutVarUint64(pos, n);
    buf.SetByte(pos, f);
    buf.SetByte(pos + 1, c);
    pos += 2;
  }

  // appendNewDeltaOfDelta / appendNewDelta.
  [[gnu::always_inline]] void appendNew(conbuf::ContinuousBuffer& buf, std::uint64_t n) {
    length = 0;
    // Fast path: the old flags and count bytes and the new entry with its two
    // trailing bytes (at most 2 + 9 + 2 bytes) lie in one chunk.
    std::uint8_t* p = buf.Window(pos - 2, 2 + bin::kMaxVarintLength + 2);
    if (p == nullptr || n >= (std::uint64_t{1} << 56)) [[unlikely]] {
      appendNewSlow(buf, n);
      return;
    }
    std::uint8_t f = p[0];
    std::uint8_t c = p[1];
    std::uint8_t* entry = p;
    if (c == kGroupSize) {
      // The last group is full: its flags byte stays, the count byte goes.
      entry = p + 1;
      f = 0;
      c = 1;
    } else {
      c = static_cast<std::uint8_t>(c + 1);
    }
    numIdx = pos - 2 + static_cast<int>(entry - p);
    last = n;
    // The groups from the least significant (highest address) down to the
    // one with the end mark (lowest address).
    int len = varintLength(n);
    for (int i = len - 1; i > 0; --i) {
      entry[i] = static_cast<std::uint8_t>(n & 0x7F);
      n >>= 7;
    }
    entry[0] = static_cast<std::uint8_t>(n | 0x80);
    entry[len] = f;
    entry[len + 1] = c;
    pos = numIdx + len + 2;
  }

  [[gnu::noinline]] void appendNewSlow(conbuf::ContinuousBuffer& buf, std::uint64_t n) {
    std::uint8_t f = buf.GetByte(pos - 2);
    std::uint8_t c = buf.GetByte(pos - 1);
    if (c == kGroupSize) {
      pos -= 1;
      encodeNew(buf, n, 0, 1);
    } else {
      pos -= 2;
      encodeNew(buf, n, f, static_cast<std::uint8_t>(c + 1));
    }
  }

  void encode2bLength(conbuf::ContinuousBuffer& buf) const {
    unsigned v = static_cast<unsigned>(length) - 2;
    if (std::uint8_t* p = buf.Window(numIdx - 2, 2)) {
      p[0] = static_cast<std::uint8_t>(v >> 7);
      p[1] = static_cast<std::uint8_t>((v & 0x7F) | 0x80);
      return;
    }
    buf.SetByte(numIdx - 1, static_cast<std::uint8_t>((v & 0x7F) | 0x80));
    buf.SetByte(numIdx - 2, static_cast<std::uint8_t>(v >> 7));
  }

  // The number equals the newest entry's: extend its run.
  void extend(conbuf::ContinuousBuffer& buf) {
    if (length == 0) {
      // Make room for a one-byte run-length field in front of the varint:
      // the newest entry's varint and its flags and count bytes move up.
      length = 2;
      const int moved = pos - numIdx;  // at most 9 + 2 bytes
      if (std::uint8_t* p = buf.Window(numIdx, moved + 1)) {
        for (int i = moved; i > 0; --i) p[i] = p[i - 1];
        p[0] = 0;
        p[moved - 1] |= flagBit(p[moved]);
        pos += 1;
        numIdx += 1;
        return;
      }
      buf.ShiftOnePosToRight(numIdx, pos);
      pos += 1;
      buf.SetByte(numIdx, 0);
      numIdx += 1;
      buf.SetFlag(pos - 2, flagBit(buf.GetByte(pos - 1)));
      return;
    }
    int run = length + 1;
    if (run < kWideRunLength) {
      length = static_cast<std::uint16_t>(run);
      buf.SetByte(numIdx - 1, static_cast<std::uint8_t>(run - 2));
    } else if (run == kWideRunLength) {
      length = static_cast<std::uint16_t>(run);
      buf.ShiftOnePosToRight(numIdx, pos);
      pos += 1;
      numIdx += 1;
      encode2bLength(buf);
    } else if (run <= kMaxRunLength) {
      length = static_cast<std::uint16_t>(run);
      encode2bLength(buf);
    } else {
      appendNew(buf, last);
    }
  }

  void add(conbuf::ContinuousBuffer& buf, std::uint64_t n) {
    if (n != last) {
      appendNew(buf, n);
    } else {
      extend(buf);
    }
  }

  // Growth of pos that add(n) would cause.
  int space(const conbuf::ContinuousBuffer& buf, std::uint64_t n) const {
    if (n == last) {
      if (length == 0) return 1;
      int run = length + 1;
      if (run < kWideRunLength) return 0;
      if (run == kWideRunLength) return 1;
      if (run <= kMaxRunLength) return 0;
    }
    return varintLength(n) + (buf.GetByte(pos - 1) == kGroupSize ? 1 : 0);
  }

  // Rebuilds last, numIdx and length from the newest entry of a chunk of pos
  // bytes. A newest number that cannot be decoded stops the process with
  // errPrefix followed by the read error.
  void restore(const conbuf::ContinuousBuffer& buf, std::string_view errPrefix) {
    std::uint8_t c = buf.GetByte(pos - 1);
    std::uint8_t f = buf.GetByte(pos - 2);
    bin::VarintResult r = buf.ReverseGetVarUint64(pos - 3);
    if (!r.ok) Panic(std::string(errPrefix) + Error::EndOfStream().message());
    last = r.value;
    numIdx = pos - r.length - 2;
    length = 0;
    if (f & flagBit(c)) length = buf.DecodeRunLength(pos - r.length - 3).first;
  }
};

// Byte access of the readers over a ContinuousBuffer: the general operations
// for the few entries that the readers do not take from a window, and the
// window itself, one 512-byte chunk.
class BufferSource {
 public:
  explicit BufferSource(const conbuf::ContinuousBuffer& buf) : buf_(&buf) {}
  std::uint8_t byte(int i) const {
    return buf_->GetByte(i);
  }  // stops the process outside the buffer
  std::uint32_t uint32At0() const { return buf_->GetUint32(0); }
  bin::VarintResult varint(int i) const { return buf_->GetVarUint64(i); }
  bin::VarintResult reverseVarint(int i) const { return buf_->ReverseGetVarUint64(i); }
  std::pair<std::uint16_t, int> runLength(int i) const { return buf_->DecodeRunLength(i); }
  // The chunk holding address i (which lies in the buffer): its bytes and
  // the address of its first byte.
  std::pair<const std::uint8_t*, int> window(int i) const {
    const int lo = i - i % conbuf::kChunkSize;
    const std::uint8_t* p = buf_->Window(lo, conbuf::kChunkSize);
    if (p == nullptr) (void)buf_->GetByte(i);  // out of range: stops the process
    return {p, lo};
  }
  // The kGroupSpan bytes that end at address a (which lies in the buffer),
  // addresses below 0 reading as 0: in place when they lie in one chunk,
  // else copied into scratch (kStitchSpan bytes).
  const std::uint8_t* groupSpan(int a, std::uint8_t* scratch) const {
    if (const std::uint8_t* p = buf_->Window(a - (kGroupSpan - 1), kGroupSpan)) return p;
    return stitch(*buf_, a, scratch);
  }

#if QUARVEL_HAS_VECTOR_GROUPS
  // Whether address a (a flags byte) lies in the buffer and holds 0, as the
  // flags byte of a group without runs does.
  bool noRunsAt(int a) const {
    const std::uint8_t* p = buf_->Window(a, 1);
    return p != nullptr && *p == 0;
  }

  // The group bytes at address a (see GroupBytes), false when a lies
  // outside the buffer; keeps the chunk of the last address asked about, as
  // the group loops move through a chunk before they leave it.
  class GroupCursor {
   public:
    explicit GroupCursor(const BufferSource& src) : buf_(src.buf_) {}
    bool operator()(int a, GroupBytes& g) {
      if (static_cast<unsigned>(a - lo_) >= static_cast<unsigned>(conbuf::kChunkSize)) {
        if (a < 0 || a >= buf_->Capacity()) return false;
        const auto& chunks = buf_->Chunks();
        const int c = a / conbuf::kChunkSize;
        lo_ = c * conbuf::kChunkSize;
        base_ = chunks[static_cast<std::size_t>(c)]->data();
        prevBase_ = c == 0 ? nullptr : chunks[static_cast<std::size_t>(c) - 1]->data();
      }
      const int off = a - lo_;
      g.cur = offsetAddress(base_, off - 64);
      if (off >= 64) [[likely]] {
        g.inCur = ~std::uint64_t{0};
        return true;
      }
      // The bytes below the chunk come from the tail of the previous one.
      g.inCur = off == 0 ? 0 : ~std::uint64_t{0} << (64 - off);
      g.prev =
          prevBase_ == nullptr ? nullptr : offsetAddress(prevBase_, conbuf::kChunkSize + off - 64);
      return true;
    }

   private:
    const conbuf::ContinuousBuffer* buf_;
    int lo_ = -conbuf::kChunkSize;  // no chunk yet
    const std::uint8_t* base_ = nullptr;
    const std::uint8_t* prevBase_ = nullptr;
  };
#endif

 private:
  [[gnu::noinline]] static const std::uint8_t* stitch(const conbuf::ContinuousBuffer& buf, int a,
                                                      std::uint8_t* scratch) {
    (void)buf.GetByte(a);                       // out of range: stops the process
    const int lo = a - a % conbuf::kChunkSize;  // a's chunk starts here
    if (a - (kGroupSpan - 1) >= 0) {
      // The tail of the previous chunk and the head of a's chunk, copied
      // whole (fixed sizes, no loop): scratch[i] is address lo - (kGroupSpan - 1) + i.
      std::memcpy(scratch, buf.Window(lo - (kGroupSpan - 1), kGroupSpan - 1), kGroupSpan - 1);
      std::memcpy(scratch + kGroupSpan - 1, buf.Window(lo, kGroupSpan), kGroupSpan);
      return scratch + (a - lo);
    }
    int i = 0;
    for (int addr = a - (kGroupSpan - 1); addr < 0; ++addr) scratch[i++] = 0;
    while (i < kGroupSpan) {
      // The rest of this address's chunk, up to a.
      const int addr = a - (kGroupSpan - 1) + i;
      const int n = std::min(a + 1 - addr, conbuf::kChunkSize - addr % conbuf::kChunkSize);
      std::memcpy(scratch + i, buf.Window(addr, n), static_cast<std::size_t>(n));
      i += n;
    }
    return scratch;
  }

  const conbuf::ContinuousBuffer* buf_;
};

// Byte access of the readers over a plain array holding exactly one chunk.
// Reads outside the array stop the process ("out of range"), as they can only
// come from damaged bytes.
class ArraySource {
 public:
  explicit ArraySource(std::span<const std::uint8_t> a) : a_(a) {}
  std::uint8_t byte(int i) const {
    check(i);
    return a_[static_cast<std::size_t>(i)];
  }
  std::uint32_t uint32At0() const {
    check(3);
    return bin::GetUint32(a_.data());
  }
  bin::VarintResult varint(int i) const {
    if (i < 0 || static_cast<std::size_t>(i) > a_.size()) outOfRange();
    return bin::DecodeVarUint64(a_.subspan(static_cast<std::size_t>(i)));
  }
  // The array cut after i.
  bin::VarintResult reverseVarint(int i) const {
    if (i < 0) return {};
    check(i);
    return bin::ReverseDecodeVarUint64(a_.first(static_cast<std::size_t>(i) + 1));
  }
  std::pair<std::uint16_t, int> runLength(int i) const {
    std::uint8_t b1 = byte(i);
    if ((b1 & 0x80) == 0) return {static_cast<std::uint16_t>(b1 + 2), 1};
    std::uint8_t b2 = byte(i - 1);
    return {static_cast<std::uint16_t>(((b1 & 0x7F) | (b2 << 7)) + 2), 2};
  }
  // The whole array is one window.
  std::pair<const std::uint8_t*, int> window(int i) const {
    check(i);
    return {a_.data(), 0};
  }
  // The kGroupSpan bytes that end at address a, addresses below 0 reading as
  // 0: in place, or near the array's start copied into scratch.
  const std::uint8_t* groupSpan(int a, std::uint8_t* scratch) const {
    check(a);
    if (a >= kGroupSpan - 1) return a_.data() + (a - (kGroupSpan - 1));
    const std::size_t zeros = static_cast<std::size_t>(kGroupSpan - 1 - a);
    std::memset(scratch, 0, zeros);
    std::memcpy(scratch + zeros, a_.data(), static_cast<std::size_t>(a) + 1);
    return scratch;
  }

#if QUARVEL_HAS_VECTOR_GROUPS
  // As BufferSource's.
  bool noRunsAt(int a) const {
    return a >= 0 && static_cast<std::size_t>(a) < a_.size() &&
           a_[static_cast<std::size_t>(a)] == 0;
  }

  // The group bytes at address a (see GroupBytes), false outside the array.
  class GroupCursor {
   public:
    explicit GroupCursor(const ArraySource& src) : a_(src.a_) {}
    bool operator()(int a, GroupBytes& g) const {
      if (a < 0 || static_cast<std::size_t>(a) >= a_.size()) return false;
      g.cur = offsetAddress(a_.data(), a - 64);
      g.inCur = a >= 64 ? ~std::uint64_t{0} : a == 0 ? 0 : ~std::uint64_t{0} << (64 - a);
      return true;
    }

   private:
    std::span<const std::uint8_t> a_;
  };
#endif

 private:
  void check(int i) const {
    if (i < 0 || static_cast<std::size_t>(i) >= a_.size()) outOfRange();
  }
  [[noreturn]] static void outOfRange() { Panic("out of range"); }

  std::span<const std::uint8_t> a_;
};

// Walks the entry area of a chunk in a ContinuousBuffer from the newest
// entry to the oldest.
//
// Entries are read from a window of contiguous bytes (the whole array, or
// the 512-byte chunk of a buffer that holds them) with one unaligned 8-byte
// load: the number's length is where its end mark sits (the varint's other
// bytes have their top bit clear), and its 7-bit groups are gathered with
// word operations instead of a branch per byte, whose exits the branch
// predictor cannot follow when entries vary in length. The few entries within
// ten bytes above the start of the window (so possibly crossing a chunk
// border), nine-byte numbers and the newest entry take the general path,
// which reads byte by byte through the Source and moves the window.
template <class Source>
class WindowEntryReader {
 public:
  int bound = 0;             // the entry area starts here
  std::uint16_t length = 0;  // repeats still to produce from the current run

  // Reads the count and flags bytes at the end of a chunk of `size` bytes.
  void start(const Source& src, int size) {
    const unsigned c = src.byte(size - 1);
    const unsigned s8 = src.byte(size - 2);
    pos_ = size - 3;
    // A count byte outside 1..8 (damaged bytes) flags nothing, and no flags
    // byte of an older group is read after it.
    flags_ = (c >= 1 && c <= kGroupSize) ? (s8 | kStopBit) >> (kGroupSize - c) : 0;
    fastLo_ = kNoWindow;
  }

  // The newest entry's number (right after start).
  std::uint64_t first(const Source& src) {
    Slow s = slowNext(*this, src, false);
    *this = s.r;
    return s.value;
  }

  // The next older entry's number; false when none is left.
  [[gnu::always_inline]] bool next(const Source& src, std::uint64_t& value) {
    if (pos_ >= fastLo_) [[likely]] {  // also above the bound
      const std::uint8_t* p = reinterpret_cast<const std::uint8_t*>(origin_ + pos_);
      if (flags_ == 1) {  // the group is done: its older neighbour's flags byte
        flags_ = *p | kStopBit;
        --p;
        --pos_;
      }
      const std::uint64_t x = __builtin_bswap64(bin::GetUint64(p - 7));  // byte 0 is at p
      const std::uint64_t marks = x & 0x8080808080808080ull;
      if (marks != 0) [[likely]] {
        int len = 1;
        // One-byte numbers (small steps of a regular series) skip the gathering.
        if ((x & 0x80) != 0) {
          value = x & 0x7F;
        } else {
          len = (std::countr_zero(marks) >> 3) + 1;
          // Keep the bytes up to the lowest end mark, without the mark itself.
          value = gatherGroups(x & ((marks ^ (marks - 1)) >> 1), len);
        }
        pos_ -= len;
        const bool flagged = flags_ & 1;
        flags_ >>= 1;
        if (flagged) {
          const std::uint8_t b1 = p[-len];
          if ((b1 & 0x80) == 0) {
            length = static_cast<std::uint16_t>(b1 + 2);
            pos_ -= 1;
          } else {
            length = static_cast<std::uint16_t>(((b1 & 0x7F) | (p[-len - 1] << 7)) + 2);
            pos_ -= 2;
          }
        }
        return true;
      }
      Slow s = slowNext(*this, src, false);  // a nine-byte number
      *this = s.r;
      value = s.value;
      return true;
    }
    if (pos_ < bound) return false;
    Slow s = slowNext(*this, src, true);
    *this = s.r;
    value = s.value;
    return true;
  }

  // When the next entries form a whole group that can be read at once (see
  // readGroup): reads it into nums
  // and runs, newest first. Otherwise reads nothing (use next).
  template <bool kBitOps>
  [[gnu::always_inline]] GroupRead group(const Source& src, int room, std::uint64_t* nums,
                                         std::uint32_t* runs) {
    if (flags_ != 1) return {};
    return readGroup<kBitOps>(src, pos_, bound, room, nums, runs);
  }

  // Whether the next entry starts a group, whose flags byte is then at
  // groupPos(); the vector group loops move it with setGroupPos past the
  // groups they read.
  bool atGroup() const { return flags_ == 1; }
  int groupPos() const { return pos_; }
  void setGroupPos(int pos) { pos_ = pos; }

 private:
  static constexpr unsigned kStopBit = 1u << kGroupSize;
  static constexpr int kNoWindow = 1 << 30;
  // Bytes an entry may take below its first address pos: a flags byte, an
  // eight-byte number and a two-byte run-length field.
  static constexpr int kReach = 1 + 8 + 2 - 1;

  // The 7-bit groups of a number of len bytes, the least significant in byte
  // 0 of x, every top bit clear and the bytes above len zero.
  static std::uint64_t gatherGroups(std::uint64_t x, int len) {
    x = (x & 0x007F007F007F007Full) | ((x >> 1) & 0x3F803F803F803F80ull);
    if (len > 2) {
      x = (x & 0x00003FFF00003FFFull) | ((x >> 2) & 0x0FFFC0000FFFC000ull);
      if (len > 4) x = (x & 0x0FFFFFFFull) | ((x >> 4) & 0x00FFFFFFF0000000ull);
    }
    return x;
  }

  struct Slow {
    WindowEntryReader r;
    std::uint64_t value;
  };
  // The general path, byte by byte; it then places the window over the
  // address of the next entry. Reader and source go in and out by value, so
  // that no address of the decompressor escapes and its hot state can stay in
  // registers. A number that cannot be decoded stops the process with the
  // read error.
  [[gnu::noinline]] static Slow slowNext(WindowEntryReader r, Source src, bool readFlags) {
    if (readFlags && r.flags_ == 1) {
      r.flags_ = src.byte(r.pos_) | kStopBit;
      r.pos_ -= 1;
    }
    const bool flagged = r.flags_ & 1;
    r.flags_ >>= 1;
    bin::VarintResult v = src.reverseVarint(r.pos_);
    if (!v.ok) Panic(Error::EndOfStream().message());
    r.pos_ -= v.length;
    if (flagged) {
      auto [run, used] = src.runLength(r.pos_);
      r.length = run;
      r.pos_ -= used;
    }
    r.fastLo_ = kNoWindow;
    if (r.pos_ >= r.bound) {
      auto [base, lo] = src.window(r.pos_);
      r.origin_ = reinterpret_cast<std::uintptr_t>(base) - static_cast<std::uintptr_t>(lo);
      r.fastLo_ = std::max(lo + kReach, r.bound);
    }
    return {r, v.value};
  }

  int pos_ = 0;                // next address to read, moving downwards
  unsigned flags_ = 0;         // flag bits of the group being read, the next entry's at
                               // bit 0, a stop bit above the group's oldest entry
  int fastLo_ = kNoWindow;     // entries at pos_ >= fastLo_ are read from the window
  std::uintptr_t origin_ = 0;  // where address 0 would lie if the window reached it
};

// Walks the entry area of a chunk in a plain array from the newest entry to
// the oldest, byte by byte through the Source's checked reads. Over an array
// this measured faster than the word-at-a-time window reader above, whose
// gain lies in leaving the buffer's chunk borders out of the hot path.
template <class Source>
class ByteEntryReader {
 public:
  int bound = 0;             // the entry area starts here
  std::uint16_t length = 0;  // repeats still to produce from the current run

  // Reads the count and flags bytes at the end of a chunk of `size` bytes.
  void start(const Source& src, int size) {
    idxOf8_ = (kGroupSize - src.byte(size - 1)) & 0xFF;
    s8_ = src.byte(size - 2);
    pos_ = size - 3;
  }

  // The newest entry's number (right after start).
  std::uint64_t first(const Source& src) { return readVar(src); }

  // The next older entry's number; false when none is left.
  bool next(const Source& src, std::uint64_t& value) {
    if (pos_ < bound) return false;
    if (idxOf8_ == 0) {
      s8_ = src.byte(pos_);
      pos_ -= 1;
    }
    value = readVar(src);
    return true;
  }

  // As WindowEntryReader::group.
  template <bool kBitOps>
  [[gnu::always_inline]] GroupRead group(const Source& src, int room, std::uint64_t* nums,
                                         std::uint32_t* runs) {
    if (idxOf8_ != 0) return {};
    return readGroup<kBitOps>(src, pos_, bound, room, nums, runs);
  }

  // As WindowEntryReader's.
  bool atGroup() const { return idxOf8_ == 0; }
  int groupPos() const { return pos_; }
  void setGroupPos(int pos) { pos_ = pos; }

 private:
  // readVar: the number of the entry ending at pos, and its run length; a
  // number that cannot be decoded stops the process with the read error.
  std::uint64_t readVar(const Source& src) {
    bin::VarintResult r = src.reverseVarint(pos_);
    if (!r.ok) Panic(Error::EndOfStream().message());
    pos_ -= r.length;
    if (idxOf8_ < kGroupSize && ((s8_ >> idxOf8_) & 1)) {
      auto [run, used] = src.runLength(pos_);
      length = run;
      pos_ -= used;
    }
    idxOf8_ = idxOf8_ == kGroupSize - 1 ? 0 : idxOf8_ + 1;
    return r.value;
  }

  int pos_ = 0;          // next address to read, moving downwards
  unsigned idxOf8_ = 0;  // flag bit of the entry read next
  std::uint8_t s8_ = 0;  // flags byte of the group being read
};

class ArraySource;
template <class Source>
using EntryReader = std::conditional_t<std::is_same_v<Source, ArraySource>, ByteEntryReader<Source>,
                                       WindowEntryReader<Source>>;

// The timestamp decoder behind both timestamp decompressors.
template <class Source>
class TimestampReader {
 public:
  TimestampReader(Source src, int size) : src_(src), size_(size) {}

  std::pair<std::uint32_t, bool> next() {
    if (step_ == 2) [[likely]] {
      if (r_.length > 0) {
        --r_.length;
        lastUnixtime_ -= delta_;
        return {lastUnixtime_, false};
      }
      std::uint64_t v;
      if (!r_.next(src_, v)) return {0, true};
      return {apply(v), false};
    }
    if (step_ == 0) {
      if (size_ == 0) return {0, true};
      lastUnixtime_ = src_.uint32At0();
      step_ = 1;
      return {lastUnixtime_, false};
    }
    if (size_ == 4) return {0, true};
    bin::VarintResult b = src_.varint(4);
    if (!b.ok) Panic(Error::EndOfStream().message());
    baseDelta_ = static_cast<std::uint32_t>(b.value);
    r_.bound = 4 + b.length;
    r_.start(src_, size_);
    step_ = 2;
    return {apply(r_.first(src_)), false};
  }

  // Up to max next timestamps into out; how many (0 at the end). The same
  // sequence as calls of next: the two may be mixed.
  int nextBlock(std::uint32_t* out, int max) {
#if QUARVEL_HAS_VECTOR_GROUPS
    if (vectorGroups) return blockWithVectors(out, max);
#endif
    if (fastBitOps) return blockWithBitOps(out, max);
    return block<false>(out, max);
  }

 private:
  QUARVEL_BIT_OPS_TARGET int blockWithBitOps(std::uint32_t* out, int max) {
    return block<true>(out, max);
  }

#if QUARVEL_HAS_VECTOR_GROUPS
  QUARVEL_VECTOR_TARGET int blockWithVectors(std::uint32_t* out, int max) {
    return block<true, true>(out, max);
  }

  // Turns the numbers of a group into its eight timestamps at out[k..]: the
  // deltas, their running sums across the lanes, and those taken from the
  // timestamp before the group (in every lane of t).
  struct VectorTimestamps {
    std::uint32_t* out;
    __m256i base;
    __m256i t;
    __m256i deltas;
    [[gnu::always_inline]] QUARVEL_VECTOR_TARGET void operator()(__m512i nums, int k) {
      const __m256i zero = _mm256_setzero_si256();
      deltas = _mm256_add_epi32(_mm512_maskz_cvtepi64_epi32(0xFF, decodeZigZag8(nums)), base);
      __m256i sums = _mm256_add_epi32(deltas, _mm256_alignr_epi32(deltas, zero, 7));
      sums = _mm256_add_epi32(sums, _mm256_alignr_epi32(sums, zero, 6));
      sums = _mm256_add_epi32(sums, _mm256_alignr_epi32(sums, zero, 4));
      const __m256i ts = _mm256_sub_epi32(t, sums);
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + k), ts);
      t = _mm256_permutexvar_epi32(_mm256_set1_epi32(kGroupSize - 1), ts);
    }
  };

  // The groups without runs from the flags byte at pos on into out (see
  // plainGroupsInVectors), going on from the timestamp t; also the last
  // timestamp and delta made. A call of its own (the compiler cannot inline
  // vector code into the block loop), made once for a stretch of groups,
  // its state passed by value so that the block loop's stays in registers.
  struct TimestampRun {
    VectorRun run;
    std::uint32_t t;
    std::uint32_t delta;
  };
  [[gnu::noinline]] QUARVEL_VECTOR_TARGET static TimestampRun timestampsInVectors(
      const Source& src, int pos, int bound, std::uint32_t* out, int room, std::uint32_t base,
      std::uint32_t t) {
    VectorTimestamps sink{out, _mm256_set1_epi32(static_cast<int>(base)),
                          _mm256_set1_epi32(static_cast<int>(t)), _mm256_setzero_si256()};
    const VectorRun run = plainGroupsInVectors(src, pos, bound, room, sink);
    return {run, static_cast<std::uint32_t>(_mm256_cvtsi256_si32(sink.t)),
            static_cast<std::uint32_t>(_mm256_extract_epi32(sink.deltas, kGroupSize - 1))};
  }
#endif

  template <bool kBitOps, bool kVectors = false>
  [[gnu::always_inline]] int block(std::uint32_t* out, int max) {
    int n = 0;
    while (step_ != 2 && n < max) {  // the newest timestamp and the first entry
      auto [t, done] = next();
      if (done) return n;
      out[n++] = t;
    }
    if (n >= max) return n;
    // The state in locals, so that the stores into out cannot alias it.
    EntryReader<Source> r = r_;
    const Source src = src_;
    const std::uint32_t base = baseDelta_;
    std::uint32_t t = lastUnixtime_;
    std::uint32_t delta = delta_;
    const auto take = [&](std::uint64_t zigzag) {
      delta = base + static_cast<std::uint32_t>(bin::DecodeZigZag(zigzag));
      t -= delta;
      out[n++] = t;
    };
    // An entry of a run-length group: kRunStores stores whatever its
    // length, so that short runs take no branch (the group leaves room).
    const auto takeRun = [&](std::uint64_t zigzag, std::uint32_t run) {
      delta = base + static_cast<std::uint32_t>(bin::DecodeZigZag(zigzag));
      for (int i = 0; i < kRunStores; ++i)
        out[n + i] = t - static_cast<std::uint32_t>(i + 1) * delta;
      if (run > kRunStores) [[unlikely]] {
        for (std::uint32_t i = kRunStores; i < run; ++i) {
          out[n + static_cast<int>(i)] = t - (i + 1) * delta;
        }
      }
      t -= run * delta;
      n += static_cast<int>(run);
    };
    while (n < max) {
      if (r.length > 0) {
        const int k = std::min<int>(r.length, max - n);
        for (int i = 0; i < k; ++i) out[n + i] = t - static_cast<std::uint32_t>(i + 1) * delta;
        t -= static_cast<std::uint32_t>(k) * delta;
        n += k;
        r.length = static_cast<std::uint16_t>(r.length - k);
        continue;
      }
#if QUARVEL_HAS_VECTOR_GROUPS
      if constexpr (kVectors) {
        if (max - n >= kGroupSize && r.atGroup() && src.noRunsAt(r.groupPos())) {
          const TimestampRun v =
              timestampsInVectors(src, r.groupPos(), r.bound, out + n, max - n, base, t);
          if (v.run.values > 0) {
            n += v.run.values;
            r.setGroupPos(v.run.pos);
            t = v.t;
            delta = v.delta;
            continue;
          }
        }
      }
#endif
      if (max - n >= kGroupSize) {
        std::uint64_t nums[kGroupSize];
        std::uint32_t runs[kGroupSize];
        const GroupRead g = r.template group<kBitOps>(src, max - n, nums, runs);
        if (g.values > 0) {
          if (!g.flagged) {
            for (std::uint64_t zigzag : nums) take(zigzag);
          } else {
            for (int k = 0; k < kGroupSize; ++k) takeRun(nums[k], runs[k]);
          }
          continue;
        }
      }
      std::uint64_t zigzag;
      if (!r.next(src, zigzag)) break;
      take(zigzag);
      if (r.length > 0) --r.length;
    }
    r_ = r;
    lastUnixtime_ = t;
    delta_ = delta;
    return n;
  }

  // readVar's arithmetic on the entry's number, the zig-zag dod.
  std::uint32_t apply(std::uint64_t zigzag) {
    delta_ = baseDelta_ + static_cast<std::uint32_t>(bin::DecodeZigZag(zigzag));
    lastUnixtime_ -= delta_;
    if (r_.length > 0) --r_.length;
    return lastUnixtime_;
  }

  Source src_;
  int size_;
  std::uint8_t step_ = 0;  // 0 before the first value, 1 after it, 2 in the entry area
  std::uint32_t lastUnixtime_ = 0;
  std::uint32_t baseDelta_ = 0;
  std::uint32_t delta_ = 0;  // the base delta plus the dod of the entry being replayed
  EntryReader<Source> r_;
};

// Scaling of values to the codecs' integers. Encode takes the scaled value
// (value times coef) and gives the encoded entry number, or nothing when the
// integer conversion would be undefined (NaN, infinities, magnitudes beyond
// the codec's range). Decode turns an encoded number back into D / coef.
// What scaling adds to a scaled value (or difference) before cutting it
// towards zero, so that a value given with at most the metric's digits is not
// cut one unit low by the rounding error of value x coef: 1e-6, or, where the
// scaled magnitudes (magnitude: the larger of |value| and |first value|,
// times coef) are so large that their rounding error passes 1e-6 (beyond
// about 10^9 units), four times that error's bound, but never more than a
// quarter of a unit (near 2^53 units a double holds no finer steps, and an
// integer there must stay itself). Below 10^9 units it is exactly 1e-6, so
// such values scale to the same integers as always; decimals beyond the
// digits are still cut off.
inline double ValueSlack(double magnitude) {
  return std::clamp(magnitude * 0x1p-50, 0.000001, 0.25);
}

struct InstantScale {
  static constexpr MetricType kType = MetricType::Instant;
  static bool accepts(double v) { return std::isfinite(v); }
  // x scaled, slack as ValueSlack gives it.
  static std::optional<std::uint64_t> encode(double x, double slack) {
    // x > 0 gains the slack, anything else loses it; for x = +0 either way
    // cuts to 0, so copysign gives the same integers without a branch that a
    // gauge wobbling around its first value would mispredict.
    double y = x + std::copysign(slack, x);
    if (!(y >= -0x1p63 && y < 0x1p63)) return std::nullopt;
    return bin::EncodeZigZag(static_cast<std::int64_t>(y));
  }
  static double decode(std::uint64_t u, double coef) {
    return static_cast<double>(bin::DecodeZigZag(u)) / coef;
  }
#if defined(__SSE2__)
  // decode(u[i], coef) + first for two numbers below 2^52, bit for bit:
  // their signed forms lie in -2^51..2^51, where adding them to 1.5 * 2^52
  // gives the double whose value minus 1.5 * 2^52 is the number exactly.
  static __m128d decodePair(__m128i u, __m128d coef, __m128d first) {
    const __m128i sign = _mm_sub_epi64(_mm_setzero_si128(), _mm_and_si128(u, _mm_set1_epi64x(1)));
    const __m128i n = _mm_xor_si128(_mm_srli_epi64(u, 1), sign);
    const __m128d magic = _mm_set1_pd(0x1.8p52);
    const __m128d d =
        _mm_sub_pd(_mm_castsi128_pd(_mm_add_epi64(n, _mm_castpd_si128(magic))), magic);
    return _mm_add_pd(_mm_div_pd(d, coef), first);
  }
#endif
#if QUARVEL_HAS_VECTOR_GROUPS
  // decode(u[i], coef) + first for eight numbers: the conversion rounds as
  // the scalar one does.
  [[gnu::always_inline]] QUARVEL_VECTOR_TARGET static __m512d decode8(__m512i u, __m512d coef,
                                                                      __m512d first) {
    return _mm512_add_pd(_mm512_div_pd(_mm512_cvtepi64_pd(decodeZigZag8(u)), coef), first);
  }
#endif
};

struct CumulativeScale {
  static constexpr MetricType kType = MetricType::Cumulative;
  static bool accepts(double v) { return std::isfinite(v) && v >= 0; }
  static std::optional<std::uint64_t> encode(double x, double slack) {
    double y = x + slack;
    // Truncation towards zero is defined for everything above -1.
    if (!(y > -1.0 && y < 0x1p64)) return std::nullopt;
    return static_cast<std::uint64_t>(y);
  }
  static double decode(std::uint64_t u, double coef) { return static_cast<double>(u) / coef; }
#if defined(__SSE2__)
  // As InstantScale::decodePair: 2^52 + u has the bits of 2^52 and u.
  static __m128d decodePair(__m128i u, __m128d coef, __m128d first) {
    const __m128d magic = _mm_set1_pd(0x1p52);
    const __m128d d = _mm_sub_pd(_mm_castsi128_pd(_mm_or_si128(u, _mm_castpd_si128(magic))), magic);
    return _mm_add_pd(_mm_div_pd(d, coef), first);
  }
#endif
#if QUARVEL_HAS_VECTOR_GROUPS
  [[gnu::always_inline]] QUARVEL_VECTOR_TARGET static __m512d decode8(__m512i u, __m512d coef,
                                                                      __m512d first) {
    return _mm512_add_pd(_mm512_div_pd(_mm512_cvtepu64_pd(u), coef), first);
  }
#endif
};

inline double coefFor(std::uint8_t fracDigits) {
  return fracDigits == 0 ? 1.0 : std::pow(10.0, fracDigits);
}

// The value decoder behind all value decompressors.
template <class Source, class Scale>
class ValueReader {
 public:
  ValueReader(Source src, int size, std::uint8_t fracDigits)
      : src_(src), size_(size), coef_(coefFor(fracDigits)) {}

  std::pair<double, bool> next() {
    if (r_.length > 0) {
      --r_.length;
      return {lastValue_, false};
    }
    if (started_) [[likely]] {
      std::uint64_t v;
      if (!r_.next(src_, v)) return {0, true};
      return {apply(v), false};
    }
    bin::VarintResult f = src_.varint(0);
    if (!f.ok) Panic(Error::EndOfStream().message());
    firstValue_ = Scale::decode(f.value, coef_);
    r_.bound = f.length;
    r_.start(src_, size_);
    started_ = true;
    return {apply(r_.first(src_)), false};
  }

  // Up to max next values into out; how many (0 at the end). The same
  // sequence as calls of next: the two may be mixed.
  int nextBlock(double* out, int max) {
#if QUARVEL_HAS_VECTOR_GROUPS
    if (vectorGroups) return blockWithVectors(out, max);
#endif
    if (fastBitOps) return blockWithBitOps(out, max);
    return block<false>(out, max);
  }

 private:
  QUARVEL_BIT_OPS_TARGET int blockWithBitOps(double* out, int max) { return block<true>(out, max); }

#if QUARVEL_HAS_VECTOR_GROUPS
  QUARVEL_VECTOR_TARGET int blockWithVectors(double* out, int max) {
    return block<true, true>(out, max);
  }

  // Turns the numbers of a group into its eight values at out[k..].
  struct VectorValues {
    double* out;
    __m512d coef;
    __m512d first;
    [[gnu::always_inline]] QUARVEL_VECTOR_TARGET void operator()(__m512i nums, int k) {
      _mm512_storeu_pd(out + k, Scale::decode8(nums, coef, first));
    }
  };

  // As TimestampReader::timestampsInVectors.
  [[gnu::noinline]] QUARVEL_VECTOR_TARGET static VectorRun valuesInVectors(
      const Source& src, int pos, int bound, double* out, int room, double coef, double first) {
    VectorValues sink{out, _mm512_set1_pd(coef), _mm512_set1_pd(first)};
    return plainGroupsInVectors(src, pos, bound, room, sink);
  }
#endif

  template <bool kBitOps, bool kVectors = false>
  [[gnu::always_inline]] int block(double* out, int max) {
    if (max <= 0) return 0;
    int n = 0;
    if (!started_) [[unlikely]] {
      out[n++] = next().first;  // the first entry (an empty chunk stops the process)
    }
    // The state in locals, so that the stores into out cannot alias it.
    EntryReader<Source> r = r_;
    const Source src = src_;
    const double coef = coef_;
    const double first = firstValue_;
    double last = lastValue_;
    const auto take = [&](std::uint64_t number) {
      last = Scale::decode(number, coef) + first;
      out[n++] = last;
    };
    // As in TimestampReader::block.
    const auto takeRun = [&](std::uint64_t number, std::uint32_t run) {
      last = Scale::decode(number, coef) + first;
      for (int i = 0; i < kRunStores; ++i) out[n + i] = last;
      if (run > kRunStores) [[unlikely]]
        std::fill_n(out + n + kRunStores, run - kRunStores, last);
      n += static_cast<int>(run);
    };
    while (n < max) {
      if (r.length > 0) {
        const int k = std::min<int>(r.length, max - n);
        std::fill_n(out + n, k, last);
        n += k;
        r.length = static_cast<std::uint16_t>(r.length - k);
        continue;
      }
#if QUARVEL_HAS_VECTOR_GROUPS
      if constexpr (kVectors) {
        if (max - n >= kGroupSize && r.atGroup() && src.noRunsAt(r.groupPos())) {
          const VectorRun v =
              valuesInVectors(src, r.groupPos(), r.bound, out + n, max - n, coef, first);
          if (v.values > 0) {
            n += v.values;
            r.setGroupPos(v.pos);
            last = out[n - 1];
            continue;
          }
        }
      }
#endif
      if (max - n >= kGroupSize) {
        std::uint64_t nums[kGroupSize];
        std::uint32_t runs[kGroupSize];
        const GroupRead g = r.template group<kBitOps>(src, max - n, nums, runs);
        if (g.values > 0) {
#if defined(__SSE2__)
          if (!g.flagged && (g.all >> 52) == 0) [[likely]] {
            // Two values at a time: one vector division for both.
            const __m128d c = _mm_set1_pd(coef);
            const __m128d f = _mm_set1_pd(first);
            for (int k = 0; k < kGroupSize; k += 2) {
              const __m128i u = _mm_loadu_si128(reinterpret_cast<const __m128i*>(nums + k));
              _mm_storeu_pd(out + n + k, Scale::decodePair(u, c, f));
            }
            n += kGroupSize;
            last = out[n - 1];
            continue;
          }
#endif
          if (!g.flagged) {
            for (std::uint64_t number : nums) take(number);
          } else {
            for (int k = 0; k < kGroupSize; ++k) takeRun(nums[k], runs[k]);
          }
          continue;
        }
      }
      std::uint64_t number;
      if (!r.next(src, number)) break;
      take(number);
      if (r.length > 0) --r.length;
    }
    r_ = r;
    lastValue_ = last;
    return n;
  }

  // readVar's arithmetic on the entry's number.
  double apply(std::uint64_t number) {
    lastValue_ = Scale::decode(number, coef_) + firstValue_;
    if (r_.length > 0) --r_.length;
    return lastValue_;
  }

  Source src_;
  int size_;
  double coef_;
  double firstValue_ = 0;
  double lastValue_ = 0;
  bool started_ = false;
  EntryReader<Source> r_;
};

}  // namespace quarvel::detail
