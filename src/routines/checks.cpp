/*
 * Both checks scan a leading part of an integer vector and raise an R error at the first bad
 * element, giving its 1-based position.
 */
#include "checks.h"

namespace korvat {

// len is not compared with the length of v, so the caller must make sure that v holds that many.
void check_subjects(const Rcpp::IntegerVector& v, R_xlen_t len, R_xlen_t n, const char* name) {
  const int* x = v.begin();
  for (R_xlen_t k = 0; k < len; ++k) {
    // NA_INTEGER is INT_MIN, so a missing subject fails the lower bound.
    if (x[k] < 1 || x[k] > n)
      Rcpp::stop("%s must hold subject numbers between 1 and %d (element %d is %s)", name,
                 static_cast<int>(n), static_cast<int>(k + 1),
                 x[k] == NA_INTEGER ? std::string("NA") : std::to_string(x[k]));
  }
}

void check_outcomes(const Rcpp::IntegerVector& W, R_xlen_t m) {
  const int* w = W.begin();
  for (R_xlen_t k = 0; k < m; ++k) {
    // A missing outcome matches none of the three values and is refused.
    if (w[k] != -1 && w[k] != 0 && w[k] != 1)
      Rcpp::stop("W must hold outcomes -1, 0 or 1 (element %.0f is %s)", static_cast<double>(k + 1),
                 w[k] == NA_INTEGER ? std::string("NA") : std::to_string(w[k]));
  }
}

}  // namespace korvat
