// The lists R receives from a fit and from a covariance, built in the routines
// that return them. Inline here rather than in optimizer.cpp and
// covariance.cpp, so those numeric files compile against Eigen alone.
#ifndef KORVAT_RESULT_LISTS_H
#define KORVAT_RESULT_LISTS_H

#include <RcppEigen.h>

#include "../model/optimizer.h"
#include "../variance/covariance.h"

namespace korvat {

// The eleven-element list of a fit.
inline Rcpp::List optim_result_list(const OptimResult& r, bool use_delta) {
  using Rcpp::Named;
  return Rcpp::List::create(
      Named("beta") = Rcpp::NumericVector(r.beta.data(), r.beta.data() + r.beta.size()),
      Named("log_delta") = use_delta ? r.log_delta : NA_REAL, Named("loglik") = r.loglik,
      Named("converged") = r.converged, Named("n_iter") = r.n_iter,
      Named("grad_norm") = r.grad_norm, Named("lambda_end") = r.lambda_end,
      Named("neg_hessian") = Rcpp::wrap(r.neg_hessian),
      Named("trials_per_iter") = Rcpp::IntegerVector(r.trials_per_iter.begin(), r.trials_per_iter.end()),
      Named("n_full_evals") = r.n_full_evals, Named("n_grad_evals") = 0);
}

inline Rcpp::List covariance_list(const CovarianceResult& r) {
  using Rcpp::Named;
  return Rcpp::List::create(Named("V_sandwich") = Rcpp::wrap(r.V_sandwich),
                            Named("V_model") = Rcpp::wrap(r.V_model),
                            Named("A") = Rcpp::wrap(r.A), Named("B") = Rcpp::wrap(r.B),
                            Named("singular") = r.singular);
}

}  // namespace korvat

#endif
