// Per-subject cross-group sums and per-level cross-group counts over all pairs.
#include <Rcpp.h>

#include "../host/checks.h"
#include "../host/parallel_scan.h"
#include "read_hierarchy.h"

using namespace Rcpp;

namespace {

// Full-length tables per block: no two threads ever add to the same cell.
struct BlockCrossSums {
  std::vector<double> cross;   // n x 3, column-major: wins, losses, ties
  std::vector<double> levels;  // (L + 1) x 3, column-major
};

}  // namespace

List cpp_stream_cross(List hierarchy, NumericMatrix data, IntegerVector group, int blocks,
                      int threads) {
  const korvat::Hierarchy h = korvat::read_checked_hierarchy(hierarchy, data);
  const int n = data.nrow();
  const int L = static_cast<int>(h.size());
  korvat::check_min_length(group.size(), n, "group", "one per row of data");
  const double* values = data.begin();
  const int* g = group.begin();

  const korvat::ScanPlan plan(n, blocks, threads);
  std::vector<BlockCrossSums> rec(
      plan.n_blocks,
      BlockCrossSums{std::vector<double>(3 * static_cast<size_t>(n), 0.0),
                     std::vector<double>(3 * static_cast<size_t>(L + 1), 0.0)});

  korvat::run_blocks(plan, [&](int t, int r0, int r1) {
    double* cross = rec[t].cross.data();
    double* lev = rec[t].levels.data();
    const int64_t L1 = L + 1;
    for (int a = r0; a < r1; ++a) {
      for (int b = a + 1; b < n; ++b) {
        if (g[a] == g[b]) continue;
        const korvat::PairDecision d = korvat::decide_pair(h, values, n, a, b);
        const int k = d.level;
        if (d.outcome == 1) {
          cross[a] += 1;
          cross[n + b] += 1;
          lev[k + (g[a] == 1 ? 0 : L1)] += 1;
        } else if (d.outcome == -1) {
          cross[n + a] += 1;
          cross[b] += 1;
          lev[k + (g[a] == 1 ? L1 : 0)] += 1;
        } else {
          cross[2 * static_cast<int64_t>(n) + a] += 1;
          cross[2 * static_cast<int64_t>(n) + b] += 1;
          lev[L + 2 * L1] += 1;
        }
      }
    }
  });

  NumericMatrix cross_sums(n, 3), by_level(L + 1, 3);
  for (int t = 0; t < plan.n_blocks; ++t) {
    for (int c = 0; c < 3; ++c) {
      for (int64_t s = 0; s < n; ++s) cross_sums[s + c * static_cast<int64_t>(n)] += rec[t].cross[s + c * static_cast<int64_t>(n)];
      for (int k = 0; k <= L; ++k) by_level[k + c * (L + 1)] += rec[t].levels[k + c * (L + 1)];
    }
  }
  return List::create(Named("cross_sums") = cross_sums, Named("by_level") = by_level);
}
