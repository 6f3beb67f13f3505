#include "tools/shared_random.h"

#include <algorithm>
#include <utility>

namespace quarvel::pummel {

std::uint64_t SharedRandom::next() {
  constexpr std::uint64_t kStep = 0x9e3779b97f4a7c15ULL;
  std::uint64_t z = state_.fetch_add(kStep, std::memory_order_relaxed) + kStep;
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

std::int64_t SharedRandom::Int63n(std::int64_t n) {
  // Multiply-and-shift maps a 64-bit draw onto [0, n); the draws that would
  // make some results likelier than others (fewer than n of 2^64) are
  // rejected, so every result is equally likely.
  const auto bound = static_cast<std::uint64_t>(n);
  unsigned __int128 m = static_cast<unsigned __int128>(next()) * bound;
  auto low = static_cast<std::uint64_t>(m);
  if (low < bound) {
    const std::uint64_t threshold = (0 - bound) % bound;
    while (low < threshold) {
      m = static_cast<unsigned __int128>(next()) * bound;
      low = static_cast<std::uint64_t>(m);
    }
  }
  return static_cast<std::int64_t>(m >> 64);
}

double SharedRandom::Float64() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }

std::vector<int> SharedRandom::Sample(int n, int k) {
  std::vector<int> picked;
  Sample(n, k, picked);
  return picked;
}

void SharedRandom::Sample(int n, int k, std::vector<int>& picked) {
  k = std::clamp(k, 0, std::max(n, 0));
  picked.clear();
  picked.reserve(k);
  if (n <= 4 * k) {
    // Few candidates: a partial Fisher-Yates shuffle of all of them.
    thread_local std::vector<int> indices;
    indices.resize(n);
    for (int i = 0; i < n; i++) indices[i] = i;
    for (int i = 0; i < k; i++) {
      int j = i + static_cast<int>(Int63n(n - i));
      std::swap(indices[i], indices[j]);
      picked.push_back(indices[i]);
    }
    return;
  }
  // Many candidates: draw and skip repeats; with n > 4k fewer than one draw in
  // four repeats, and the result has the same distribution as the shuffle. The
  // drawn set is a bitmap of the calling thread, cleared again bit by bit.
  thread_local std::vector<std::uint64_t> seen;
  const auto words = static_cast<std::size_t>(n / 64 + 1);
  if (seen.size() < words) seen.resize(words);
  while (static_cast<int>(picked.size()) < k) {
    const int i = static_cast<int>(Int63n(n));
    std::uint64_t& word = seen[static_cast<std::size_t>(i) / 64];
    const std::uint64_t bit = std::uint64_t{1} << (i % 64);
    if (word & bit) continue;
    word |= bit;
    picked.push_back(i);
  }
  for (int i : picked) seen[static_cast<std::size_t>(i) / 64] = 0;
}

}  // namespace quarvel::pummel
