// The group decoder chosen at start-up is one this processor can run, and the
// fastest it runs well: checked against what the compiler's runtime and the
// kernel say about the processor, two sources independent of the cpuid
// reading in group_decoder.cc.
#include "compression/group_decoder.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iostream>
#include <set>
#include <sstream>
#include <string>

namespace quarvel::chunkenc {
namespace {

#if defined(__x86_64__) && defined(__GNUC__)

struct Features {
  bool bitOps = false;   // what kBmi2 needs
  bool vectors = false;  // what kAvx512Vbmi2 needs beyond it
};

// From __builtin_cpu_supports. clang before 19 knows no "lzcnt" and "movbe"
// (and "abm" not at all); there the two come from the kernel's list alone.
Features compilerFeatures() {
  __builtin_cpu_init();
  Features f;
  f.bitOps = __builtin_cpu_supports("bmi") && __builtin_cpu_supports("bmi2") &&
             __builtin_cpu_supports("popcnt");
#if !defined(__clang__) || __clang_major__ >= 19
  f.bitOps = f.bitOps && __builtin_cpu_supports("lzcnt") && __builtin_cpu_supports("movbe");
#endif
  f.vectors = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
              __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512dq") &&
              __builtin_cpu_supports("avx512vbmi") && __builtin_cpu_supports("avx512vbmi2");
  return f;
}

// The first "flags" line of /proc/cpuinfo as a set; empty without it.
std::set<std::string> kernelFlags() {
  std::ifstream in("/proc/cpuinfo");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("flags", 0) != 0) continue;
    std::istringstream words(line.substr(line.find(':') + 1));
    std::set<std::string> flags;
    for (std::string w; words >> w;) flags.insert(w);
    return flags;
  }
  return {};
}

bool slowBitDeposit() {
  return __builtin_cpu_is("amdfam10h") || __builtin_cpu_is("amdfam15h") ||
         __builtin_cpu_is("amdfam17h");
}

TEST(GroupDecoderTest, RunnableVariantsAreWhatTheCompilerAndKernelSee) {
  const Features f = compilerFeatures();
  EXPECT_TRUE(CanRunGroupDecoder(GroupDecoder::kPortable));
  const std::set<std::string> flags = kernelFlags();
  if (flags.empty()) {
    // Without the kernel's list, the compiler's (short of lzcnt and movbe
    // for older clang) must at least allow what is claimed.
    if (CanRunGroupDecoder(GroupDecoder::kBmi2)) {
      EXPECT_TRUE(f.bitOps);
    }
  } else {
    // The kernel calls LZCNT "abm".
    bool kernelBitOps = true;
    for (const char* flag : {"bmi1", "bmi2", "abm", "popcnt", "movbe"}) {
      kernelBitOps = kernelBitOps && flags.count(flag) == 1;
    }
    bool kernelVectors = true;
    for (const char* flag :
         {"avx512f", "avx512bw", "avx512vl", "avx512dq", "avx512vbmi", "avx512_vbmi2"}) {
      kernelVectors = kernelVectors && flags.count(flag) == 1;
    }
    EXPECT_EQ(kernelBitOps, f.bitOps) << "compiler and kernel disagree";
    EXPECT_EQ(kernelVectors, f.vectors) << "compiler and kernel disagree";
    EXPECT_EQ(CanRunGroupDecoder(GroupDecoder::kBmi2), kernelBitOps);
  }
  EXPECT_EQ(CanRunGroupDecoder(GroupDecoder::kBmi2), f.bitOps);
  EXPECT_EQ(CanRunGroupDecoder(GroupDecoder::kAvx512Vbmi2), f.bitOps && f.vectors);
}

TEST(GroupDecoderTest, StartupChoiceIsTheFastestRunnableVariant) {
  const Features f = compilerFeatures();
  std::string_view want = "portable";
  if (!slowBitDeposit() && f.bitOps) want = f.vectors ? "avx512-vbmi2" : "bmi2";
  EXPECT_EQ(GroupDecoderName(), want);
  EXPECT_EQ(GroupDecoderName(StartupGroupDecoder()), want);
  EXPECT_TRUE(CanRunGroupDecoder(StartupGroupDecoder()));
  // The name the server logs at start-up, for the test log.
  std::cout << "group decoder: " << GroupDecoderName() << "\n";
}

#else

TEST(GroupDecoderTest, StartupChoiceIsPortableOffX86) {
  EXPECT_EQ(GroupDecoderName(), "portable");
  EXPECT_FALSE(CanRunGroupDecoder(GroupDecoder::kBmi2));
  EXPECT_FALSE(CanRunGroupDecoder(GroupDecoder::kAvx512Vbmi2));
}

#endif

}  // namespace
}  // namespace quarvel::chunkenc
