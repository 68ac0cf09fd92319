// Covariance of the estimates on an explicit pair list.
#include "rcpp_eigen.h"

#include "explicit_pairs.h"
#include "../reference/covariance.h"
#include "../driver/serial_runs.h"
#include "covariance_result_list.h"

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

  for (R_xlen_t k = 0; k < pairs.m; ++k)
    if (pairs.i[k] == pairs.j[k])
      stop("pair %.0f compares subject %d with itself: every pair needs two different subjects",
           static_cast<double>(k + 1), pairs.i[k]);

  // Second pass: each pair's score vector added in full to both its subjects,
  // and the pairs' own score outer products gathered per subject (t^2, t^2
  // times the partner's row, t e), like the information.
  const Eigen::VectorXd eta = pairs.X * beta;
  const double delta = use_delta ? std::exp(log_delta) : 0.0;
  korvat::RowMatrix U = korvat::RowMatrix::Zero(n, q);
  std::vector<double> t2(n, 0.0), te(n, 0.0), t2x(static_cast<size_t>(n) * p, 0.0);
  double e2 = 0.0;
  const double* xr = pairs.x_rows.data();
  // in runs with an interrupt check after each (same order, same sums)
  korvat::run_serial(pairs.m, [&](int64_t k0, int64_t k1) {
    for (int64_t k = k0; k < k1; ++k) {
      const int a = pairs.i[k] - 1, b = pairs.j[k] - 1, w = pairs.W[k];
      const double f = (eta(a) - eta(b)) * 0.5;
      const korvat::PairProbabilities pr = korvat::pair_probabilities(f, use_delta, log_delta, delta);
      const double t = korvat::pair_score_t<double>(w, pr.pA, pr.pB);
      const double tt = t * t;
      for (Eigen::Index c = 0; c < p; ++c) {
        const double d = (xr[a * p + c] - xr[b * p + c]) * t;
        U(a, c) += d;
        U(b, c) += d;
        t2x[a * p + c] += tt * xr[b * p + c];
        t2x[b * p + c] += tt * xr[a * p + c];
      }
      t2[a] += tt;
      t2[b] += tt;
      if (use_delta) {
        const double e = (w == 0 ? 1.0 : 0.0) - pr.pT;
        U(a, p) += e;
        U(b, p) += e;
        te[a] += t * e;
        te[b] -= t * e;
        e2 += e * e;
      }
    }
  });
  Eigen::MatrixXd own = Eigen::MatrixXd::Zero(q, q);
  for (Eigen::Index s = 0; s < n; ++s)
    korvat::add_own_terms(xr + s * p, t2[s], t2x.data() + s * p, te[s], static_cast<int>(p),
                          static_cast<int>(q), use_delta, own.data());
  korvat::finish_own_terms(static_cast<int>(p), static_cast<int>(q), use_delta, e2, own.data());
  return korvat::covariance_list(
      korvat::vcov_from_scores(U, A_total, static_cast<double>(pairs.m), static_cast<int>(n), &own));
}
