// What the optimiser sees of a data path: (beta, log_delta, need_hessian) ->
// log-likelihood, gradient and information matrix in the layout (beta, then
// log_delta when the tie parameter is in the model).
#ifndef KORVAT_OBJECTIVE_H
#define KORVAT_OBJECTIVE_H

#include "../third_party/eigen.h"

#include <functional>

namespace korvat {

typedef std::function<void(const Eigen::VectorXd& beta, double log_delta, bool need_hessian,
                           double& loglik, Eigen::VectorXd& grad, Eigen::MatrixXd& info)>
    Objective;

}  // namespace korvat

#endif
