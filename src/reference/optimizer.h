// Damped Newton (Levenberg-Marquardt) maximisation of the model likelihood.
#ifndef KORVAT_OPTIMIZER_H
#define KORVAT_OPTIMIZER_H

#include "../third_party/eigen.h"

#include <ostream>
#include <vector>

#include "objective.h"

namespace korvat {

struct OptimResult {
  Eigen::VectorXd beta;
  double log_delta;  // meaningful only with the tie parameter
  double loglik;
  bool converged;
  int n_iter;
  double grad_norm;
  double lambda_end;
  Eigen::MatrixXd neg_hessian;
  std::vector<int> trials_per_iter;
  int n_full_evals;
};

// X is the centred covariate matrix the objective uses; it serves the cheap
// range check on candidates. trace, when not null, receives the trace lines.
OptimResult optimize_btd(const Objective& objective, const Eigen::MatrixXd& X, bool use_delta,
                         const Eigen::VectorXd& beta_start, double log_delta_start, int max_iter,
                         double tol, double lambda_start, std::ostream* trace);

}  // namespace korvat

#endif
