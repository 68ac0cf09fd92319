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
  std::vector<double> store;   // per Kaplan-Meier rule: columns x n doubles
  // columns of one rule's table: 1 + 5G, or 3 + 6G when any rule of the call
  // has competing events (its extra columns: km_extra())
  int64_t columns = 0;
  std::vector<int64_t> offset;  // per rule: start in store, -1 for a Gehan rule
  // per rule: the earlier Kaplan-Meier rule on the same endpoint (time, event,
  // eligibility, direction) with the smallest threshold, or -1. A repeated
  // endpoint at a lower threshold scores only the differences between the two
  // thresholds, given the earlier rule left the pair open.
  std::vector<int> cond;
  // per rule: the curves closed at their last observed time (kKmEfron)
  std::vector<char> efron;
  // per rule: scored from cumulative incidence curves (kKmCif)
  std::vector<char> cif;
  bool any_cif = false;

  const double* rule(int k) const {
    return offset[k] < 0 ? nullptr : store.data() + offset[k];
  }
};

// Field positions within one rule's table, column f, curve g.
enum KmField { kA = 0, kB = 1, kD = 2, kCE = 3, kCM = 4 };

inline const double* km_column(const double* tab, int64_t n, int G, KmField f, int g) {
  return tab + (1 + static_cast<int64_t>(f) * G + g) * n;
}

