// Evaluation and fitting of the model on explicit pair lists.
#include "rcpp_eigen.h"

#include "checks.h"
#include "explicit_pairs.h"
#include "../reference/optimizer.h"
#include "fit_result_list.h"

using namespace Rcpp;

namespace korvat {

ExplicitPairs::ExplicitPairs(const Eigen::Map<Eigen::MatrixXd>& X_in, const IntegerVector& i_in,
                             const IntegerVector& j_in, const IntegerVector& W_in, bool use_delta,
                             R_xlen_t coef_len, const char* coef_name)
    : i(i_in), j(j_in), W(W_in), m(i_in.size()) {
  // The shape and coefficient checks read only dimensions, so a bad call stops before the matrix
  // is copied.
  check_model_shape(X_in.rows(), X_in.cols(), use_delta);
  check_coef_length(coef_len, X_in.cols(), coef_name);
  // m is the length of i alone, so j and W must be known to reach m elements before the checks
  // below go through that many.
  check_min_length(j.size(), m, "j", "one per element of i");
  check_min_length(W.size(), m, "W", "one per element of i");
  check_subjects(i, m, X_in.rows(), "i");
  check_subjects(j, m, X_in.rows(), "j");
  check_outcomes(W, m);
  // Assigning the map copies R's matrix, so centring leaves the caller's data unchanged.
  X = X_in;
  center_columns(X);
  // Taken after centring, so that both layouts hold the same values; a later change to X would
  // have to be repeated here.
  x_rows = row_major_copy(X);
}

// Does not check beta again: its length must be the one the constructor accepted, one coefficient
// per column of X.
void ExplicitPairs::evaluate(const Eigen::VectorXd& beta, double log_delta, bool use_delta,
                             bool need_hessian, double& loglik, Eigen::VectorXd& grad,
                             Eigen::MatrixXd& info) const {
  evaluate_pairs(x_rows, X, i.begin(), j.begin(), W.begin(), m, beta, log_delta, use_delta,
                 need_hessian, loglik, grad, info);
}

}  // namespace korvat

List cpp_btd_eval(Eigen::Map<Eigen::MatrixXd> X, IntegerVector i, IntegerVector j, IntegerVector W,
                  Eigen::VectorXd beta, double log_delta, bool use_delta, bool need_hessian) {
  const korvat::ExplicitPairs pairs(X, i, j, W, use_delta, beta.size(), "beta");
  double loglik = 0.0;
  Eigen::VectorXd grad;
  Eigen::MatrixXd info(0, 0);
  pairs.evaluate(beta, log_delta, use_delta, need_hessian, loglik, grad, info);
  return List::create(Named("loglik") = loglik, Named("grad") = wrap(grad),
                      Named("neg_hessian") = wrap(info));
}

List cpp_fit_btd(Eigen::Map<Eigen::MatrixXd> X, IntegerVector i, IntegerVector j, IntegerVector W,
                 bool use_delta, Eigen::VectorXd beta_start, double log_delta_start, int max_iter,
                 double tol, double lambda_start, bool verbose) {
  const korvat::ExplicitPairs pairs(X, i, j, W, use_delta, beta_start.size(), "beta_start");
  // Captures pairs and use_delta by reference, so it must not outlive this call; every evaluation
  // reuses the copies checked and centred once above.
  const korvat::Objective objective = [&](const Eigen::VectorXd& beta, double log_delta,
                                          bool need_hessian, double& loglik,
                                          Eigen::VectorXd& grad, Eigen::MatrixXd& info) {
    pairs.evaluate(beta, log_delta, use_delta, need_hessian, loglik, grad, info);
  };
  // Takes the centred pairs.X, not the argument X, so the optimizer works on the same columns as
  // the likelihood.
  const korvat::OptimResult r =
      korvat::optimize_btd(objective, pairs.X, use_delta, beta_start, log_delta_start, max_iter,
                           tol, lambda_start, verbose ? &Rcout : nullptr);
  // Without use_delta the list reports log_delta as NA, whatever value r carries.
  return korvat::optim_result_list(r, use_delta);
}
