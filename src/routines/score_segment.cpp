// Scoring an explicit list of pairs on the hierarchy.
#include <Rcpp.h>

#include "checks.h"
#include "../driver/serial_runs.h"
#include "read_hierarchy.h"

using namespace Rcpp;

List cpp_score_segment(List hierarchy, NumericMatrix data, IntegerVector i, IntegerVector j,
                       IntegerVector sel) {
  const korvat::Hierarchy h = korvat::read_checked_hierarchy(hierarchy, data);
  const int64_t n = data.nrow();
  const R_xlen_t n_sel = sel.size();
  const R_xlen_t N = n_sel >= 1 ? n_sel : i.size();

  // Positions must lie within both i and j; the subjects found there in 1..n.
  const R_xlen_t usable = std::min(i.size(), j.size());
  if (n_sel >= 1) {
    for (R_xlen_t k = 0; k < n_sel; ++k) {
      if (sel[k] < 1 || sel[k] > usable)
        stop("sel must hold positions between 1 and %.0f, the length of i and j (element %.0f is %s)",
             static_cast<double>(usable), static_cast<double>(k + 1),
             sel[k] == NA_INTEGER ? std::string("NA") : std::to_string(sel[k]));
    }
  } else {
    korvat::check_min_length(j.size(), i.size(), "j", "one per element of i");
  }
  for (R_xlen_t k = 0; k < N; ++k) {
    const R_xlen_t p = n_sel >= 1 ? sel[k] - 1 : k;
    if (i[p] < 1 || i[p] > n || j[p] < 1 || j[p] > n)
      stop("i and j must hold subject numbers between 1 and %d, the rows of data (pair %.0f is %s, %s)",
           static_cast<int>(n), static_cast<double>(p + 1),
           i[p] == NA_INTEGER ? std::string("NA") : std::to_string(i[p]),
           j[p] == NA_INTEGER ? std::string("NA") : std::to_string(j[p]));
  }

  IntegerVector W(N), level(N), uninf(N);
  const double* values = data.begin();
  // a long pair list (the pairs of a fit) in runs with an interrupt check after each
  korvat::run_serial(N, [&](int64_t k0, int64_t k1) {
    for (int64_t k = k0; k < k1; ++k) {
      const R_xlen_t p = n_sel >= 1 ? sel[k] - 1 : k;
      const korvat::PairDecision d = korvat::decide_pair(h, values, n, i[p] - 1, j[p] - 1);
      W[k] = d.outcome;
      level[k] = d.outcome != 0 ? d.level + 1 : 0;
      uninf[k] = d.uninformative;
    }
  });
  return List::create(Named("W") = W, Named("level") = level, Named("uninf") = uninf);
}
