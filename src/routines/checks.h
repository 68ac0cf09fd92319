// Argument checks of R vectors, run on R's thread before any work: they turn
// input that would make a routine read outside a vector into an R error
// naming the argument. The checks of plain values are errors/checks.h.
#ifndef KORVAT_CHECKS_H
#define KORVAT_CHECKS_H

#include <Rcpp.h>

#include "../errors/checks.h"

namespace korvat {

// Stops unless every element of v[0 .. len-1] lies in 1..n.
void check_subjects(const Rcpp::IntegerVector& v, R_xlen_t len, R_xlen_t n, const char* name);

// Stops unless every outcome among the first m is -1, 0 or 1.
void check_outcomes(const Rcpp::IntegerVector& W, R_xlen_t m);

}  // namespace korvat

#endif
