// An explicit pair list checked against its covariate matrix, with the
// centred working copies every explicit-pair routine needs.
#ifndef KORVAT_EXPLICIT_PAIRS_H
#define KORVAT_EXPLICIT_PAIRS_H

#include "rcpp_eigen.h"

#include <vector>

#include "../reference/pair_accumulator.h"

namespace korvat {

struct ExplicitPairs {
  Rcpp::IntegerVector i, j, W;
  R_xlen_t m;                   // number of pairs: the length of i
  Eigen::MatrixXd X;            // centred copy
  std::vector<double> x_rows;   // its row-major copy

  // Stops, naming the argument, on anything that would read outside a vector
  // or feed the likelihood a value it cannot take.
  ExplicitPairs(const Eigen::Map<Eigen::MatrixXd>& X, const Rcpp::IntegerVector& i,
                const Rcpp::IntegerVector& j, const Rcpp::IntegerVector& W, bool use_delta,
                R_xlen_t coef_len, const char* coef_name);

  void evaluate(const Eigen::VectorXd& beta, double log_delta, bool use_delta, bool need_hessian,
                double& loglik, Eigen::VectorXd& grad, Eigen::MatrixXd& info) const;
};

}  // namespace korvat

#endif