// The extra columns of a rule with competing events, after the five fields:
//   K[s]      = F2_{g(s)}(t_s) / S_{g(s)}(t_s)   (censored subjects)
//   ME[s]     = M_{g(s)}(t_s)
//   MM[g][s]  = M_g(t_s - tau)
// with M_g(x) = F1_g(tmax_g) - F1_g(x), the incidence of the event of
// interest after x (km_rule() has the formulas that read them).
enum KmExtra { kK = 0, kME = 1, kMM = 2 };
inline int64_t km_extra(int G, KmExtra f, int g = 0) {
  return 1 + 5 * static_cast<int64_t>(G) + static_cast<int64_t>(f) + (f == kMM ? g : 0);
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
  int64_t cell[16];
  double da[16], db[16];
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

// With competing events (the rule's ctime >= 0), for a pair not both with
// the event observed (a competing event is the event of interest at an
// infinite time; a competing event before a horizon is censored there, as
// the event of interest never happens before it). T* is the time to the event of interest, infinite for
// "never"; given a censoring at t, P(T* > x) = (W(x) - F2(t)) / S(t), so
// that every Kaplan-Meier formula reads as before with the curve W, its
// floor beyond tmax, and the own offset K = F2(t) / S(t):
//   a censored, b event at t_b:   later_a = A inv_a - K_a (0 for t_b = inf,
//                                 which nothing outlives), later_b = 1 + K_a - B inv_a;
//   both censored:                before_b = 1 + K_b - D inv_b, and the
//                                 integral over b's later events of interest
//                                 (C - F2_a(t_a) M) inv_a inv_b, M the mass it covers.
// la is a's T* later than b's by more than the threshold, lb the reverse.
template <class Partials>
inline void cif_rule(const ComparisonRule& r, const double* tab, const KmTables& km, int64_t n,
                     int32_t a, int32_t b, double xa, double xb, bool event_a, bool event_b,
                     double tol, double& la, double& lb, unsigned char& flag, Partials& part) {
  const int G = km.curves;
  const double thr = r.thr;
  const double* inv = tab;
  const double* K = tab + km_extra(G, kK) * n;
  la = lb = 0.0;
  if (!event_a && event_b) {
    if (r.censored_decides(xa, xb, tol)) {
      la = 1.0;
      return;
    }
    flag = 1;
    if (thr == 0.0 && xa == xb) return;
    const int ga = km.curve[a];
    const double A = km_column(tab, n, G, kA, ga)[b], B = km_column(tab, n, G, kB, ga)[b];
    const double ia = inv[a], ka = K[a];
    // an inverse of 0: a's order beyond its time is unknown (cif_tables())
    const double later_a = std::isinf(xb) || ia == 0.0 ? 0.0 : A * ia - ka;
    const double later_b = ia == 0.0 ? 0.0 : (1.0 + ka) - B * ia;
    const bool known = xa - xb >= thr;
    const bool a_later = !known && later_a > 0.0;
    la = known ? 1.0 : (a_later ? later_a : 0.0);
    const bool b_later = xb - xa > thr && later_b > 0.0;
    lb = b_later ? later_b : 0.0;
    if (a_later) {
      part.add(km_cell(n, G, kA, ga, b), ia, 0.0);
      part.add(a, A, 0.0);
      part.add(km_extra(G, kK) * n + a, -1.0, 0.0);
    }
    if (b_later) {
      part.add(km_cell(n, G, kB, ga, b), 0.0, -ia);
      part.add(a, 0.0, -B);
      part.add(km_extra(G, kK) * n + a, 0.0, 1.0);
    }
    return;
  }
  if (event_a && !event_b) {
    // the mirror image: b censored
    cif_rule(r, tab, km, n, b, a, xb, xa, false, true, tol, lb, la, flag, part);
    part.reverse();
    return;
  }
  // both censored
  flag = 1;
  const int ga = km.curve[a], gb = km.curve[b];
  const double ia = inv[a], ib = inv[b], ka = K[a], kb = K[b];
  const double d_b = km_column(tab, n, G, kD, gb)[a], d_a = km_column(tab, n, G, kD, ga)[b];
  const double before_b = ib == 0.0 ? 0.0 : (1.0 + kb) - d_b * ib;
  const double before_a = ia == 0.0 ? 0.0 : (1.0 + ka) - d_a * ia;
  const bool ce_b = xb >= xa - thr, ce_a = xa >= xb - thr;
  const int64_t c_b = ce_b ? km_cell(n, G, kCE, ga, b) : km_cell(n, G, kCM, gb, a);
  const int64_t c_a = ce_a ? km_cell(n, G, kCE, gb, a) : km_cell(n, G, kCM, ga, b);
  const int64_t m_b = ce_b ? km_extra(G, kME) * n + b : km_extra(G, kMM, gb) * n + a;
  const int64_t m_a = ce_a ? km_extra(G, kME) * n + a : km_extra(G, kMM, ga) * n + b;
  const double after_b = tab[c_b], after_a = tab[c_a], mb = tab[m_b], ma = tab[m_a];
  const double iab = ia * ib;
  // (C - F2_a(t_a) M) / (S_a(t_a) S_b(t_b)) = C inv_a inv_b - K_a M inv_b
  const double net_b = after_b * iab - ka * (mb * ib);
  const double net_a = after_a * iab - kb * (ma * ia);
  la = (before_b > 0.0 ? before_b : 0.0) + (net_b > 0.0 ? net_b : 0.0);
  lb = (before_a > 0.0 ? before_a : 0.0) + (net_a > 0.0 ? net_a : 0.0);
  const int64_t k_a = km_extra(G, kK) * n + a, k_b = km_extra(G, kK) * n + b;
  if (before_b > 0.0) {
    part.add(km_cell(n, G, kD, gb, a), -ib, 0.0);
    part.add(b, -d_b, 0.0);
    part.add(k_b, 1.0, 0.0);
  }
  if (before_a > 0.0) {
    part.add(km_cell(n, G, kD, ga, b), 0.0, -ia);
    part.add(a, 0.0, -d_a);
    part.add(k_a, 0.0, 1.0);
  }
  const bool on_b = net_b > 0.0, on_a = net_a > 0.0;
  part.add(c_b, on_b ? iab : 0.0, 0.0);
  part.add(c_a, 0.0, on_a ? iab : 0.0);
  part.add(m_b, on_b ? -ka * ib : 0.0, 0.0);
  part.add(m_a, 0.0, on_a ? -kb * ia : 0.0);
  part.add(k_a, on_b ? -mb * ib : 0.0, 0.0);
  part.add(k_b, 0.0, on_a ? -ma * ia : 0.0);
  part.add(a, on_b ? after_b * ib : 0.0, on_a ? after_a * ib - kb * ma : 0.0);
  part.add(b, on_b ? after_b * ia - ka * mb : 0.0, on_a ? after_a * ia : 0.0);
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
  } else if (r.ctime >= 0) {
    cif_rule(r, tab, km, n, a, b, xa, xb, event_a, event_b, tol, la, lb, flag, part);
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
