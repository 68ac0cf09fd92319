// The scoring of explicit pairs with Kaplan-Meier scoring of censored pairs:
// each listed pair walked through the rules by km_walk() (km_tables.h), the
// reference every masked kernel is checked against.
#include <Rcpp.h>

#include "checks.h"
#include "../km/km_flags.h"
#include "../km/km_tables.h"
#include "read_hierarchy.h"

using namespace Rcpp;

List cpp_km_score(List hierarchy, NumericMatrix data, IntegerVector curve, IntegerVector i,
                  IntegerVector j) {
  const korvat::Hierarchy h = korvat::read_checked_hierarchy(hierarchy, data);
  const int64_t n = data.nrow();
  const korvat::KmTables km =
      korvat::build_km_tables(h, korvat::read_km_flags(hierarchy), data.begin(), n, curve.begin(),
                              korvat::check_curve_numbers(curve.begin(), curve.size(), static_cast<int>(n)));
  korvat::check_min_length(j.size(), i.size(), "j", "one per element of i");
  const R_xlen_t N = i.size();
  korvat::check_subjects(i, N, n, "i");
  korvat::check_subjects(j, N, n, "j");
  NumericVector win(N), loss(N), tie(N), uninf(N);
  for (R_xlen_t k = 0; k < N; ++k) {
    const korvat::PairWeights p =
        korvat::km_walk(h, km, data.begin(), n, i[k] - 1, j[k] - 1, [](int, double, double) {});
    win[k] = p.win;
    loss[k] = p.loss;
    tie[k] = p.tie;
    uninf[k] = p.uninf;
  }
  return List::create(Named("win") = win, Named("loss") = loss, Named("tie") = tie,
                      Named("uninf") = uninf);
}
