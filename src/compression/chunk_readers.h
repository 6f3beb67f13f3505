// The chunk readers (internal to the compression library): the timestamp
// and value decoders behind every decompressor, over either byte source.
//
// Contract
// - TimestampReader<Source> decodes a timestamp chunk (timestamp_codec.h),
//   ValueReader<Source, Scale> a value chunk (value_codec.h), newest first:
//   next() one value and whether the chunk ended, nextBlock(out, max) up to
//   max values at once (0 at the end, fewer than max only at the end; it may
//   write out[n..max-1] beyond the n it returns, never past max). The two
//   give the same sequence and may be mixed.
// - A reader decodes blocks with the GroupDecoder it was built with
//   (group_decoder.h): nextBlock calls that variant's block loop through a
//   small table of the reader's three loops, each compiled for its
//   instruction set. The variants give the same values bit for bit.
// - Damaged bytes stop the process (Panic), as the sources and entry readers
//   say; an empty value chunk stops it at its first value.
// - No allocation; a reader serves one pass.
//
// Threads: none inside; a reader belongs to one thread.
#pragma once

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "compression/byte_sources.h"
#include "compression/entry_format.h"
#include "compression/entry_readers.h"
#include "compression/group_avx512.h"
#include "compression/group_decoder.h"
#include "compression/value_scales.h"
#include "foundation/abort.h"
#include "foundation/bin.h"
#include "foundation/quarvel.h"

namespace quarvel::detail {

// The timestamp decoder behind both timestamp decompressors.
template <class Source>
class TimestampReader {
 public:
  // Blocks decoded with decoder, which the processor must be able to run
  // (see RunnableGroupDecoder).
  TimestampReader(Source src, int size, chunkenc::GroupDecoder decoder)
      : src_(src), size_(size), decoder_(decoder) {}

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
    // The block loop of each GroupDecoder, in the enum's order.
    using Block = int (TimestampReader::*)(std::uint32_t*, int);
    static constexpr Block kBlocks[] = {
        &TimestampReader::blockPortable, &TimestampReader::blockWithBitOps, &TimestampReader::blockWithVectors};
    static_assert(std::size(kBlocks) == chunkenc::kGroupDecoderCount, "one block loop per decoder");
    return (this->*kBlocks[static_cast<int>(decoder_)])(out, max);
  }

 private:
  int blockPortable(std::uint32_t* out, int max) { return block<false>(out, max); }
  QUARVEL_BIT_OPS_TARGET int blockWithBitOps(std::uint32_t* out, int max) {
    return block<true>(out, max);
  }
#if QUARVEL_HAS_VECTOR_GROUPS
  QUARVEL_VECTOR_TARGET int blockWithVectors(std::uint32_t* out, int max) {
    return block<true, true>(out, max);
  }
#else
  int blockWithVectors(std::uint32_t* out, int max) { return block<false>(out, max); }
#endif

#if QUARVEL_HAS_VECTOR_GROUPS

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
  chunkenc::GroupDecoder decoder_;
  std::uint32_t lastUnixtime_ = 0;
  std::uint32_t baseDelta_ = 0;
  std::uint32_t delta_ = 0;  // the base delta plus the dod of the entry being replayed
  EntryReader<Source> r_;
};

// The value decoder behind all value decompressors.
template <class Source, class Scale>
class ValueReader {
 public:
  // As TimestampReader's.
  ValueReader(Source src, int size, std::uint8_t fracDigits, chunkenc::GroupDecoder decoder)
      : src_(src), size_(size), coef_(coefFor(fracDigits)), decoder_(decoder) {}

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
    // The block loop of each GroupDecoder, in the enum's order.
    using Block = int (ValueReader::*)(double*, int);
    static constexpr Block kBlocks[] = {
        &ValueReader::blockPortable, &ValueReader::blockWithBitOps, &ValueReader::blockWithVectors};
    static_assert(std::size(kBlocks) == chunkenc::kGroupDecoderCount, "one block loop per decoder");
    return (this->*kBlocks[static_cast<int>(decoder_)])(out, max);
  }

 private:
  int blockPortable(double* out, int max) { return block<false>(out, max); }
  QUARVEL_BIT_OPS_TARGET int blockWithBitOps(double* out, int max) { return block<true>(out, max); }
#if QUARVEL_HAS_VECTOR_GROUPS
  QUARVEL_VECTOR_TARGET int blockWithVectors(double* out, int max) {
    return block<true, true>(out, max);
  }
#else
  int blockWithVectors(double* out, int max) { return block<false>(out, max); }
#endif

#if QUARVEL_HAS_VECTOR_GROUPS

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
  chunkenc::GroupDecoder decoder_;
  EntryReader<Source> r_;
};

}  // namespace quarvel::detail
