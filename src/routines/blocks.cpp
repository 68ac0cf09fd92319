// The row blocks of the all-pairs plan, for R to share blocks out over a
// cluster's workers (the housekeeping task "row_blocks").
#include <Rcpp.h>

#include "../driver/parallel_scan.h"
#include "housekeeping.h"

// Boundaries of the row blocks of n subjects: block t is rows [b_t, b_{t+1}).
Rcpp::IntegerVector housekeeping_row_blocks(int n, int blocks) {
  // NA arrives as INT_MIN, which the plan's arithmetic (n - 1) cannot hold
  if (n == NA_INTEGER || n < 0) Rcpp::stop("n must be a number of rows, at least 0");
  const std::vector<int> bounds = korvat::row_blocks(n, blocks);
  return Rcpp::IntegerVector(bounds.begin(), bounds.end());
}
