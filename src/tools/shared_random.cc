#include "tools/shared_random.h"

#include <algorithm>
#include <unordered_set>
#include <utility>

namespace quarvel::pummel {

std::int64_t SharedRandom::Int63n(std::int64_t n) {
  std::uniform_int_distribution<std::int64_t> dist(0, n - 1);
  std::lock_guard lock(mutex_);
  return dist(engine_);
}

double SharedRandom::Float64() {
  std::uniform_real_distribution<double> dist(0.0, 1.0);
  std::lock_guard lock(mutex_);
  return dist(engine_);
}

std::vector<int> SharedRandom::Sample(int n, int k) {
  k = std::clamp(k, 0, std::max(n, 0));
  std::vector<int> picked;
  picked.reserve(k);
  if (n <= 4 * k) {
    // Few candidates: a partial Fisher-Yates shuffle of all of them.
    std::vector<int> indices(n);
    for (int i = 0; i < n; i++) indices[i] = i;
    for (int i = 0; i < k; i++) {
      int j = i + static_cast<int>(Int63n(n - i));
      std::swap(indices[i], indices[j]);
      picked.push_back(indices[i]);
    }
    return picked;
  }
  // Many candidates: draw and skip repeats; with n > 4k fewer than one draw in
  // four repeats, and the result has the same distribution as the shuffle.
  std::unordered_set<int> seen;
  seen.reserve(2 * k);
  while (static_cast<int>(picked.size()) < k) {
    int i = static_cast<int>(Int63n(n));
    if (seen.insert(i).second) picked.push_back(i);
  }
  return picked;
}

}  // namespace quarvel::pummel
