// Kaplan-Meier curves of the scoring tables (km_tables.cpp) and of the
// curves' influence on the scores (km_influence_scan.cpp): one estimator and one
// choice of subjects for both, so the derivatives are those of the curves the
// scores used.
#ifndef KORVAT_KM_CURVE_H
#define KORVAT_KM_CURVE_H

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "../rules/hierarchy.h"

namespace korvat {

// One Kaplan-Meier curve as its jump times and the values after each jump.
struct KmCurve {
  std::vector<double> time;   // increasing event times
  std::vector<double> after;  // Sr at each jump time
  std::vector<double> events;   // events at each jump time
  std::vector<double> at_risk;  // subjects at risk just before it
  double tmax = 0.0;          // last observed time (event or censoring)
  bool empty = true;          // no subject contributes
  // Efron's tail: the curve is set to 0 just after tmax by a last jump at
  // the next double above it, of the subjects censored at tmax counted as
  // events (events == at_risk, a hazard of exactly 1).
  bool closed = false;
  // The mass known to lie beyond every finite time past tmax: 0 for a
  // survival curve; for the curve of the time to an event of interest with
  // competing events, the cumulative incidence of the competing events at
  // tmax (those subjects never have the event of interest).
  double floor = 0.0;

  // Sr(x): value after the last jump at or before x (1 before the first).
  double right(double x) const {
    const size_t j = std::upper_bound(time.begin(), time.end(), x) - time.begin();
    return j == 0 ? 1.0 : after[j - 1];
  }
  // Sl(x) = Sr(x-): value after the last jump strictly before x.
  double left(double x) const {
    const size_t j = std::lower_bound(time.begin(), time.end(), x) - time.begin();
    return j == 0 ? 1.0 : after[j - 1];
  }
  // Sp(x): the mass known to lie beyond x; nothing is known beyond tmax.
  // Jumps up to x + tol count as at x (x is a time shifted by a threshold).
  double known_beyond(double x, double tol = 0.0) const {
    return x <= tmax ? right(x + tol) : floor;
  }
  double before(size_t j) const { return j == 0 ? 1.0 : after[j - 1]; }
};

// Product-limit estimate over the subjects in `members` (times t, events d),
// each counting with its case weight w (1 each without w): events and numbers
// at risk are sums of weights, so whole-number weights give the curve of the
// cohort with each subject repeated that often (a bootstrap resample). At a
// tied time the events are removed from the risk set before the censorings,
// as usual. The number at risk is the weight at the time plus the weight of
// the later times, not what is left after subtracting those gone, so that
// with fractional weights too the curve is exactly 0 after a last time at
// which every subject has its event.
// With `efron` the curve is closed at its last observed time (Efron's
// convention): the mass left there is placed just after it, as if the
// subjects censored there had their events then, so nothing lies beyond the
// follow-up. The jump sits at the next double above tmax, so that every
// formula reads a censored subject at tmax as known to outlive the events at
// tmax (as at any tied time) and the curve as 0 beyond tmax; it has at risk
// and events the weight censored at tmax, a hazard of 1 whatever the
// weights, so no subject's influence passes through it (each subject's
// influence sums the jumps at or before its own time, all at most tmax).
inline KmCurve km_curve(const std::vector<int64_t>& members, const double* t, const double* d,
                        const double* w = nullptr, bool efron = false) {
  KmCurve c;
  if (members.empty()) return c;
  c.empty = false;
  std::vector<int64_t> idx(members);
  std::stable_sort(idx.begin(), idx.end(), [&](int64_t u, int64_t v) { return t[u] < t[v]; });
  std::vector<double> later(idx.size() + 1, 0.0);  // weight of idx[k], idx[k + 1], ...
  for (size_t k = idx.size(); k-- > 0;) later[k] = (w ? w[idx[k]] : 1.0) + later[k + 1];
  double s = 1.0;
  size_t k = 0;
  double censored_last = 0.0;  // weight censored at the last time
  while (k < idx.size()) {
    const double tk = t[idx[k]];
    double events = 0.0, leaving = 0.0;  // added in the same order: equal when all are events
    for (; k < idx.size() && t[idx[k]] == tk; ++k) {
      const double wk = w ? w[idx[k]] : 1.0;
      if (d[idx[k]] > 0.5) events += wk;
      leaving += wk;
    }
    const double at_risk = leaving + later[k];
    censored_last = leaving - events;
    if (events > 0.0) {
      s *= 1.0 - events / at_risk;
      c.time.push_back(tk);
      c.after.push_back(s);
      c.events.push_back(events);
      c.at_risk.push_back(at_risk);
    }
    c.tmax = tk;
  }
  if (efron && s > 0.0) {
    c.time.push_back(std::nextafter(c.tmax, std::numeric_limits<double>::infinity()));
    c.after.push_back(0.0);
    c.events.push_back(censored_last);
    c.at_risk.push_back(censored_last);
    c.closed = true;
  }
  return c;
}

// A time shifted by a positive threshold is compared with jump times as the
// pair rule compares two times: a jump within the rounding tolerance of the
// shifted time is at it, so that the curves score the pairs whose difference
// equals the threshold as the rule does (not decided by more than the
// threshold). The tables and the curves' influence use the same shifts.
inline double shift_tolerance(double t, double tau) {
  return tau > 0 ? ComparisonRule::tolerance(t, t + tau, kThresholdTolerance) : 0.0;
}

// C_gh(x) as suffix sums over the jumps of g: suffix[j] covers jumps j, j+1, ...
inline std::vector<double> jump_integral(const KmCurve& g, const KmCurve& h, double tau) {
  const size_t m = g.time.size();
  std::vector<double> suffix(m + 1, 0.0);
  for (size_t j = m; j-- > 0;) {
    const double mass = g.before(j) - g.after[j];
    const double u = g.time[j];
    suffix[j] = suffix[j + 1] + mass * h.known_beyond(u + tau, shift_tolerance(u, tau));
  }
  return suffix;
}

inline double jump_integral_at(const KmCurve& g, const std::vector<double>& suffix, double x) {
  const size_t j = std::upper_bound(g.time.begin(), g.time.end(), x) - g.time.begin();
  return suffix[j];
}



// The subjects of each curve a rule's curves are estimated from.
inline std::vector<std::vector<int64_t> > rule_members(const ComparisonRule& r,
                                                       const double* values, int64_t n,
                                                       const int* curve, int G,
                                                       const double* weight) {
  const double* t = values + static_cast<int64_t>(r.col) * n;
  const double* e = r.elig >= 0 ? values + static_cast<int64_t>(r.elig) * n : nullptr;
  std::vector<std::vector<int64_t> > members(G);
  for (int64_t s = 0; s < n; ++s) {
    if (std::isnan(t[s])) continue;
    if (e && (std::isnan(e[s]) || e[s] == 0.0)) continue;
    if (weight && weight[s] == 0.0) continue;
    members[curve[s]].push_back(s);
  }
  return members;
}

// The curves of one rule, one per curve number: each estimated from the
// subjects the rule can compare (a time present and, with an eligibility
// column, eligible), with their case weights when `weight` is given; a
// subject of weight 0 is not in the sample and sets nothing, not even the
// curve's last observed time. `efron` closes each curve at its last observed
// time (km_curve()).
inline std::vector<KmCurve> rule_curves(const ComparisonRule& r, const double* values, int64_t n,
                                        const int* curve, int G, const double* weight = nullptr,
                                        bool efron = false) {
  const double* t = values + static_cast<int64_t>(r.col) * n;
  const double* d = values + static_cast<int64_t>(r.col2) * n;
  const std::vector<std::vector<int64_t> > members = rule_members(r, values, n, curve, G, weight);
  std::vector<KmCurve> cv(G);
  for (int g = 0; g < G; ++g) cv[g] = km_curve(members[g], t, d, weight, efron);
  return cv;
}

// With competing events (a rule with ctime >= 0) the time to the event of
// interest T* is infinite for a subject whose competing event came first.
// Per curve the Aalen-Johansen estimates over the all-cause event times u_j:
// the all-cause survival S (a Kaplan-Meier curve of any event), and the
// cumulative incidences F1 (event of interest) and F2 (competing), F_c(u_j) =
// sum over u_l <= u_j of S(u_l-) d_cl / Y_l. The curve of T* is W = 1 - F1
// (P(T* > x)), held as a KmCurve on the same times (a jump of 0 where only
// competing events happen) with floor F2 at the last time: what is known to
// lie beyond the follow-up is the mass of those who never have the event. A
// subject censored at t has T* > t and, given that, P(T* > x) =
// (W(x) - F2(t)) / S(t) for t <= x <= tmax.
struct CifCurve {
  KmCurve all;                 // S: events of either cause, numbers at risk
  KmCurve w;                   // W = 1 - F1, floor F2 at the end
  std::vector<double> f2;      // F2 after each time
  std::vector<double> events1; // events of interest at each time
  double f2_end = 0.0;
};

// A subject's own time and cause on the curves: a competing event (ct not
// missing) at its own time, which the compared time does not hold (infinite,
// or censored at a horizon before which the competing event came); else the
// compared time, an event of interest or a censoring.
inline double cif_own_time(double t, const double* ct, int64_t s) {
  return std::isnan(ct[s]) ? t : ct[s];
}
inline int cif_cause(double d, const double* ct, int64_t s) {
  return !std::isnan(ct[s]) ? 2 : (d > 0.5 ? 1 : 0);
}

// Case weights as in km_curve(); t, d the rule's columns, ct the competing
// events' times.
inline CifCurve cif_curve(const std::vector<int64_t>& members, const double* t, const double* d,
                          const double* ct, const double* w = nullptr) {
  CifCurve c;
  if (members.empty()) return c;
  c.all.empty = c.w.empty = false;
  const size_t m = members.size();
  std::vector<double> time(m);
  std::vector<int> cause(m);
  std::vector<int64_t> idx(members);
  for (size_t k = 0; k < m; ++k) {
    const int64_t s = members[k];
    time[k] = cif_own_time(t[s], ct, s);
    cause[k] = cif_cause(d[s], ct, s);
  }
  std::vector<size_t> order(m);
  for (size_t k = 0; k < m; ++k) order[k] = k;
  std::stable_sort(order.begin(), order.end(), [&](size_t u, size_t v) { return time[u] < time[v]; });
  std::vector<double> later(m + 1, 0.0);
  for (size_t k = m; k-- > 0;) later[k] = (w ? w[members[order[k]]] : 1.0) + later[k + 1];
  double s = 1.0, f1 = 0.0, f2 = 0.0;
  size_t k = 0;
  while (k < m) {
    const double tk = time[order[k]];
    double e1 = 0.0, e2 = 0.0, leaving = 0.0;
    for (; k < m && time[order[k]] == tk; ++k) {
      const size_t i = order[k];
      const double wk = w ? w[members[i]] : 1.0;
      if (cause[i] == 1) e1 += wk;
      if (cause[i] == 2) e2 += wk;
      leaving += wk;
    }
    const double at_risk = leaving + later[k];
    const double events = e1 + e2;
    if (events > 0.0) {
      f1 += s * (e1 / at_risk);
      f2 += s * (e2 / at_risk);
      s *= 1.0 - events / at_risk;
      c.all.time.push_back(tk);
      c.all.after.push_back(s);
      c.all.events.push_back(events);
      c.all.at_risk.push_back(at_risk);
      c.w.time.push_back(tk);
      c.w.after.push_back(1.0 - f1);
      c.w.events.push_back(e1);
      c.w.at_risk.push_back(at_risk);
      c.f2.push_back(f2);
      c.events1.push_back(e1);
    }
    c.all.tmax = c.w.tmax = tk;
  }
  c.f2_end = f2;
  c.w.floor = f2;
  return c;
}

// The cumulative incidence curves of one rule with competing events, as
// rule_curves() chooses the subjects.
inline std::vector<CifCurve> rule_cif_curves(const ComparisonRule& r, const double* values,
                                             int64_t n, const int* curve, int G,
                                             const double* weight = nullptr) {
  const double* t = values + static_cast<int64_t>(r.col) * n;
  const double* d = values + static_cast<int64_t>(r.col2) * n;
  const double* ct = values + static_cast<int64_t>(r.ctime) * n;
  const std::vector<std::vector<int64_t> > members = rule_members(r, values, n, curve, G, weight);
  std::vector<CifCurve> cv(G);
  for (int g = 0; g < G; ++g) cv[g] = cif_curve(members[g], t, d, ct, weight);
  return cv;
}

// Two time-to-event rules read the same endpoint when they compare the same
// time and event columns of the same subjects in the same direction.
inline bool same_endpoint(const ComparisonRule& a, const ComparisonRule& b) {
  return rule_kind_takes_km(a.kind) && rule_kind_takes_km(b.kind) && a.col == b.col && a.col2 == b.col2 && a.elig == b.elig &&
         (a.sign > 0) == (b.sign > 0);
}

}  // namespace korvat

#endif
