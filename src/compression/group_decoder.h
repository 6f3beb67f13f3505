// Which group decoder the chunk readers use: the variants of the block
// decoding, one per instruction set, and the one chosen at start-up.
//
// Contract
// - Every variant decodes the same bytes into the same values, bit for bit,
//   with the same end and the same stops on damaged bytes; they differ only
//   in speed and in the instructions they need:
//     kPortable     x86-64 baseline (SSE2), or plain C++ elsewhere
//     kBmi2         BMI1, BMI2, LZCNT, POPCNT, MOVBE: entry places from bit
//                   deposits over the group's end marks
//     kAvx512Vbmi2  the kBmi2 set and AVX-512 F, BW, VL, DQ, VBMI, VBMI2
//                   (with the operating system saving the vector state):
//                   groups without runs decoded whole in vector registers
// - CanRunGroupDecoder(d) tells whether this processor has every instruction
//   of d. The start-up choice (StartupGroupDecoder) is the fastest variant it
//   can run, except that AMD families 10h, 15h and 17h (up to Zen 2) get the
//   portable one: they run pdep and pext in microcode, far slower than the
//   word operations of the portable variant.
// - The choice is made once, before main, from cpuid (not from the
//   compilers' __builtin_cpu_supports, whose feature names differ between
//   GCC and clang versions), and never changes. Code running in static
//   initialisers before it sees kPortable, which is merely slower.
// - GroupDecoderName() names the start-up choice for the server's log:
//   "portable", "bmi2" or "avx512-vbmi2".
// - Decompressors take a decoder at construction, the start-up choice by
//   default; tests pass each variant CanRunGroupDecoder accepts. Asking for
//   one this processor cannot run stops the process (Panic) rather than
//   fault on an illegal instruction.
//
// Threads: everything here is immutable after start-up; any thread may call.
#pragma once

#include <cstdint>
#include <string_view>

// The instruction sets of the variants, as function attributes. The list of
// each is what cpuid must report before CanRunGroupDecoder accepts it
// (group_decoder.cc checks the same features).
#if defined(__x86_64__) && defined(__GNUC__)
#define QUARVEL_BIT_OPS_TARGET [[gnu::target("bmi,bmi2,lzcnt,movbe,popcnt")]]
#define QUARVEL_HAS_VECTOR_GROUPS 1
#define QUARVEL_VECTOR_TARGET                                                           \
  [[gnu::target(                                                                        \
      "avx512f,avx512bw,avx512vl,avx512dq,avx512vbmi,avx512vbmi2,bmi,bmi2,lzcnt,movbe," \
      "popcnt")]]
#else
#define QUARVEL_BIT_OPS_TARGET
#define QUARVEL_VECTOR_TARGET
#endif

namespace quarvel::chunkenc {

enum class GroupDecoder : std::uint8_t {
  kPortable = 0,  // zero: what a reader sees before the start-up choice is made
  kBmi2 = 1,
  kAvx512Vbmi2 = 2,
};
inline constexpr int kGroupDecoderCount = 3;
// The readers' block tables (chunk_readers.h) hold one loop per decoder,
// indexed by the enum: a new decoder goes at the end, and the tables grow with it.
static_assert(static_cast<int>(GroupDecoder::kAvx512Vbmi2) + 1 == kGroupDecoderCount);

// "portable", "bmi2", "avx512-vbmi2".
std::string_view GroupDecoderName(GroupDecoder decoder);
// The name of the decoder chosen at start-up.
std::string_view GroupDecoderName();

// Whether this processor (and its operating system) can run the variant.
bool CanRunGroupDecoder(GroupDecoder decoder);

namespace internal {
// Set once by a static initialiser of group_decoder.cc; read through
// StartupGroupDecoder.
extern const GroupDecoder startupGroupDecoder;
// Stops the process: the processor cannot run the decoder asked for.
[[noreturn]] void RefuseGroupDecoder(GroupDecoder decoder);
}  // namespace internal

// The decoder chosen at start-up.
inline GroupDecoder StartupGroupDecoder() { return internal::startupGroupDecoder; }

// decoder itself when this processor can run it; otherwise stops the process.
// One comparison for the start-up choice, which every decompressor but the
// tests' takes.
inline GroupDecoder RunnableGroupDecoder(GroupDecoder decoder) {
  if (decoder != internal::startupGroupDecoder && !CanRunGroupDecoder(decoder)) [[unlikely]]
    internal::RefuseGroupDecoder(decoder);
  return decoder;
}

}  // namespace quarvel::chunkenc
