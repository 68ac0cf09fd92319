// Kaplan-Meier curves and the per-subject tables of the Kaplan-Meier scoring
// (the formulas are in km_tables.h). Everything here runs once per call on
// the calling thread; the pair loops only read the result.
#include "km_tables.h"

#include <algorithm>
#include <numeric>

namespace korvat {

namespace {

// One Kaplan-Meier curve as its jump times and the values after each jump.
struct KmCurve {
  std::vector<double> time;   // increasing event times
  std::vector<double> after;  // Sr at each jump time
  double tmax = 0.0;          // last observed time (event or censoring)
  bool empty = true;          // no subject contributes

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
  double known_beyond(double x, double tol = 0.0) const { return x <= tmax ? right(x + tol) : 0.0; }
  double before(size_t j) const { return j == 0 ? 1.0 : after[j - 1]; }
};

// Product-limit estimate over the subjects in `members` (times t, events d).
// At a tied time the events are removed from the risk set before the
// censorings, as usual.
KmCurve km_curve(const std::vector<int64_t>& members, const double* t, const double* d) {
  KmCurve c;
  if (members.empty()) return c;
  c.empty = false;
  std::vector<int64_t> idx(members);
  std::stable_sort(idx.begin(), idx.end(), [&](int64_t u, int64_t v) { return t[u] < t[v]; });
  double at_risk = static_cast<double>(idx.size());
  double s = 1.0;
  size_t k = 0;
  while (k < idx.size()) {
    const double tk = t[idx[k]];
    double events = 0.0, leaving = 0.0;
    for (; k < idx.size() && t[idx[k]] == tk; ++k) {
      if (d[idx[k]] > 0.5) events += 1.0;
      leaving += 1.0;
    }
    if (events > 0.0) {
      s *= 1.0 - events / at_risk;
      c.time.push_back(tk);
      c.after.push_back(s);
    }
    at_risk -= leaving;
    c.tmax = tk;
  }
  return c;
}

// A time shifted by a positive threshold is compared with jump times as the
// pair rule compares two times: a jump within the rounding tolerance of the
// shifted time is at it, so that the curves score the pairs whose difference
// equals the threshold as the rule does (not decided, or decided with
// inclusive thresholds, which this scoring does not take).
double shift_tolerance(double t, double tau) {
  return tau > 0 ? ComparisonRule::tolerance(t, t + tau, kThresholdTolerance) : 0.0;
}

// C_gh(x) as suffix sums over the jumps of g: suffix[j] covers jumps j, j+1, ...
std::vector<double> jump_integral(const KmCurve& g, const KmCurve& h, double tau) {
  const size_t m = g.time.size();
  std::vector<double> suffix(m + 1, 0.0);
  for (size_t j = m; j-- > 0;) {
    const double mass = g.before(j) - g.after[j];
    const double u = g.time[j];
    suffix[j] = suffix[j + 1] + mass * h.known_beyond(u + tau, shift_tolerance(u, tau));
  }
  return suffix;
}

double jump_integral_at(const KmCurve& g, const std::vector<double>& suffix, double x) {
  const size_t j = std::upper_bound(g.time.begin(), g.time.end(), x) - g.time.begin();
  return suffix[j];
}

}  // namespace

KmTables build_km_tables(const Hierarchy& h, const std::vector<int>& km, const double* values,
                         int64_t n, const int* curve, int G) {
  KmTables out;
  out.n = n;
  out.curves = G;
  out.curve = curve;
  const int L = static_cast<int>(h.size());
  out.offset.assign(L, -1);
  int64_t used = 0;
  const int64_t width = (1 + 5 * static_cast<int64_t>(G)) * n;
  for (int k = 0; k < L; ++k) {
    if (km[k] && h[k].type != 1) {
      out.offset[k] = used;
      used += width;
    }
  }
  out.store.assign(static_cast<size_t>(used), 0.0);

  for (int k = 0; k < L; ++k) {
    if (out.offset[k] < 0) continue;
    const ComparisonRule& r = h[k];
    const double tau = r.thr;
    const double* t = values + static_cast<int64_t>(r.col) * n;
    const double* d = values + static_cast<int64_t>(r.col2) * n;
    const double* e = r.elig >= 0 ? values + static_cast<int64_t>(r.elig) * n : nullptr;

    // Each curve is estimated from the subjects this rule can compare: a time
    // present and, with an eligibility column, eligible.
    std::vector<std::vector<int64_t> > members(G);
    for (int64_t s = 0; s < n; ++s) {
      if (std::isnan(t[s])) continue;
      if (e && (std::isnan(e[s]) || e[s] == 0.0)) continue;
      members[curve[s]].push_back(s);
    }
    std::vector<KmCurve> cv(G);
    for (int g = 0; g < G; ++g) cv[g] = km_curve(members[g], t, d);
    std::vector<std::vector<double> > integral(static_cast<size_t>(G) * G);  // [g * G + h]
    for (int g = 0; g < G; ++g)
      for (int hh = 0; hh < G; ++hh) integral[g * G + hh] = jump_integral(cv[g], cv[hh], tau);

    double* tab = out.store.data() + out.offset[k];
    for (int64_t s = 0; s < n; ++s) {
      const double ts = t[s];
      if (std::isnan(ts)) continue;  // never compared on this rule
      const int own = curve[s];
      // read for censored subjects only, whose own curve is positive at their time
      tab[s] = 1.0 / cv[own].right(ts);
      // jumps within rounding of ts +- tau count as at it: ts + tau is not
      // beyond it (A), ts - tau not before it (B); a's censoring at ts
      // outlives b's events up to ts - tau (D) and the integral takes the
      // later ones (CM)
      const double up = shift_tolerance(ts, tau), down = shift_tolerance(ts - tau, tau);
      for (int g = 0; g < G; ++g) {
        tab[(1 + kA * G + g) * n + s] = cv[g].known_beyond(ts + tau, up);
        tab[(1 + kB * G + g) * n + s] = cv[g].left(ts - tau - down);
        tab[(1 + kD * G + g) * n + s] = cv[g].right(ts - tau + down);
        tab[(1 + kCE * G + g) * n + s] = jump_integral_at(cv[own], integral[own * G + g], ts);
        tab[(1 + kCM * G + g) * n + s] =
            jump_integral_at(cv[g], integral[g * G + own], ts - tau + down);
      }
    }
  }
  return out;
}

}  // namespace korvat
