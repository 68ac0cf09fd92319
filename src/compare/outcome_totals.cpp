// Per-subject outcome totals over all pairs: each subject's wins minus losses
// and its ties against every other subject, and the number of tied pairs.
// These are all a fit of the pair model needs from the outcomes, so one pass
// here replaces re-deciding every pair at every evaluation. Totals are kept
// in doubles so that fractional pair scores can later feed the same sums.
#include <Rcpp.h>

#include <algorithm>

#include "../host/parallel_scan.h"
#include "../pairs/pair_index.h"
#include "outcome_code.h"
#include "outcome_pass.h"
#include "read_hierarchy.h"

using namespace Rcpp;

namespace {

// One block's totals. The per-subject arrays cover every subject, since a
// block's pairs reach every later row, plus kOutcomePad entries that the last
// vector of a row may touch.
struct BlockTotals {
  std::vector<double> w;     // wins minus losses
  std::vector<double> ties;  // tied pairs per subject
  double tied_pairs;
};

// Scans the blocks t0 .. t1 - 1 of plan into rec[t - t0], deciding each pair
// with the branch-free pass.
void totals_block_range(const korvat::OutcomePlan& pass, const korvat::ScanPlan& plan, int t0,
                        int t1, std::vector<BlockTotals>& rec) {
  const korvat::OutcomeKernels& kernels = korvat::outcome_kernels();
  korvat::run_block_range(plan, t0, t1, [&](int t, int r0, int r1) {
    BlockTotals& r = rec[t - t0];
    kernels.totals_rows(pass, r0, r1, r.w.data(), r.ties.data(), &r.tied_pairs);
  });
}

// The same from the compact codes, which hold each pair's outcome already.
void compact_totals_block_range(const uint8_t* codes, int n, const korvat::ScanPlan& plan,
                                int t0, int t1, std::vector<BlockTotals>& rec) {
  korvat::run_block_range(plan, t0, t1, [&](int t, int r0, int r1) {
    double* w = rec[t - t0].w.data();
    double* ties = rec[t - t0].ties.data();
    double tied = 0.0;
    for (int a = r0; a < r1; ++a) {
      const uint8_t* row = codes + korvat::row_start(a, n) - a - 1;  // indexed by b
      double wa = 0.0, ta = 0.0;
      for (int b = a + 1; b < n; ++b) {
        const double g = static_cast<double>(korvat::decode_outcome(row[b]));
        const double tie = g == 0.0 ? 1.0 : 0.0;
        wa += g;
        ta += tie;
        w[b] -= g;
        ties[b] += tie;
      }
      w[a] += wa;
      ties[a] += ta;
      tied += ta;
    }
    rec[t - t0].tied_pairs += tied;
  });
}

// The totals of all blocks, added in block order a wave of one record per
// thread at a time (merge_waves_in_block_order): each subject's sum is taken
// over the blocks in block order, so the result does not depend on the number
// of threads even for fractional scores.
template <class Scan>
List totals_in_waves(const korvat::ScanPlan& plan, int n, Scan scan) {
  const size_t len = static_cast<size_t>(n) + korvat::kOutcomePad;
  const BlockTotals zero{std::vector<double>(len, 0.0), std::vector<double>(len, 0.0), 0.0};
  NumericVector w(n), ties(n);
  double T = 0.0;
  korvat::merge_waves_in_block_order(plan.n_blocks, plan.team, zero, scan,
                                     [&](const BlockTotals& r) {
                                       for (int s = 0; s < n; ++s) {
                                         w[s] += r.w[s];
                                         ties[s] += r.ties[s];
                                       }
                                       T += r.tied_pairs;
                                     });
  return List::create(Named("w") = w, Named("ties") = ties, Named("T") = T);
}

}  // namespace

List cpp_outcome_totals(List hierarchy, NumericMatrix data, int blocks, int threads) {
  const korvat::Hierarchy h = korvat::read_checked_hierarchy(hierarchy, data);
  const int n = data.nrow();
  const korvat::OutcomePlan pass = korvat::make_outcome_plan(h, data.begin(), n);
  const korvat::ScanPlan plan(n, blocks, threads);
  return totals_in_waves(plan, n, [&](int t0, int t1, std::vector<BlockTotals>& rec) {
    totals_block_range(pass, plan, t0, t1, rec);
  });
}

List cpp_compact_totals(RawVector codes, int n, int blocks, int threads) {
  if (n == NA_INTEGER || n < 0) stop("n must be a non-negative number of subjects");
  const int64_t N = korvat::pair_count(n);
  if (static_cast<int64_t>(codes.size()) != N)
    stop("codes must hold n(n-1)/2 = %.0f bytes for n = %d subjects, not %.0f",
         static_cast<double>(N), n, static_cast<double>(codes.size()));
  const korvat::ScanPlan plan(n, blocks, threads);
  const uint8_t* store = RAW(codes);
  return totals_in_waves(plan, n, [&](int t0, int t1, std::vector<BlockTotals>& rec) {
    compact_totals_block_range(store, n, plan, t0, t1, rec);
  });
}
