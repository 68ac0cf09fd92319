// Listing all pairs and turning pair indices back into subjects.
#include <Rcpp.h>

#include <cmath>

#include "../driver/pair_index.h"

using namespace Rcpp;

namespace {

// Doubles at or beyond +-2^63 do not truncate into a signed 64-bit value.
const double kInt64Bound = 9223372036854775808.0;  // 2^63

}  // namespace

List cpp_all_pairs(int n) {
  if (n < 2) stop("need at least 2 subjects");
  const double count = korvat::pair_count_double(n);
  if (count > 4500000000000000.0) stop("too many pairs");
  const R_xlen_t N = static_cast<R_xlen_t>(count);
  IntegerVector I(no_init(N)), J(no_init(N));
  int* pi = I.begin();
  int* pj = J.begin();
  R_xlen_t pos = 0;
  for (int i = 1; i < n; ++i) {
    for (int j = i + 1; j <= n; ++j, ++pos) {
      pi[pos] = i;
      pj[pos] = j;
    }
  }
  return List::create(Named("i") = I, Named("j") = J);
}

List cpp_index_to_pair(NumericVector index, int n) {
  if (n < 0) stop("n must not be negative (got %d)", n);
  const R_xlen_t len = index.size();
  // The range test uses the exact pair count: the count formed in double
  // precision can round above it for large n, and an index between the two
  // would send the row search past the last row.
  const int64_t N = korvat::pair_count(n);
  IntegerVector I(no_init(len)), J(no_init(len));
  const double d = 2.0 * n - 1.0;
  for (R_xlen_t e = 0; e < len; ++e) {
    const double x = index[e];
    if (!std::isfinite(x) || x >= kInt64Bound || x <= -kInt64Bound) stop("pair index out of range");
    const int64_t c = static_cast<int64_t>(x) - 1;
    if (c < 0) stop("pair index out of range");
    if (c >= N) stop("pair index out of range");
    double q = d * d - 8.0 * static_cast<double>(c);
    if (q < 0) q = 0;
    int64_t r = static_cast<int64_t>(std::floor((d - std::sqrt(q)) / 2.0));
    if (r < 0) r = 0;
    // The closed form can be a row or two off in double precision.
    while (r > 0 && c < korvat::row_start(r, n)) --r;
    while (c >= korvat::row_start(r + 1, n)) ++r;
    const int64_t i = r + 1;
    I[e] = static_cast<int>(i);
    J[e] = static_cast<int>(i + 1 + (c - korvat::row_start(r, n)));
  }
  return List::create(Named("i") = I, Named("j") = J);
}
