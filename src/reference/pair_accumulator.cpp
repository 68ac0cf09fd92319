/*
 * Evaluates the pair likelihood with its gradient and information over an explicit list of pairs.
 * evaluate_pairs computes each subject's linear predictor, adds the pairs to one accumulator and
 * has finish project the subject totals onto the covariates. The covariates are held twice,
 * column-major for the matrix products and row-major for the pair loop, and both copies must hold
 * the same values.
 */
#include "pair_accumulator.h"

#include "../driver/serial_runs.h"

namespace korvat {

// add_pair uses eta only through differences between two subjects, so shifting a column leaves the
// fit's likelihood unchanged.
void center_columns(Eigen::MatrixXd& X) {
  const Eigen::Index n = X.rows();
  for (Eigen::Index c = 0; c < X.cols(); ++c) {
    double sum = 0.0;
    for (Eigen::Index s = 0; s < n; ++s) sum += X(s, c);
    const double mean = sum / static_cast<double>(n);
    if (mean == 0.0) continue;
    for (Eigen::Index s = 0; s < n; ++s) X(s, c) -= mean;
  }
}

std::vector<double> row_major_copy(const Eigen::MatrixXd& X) {
  const Eigen::Index n = X.rows(), p = X.cols();
  std::vector<double> out(static_cast<size_t>(n * p));
  for (Eigen::Index s = 0; s < n; ++s)
    for (Eigen::Index c = 0; c < p; ++c) out[s * p + c] = X(s, c);
  return out;
}

PairAccumulator::PairAccumulator(int64_t n, int p, bool use_delta_, bool need_hessian_)
    : n_cov(p),
      use_delta(use_delta_),
      need_hessian(need_hessian_),
      loglik(0.0),
      score_log_delta(0.0),
      info_log_delta(0.0),
      grad_eta(n, 0.0) {
  // Without the information these vectors stay empty, and add_pair returns before it would index
  // them.
  if (need_hessian) {
    cross_log_delta.assign(n, 0.0);
    weight_diag.assign(n, 0.0);
    cross_rows.assign(static_cast<size_t>(n) * p, 0.0);
  }
}

// Both accumulators must share n, p and need_hessian: the loops take their lengths from this one
// and index o unchecked.
void PairAccumulator::merge_from(const PairAccumulator& o) {
  loglik += o.loglik;
  score_log_delta += o.score_log_delta;
  info_log_delta += o.info_log_delta;
  for (size_t s = 0; s < grad_eta.size(); ++s) grad_eta[s] += o.grad_eta[s];
  if (need_hessian) {
    for (size_t s = 0; s < cross_log_delta.size(); ++s) cross_log_delta[s] += o.cross_log_delta[s];
    for (size_t s = 0; s < weight_diag.size(); ++s) weight_diag[s] += o.weight_diag[s];
    for (size_t s = 0; s < cross_rows.size(); ++s) cross_rows[s] += o.cross_rows[s];
  }
}

void PairAccumulator::finish(const Eigen::MatrixXd& X, bool use_delta_out, double& loglik_out,
                             Eigen::VectorXd& grad_out, Eigen::MatrixXd& info_out) const {
  const Eigen::Index n = X.rows(), p = X.cols();
  const Eigen::Index q = p + (use_delta_out ? 1 : 0);
  loglik_out = loglik;
  const Eigen::Map<const Eigen::VectorXd> g(grad_eta.data(), n);
  grad_out.resize(q);
  grad_out.head(p) = X.transpose() * g;
  if (use_delta_out) grad_out(p) = score_log_delta;
  // A gradient-only call leaves info_out exactly as the caller passed it.
  if (!need_hessian) return;

  info_out.setZero(q, q);
  for (Eigen::Index s = 0; s < n; ++s) {
    const double wd = weight_diag[s];
    const double* S = cross_rows.data() + s * p;
    for (Eigen::Index k = 0; k < p; ++k) {
      const double xsk = X(s, k);
      // Summed over subjects this gives w * (xa - xb)(xa - xb)' per pair. With one covariate, xa =
      // 1, xb = 3 and w = 0.2, subject a adds 0.2 - 0.6 and b adds 1.8 - 0.6, together 0.8 = 0.2 *
      // 4.
      for (Eigen::Index l = 0; l < p; ++l) info_out(k, l) += X(s, l) * (wd * xsk) - S[l] * xsk;
    }
  }
  // Averaging with the transpose removes rounding asymmetry; the copy is needed because Eigen
  // would otherwise read entries it had already overwritten.
  const Eigen::MatrixXd block = info_out.topLeftCorner(p, p);
  info_out.topLeftCorner(p, p) = (block + block.transpose()) / 2.0;
  if (use_delta_out) {
    const Eigen::Map<const Eigen::VectorXd> cl(cross_log_delta.data(), n);
    const Eigen::VectorXd c = -(X.transpose() * cl);
    info_out.col(p).head(p) = c;
    info_out.row(p).head(p) = c.transpose();
    info_out(p, p) = info_log_delta;
  }
}

void evaluate_pairs(const std::vector<double>& x_rows, const Eigen::MatrixXd& X, const int* i,
                    const int* j, const int* W, int64_t m, const Eigen::VectorXd& beta,
                    double log_delta, bool use_delta, bool need_hessian, double& loglik_out,
                    Eigen::VectorXd& grad_out, Eigen::MatrixXd& info_out) {
  const Eigen::VectorXd eta = X * beta;
  const double delta = use_delta ? std::exp(log_delta) : 0.0;
  PairAccumulator acc(X.rows(), static_cast<int>(X.cols()), use_delta, need_hessian);
  // Every range adds to the same accumulator without a lock or a merge, so the ranges must not run
  // concurrently.
  run_serial(m, [&](int64_t k0, int64_t k1) {
    for (int64_t k = k0; k < k1; ++k)
      acc.add_pair(i[k] - 1, j[k] - 1, W[k], eta.data(), x_rows.data(), log_delta, delta);
  });
  acc.finish(X, use_delta, loglik_out, grad_out, info_out);
}

}  // namespace korvat
