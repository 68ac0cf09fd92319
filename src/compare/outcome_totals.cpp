// Per-subject outcome totals over all pairs: each subject's wins minus losses
// and its ties against every other subject, and the number of tied pairs.
// These are all a fit of the pair model needs from the outcomes, so one pass
// here replaces re-deciding every pair at every evaluation.
#include <Rcpp.h>

#include "../host/parallel_scan.h"
#include "outcome_source.h"
#include "../pairs/pair_index.h"
#include "outcome_code.h"
#include "read_hierarchy.h"

using namespace Rcpp;

namespace {

// One block's totals; per-subject arrays cover every subject because a
// block's pairs reach every later row.
struct BlockTotals {
  std::vector<double> w;     // n: wins minus losses
  std::vector<double> ties;  // n
  double tied_pairs;
};

template <class Outcome>
List totals_over_blocks(int n, int blocks, int threads, Outcome outcome) {
  const korvat::ScanPlan plan(n, blocks, threads);
  std::vector<BlockTotals> rec(plan.n_blocks,
                               BlockTotals{std::vector<double>(n, 0.0), std::vector<double>(n, 0.0), 0.0});
  korvat::run_blocks(plan, [&](int t, int r0, int r1) {
    double* w = rec[t].w.data();
    double* ties = rec[t].ties.data();
    double tied = 0.0;
    for (int a = r0; a < r1; ++a) {
      const int64_t base = korvat::row_start(a, n) - a - 1;
      for (int b = a + 1; b < n; ++b) {
        const int g = outcome(a, b, base + b);
        w[a] += g;
        w[b] -= g;
        const double tie = g == 0 ? 1.0 : 0.0;
        ties[a] += tie;
        ties[b] += tie;
        tied += tie;
      }
    }
    rec[t].tied_pairs = tied;
  });
  NumericVector w(n), ties(n);
  double T = 0.0;
  for (int t = 0; t < plan.n_blocks; ++t) {
    for (int s = 0; s < n; ++s) {
      w[s] += rec[t].w[s];
      ties[s] += rec[t].ties[s];
    }
    T += rec[t].tied_pairs;
  }
  return List::create(Named("w") = w, Named("ties") = ties, Named("T") = T);
}

}  // namespace

List cpp_outcome_totals(List hierarchy, NumericMatrix data, int blocks, int threads) {
  const korvat::Hierarchy h = korvat::read_checked_hierarchy(hierarchy, data);
  const int n = data.nrow();
  const korvat::StreamOutcomes source{&h, data.begin(), n};
  return totals_over_blocks(n, blocks, threads, source);
}

List cpp_compact_totals(RawVector codes, int n, int blocks, int threads) {
  if (n == NA_INTEGER || n < 0) stop("n must be a non-negative number of subjects");
  const int64_t N = korvat::pair_count(n);
  if (static_cast<int64_t>(codes.size()) != N)
    stop("codes must hold n(n-1)/2 = %.0f bytes for n = %d subjects, not %.0f",
         static_cast<double>(N), n, static_cast<double>(codes.size()));
  const korvat::CompactOutcomes source{RAW(codes)};
  return totals_over_blocks(n, blocks, threads, source);
}
