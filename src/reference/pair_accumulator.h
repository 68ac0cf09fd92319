// The Bradley-Terry-Davidson pair likelihood's accumulator (the pair
// probabilities are in terms/btd_pair_terms.h). Contributions are gathered
// per subject and projected onto the covariates once, in finish(), so a pair
// costs O(p), not O(p^2).
#ifndef KORVAT_PAIR_ACCUMULATOR_H
#define KORVAT_PAIR_ACCUMULATOR_H

#include "../third_party/eigen.h"

#include <cstdint>
#include <vector>

#include "../terms/btd_pair_terms.h"

namespace korvat {

// Subtracts each column's mean unless it is exactly 0.
void center_columns(Eigen::MatrixXd& X);

// Row-major copy, so one subject's covariates are contiguous.
std::vector<double> row_major_copy(const Eigen::MatrixXd& X);

struct PairAccumulator {
  int32_t n_cov;
  bool use_delta;
  bool need_hessian;
  double loglik;
  double score_log_delta;
  double info_log_delta;
  std::vector<double> grad_eta;         // n
  std::vector<double> cross_log_delta;  // n, with the information only
  std::vector<double> weight_diag;      // n, with the information only
  std::vector<double> cross_rows;       // n x p row-major, with the information only

  PairAccumulator(int64_t n, int p, bool use_delta, bool need_hessian);

  inline void add_pair(int32_t a, int32_t b, int32_t W, const double* eta, const double* x_rows,
                       double log_delta, double delta) {
    const double f = (eta[a] - eta[b]) * 0.5;
    const PairProbabilities pr = pair_probabilities(f, use_delta, log_delta, delta);
    const double h = (use_delta && W == 0) ? log_delta : 0.0;
    loglik += (f * W + h) - pr.L;
    const double t = pair_score_t<double>(W, pr.pA, pr.pB);
    grad_eta[a] += t;
    grad_eta[b] -= t;
    if (use_delta) score_log_delta += (W == 0 ? 1.0 : 0.0) - pr.pT;
    if (!need_hessian) return;
    const double v = pair_tie_part(pr.pA, pr.pB, pr.pT);
    const double w = pair_info_weight(pr.pA, pr.pB, v);
    weight_diag[a] += w;
    weight_diag[b] += w;
    const int p = n_cov;
    double* ra = cross_rows.data() + static_cast<int64_t>(a) * p;
    double* rb = cross_rows.data() + static_cast<int64_t>(b) * p;
    const double* xa = x_rows + static_cast<int64_t>(a) * p;
    const double* xb = x_rows + static_cast<int64_t>(b) * p;
    for (int c = 0; c < p; ++c) {
      ra[c] += w * xb[c];
      rb[c] += w * xa[c];
    }
    if (use_delta) {
      info_log_delta += v;
      const double r = 0.5 * pr.pT * (pr.pA - pr.pB);
      cross_log_delta[a] += r;
      cross_log_delta[b] -= r;
    }
  }

  void merge_from(const PairAccumulator& other);

  // Subject-level totals to the log-likelihood, gradient and (when gathered)
  // information matrix over (beta, log_delta).
  void finish(const Eigen::MatrixXd& X, bool use_delta, double& loglik_out,
              Eigen::VectorXd& grad_out, Eigen::MatrixXd& info_out) const;
};

// Evaluates the model over m explicit pairs (1-based i, j).
void evaluate_pairs(const std::vector<double>& x_rows, const Eigen::MatrixXd& X, const int* i,
                    const int* j, const int* W, int64_t m, const Eigen::VectorXd& beta,
                    double log_delta, bool use_delta, bool need_hessian, double& loglik_out,
                    Eigen::VectorXd& grad_out, Eigen::MatrixXd& info_out);

}  // namespace korvat

#endif
