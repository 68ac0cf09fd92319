// Model-based and sandwich covariances from the total information matrix and
// the per-subject sums of pair scores (U-statistic scaling of order two).
#ifndef KORVAT_COVARIANCE_H
#define KORVAT_COVARIANCE_H

#include <RcppEigen.h>

namespace korvat {

typedef Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor> RowMatrix;

// Inverse by full-pivoting LU; the pseudo-inverse (complete orthogonal
// decomposition) when the matrix is rank deficient, which sets *singular.
Eigen::MatrixXd safe_inverse(const Eigen::MatrixXd& M, bool* singular);

struct CovarianceResult {
  Eigen::MatrixXd V_sandwich, V_model, A, B;
  bool singular;
};

// subject_scores: n x q, row s the sum of the score vectors of s's pairs.
CovarianceResult vcov_from_scores(const RowMatrix& subject_scores, const Eigen::MatrixXd& A_total,
                                  double m, int n);

Rcpp::List covariance_list(const CovarianceResult& r);

}  // namespace korvat

#endif
