// The list R receives from a covariance, built in the routines that return
// one. Inline here rather than in covariance.cpp, so that file compiles
// against Eigen alone.
#ifndef KORVAT_COVARIANCE_RESULT_LIST_H
#define KORVAT_COVARIANCE_RESULT_LIST_H

#include "rcpp_eigen.h"

#include "../reference/covariance.h"

namespace korvat {

inline Rcpp::List covariance_list(const CovarianceResult& r) {
  using Rcpp::Named;
  return Rcpp::List::create(Named("V_sandwich") = Rcpp::wrap(r.V_sandwich),
                            Named("V_model") = Rcpp::wrap(r.V_model),
                            Named("A") = Rcpp::wrap(r.A), Named("B") = Rcpp::wrap(r.B),
                            Named("singular") = r.singular);
}

}  // namespace korvat

#endif
