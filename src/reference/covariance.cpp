/*
 * Turns per-subject score sums and the total information into two covariance estimates, the
 * sandwich from per-pair means and the model-based one from the unscaled total.
 */
#include "covariance.h"

#include "../third_party/eigen.h"

namespace korvat {

Eigen::MatrixXd safe_inverse(const Eigen::MatrixXd& M, bool* singular) {
  if (M.rows() == 0 && M.cols() == 0) return Eigen::MatrixXd(0, 0);
  const Eigen::FullPivLU<Eigen::MatrixXd> lu(M);
  if (lu.rank() == M.rows() && lu.rank() == M.cols()) return lu.inverse();
  *singular = true;
  const Eigen::CompleteOrthogonalDecomposition<Eigen::MatrixXd> cod(M);
  return cod.solve(Eigen::MatrixXd::Identity(M.rows(), M.rows()));
}

CovarianceResult vcov_from_scores(const RowMatrix& U, const Eigen::MatrixXd& A_total, double m,
                                  int n, const Eigen::MatrixXd* own_pairs) {
  CovarianceResult r;
  r.A = A_total / m;
  const double ratio = static_cast<double>(n) / m;
  Eigen::MatrixXd UtU = U.transpose() * U;
  if (own_pairs) UtU -= *own_pairs;
  // With A_total invertible the factors of m and n cancel in V_sandwich, so this scaling shows
  // only in the returned B.
  r.B = ((ratio * ratio) * UtU) / static_cast<double>(n);
  // safe_inverse never clears its flag, so both must start false.
  bool s1 = false, s2 = false;
  const Eigen::MatrixXd Ainv = safe_inverse(r.A, &s1);
  r.V_sandwich = (Ainv * r.B * Ainv.transpose()) / static_cast<double>(n);
  r.V_model = safe_inverse(A_total, &s2);
  r.singular = s1 || s2;
  return r;
}

}  // namespace korvat
