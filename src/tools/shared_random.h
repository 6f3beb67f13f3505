// The random source of the client programs.
//
// One SharedRandom serves every connection thread of pummel at once, so each
// draw takes the object's mutex; the draws are short and a query needs a handful
// of them, against a network round trip. The engine is seeded once, from the
// clock by the programs and from a fixed number by the tests.
#pragma once

#include <cstdint>
#include <mutex>
#include <random>
#include <vector>

namespace quarvel::pummel {

class SharedRandom {
 public:
  explicit SharedRandom(std::uint64_t seed) : engine_(seed) {}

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

 private:
  std::mutex mutex_;
  std::mt19937_64 engine_;  // guarded by mutex_
};

}  // namespace quarvel::pummel
