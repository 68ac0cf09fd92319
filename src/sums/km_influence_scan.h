// The influence of the Kaplan-Meier curves on the cross-group win and loss
// totals per subject, and of the pooled curve on the score of a btd() fit
// (km_influence_scan.cpp: the vector kernel's pass, or the pair walk of the "walk"
// build).
#ifndef KORVAT_KM_INFLUENCE_H
#define KORVAT_KM_INFLUENCE_H

#include <vector>

#include "../rules/hierarchy.h"

namespace korvat {

// Cross-group sums and, per subject, the influence through its group's
// curves on W and on L, for the hierarchy cut after each level, from one
// visit of the pairs. `group` and `curve` (curve numbers 0 .. G - 1) hold one
// value per row of the n x columns matrix `values`. Writes by_level ((L + 1)
// x 3), cut_sums (n x 3 x L: wins, losses, ties) and cut_psi (n x 2 x L,
// which must be zero on entry); each cut's equal to the bit to those of a
// scan of the cut hierarchy (each pair's sums and derivatives are added in
// the same order).
void km_cross_influence(const Hierarchy& h, const std::vector<int>& flags, const double* values,
                        int n, const int* group, const int* curve, int G, int blocks, int threads,
                        double* by_level, double* cut_sums, double* cut_psi);

// The influence of the pooled curve on the score of a btd() fit on
// Kaplan-Meier scores, per subject (n x q, q = p + 1 with the tie parameter).
// A pair's log-likelihood w log pA + l log pB + t log pT with t = 1 - w - l
// has the score (w - l - r) (x_a - x_b) / 2 in the coefficients and
// t - delta / D in log(delta), so its derivative with respect to the pair's
// weights w (a wins) and l (b wins) does not depend on the parameters:
// (x_a - x_b) / 2 and -(x_a - x_b) / 2 for the coefficients, -1 and -1 for
// log(delta). The total score's derivative with respect to the curve follows
// from the pairs' derivatives alone.
// x: the n x p covariates (column-major); psi: n x q with q = p + 1 with the
// tie parameter, zero on entry.
void km_score_influence(const Hierarchy& h, const std::vector<int>& flags, const double* values,
                        int n, const double* x, int p, bool use_delta, int blocks, int threads,
                        double* psi);

}  // namespace korvat

#endif
