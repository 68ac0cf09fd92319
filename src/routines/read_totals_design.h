// Reading a totals design from R: the boundary side of totals_design.h, kept
// apart so the numeric core that uses the design sees Eigen and not Rcpp.
#ifndef KORVAT_READ_TOTALS_DESIGN_H
#define KORVAT_READ_TOTALS_DESIGN_H

#include "rcpp_eigen.h"

#include "../fit/totals_design.h"

namespace korvat {

// Wraps the R-side pieces of a design (from the totals engine's design step) after
// checking that they fit together.
TotalsDesign read_totals_design(const Eigen::Map<Eigen::MatrixXd>& X, const Rcpp::NumericVector& m,
                                const Rcpp::IntegerVector& stratum_end);

}  // namespace korvat

#endif
