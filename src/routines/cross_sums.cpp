// Per-subject wins, losses and ties against other groups, from scored pairs.
#include <Rcpp.h>

#include "checks.h"

using namespace Rcpp;

NumericMatrix cpp_cross_sums(IntegerVector i, IntegerVector j, IntegerVector W,
                             IntegerVector group) {
  const R_xlen_t m = i.size();
  const R_xlen_t n = group.size();
  korvat::check_min_length(j.size(), m, "j", "one per element of i");
  korvat::check_min_length(W.size(), m, "W", "one per element of i");
  korvat::check_subjects(i, m, n, "i");
  korvat::check_subjects(j, m, n, "j");

  NumericMatrix out(n, 3);  // wins, losses, ties; zero-filled
  double* wins = out.begin();
  double* losses = wins + n;
  double* ties = losses + n;
  const int* g = group.begin();
  for (R_xlen_t k = 0; k < m; ++k) {
    const R_xlen_t a = i[k] - 1, b = j[k] - 1;
    if (g[a] == g[b]) continue;
    const int w = W[k];
    if (w == 1) {
      wins[a] += 1;
      losses[b] += 1;
    } else if (w == -1) {
      losses[a] += 1;
      wins[b] += 1;
    } else {
      ties[a] += 1;
      ties[b] += 1;
    }
  }
  return out;
}
