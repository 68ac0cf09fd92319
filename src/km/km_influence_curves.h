// From the derivatives of a functional with respect to the Kaplan-Meier
// tables' cells (km_tables.h) to each subject's influence through the curves:
// the cells are carried to the curves' values after each jump, those to the
// hazard increments, and each subject's influence is its first-order effect
// on them. The influence scans (km_influence_scan.cpp) gather the cell derivatives
// pair by pair; this is what they share afterwards.
#ifndef KORVAT_KM_INFLUENCE_CURVES_H
#define KORVAT_KM_INFLUENCE_CURVES_H

#include <algorithm>
#include <cstdint>
#include <vector>

#include "../rules/hierarchy.h"
#include "km_curve.h"
#include "km_tables.h"

namespace korvat {

// Jump index of the value Sr(x) (upper) or Sl(x) (lower): -1 where the
// curve is 1 and has no derivative.
inline long step_right(const KmCurve& c, double x) {
  return static_cast<long>(std::upper_bound(c.time.begin(), c.time.end(), x) - c.time.begin()) - 1;
}
inline long step_left(const KmCurve& c, double x) {
  return static_cast<long>(std::lower_bound(c.time.begin(), c.time.end(), x) - c.time.begin()) - 1;
}

// Carries the derivatives with respect to one rule's table cells (adj, in the
// table's layout) to the values after each jump of the rule's curves (grad).
// The columns of adj are `stride` apart.
void cells_to_curves(const double* tab, const double* adj, int64_t stride,
                     const std::vector<KmCurve>& cv, const double* t, int64_t n, const int* curve,
                     int G, double tau, std::vector<std::vector<double> >& grad);

// Adds to psi[s] each member's influence through one curve, given the
// derivatives with respect to the curve's values after each jump.
void curve_influence(const KmCurve& c, const std::vector<double>& grad,
                     const std::vector<int64_t>& members, const double* t, const double* d,
                     double* psi);

// Adds to psi[s] each subject's influence, through the curves of every
// Kaplan-Meier rule, on a functional whose derivatives with respect to the
// tables' cells are `adj` (laid out as the tables' store).
// Only the first `levels` rules can have derivatives (all when negative).
// The columns of adj are `stride` apart (n: the store's own layout).
void table_influence(const Hierarchy& h, const KmTables& km, const double* values, int64_t n,
                     const int* curve, int G, const double* adj, double* psi, int levels = -1,
                     int64_t stride = -1);

// One Kaplan-Meier rule's curves with, per subject, the jumps its table
// cells read: looked up once, for every cut, outcome and block.
struct RuleJumps {
  int k = -1;
  const double *tab = nullptr, *t = nullptr, *d = nullptr;
  double tau = 0.0;
  std::vector<KmCurve> cv;
  std::vector<std::vector<int64_t> > members;
  std::vector<int32_t> own;         // step_right on the own curve at t_s; -2: no time
  std::vector<int32_t> ja, jb, jd;  // per curve g at g n + s: the jumps of A (-1: none), B, D
  std::vector<int64_t> grad_at, lam_at;  // layout of the reduced derivatives
  int64_t size = 0;
};

RuleJumps rule_jumps(const Hierarchy& h, const KmTables& km, const double* values, int64_t n,
                     const int* curve, int G, int k);

// The first half of cells_to_curves(): adds to red (R.size doubles) the
// derivatives with respect to the curves' values after each jump and with
// respect to C_gh, from one rule's cells (columns `stride` apart), each
// column over the subjects span(column) gives.
template <class Span>
void reduce_cells(const RuleJumps& R, const double* adj, int64_t stride, int64_t n,
                  const int* curve, int G, Span span, double* red) {
  int64_t lo, hi;
  span(0, lo, hi);
  for (int64_t s = lo; s < hi; ++s) {  // 1 / Sr_own(t_s)
    const double v = adj[s];
    if (v != 0.0 && R.own[s] >= 0) red[R.grad_at[curve[s]] + R.own[s]] -= v * R.tab[s] * R.tab[s];
  }
  for (int f = 0; f < 5; ++f)
    for (int g = 0; g < G; ++g) {
      const int64_t col = 1 + static_cast<int64_t>(f) * G + g;
      const double* x = adj + col * stride;
      span(col, lo, hi);
      const int32_t* ja = R.ja.data() + static_cast<int64_t>(g) * n;
      const int32_t* jb = R.jb.data() + static_cast<int64_t>(g) * n;
      const int32_t* jd = R.jd.data() + static_cast<int64_t>(g) * n;
      for (int64_t s = lo; s < hi; ++s) {
        const double v = x[s];
        if (v == 0.0 || R.own[s] == -2) continue;
        switch (f) {
          case kA:
            if (ja[s] >= 0) red[R.grad_at[g] + ja[s]] += v;
            break;
          case kB:
            if (jb[s] >= 0) red[R.grad_at[g] + jb[s]] += v;
            break;
          case kD:
            if (jd[s] >= 0) red[R.grad_at[g] + jd[s]] += v;
            break;
          case kCE:  // C_{own g}(t_s)
            red[R.lam_at[curve[s] * G + g] + R.own[s] + 1] += v;
            break;
          default:  // C_{g own}(t_s - tau)
            red[R.lam_at[g * G + curve[s]] + jd[s] + 1] += v;
        }
      }
    }
}

// The second half: C_gh carried to the curves' values, then each member's
// influence added to psi.
void finish_influence(const RuleJumps& R, const double* red, int G, double* psi);

}  // namespace korvat

#endif
