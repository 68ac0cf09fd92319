// Argument checks run on R's thread before any work: they turn input that
// would make a routine read outside a vector into an R error naming the
// argument.
#ifndef KORVAT_CHECKS_H
#define KORVAT_CHECKS_H

#include <Rcpp.h>

namespace korvat {

// Stops unless every element of v[0 .. len-1] lies in 1..n.
void check_subjects(const Rcpp::IntegerVector& v, R_xlen_t len, R_xlen_t n, const char* name);

// Stops unless vector `name` has at least `need` elements.
void check_min_length(R_xlen_t have, R_xlen_t need, const char* name, const char* what);

// Stops unless every outcome among the first m is -1, 0 or 1.
void check_outcomes(const Rcpp::IntegerVector& W, R_xlen_t m);

// Stops unless a coefficient vector has one entry per column of X.
void check_coef_length(R_xlen_t have, R_xlen_t p, const char* name);

// Stops unless the model has at least one parameter and X at least one row.
void check_model_shape(R_xlen_t n, R_xlen_t p, bool use_delta);

}  // namespace korvat

#endif
