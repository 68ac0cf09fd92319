// Model-based and sandwich covariances from the total information matrix and
// the per-subject sums of pair scores (U-statistic scaling of order two).
#ifndef KORVAT_COVARIANCE_H
#define KORVAT_COVARIANCE_H

#include "../third_party/eigen.h"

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
// own_pairs: the sum over pairs of each pair's score outer product. A pair's
// score sits in the rows of both its subjects, so U'U counts its own outer
// product twice and every two pairs sharing one subject once; subtracting
// own_pairs once counts every two pairs sharing a subject, a pair with
// itself included, exactly once.
CovarianceResult vcov_from_scores(const RowMatrix& subject_scores, const Eigen::MatrixXd& A_total,
                                  double m, int n, const Eigen::MatrixXd* own_pairs);

}  // namespace korvat

#endif
