// Grouping of identical covariate rows and the registered design builder.
#include "read_totals_design.h"
#include "totals_model.h"

#include <algorithm>
#include <numeric>

#include "../reference/pair_accumulator.h"

using namespace Rcpp;

namespace korvat {

// All checks come before the design is filled, so what is returned has at least one row, with one
// multiplicity and one stratum end per row. X is not centred here; it must arrive centred, as
// totals_model_design returns it.
TotalsDesign read_totals_design(const Eigen::Map<Eigen::MatrixXd>& X, const NumericVector& m,
                                const IntegerVector& stratum_end) {
  const R_xlen_t K = X.rows();
  if (K < 1) stop("X must have at least one row");
  if (m.size() != K) stop("m must have one multiplicity per row of X (%d), not %d",
                          static_cast<int>(K), static_cast<int>(m.size()));
  if (stratum_end.size() != K)
    stop("stratum_end must have one entry per row of X (%d), not %d", static_cast<int>(K),
         static_cast<int>(stratum_end.size()));
  for (R_xlen_t g = 0; g < K; ++g) {
    if (!(m[g] >= 1.0) || m[g] != std::floor(m[g]))
      stop("m must hold whole multiplicities of at least 1 (element %d)", static_cast<int>(g + 1));
    const int e = stratum_end[g];
    // stratum_end[g] is the 0-based index just past row g's stratum and may change only where the
    // previous stratum ended. With K = 5, 2 2 5 5 5 passes, while 2 3 is refused at its second
    // row: 3 differs from 2, and that stratum does not end at index 1.
    if (e <= g || e > K || (g > 0 && e < stratum_end[g - 1]) ||
        (g > 0 && stratum_end[g - 1] != e && stratum_end[g - 1] != g))
      stop("stratum_end must mark contiguous strata of groups (element %d)", static_cast<int>(g + 1));
  }
  TotalsDesign d;
  d.X = X;
  d.Xr = row_major_copy(d.X);
  d.m.assign(m.begin(), m.end());
  d.stratum_end.assign(stratum_end.begin(), stratum_end.end());
  return d;
}

}  // namespace korvat

// X is centred over the subjects first (the centring every model routine
// applies, so linear predictors match the pair-by-pair routines), then rows
// are grouped: by stratum, then by exact equality of the centred row. Without
// `collapse` every subject is its own group (in stratum order).
List totals_model_design(Eigen::Map<Eigen::MatrixXd> X, IntegerVector strata, bool collapse) {
  const int n = static_cast<int>(X.rows()), p = static_cast<int>(X.cols());
  if (n < 2) stop("need at least 2 subjects");
  if (strata.size() != 0 && strata.size() != n)
    stop("strata must have one value per row of X (%d), not %d", n, static_cast<int>(strata.size()));
  for (R_xlen_t s = 0; s < strata.size(); ++s)
    if (strata[s] == NA_INTEGER) stop("strata must not be missing (element %d)", static_cast<int>(s + 1));
  // A NaN would compare as neither less nor greater than any value, so row_less could no longer
  // order the rows or tell equal ones.
  for (Eigen::Index s = 0; s < X.size(); ++s)
    if (!std::isfinite(X.data()[s])) stop("X must be finite");
  Eigen::MatrixXd Xc = X;
  korvat::center_columns(Xc);
  auto stratum = [&](int s) { return strata.size() ? strata[s] : 0; };

  std::vector<int> order(n);
  std::iota(order.begin(), order.end(), 0);
  auto row_less = [&](int a, int b) {
    for (int c = 0; c < p; ++c) {
      if (Xc(a, c) < Xc(b, c)) return true;
      if (Xc(b, c) < Xc(a, c)) return false;
    }
    return false;
  };
  // Equal rows of a stratum end up adjacent, so the grouping below need only look one subject
  // back. Stability keeps ties in subject order, which makes each group's representative its
  // lowest-numbered subject.
  std::stable_sort(order.begin(), order.end(), [&](int a, int b) {
    if (stratum(a) != stratum(b)) return stratum(a) < stratum(b);
    return collapse ? row_less(a, b) : false;
  });

  IntegerVector group(n);
  std::vector<int> first;  // a representative subject per group
  std::vector<double> mult;
  std::vector<int> gstratum;
  for (int k = 0; k < n; ++k) {
    const int s = order[k];
    bool same = false;
    if (collapse && k > 0) {
      const int prev = order[k - 1];
      same = stratum(prev) == stratum(s) && !row_less(prev, s) && !row_less(s, prev);
    }
    if (!same) {
      first.push_back(s);
      mult.push_back(0.0);
      gstratum.push_back(stratum(s));
    }
    mult.back() += 1.0;
    // One column 4, 1, 4 in a single stratum is centred to 1, -2, 1: with collapse, the groups are
    // 2, 1, 2 and the multiplicities 1, 2.
    group[s] = static_cast<int>(first.size());  // 1-based
  }
  const int K = static_cast<int>(first.size());
  NumericMatrix Xk(K, p);
  for (int g = 0; g < K; ++g)
    for (int c = 0; c < p; ++c) Xk(g, c) = Xc(first[g], c);
  IntegerVector stratum_end(K);
  // Filled backwards, so that a stratum's last group sets the end and the earlier ones copy it:
  // group strata 1, 1, 2 give 2, 2, 3.
  for (int g = K - 1; g >= 0; --g)
    stratum_end[g] = (g + 1 < K && gstratum[g + 1] == gstratum[g]) ? stratum_end[g + 1] : g + 1;
  return List::create(Named("X") = Xk, Named("m") = NumericVector(mult.begin(), mult.end()),
                      Named("group") = group, Named("stratum_end") = stratum_end);
}
