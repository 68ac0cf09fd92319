// Kaplan-Meier scoring of the pairs whose order censoring hides.
//
// A time-to-event rule with Kaplan-Meier scoring decides every pair the
// Gehan rule decides exactly as that rule does (weight 1). A pair the Gehan
// rule leaves uninformative gets the probabilities, estimated from the
// Kaplan-Meier curve of each subject's group (or of the pooled cohort), that
// the first subject's event comes later than the second's by more than the
// threshold, and the reverse. What neither probability covers (events within
// the threshold of each other, mass beyond the last observed time of a curve,
// where the curve is not estimable) is the remainder: it passes to the next
// rule as a weight, and after the last rule it is a tie.
//
// Notation, for "longer is better" (a rule with direction "shorter" swaps the
// two probabilities at the end). tau is the threshold. For curve g:
//   Sr_g(x)  the right-continuous Kaplan-Meier estimate, P(T > x), held flat
//            beyond the curve's last observed time tmax_g;
//   Sl_g(x)  its left limit Sr_g(x-), P(T >= x), held flat beyond tmax_g;
//   Sp_g(x)  Sr_g(x) for x <= tmax_g and 0 beyond: the mass known to lie
//            beyond x (beyond tmax_g nothing is known);
//   C_gh(x)  sum over the jump times u > x of curve g of
//            (Sl_g(u) - Sr_g(u)) * Sp_h(u + tau).
// A subject censored at t is known to have its event after t (at a tied time
// the event of the other comes first, as in the Kaplan-Meier estimator), so
// given the censoring its event time has survival Sr(x) / Sr(t) for x >= t.
// With a and b the subjects, t_a and t_b their times, S_a the curve of a's
// group and S_b that of b's group:
//
// a censored, b with an event (a event, b censored is the mirror image):
//   P(a later by more than tau) = 1                          if t_a >= t_b + tau
//                               = Sp_a(t_b + tau) / Sr_a(t_a) otherwise
//   P(b later by more than tau) = 1 - Sl_a(t_b - tau) / Sr_a(t_a)  if t_b - tau > t_a
//                               = 0                                otherwise
//   With tau = 0 and t_a = t_b the Gehan rule already decides the pair for the
//   censored subject when censored_tie is "censored wins"; with
//   "uninformative" the user declined to order such a pair, and it keeps its
//   whole weight as remainder.
//
// Both censored: integrating a's conditional survival over b's conditional
// event distribution beyond t_b,
//   P(a later by more than tau) =
//     [ Sr_a(t_a) * max(0, Sr_b(t_b) - Sr_b(t_a - tau))       (b's events at or before t_a - tau)
//       + C_ba(max(t_b, t_a - tau)) ] / (Sr_a(t_a) * Sr_b(t_b))   (b's later events)
//   and P(b later by more than tau) with a and b exchanged.
//
// Everything a pair needs is looked up in per-subject tables computed once
// per call, one set per rule, so a pair costs a few loads and a division:
//   INV[s]     = 1 / Sr_{g(s)}(t_s)         own curve at own time, inverted
//   A[g][s]    = Sp_g(t_s + tau)
//   B[g][s]    = Sl_g(t_s - tau)
//   D[g][s]    = Sr_g(t_s - tau)
//   CE[h][s]   = C_{g(s) h}(t_s)
//   CM[g][s]   = C_{g g(s)}(t_s - tau)
#ifndef KORVAT_KM_TABLES_H
#define KORVAT_KM_TABLES_H

#include <cstdint>
#include <utility>
#include <vector>

#include "../rules/hierarchy.h"

namespace korvat {

// The Kaplan-Meier tables of every rule of a hierarchy that asks for them.
struct KmTables {
  int64_t n = 0;             // subjects
  int curves = 1;            // G: number of survival curves
  const int* curve = nullptr;  // 0-based curve of each subject
  std::vector<double> store;   // per Kaplan-Meier rule: (1 + 5G) x n doubles
  std::vector<int64_t> offset;  // per rule: start in store, -1 for a Gehan rule
  // per rule: the earlier Kaplan-Meier rule on the same endpoint (time, event,
  // eligibility, direction) with the smallest threshold, or -1. A repeated
  // endpoint at a lower threshold scores only the differences between the two
  // thresholds, given the earlier rule left the pair open.
  std::vector<int> cond;
  // per rule: the curves closed at their last observed time (kKmEfron)
  std::vector<char> efron;

