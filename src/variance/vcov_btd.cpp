// Covariance of the estimates on an explicit pair list.
#include <RcppEigen.h>

#include "../model/explicit_pairs.h"
#include "covariance.h"

using namespace Rcpp;

List cpp_vcov_btd(Eigen::Map<Eigen::MatrixXd> X, IntegerVector i, IntegerVector j, IntegerVector W,
                  Eigen::VectorXd beta, double log_delta, bool use_delta) {
  const korvat::ExplicitPairs pairs(X, i, j, W, use_delta, beta.size(), "beta");
  if (pairs.m == 0) stop("i is empty: the covariance needs at least one pair");
  const Eigen::Index n = pairs.X.rows(), p = pairs.X.cols();
  const Eigen::Index q = p + (use_delta ? 1 : 0);

  double loglik = 0.0;
  Eigen::VectorXd grad;
  Eigen::MatrixXd A_total;
  pairs.evaluate(beta, log_delta, use_delta, true, loglik, grad, A_total);

  // Second pass: each pair's score vector added in full to both its subjects.
  const Eigen::VectorXd eta = pairs.X * beta;
  const double delta = use_delta ? std::exp(log_delta) : 0.0;
  korvat::RowMatrix U = korvat::RowMatrix::Zero(n, q);
  // Covariates are stored subject by subject, so subject a's p values start at xr[a * p].
  const double* xr = pairs.x_rows.data();
  for (R_xlen_t k = 0; k < pairs.m; ++k) {
    const int a = pairs.i[k] - 1, b = pairs.j[k] - 1, w = pairs.W[k];
    const double f = (eta(a) - eta(b)) * 0.5;
    const korvat::PairProbabilities pr = korvat::pair_probabilities(f, use_delta, log_delta, delta);
    // w acts as a's win minus loss: at equal eta without ties pA = pB = 0.5, so w = 1 gives t =
    // 0.5 and w = -1 gives -0.5.
    const double t = (w - (pr.pA - pr.pB)) * 0.5;
    for (Eigen::Index c = 0; c < p; ++c) {
      const double d = (xr[a * p + c] - xr[b * p + c]) * t;
      // Same sign for both subjects: seen from b, the difference and t are both negated, which
      // leaves d unchanged.
      U(a, c) += d;
      U(b, c) += d;
    }
    if (use_delta) {
      // With f = 0 and delta = 1, pT is 1/3, so a tie adds 2/3 and a decided pair -1/3.
      const double e = (w == 0 ? 1.0 : 0.0) - pr.pT;
      U(a, p) += e;
      U(b, p) += e;
    }
  }
  return korvat::covariance_list(
      korvat::vcov_from_scores(U, A_total, static_cast<double>(pairs.m), static_cast<int>(n)));
}
