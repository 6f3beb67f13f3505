#include "compression/group_decoder.h"

#include <fmt/format.h>

#if defined(__x86_64__) && defined(__GNUC__)
#include <cpuid.h>
#endif

#include "foundation/abort.h"

namespace quarvel::chunkenc {

namespace {

// What the variants need of the processor, read once from cpuid.
struct Processor {
  bool bitOps = false;          // BMI1, BMI2, LZCNT, POPCNT, MOVBE
  bool vectors = false;         // AVX-512 F, BW, VL, DQ, VBMI, VBMI2 with the state saved
  bool slowBitDeposit = false;  // pdep and pext in microcode
};

#if defined(__x86_64__) && defined(__GNUC__)
bool bit(unsigned word, int i) { return ((word >> i) & 1) != 0; }

Processor readProcessor() {
  Processor p;
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (__get_cpuid(0, &a, &b, &c, &d) == 0) return p;
  const unsigned maxLeaf = a;
  const bool amd = b == signature_AMD_ebx && c == signature_AMD_ecx && d == signature_AMD_edx;
  __cpuid(1, a, b, c, d);
  unsigned family = (a >> 8) & 0xF;
  if (family == 0xF) family += (a >> 20) & 0xFF;
  const bool popcnt = bit(c, 23);
  const bool movbe = bit(c, 22);
  const bool osxsave = bit(c, 27);
  unsigned b7 = 0, c7 = 0;
  if (maxLeaf >= 7) {
    unsigned a7 = 0, d7 = 0;
    __cpuid_count(7, 0, a7, b7, c7, d7);
  }
  const bool bmi = bit(b7, 3);
  const bool bmi2 = bit(b7, 8);
  bool lzcnt = false;
  unsigned ae = 0, be = 0, ce = 0, de = 0;
  if (__get_cpuid(0x80000001u, &ae, &be, &ce, &de) != 0) lzcnt = bit(ce, 5);
  p.bitOps = bmi && bmi2 && lzcnt && popcnt && movbe;
  // The vector registers are usable when the operating system saves the
  // SSE, AVX, opmask and both halves of the ZMM state (XCR0 bits 1, 2, 5-7).
  bool vectorState = false;
  if (osxsave) {
    unsigned lo = 0, hi = 0;
    asm volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
    vectorState = (lo & 0xE6u) == 0xE6u;
  }
  p.vectors = p.bitOps && vectorState && bit(b7, 16) /* F */ && bit(b7, 17) /* DQ */ &&
              bit(b7, 30) /* BW */ && bit(b7, 31) /* VL */ && bit(c7, 1) /* VBMI */ &&
              bit(c7, 6) /* VBMI2 */;
  p.slowBitDeposit = amd && (family == 0x10 || family == 0x15 || family == 0x17);
  return p;
}
#else
Processor readProcessor() { return {}; }
#endif

const Processor& processor() {
  static const Processor p = readProcessor();
  return p;
}

GroupDecoder chooseGroupDecoder() {
  const Processor& p = processor();
  if (p.slowBitDeposit) return GroupDecoder::kPortable;
  if (p.vectors) return GroupDecoder::kAvx512Vbmi2;
  if (p.bitOps) return GroupDecoder::kBmi2;
  return GroupDecoder::kPortable;
}

}  // namespace

namespace internal {
const GroupDecoder startupGroupDecoder = chooseGroupDecoder();

void RefuseGroupDecoder(GroupDecoder decoder) {
  Panic(fmt::format("this processor cannot run the {} group decoder", GroupDecoderName(decoder)));
}
}  // namespace internal

std::string_view GroupDecoderName(GroupDecoder decoder) {
  switch (decoder) {
    case GroupDecoder::kPortable:
      return "portable";
    case GroupDecoder::kBmi2:
      return "bmi2";
    case GroupDecoder::kAvx512Vbmi2:
      return "avx512-vbmi2";
  }
  return "unknown";
}

std::string_view GroupDecoderName() { return GroupDecoderName(StartupGroupDecoder()); }

bool CanRunGroupDecoder(GroupDecoder decoder) {
  switch (decoder) {
    case GroupDecoder::kPortable:
      return true;
    case GroupDecoder::kBmi2:
      return processor().bitOps;
    case GroupDecoder::kAvx512Vbmi2:
      return processor().vectors;
  }
  return false;
}

}  // namespace quarvel::chunkenc
