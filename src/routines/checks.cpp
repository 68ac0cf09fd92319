#include "checks.h"

namespace korvat {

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

void check_min_length(R_xlen_t have, R_xlen_t need, const char* name, const char* what) {
  if (have < need)
    Rcpp::stop("%s must have at least %.0f elements (%s), not %.0f", name, static_cast<double>(need),
               what, static_cast<double>(have));
}

void check_outcomes(const Rcpp::IntegerVector& W, R_xlen_t m) {
  const int* w = W.begin();
  for (R_xlen_t k = 0; k < m; ++k) {
    if (w[k] != -1 && w[k] != 0 && w[k] != 1)
      Rcpp::stop("W must hold outcomes -1, 0 or 1 (element %.0f is %s)", static_cast<double>(k + 1),
                 w[k] == NA_INTEGER ? std::string("NA") : std::to_string(w[k]));
  }
}

void check_coef_length(R_xlen_t have, R_xlen_t p, const char* name) {
  if (have != p)
    Rcpp::stop("%s must have one element per column of X (%.0f), not %.0f", name,
               static_cast<double>(p), static_cast<double>(have));
}

void check_model_shape(R_xlen_t n, R_xlen_t p, bool use_delta) {
  if (n < 1) Rcpp::stop("X must have at least one row");
  if (p == 0 && !use_delta)
    Rcpp::stop("the model has no parameter: X has no columns and use_delta is false");
}

}  // namespace korvat
