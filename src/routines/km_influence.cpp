// The routines of the Kaplan-Meier influence scans (sums/km_influence_scan.h).
#include <Rcpp.h>

#include <algorithm>

#include "../sums/km_influence_scan.h"
#include "../schema/schema.h"
#include "checks.h"
#include "read_hierarchy.h"

using namespace Rcpp;

// Cross-group sums as cpp_km_cross returns them, and `psi`: per subject, its
// influence through its group's curves on W (column 1) and on L (column 2).
// The same for the hierarchy cut after each level, from the same visit of the
// pairs: `cut_sums` (n x 3 x L: wins, losses, ties) and `cut_psi` (n x 2 x L),
// each cut's equal to the bit to those of a scan of the cut hierarchy (each
// pair's sums and derivatives are added in the same order).
List cpp_km_cross_influence(List hierarchy, NumericMatrix data, IntegerVector group,
                            IntegerVector curve, int blocks, int threads) {
  korvat::Hierarchy h = korvat::read_checked_hierarchy(hierarchy, data);
  const std::vector<int> flags = korvat::read_km_flags(hierarchy);
  const int n = data.nrow();
  korvat::check_min_length(group.size(), n, "group", "one per row of data");
  korvat::check_min_length(curve.size(), n, "curve", "one per row of data");
  int G = 1;
  for (int s = 0; s < n; ++s) {
    const int c = curve[s];
    if (c < 0 || c >= korvat::limits::kMaxCurves)
      stop("curve must hold curve numbers between 0 and %d", korvat::limits::kMaxCurves - 1);
    G = std::max(G, c + 1);
  }
  const int L = static_cast<int>(h.size());
  const int64_t n64 = n;
  NumericMatrix by_level(L + 1, 3);
  NumericVector cut_sums(3 * n64 * L), cut_psi(2 * n64 * L);
  korvat::km_cross_influence(h, flags, data.begin(), n, group.begin(), curve.begin(), G, blocks,
                             threads, by_level.begin(), cut_sums.begin(), cut_psi.begin());
  NumericMatrix cross_sums(n, 3), psi(n, 2);
  if (L > 0) {
    std::copy(cut_sums.begin() + 3 * n64 * (L - 1), cut_sums.end(), cross_sums.begin());
    std::copy(cut_psi.begin() + 2 * n64 * (L - 1), cut_psi.end(), psi.begin());
  }
  cut_sums.attr("dim") = IntegerVector::create(n, 3, L);
  cut_psi.attr("dim") = IntegerVector::create(n, 2, L);
  return List::create(Named("cross_sums") = cross_sums, Named("by_level") = by_level,
                      Named("psi") = psi, Named("cut_sums") = cut_sums,
                      Named("cut_psi") = cut_psi);
}

// The pooled curve's influence on the score of a btd() fit, per subject
// (n x q): sums/km_influence_scan.h.
NumericMatrix cpp_km_score_influence(List hierarchy, NumericMatrix data, NumericMatrix X,
                                     bool use_delta, int blocks, int threads) {
  korvat::Hierarchy h = korvat::read_checked_hierarchy(hierarchy, data);
  const std::vector<int> flags = korvat::read_km_flags(hierarchy);
  const int n = data.nrow();
  // X is read with the stride of data's rows: any other row count misreads it
  if (X.nrow() != n) stop("X must have one row per row of data (%d), not %d", n, X.nrow());
  const int p = X.ncol();
  NumericMatrix psi(n, p + (use_delta ? 1 : 0));
  korvat::km_score_influence(h, flags, data.begin(), n, X.begin(), p, use_delta, blocks, threads,
                             psi.begin());
  return psi;
}
