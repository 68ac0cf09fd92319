// The eta-only evaluation in O(K r) instead of O(K^2): the pair kernels as a
// separable (low-rank) expansion in the two linear predictors.
//
// Every sum the evaluation needs has the form sum_{g,h} m_g m_h k(eta_g - eta_h)
// a_g b_h with k one of L, pA - pB, pT, the information weight w, (pA + pB) pT
// and pT (pA - pB) / 2. The linear predictors of a stratum are cut into
// panels of equal width; on a pair of panels (P, Q), k(x - y) is replaced by
// its Chebyshev interpolant in x on P and in y on Q:
//   k(x - y) ~ sum_{i,j} k(t_i^P - t_j^Q) l_i^P(x) l_j^Q(y),
// so that each sum factors into per-panel moments sum_{g in P} m_g l_i^P(eta_g) a_g.
//
// Error bound (the reason for the constants in eta_lowrank.cpp). With f =
// (x - y) / 2 and |Im f| <= b / 2 = pi / 3, Re(e^f + e^-f) = 2 cosh(Re f)
// cos(Im f) >= cosh(Re f) >= 1, so S = e^f + e^-f + delta has Re S >=
// cosh(Re f) + delta >= 1 + delta: no kernel is singular there, and
//   |pA|, |pB| <= 2, |pT| <= delta / (1 + delta), |pA - pB| <= 4,
//   |w| = |pA pB + (pA + pB) pT / 4| <= 2, |(pA + pB) pT| <= 4 delta / (1 + delta),
//   |pT (pA - pB) / 2| <= 2 delta / (1 + delta),
//   |L| <= |Re f| + log(2 + delta) + pi / 2.
// For y real in Q and x in the Bernstein ellipse of P whose semi-minor axis
// is b = 2 pi / 3, |Im (x - y)| <= b, so each kernel is analytic and bounded by
// the M above on that ellipse, whose parameter is rho = (b + sqrt(b^2 + h^2))
// / h for panels of half-width h. Interpolation at the n + 1 Chebyshev points
// of the second kind then errs by at most 4 M rho^-n / (rho - 1) in x
// (Trefethen, Approximation Theory and Approximation Practice, Thm 8.2), and
// the tensor interpolant by at most (1 + Lambda_n) times that, Lambda_n <=
// 1 + (2 / pi) log(n + 1) being the Lebesgue constant of those points. The
// number of points is the smallest n + 1 making (1 + Lambda_n) 4 rho^-n /
// (rho - 1) <= 1e-14, so every kernel value errs by at most 1e-14 M, and each
// sum by at most 1e-14 M sum_{g,h} m_g m_h |a_g| |b_h|.
//
// The pairs of a group with itself (g = h, which the evaluation counts apart)
// are removed exactly: with k(0) for the even kernels, and in the information
// the x_g x_g' terms cancel between its two parts without any subtraction.
#ifndef KORVAT_ETA_LOWRANK_H
#define KORVAT_ETA_LOWRANK_H

#include "eta_evaluation.h"

namespace korvat {

// Which evaluation a fit uses: the exact pair sums, the expansion, or the
// cheaper of the two for the current linear predictors.
enum class EtaEvaluation { automatic = 0, exact = 1, expansion = 2 };

struct LowRankShape {
  int panels = 0;         // panels holding at least one group, over all strata
  int nodes = 0;          // Chebyshev points per panel
  double cost_expansion = 0.0, cost_exact = 0.0;  // rough operation counts
};

// Panels and points the expansion would use at `pt`, and what each
// evaluation would cost.
LowRankShape lowrank_shape(const TotalsDesign& d, const EtaPoint& pt, bool need_info);

// One record (width totals_record_width(q)) equal, to the bound above, to the
// sum of eta_block_records over all blocks. The result does not depend on
// `threads`.
void eta_lowrank_record(const TotalsDesign& d, const EtaPoint& pt, bool need_info, int threads,
                        double* record);

// Evaluates at (beta, log_delta) with the requested evaluation (exact sums in
// `blocks` row blocks); returns true when the expansion was used.
bool evaluate_totals(const TotalsDesign& d, const Eigen::VectorXd& beta, double log_delta,
                     bool use_delta, bool need_info, EtaEvaluation how, int blocks, int threads,
                     const std::vector<double>& wk, double T, double& loglik,
                     Eigen::VectorXd& grad, Eigen::MatrixXd& info);

}  // namespace korvat

#endif