  const double* rule(int k) const {
    return offset[k] < 0 ? nullptr : store.data() + offset[k];
  }
};

// Field positions within one rule's table, column f, curve g.
enum KmField { kA = 0, kB = 1, kD = 2, kCE = 3, kCM = 4 };

inline const double* km_column(const double* tab, int64_t n, int G, KmField f, int g) {
  return tab + (1 + static_cast<int64_t>(f) * G + g) * n;
}

// Builds the tables for the rules flagged in `km` (one flag per rule).
// `curve` holds n values in 0..G-1. With `weight` (n case weights, or null
// for 1 each) the curves are those of the weighted sample: with whole-number
// weights, those of a bootstrap resample, whose subjects' tables are then the
// resample's. A subject of weight 0 is out of the sample: its table stays 0
// (finite, so its pairs, which count with weight 0, add nothing). Runs on the
// calling thread.
KmTables build_km_tables(const Hierarchy& h, const std::vector<int>& km, const double* values,
                         int64_t n, const int* curve, int G, const double* weight = nullptr);

// Partial derivatives of a rule's two probabilities with respect to the
// cells of its table (offsets from the rule's table start), for the
// influence of the curves on the scores (km_influence_scan.cpp). A cell may be
// listed more than once; the entries add.
struct KmPartials {
  int count = 0;
  int64_t cell[12];
  double da[12], db[12];
  inline void add(int64_t c, double dpa, double dpb) {
    cell[count] = c;
    da[count] = dpa;
    db[count] = dpb;
    ++count;
  }
  inline void reverse() {
    for (int i = 0; i < count; ++i) std::swap(da[i], db[i]);
  }
};

// The scans that need no derivatives pass this: every call compiles away.
struct NoPartials {
  inline void add(int64_t, double, double) {}
  inline void reverse() {}
};

inline int64_t km_cell(int64_t n, int G, KmField f, int g, int32_t s) {
  return (1 + static_cast<int64_t>(f) * G + g) * n + s;
}

// One rule for one pair: la, lb = probabilities that a, b wins this rule;
// flag set to 1 when censoring hid the order (the Gehan uninformative case).
template <class Partials>
inline void km_rule(const ComparisonRule& r, const double* tab, const KmTables& km,
                    const double* values, int64_t n, int32_t a, int32_t b, double& pa, double& pb,
                    unsigned char& flag, Partials& part) {
  pa = 0.0;
  pb = 0.0;
  if (tab == nullptr) {
    const int g = r.compare(values, n, a, b, &flag);
    pa = g == 1 ? 1.0 : 0.0;
    pb = g == -1 ? 1.0 : 0.0;
    return;
  }
  if (r.elig >= 0) {
    const double* e = values + static_cast<int64_t>(r.elig) * n;
    const double ea = e[a], eb = e[b];
    if (std::isnan(ea) || std::isnan(eb) || ea == 0.0 || eb == 0.0) return;
  }
  const double* x = values + static_cast<int64_t>(r.col) * n;
  const double xa = x[a], xb = x[b];
  if (std::isnan(xa) || std::isnan(xb)) return;
  const double* ev = values + static_cast<int64_t>(r.col2) * n;
  const bool event_a = ev[a] > 0.5, event_b = ev[b] > 0.5;
  const double thr = r.thr;
  double la, lb;  // a's event later than b's by more than thr; the reverse
  // the Gehan rule's threshold tests, with its rounding tolerance
  const double tol = thr > 0 ? ComparisonRule::tolerance(xa, xb, kThresholdTolerance) : 0.0;
  if (event_a && event_b) {
    if (xa == xb) return;
    la = r.exceeds(xa - xb, tol) ? 1.0 : 0.0;
    lb = r.exceeds(xb - xa, tol) ? 1.0 : 0.0;
  } else {
    const int G = km.curves;
    const double* inv = tab;  // 1 / Sr_{g(s)}(t_s): the pair loop multiplies, never divides
    if (!event_a && event_b) {
      if (r.censored_decides(xa, xb, tol)) {
        la = 1.0;
        lb = 0.0;
      } else {
        flag = 1;
        if (thr == 0.0 && xa == xb) return;  // censored_tie "uninformative": left open
        // both candidates are computed and then selected: no branch to mispredict
        const int ga = km.curve[a];
        const double later_a = km_column(tab, n, G, kA, ga)[b] * inv[a];
        const double later_b = 1.0 - km_column(tab, n, G, kB, ga)[b] * inv[a];
        la = xa - xb >= thr ? 1.0 : later_a;
        // b later only when the shifted time lies beyond t_a, not within its rounding
        const bool b_later = xb - xa > thr && later_b > 0.0;
        lb = b_later ? later_b : 0.0;
        if (xa - xb < thr) part.add(km_cell(n, G, kA, ga, b), inv[a], 0.0);
        if (b_later) part.add(km_cell(n, G, kB, ga, b), 0.0, -inv[a]);
        part.add(a, xa - xb < thr ? km_column(tab, n, G, kA, ga)[b] : 0.0,
                 b_later ? -km_column(tab, n, G, kB, ga)[b] : 0.0);
      }
    } else if (event_a && !event_b) {
      if (r.censored_decides(xb, xa, tol)) {
        la = 0.0;
        lb = 1.0;
      } else {
        flag = 1;
        if (thr == 0.0 && xa == xb) return;
        const int gb = km.curve[b];
        const double later_b = km_column(tab, n, G, kA, gb)[a] * inv[b];
        const double later_a = 1.0 - km_column(tab, n, G, kB, gb)[a] * inv[b];
        lb = xb - xa >= thr ? 1.0 : later_b;
        const bool a_later = xa - xb > thr && later_a > 0.0;
        la = a_later ? later_a : 0.0;
        if (xb - xa < thr) part.add(km_cell(n, G, kA, gb, a), 0.0, inv[b]);
        if (a_later) part.add(km_cell(n, G, kB, gb, a), -inv[b], 0.0);
        part.add(b, a_later ? -km_column(tab, n, G, kB, gb)[a] : 0.0,
                 xb - xa < thr ? km_column(tab, n, G, kA, gb)[a] : 0.0);
      }
    } else {
      // (Sr_b(t_b) - Sr_b(t_a - tau)) / Sr_b(t_b) = 1 - D * inv_b, and the
      // integral over b's later jumps divided by both survivals.
      flag = 1;
      const int ga = km.curve[a], gb = km.curve[b];
      const double ia = inv[a], ib = inv[b];
      const double before_b = 1.0 - km_column(tab, n, G, kD, gb)[a] * ib;
      const double before_a = 1.0 - km_column(tab, n, G, kD, ga)[b] * ia;
      const double ce_b = km_column(tab, n, G, kCE, ga)[b], cm_a = km_column(tab, n, G, kCM, gb)[a];
      const double ce_a = km_column(tab, n, G, kCE, gb)[a], cm_b = km_column(tab, n, G, kCM, ga)[b];
      const double after_b = xb >= xa - thr ? ce_b : cm_a;
      const double after_a = xa >= xb - thr ? ce_a : cm_b;
      const double iab = ia * ib;
      la = (before_b > 0.0 ? before_b : 0.0) + after_b * iab;
      lb = (before_a > 0.0 ? before_a : 0.0) + after_a * iab;
      const double d_b = km_column(tab, n, G, kD, gb)[a], d_a = km_column(tab, n, G, kD, ga)[b];
      if (before_b > 0.0) {
        part.add(km_cell(n, G, kD, gb, a), -ib, 0.0);
        part.add(b, -d_b, 0.0);
      }
      if (before_a > 0.0) {
        part.add(km_cell(n, G, kD, ga, b), 0.0, -ia);
        part.add(a, 0.0, -d_a);
      }
      part.add(xb >= xa - thr ? km_cell(n, G, kCE, ga, b) : km_cell(n, G, kCM, gb, a), iab, 0.0);
      part.add(xa >= xb - thr ? km_cell(n, G, kCE, gb, a) : km_cell(n, G, kCM, ga, b), 0.0, iab);
      part.add(a, after_b * ib, after_a * ib);
      part.add(b, after_b * ia, after_a * ia);
    }
  }
  if (r.sign > 0) {
    pa = la;
    pb = lb;
  } else {  // a sign of 0 or NaN reverses, as in the Gehan rule
    pa = lb;
    pb = la;
    part.reverse();
  }
}

inline void km_rule(const ComparisonRule& r, const double* tab, const KmTables& km,
                    const double* values, int64_t n, int32_t a, int32_t b, double& pa, double& pb,
                    unsigned char& flag) {
  NoPartials none;
  km_rule(r, tab, km, values, n, a, b, pa, pb, flag, none);
}

// A repeated endpoint: the rule's unconditional probabilities (pa, pb) become
// those of a difference beyond its own threshold but within the earlier
// rule's, given the earlier rule (probabilities ca, cb, same direction) left
// the pair open. The earlier rule's threshold is the larger, so pa >= ca
// up to rounding; a later rule with a threshold at least as large decides
// nothing new.
inline void km_condition(double& pa, double& pb, double ca, double cb) {
  const double open = 1.0 - ca - cb;
  if (open <= 0.0) {
    pa = pb = 0.0;
    return;
  }
  pa = pa > ca ? (pa - ca) / open : 0.0;
  pb = pb > cb ? (pb - cb) / open : 0.0;
}

// The rule's probabilities for one pair, conditioned on an earlier rule on
// the same endpoint when there is one.
inline void km_level(const Hierarchy& h, const KmTables& km, const double* values, int64_t n,
                     int k, int32_t a, int32_t b, double& pa, double& pb, unsigned char& flag) {
  km_rule(h[k], km.rule(k), km, values, n, a, b, pa, pb, flag);
  const int c = km.cond.empty() ? -1 : km.cond[k];
  if (c >= 0 && (pa != 0.0 || pb != 0.0)) {
    double ca, cb;
    unsigned char ignored = 0;
    km_rule(h[c], km.rule(c), km, values, n, a, b, ca, cb, ignored);
    km_condition(pa, pb, ca, cb);
  }
}

// The weights of one pair over the whole hierarchy, seen from a.
struct PairWeights {
  double win;    // sum over levels of the weight decided for a
  double loss;   // ... for b
  double tie;    // weight no level decided
  double uninf;  // weight left open by the first censored comparison that left any
};

// Walks the rules in order. The weight entering a rule is what the rules
// before it left undecided; on_level(k, win, loss) receives the weights the
// rule decided (only when it decided any). A rule that decides the whole
// remaining weight ends the walk, so pairs without censoring cost what the
// Gehan walk costs.
//
// The weight a level leaves open: what entered it times what neither subject
// won, none once the level decides all of it.
inline double km_weight_left(double w, double pa, double pb) {
  if (pa == 0.0 && pb == 0.0) return w;
  const double rest = 1.0 - pa - pb;
  return rest > 0.0 ? w * rest : 0.0;
}

template <class OnLevel>
inline PairWeights km_walk(const Hierarchy& h, const KmTables& km, const double* values,
                           int64_t n, int32_t a, int32_t b, OnLevel on_level) {
  double w = 1.0, win = 0.0, loss = 0.0, uninf = 0.0;
  bool open = false;
  const int L = static_cast<int>(h.size());
  for (int k = 0; k < L; ++k) {
    double pa, pb;
    unsigned char flag = 0;
    km_level(h, km, values, n, k, a, b, pa, pb, flag);
    if (pa != 0.0 || pb != 0.0) {
      const double wa = w * pa, wb = w * pb;
      on_level(k, wa, wb);
      win += wa;
      loss += wb;
      w = km_weight_left(w, pa, pb);
    }
    if (flag && !open && w > 0.0) {
      open = true;
      uninf = w;
    }
    if (w == 0.0) break;
  }
  return PairWeights{win, loss, w, uninf};
}

}  // namespace korvat

#endif
