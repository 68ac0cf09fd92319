// The counts of every subject of a stratum against one group of it, for the
// sandwich's score sums and the calibration of a fit by counting
// (R/btd-count-scores.R): one direction of the counting evaluator's
// two-group count.
#include <Rcpp.h>

#include <algorithm>
#include <string>
#include <vector>

#include "../counting/counting.h"
#include "count_sums.h"
#include "read_hierarchy.h"

using namespace Rcpp;

namespace {

std::vector<int32_t> rows_arg(const IntegerVector& r, int n, const char* what) {
  std::vector<int32_t> out(r.size());
  for (R_xlen_t i = 0; i < r.size(); ++i) {
    if (r[i] == NA_INTEGER || r[i] < 1 || r[i] > n)
      stop("%s must hold row numbers between 1 and %d (element %d does not)", what, n,
           static_cast<int>(i + 1));
    out[i] = r[i] - 1;
  }
  return out;
}

}  // namespace

// rows, members: 1-based rows of data. Returns per element of rows its wins
// and losses at each rule (matrices) and its ties against the subjects in
// members (itself left out).
List count_sum_against(List hierarchy, NumericMatrix data, IntegerVector rows,
                       IntegerVector members) {
  const korvat::Hierarchy h = korvat::read_checked_hierarchy(hierarchy, data);
  std::string why;
  if (!korvat::counting::covers(h, korvat::read_km_flags(hierarchy), &why))
    stop("the counting evaluator does not cover this hierarchy: %s", why.c_str());
  const int n = data.nrow();
  const std::vector<int32_t> A = rows_arg(rows, n, "rows");
  const std::vector<int32_t> B = rows_arg(members, n, "members");
  const korvat::counting::AgainstCounts c =
      korvat::counting::count_against(h, data.begin(), n, A, B);
  const int na = static_cast<int>(A.size()), L = static_cast<int>(h.size());
  NumericMatrix won(na, L), lost(na, L);
  std::copy(c.won.begin(), c.won.end(), won.begin());
  std::copy(c.lost.begin(), c.lost.end(), lost.begin());
  return List::create(Named("won") = won, Named("lost") = lost, Named("tied") = wrap(c.tied));
}
