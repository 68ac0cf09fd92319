// The list R receives from a fit, built in the routines that return one.
// Inline here rather than in optimizer.cpp, so that file compiles against
// Eigen alone.
#ifndef KORVAT_FIT_RESULT_LIST_H
#define KORVAT_FIT_RESULT_LIST_H

#include "rcpp_eigen.h"

#include "../reference/optimizer.h"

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

}  // namespace korvat

#endif
