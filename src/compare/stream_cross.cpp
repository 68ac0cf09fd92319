// Per-subject cross-group sums and per-level cross-group counts over all pairs.
#include <Rcpp.h>

#include <algorithm>

#include "../host/checks.h"
#include "../host/parallel_scan.h"
#include "outcome_pass.h"
#include "read_hierarchy.h"

using namespace Rcpp;

namespace {

// Full-length tables per block in flight: no two threads ever add to the
// same cell.
// The per-subject columns are `col` = n + kOutcomePad apart so that the last
// vector of a row may run past n.
struct BlockCrossSums {
  std::vector<double> cross;   // 3 columns of col: wins, losses, ties
  std::vector<double> levels;  // (L + 1) x 3, column-major
};

// Scans the blocks t0 .. t1 - 1 of plan into rec[t - t0].
void cross_block_range(const korvat::OutcomePlan& pass, const double* group,
                       const korvat::ScanPlan& plan, int t0, int t1, int64_t col,
                       std::vector<BlockCrossSums>& rec) {
  const korvat::OutcomeKernels& kernels = korvat::outcome_kernels();
  korvat::run_block_range(plan, t0, t1, [&](int t, int r0, int r1) {
    kernels.cross_rows(pass, group, r0, r1, rec[t - t0].cross.data(), col,
                       rec[t - t0].levels.data());
  });
}

}  // namespace

List cpp_stream_cross(List hierarchy, NumericMatrix data, IntegerVector group, int blocks,
                      int threads) {
  const korvat::Hierarchy h = korvat::read_checked_hierarchy(hierarchy, data);
  const int n = data.nrow();
  const int L = static_cast<int>(h.size());
  korvat::check_min_length(group.size(), n, "group", "one per row of data");
  const korvat::OutcomePlan pass = korvat::make_outcome_plan(h, data.begin(), n);
  // Group codes as doubles for the vector compares (exact for any integer,
  // NA included: it equals only itself, as in integer comparison).
  const int64_t col = static_cast<int64_t>(n) + korvat::kOutcomePad;
  std::vector<double> g(static_cast<size_t>(col), 0.0);
  for (int s = 0; s < n; ++s) g[s] = static_cast<double>(group[s]);

  // Blocks run in waves of one per thread, each wave's tables added in block
  // order before the next: memory is one table per thread, and the sums are
  // those of a merge of every block in block order.
  const korvat::ScanPlan plan(n, blocks, threads);
  const BlockCrossSums zero{std::vector<double>(3 * static_cast<size_t>(col), 0.0),
                            std::vector<double>(3 * static_cast<size_t>(L + 1), 0.0)};
  NumericMatrix cross_sums(n, 3), by_level(L + 1, 3);
  korvat::merge_waves_in_block_order(
      plan.n_blocks, plan.team, zero,
      [&](int t0, int t1, std::vector<BlockCrossSums>& rec) {
        cross_block_range(pass, g.data(), plan, t0, t1, col, rec);
      },
      [&](const BlockCrossSums& r) {
        for (int c = 0; c < 3; ++c) {
          for (int64_t s = 0; s < n; ++s)
            cross_sums[s + c * static_cast<int64_t>(n)] += r.cross[s + c * col];
          for (int k = 0; k <= L; ++k) by_level[k + c * (L + 1)] += r.levels[k + c * (L + 1)];
        }
      });
  return List::create(Named("cross_sums") = cross_sums, Named("by_level") = by_level);
}
