// The value scales (internal to the compression library): how the value
// chunks turn a metric's doubles into the integers they store, and back.
//
// Contract
// - InstantScale (zig-zag int64 differences) and CumulativeScale (uint64
//   differences of non-negative values) each give accepts(v), whether a
//   value can be stored at all; encode(x, slack), the entry number of a
//   scaled value or difference, or nothing where the integer conversion
//   would be undefined; and decode(u, coef), the number back as D / coef.
// - decodePair (SSE2) and decode8 (the vector decoder's target) give
//   decode(u, coef) + first for two or eight numbers, bit for bit as the
//   scalar form; decodePair only for numbers below 2^52.
// - ValueSlack and coefFor fix the rounding of the scaling, so a chunk
//   restored from bytes continues with the bytes the original would write.
//
// Threads: pure functions.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "compression/group_avx512.h"
#include "compression/group_decoder.h"
#include "foundation/bin.h"
#include "foundation/quarvel.h"

namespace quarvel::detail {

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

}  // namespace quarvel::detail
