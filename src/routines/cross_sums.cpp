// Per-subject wins, losses and ties against other groups, from scored pairs.
#include <Rcpp.h>

#include "checks.h"
#include "../driver/serial_runs.h"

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
  const int* pi = i.begin();
  const int* pj = j.begin();
  const int* pW = W.begin();
  // in list order on R's thread, as every pass over a list: a long list
  // stops on an interrupt between waves
  korvat::run_serial(m, [&](int64_t k0, int64_t k1) {
    for (int64_t k = k0; k < k1; ++k) {
      const R_xlen_t a = pi[k] - 1, b = pj[k] - 1;
      if (g[a] == g[b]) continue;
      const int w = pW[k];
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
  });
  return out;
}
