// The random source of the client programs.
//
// One SharedRandom serves every connection thread of pummel at once. It takes
// no lock: each draw advances one atomic 64-bit state by a fixed odd step and
// mixes the state it claimed into the number it returns (the SplitMix64
// generator), so concurrent draws each get a state of their own and a draw
// costs one atomic add, whatever the number of threads. The engine is seeded
// once, from the clock by the programs and from a fixed number by the tests;
// from one thread a seed gives the same numbers every time.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

namespace quarvel::pummel {

class SharedRandom {
 public:
  explicit SharedRandom(std::uint64_t seed) : state_(seed) {}

  SharedRandom(const SharedRandom&) = delete;
  SharedRandom& operator=(const SharedRandom&) = delete;

  // A uniform integer in [0, n). REQUIRES: n > 0.
  std::int64_t Int63n(std::int64_t n);
  int Intn(int n) { return static_cast<int>(Int63n(n)); }
  // A uniform number in [0, 1).
  double Float64();
  // k distinct indices from [0, n), in random order: the first k entries of a
  // uniformly random permutation of 0..n-1, without building the permutation
  // when n is much larger than k. k larger than n is cut to n.
  std::vector<int> Sample(int n, int k);
  // The same into picked (emptied first), reusing its memory; no allocation
  // once picked and the calling thread's scratch have grown to size.
  void Sample(int n, int k, std::vector<int>& picked);

 private:
  std::uint64_t next();

  std::atomic<std::uint64_t> state_;
};

}  // namespace quarvel::pummel
