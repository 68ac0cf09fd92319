// Kaplan-Meier scoring by counting, where the algebra separates.
//
// At a Kaplan-Meier rule a pair whose order censoring hides is scored by
// probabilities read from the curves' tables (km/km_tables.h). Within a
// run of the other subject's values (a censored subject against the events
// later than its time less the threshold, say) each of the pair's
// probabilities, and the weight it leaves to the later rules, is a constant
// plus a sum of products phi(a) * gamma(b): a function of the query subject
// (its own table row) times a function of the other subject (its table row
// at the query's curve). So a query subject's sum over a run is phi(a) times
// the sum of gamma over the run: a weighted range sum, and with the earlier
// and later rules' runs, a weighted box sum, counted for every subject at
// once by the same dominance counting as the Gehan rules (dominance.h), one
// weight per gamma.
//
// The regions, for "longer is better", a the query subject, ia = 1 / S_a(t_a)
// (the inverse of its own curve at its time), columns A, B, D, CE, CM of the
// table at the other's curve (b's row at a's curve, or a's row at b's curve):
//   a censored, b event, b not decided by the Gehan rule:
//     t_b - t_a <= tau: pa = ia A_b                        pb = 0
//     t_b - t_a >  tau: pa = ia A_b                        pb = 1 - ia B_b
//   a event, b censored (the mirror image, ib = 1 / S_b(t_b)):
//     t_a - t_b <= tau: pa = 0                             pb = A_a ib
//     t_a - t_b >  tau: pa = 1 - B_a ib                    pb = A_a ib
//   both censored:
//     t_b < t_a - tau:  pa = 1 - (D_a - ia CM_a) ib        pb = ia CE_a ib
//     otherwise, t_a < t_b - tau:
//                       pa = ia (CE_b ib)                  pb = 1 - ia D_b + ia (CM_b ib)
//     otherwise:        pa = ia (CE_b ib)                  pb = ia CE_a ib
// (the pair scan's clips at 0, max(0, 1 - D ib) and the like, are the
// algebra's sign in each region: they differ only by rounding). The weight
// left is 1 - pa - pb, again of that form, and a later Gehan or numeric rule
// decides it whole: its sums are the same boxes weighted by the left weight.
//
// Covered: one Kaplan-Meier rule (classic time to event, threshold 0 or more,
// not inclusive), anywhere in the hierarchy, every other rule one the Gehan
// counting covers. A second Kaplan-Meier rule multiplies the forms (and a
// repeated endpoint divides by the earlier rule's open weight, which does not
// separate): such a hierarchy takes the pair scan.
//
// Whole-number parts (pairs decided by the Gehan rules and the Gehan part of
// the Kaplan-Meier rule, with whole weights) are exact; the fractional parts
// are sums of the pair scan's terms in another order and grouping: equal to
// about 1e-12 relative. Every sum is taken in 128-bit fixed point, so the
// result does not depend on the order of the subjects.
#ifndef KORVAT_COUNTING_KM_COUNTING_H
#define KORVAT_COUNTING_KM_COUNTING_H

#include <cstdint>
#include <string>
#include <vector>

#include "../rules/hierarchy.h"
#include "counting.h"

namespace korvat {
namespace counting {

// Whether the Kaplan-Meier counting covers the hierarchy (km_flags: the rules'
// Kaplan-Meier flags, at least one set); if not, `why` says why.
bool km_covers(const Hierarchy& h, const std::vector<int>& km_flags, std::string* why);

// The pairs across two groups, per stratum, each group's curves estimated
// within its stratum from its own subjects (with their weights as case
// weights), as the two-group pair scan does: the shape of that scan
// (`unknown` is left empty).
CrossCounts km_count_cross(const Hierarchy& h, const std::vector<int>& km_flags,
                           const double* data, int n, const int32_t* side,
                           const int32_t* stratum, const double* weight);

// The pairs across two groups (side 1 and 2, others left out), unweighted,
// one stratum, with the curves' influence: per subject and cut of the
// hierarchy after level k (column-major n x 3 x L) its wins, losses and ties
// up to k, and (n x 2 x L) its influence through its own group's curve on the
// total wins and losses of the group of side 2 (the derivatives of the
// counted sums with respect to the tables' cells, carried to the subjects by
// table_influence(), as the pair scan's derivative pass carries its own).
struct CrossInfluence {
  std::vector<double> cut_sums, cut_psi;
};
CrossInfluence km_count_cross_influence(const Hierarchy& h, const std::vector<int>& km_flags,
                                        const double* data, int n, const int32_t* side);

// Every pair of subjects of the same stratum once, unweighted, scored from the
// stratum's pooled curve.
AllPairCounts km_count_all_pairs(const Hierarchy& h, const std::vector<int>& km_flags,
                                 const double* data, int n, const int32_t* stratum);

}  // namespace counting
}  // namespace korvat

#endif
