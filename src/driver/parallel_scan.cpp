#include "parallel_scan.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#ifdef _OPENMP
#include <omp.h>
#endif

namespace korvat {

std::vector<int> row_blocks(int n, int blocks) {
  std::vector<int> bounds;
  bounds.push_back(0);
  const double total = (0.5 * n) * (n - 1.0);
  const int m = n - 1;
  if (m == 0) return bounds;
  if (m < 0) {
    bounds.push_back(m);
    return bounds;
  }
  const int64_t nb = blocks;
  auto threshold = [&](int64_t k) {
    return (static_cast<double>(k) * total) / static_cast<double>(nb);
  };
  double cum = 0.0;
  int64_t k = 1;  // boundary counter, never reset between rows
  for (int j = 0; j <= n - 2; ++j) {
    cum += static_cast<double>(n - 1 - j);
    while (k < nb) {
      if (cum < threshold(k)) break;
      if (bounds.back() <= j) bounds.push_back(j + 1);
      // Every further k whose threshold is still reached would only try to
      // append j + 1 again; jump past them instead of stepping one by one
      // (a huge block count would otherwise cost billions of iterations).
      int64_t last = static_cast<int64_t>(std::floor(cum / total * static_cast<double>(nb)));
      last = std::min(std::max(last, k), nb - 1);
      while (last > k && threshold(last) > cum) --last;
      while (last + 1 < nb && threshold(last + 1) <= cum) ++last;
      k = last + 1;
    }
  }
  if (bounds.back() != n - 1) bounds.push_back(n - 1);
  return bounds;
}

int team_size(int threads, int n_blocks, double pairs) {
  if (in_forked_child()) return 1;
  int procs = 1;
#ifdef _OPENMP
  procs = omp_get_num_procs();
#endif
  const double by_work = std::max(std::floor(pairs / kPairsPerThread), 1.0);
  const int work = by_work < 1e9 ? static_cast<int>(by_work) : 1000000000;
  return std::min(std::min(std::max(threads, 1), work),
                  std::min(std::max(procs, 1), std::max(n_blocks, 1)));
}

int openmp_default_threads() {
#ifdef _OPENMP
  return std::max(omp_get_max_threads(), 1);
#else
  return 1;
#endif
}

}  // namespace korvat
