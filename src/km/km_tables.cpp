// Kaplan-Meier curves and the per-subject tables of the Kaplan-Meier scoring
// (the formulas are in km_tables.h). Everything here runs once per call on
// the calling thread; the pair loops only read the result.
#include "km_tables.h"

#include "km_curve.h"
#include "km_flags.h"
#include "../rules/rule_checks.h"
#include "../errors/fail.h"

#include <algorithm>
#include <numeric>

namespace korvat {

namespace {

// The five fields of subject s (time ts, own curve `own`) in one rule's
// table: jumps within rounding of ts +- tau count as at it: ts + tau is not
// beyond it (A), ts - tau not before it (B); a's censoring at ts outlives
// b's events up to ts - tau (D) and the integral takes the later ones (CM).
void fill_fields(double* tab, int64_t n, int G, int64_t s, int own, double ts, double tau,
                 const std::vector<KmCurve>& cv,
                 const std::vector<std::vector<double> >& integral) {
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

// The tables of a rule with competing events (km_tables.h): the five fields
// from the curves of T* (W, with its floor) and the extra columns.
void cif_tables(const ComparisonRule& r, const double* values, int64_t n, const int* curve, int G,
                const double* weight, double* tab) {
  const double tau = r.thr;
  const double* t = values + static_cast<int64_t>(r.col) * n;
  const double* d = values + static_cast<int64_t>(r.col2) * n;
  const std::vector<CifCurve> cc = rule_cif_curves(r, values, n, curve, G, weight);
  std::vector<KmCurve> cv(G);
  for (int g = 0; g < G; ++g) cv[g] = cc[g].w;
  std::vector<std::vector<double> > integral(static_cast<size_t>(G) * G);
  for (int g = 0; g < G; ++g)
    for (int hh = 0; hh < G; ++hh) integral[g * G + hh] = jump_integral(cv[g], cv[hh], tau);
  std::vector<double> w_end(G);
  for (int g = 0; g < G; ++g) w_end[g] = cv[g].after.empty() ? 1.0 : cv[g].after.back();
  for (int64_t s = 0; s < n; ++s) {
    const double ts = t[s];
    if (std::isnan(ts)) continue;
    if (weight && weight[s] == 0.0) continue;
    const int own = curve[s];
    const bool censored = !(d[s] > 0.5);
    if (std::isinf(ts)) {
      // never the event of interest: read only as an event, at B (what is
      // known of the others' finite times)
      for (int g = 0; g < G; ++g) tab[(1 + kB * G + g) * n + s] = w_end[g];
      continue;
    }
    // A competing event before a horizon is censored there: nothing is
    // known of it beyond the horizon, where every curve ends, so its own
    // cells stay 0 (km_rule() reads an inverse of 0 as "nothing known").
    const bool at_horizon = censored && !std::isnan(values[static_cast<int64_t>(r.ctime) * n + s]);
    if (censored && !at_horizon) {
      const CifCurve& oc = cc[own];
      const long j = static_cast<long>(std::upper_bound(oc.all.time.begin(), oc.all.time.end(), ts) -
                                       oc.all.time.begin()) - 1;
      const double sv = j < 0 ? 1.0 : oc.all.after[j];
      const double f2 = j < 0 ? 0.0 : oc.f2[j];
      tab[s] = 1.0 / sv;
      tab[km_extra(G, kK) * n + s] = f2 * tab[s];
      tab[km_extra(G, kME) * n + s] = cv[own].right(ts) - w_end[own];
    }
    fill_fields(tab, n, G, s, own, ts, tau, cv, integral);
    const double down = shift_tolerance(ts - tau, tau);
    for (int g = 0; g < G; ++g)
      tab[km_extra(G, kMM, g) * n + s] = cv[g].right(ts - tau + down) - w_end[g];
  }
}

}  // namespace

KmTables build_km_tables(const Hierarchy& h, const std::vector<int>& km, const double* values,
                         int64_t n, const int* curve, int G, const double* weight) {
  refuse_km_windows(h, km);
  KmTables out;
  out.n = n;
  out.curves = G;
  out.curve = curve;
  const int L = static_cast<int>(h.size());
  out.offset.assign(L, -1);
  out.efron.assign(L, 0);
  out.cif.assign(L, 0);
  for (int k = 0; k < L; ++k)
    if (km[k] && rule_kind_takes_km(h[k].kind) && km[k] == kKmCif) {
      if (h[k].ctime < 0)
        fail("hierarchy level %d: cumulative incidence scoring needs the competing events' "
             "times (ctime)", k + 1);
      out.cif[k] = 1;
      out.any_cif = true;
    }
  out.columns = out.any_cif ? 3 + 6 * static_cast<int64_t>(G) : 1 + 5 * static_cast<int64_t>(G);
  int64_t used = 0;
  const int64_t width = out.columns * n;
  for (int k = 0; k < L; ++k) {
    if (km[k] && rule_kind_takes_km(h[k].kind)) {
      out.offset[k] = used;
      out.efron[k] = km[k] == kKmEfron;
      used += width;
    }
  }
  out.store.assign(static_cast<size_t>(used), 0.0);

  out.cond.assign(L, -1);
  for (int k = 0; k < L; ++k) {
    if (out.offset[k] < 0) continue;
    for (int j = 0; j < k; ++j) {
      if (out.offset[j] < 0 || !same_endpoint(h[j], h[k])) continue;
      if (out.cond[k] < 0 || h[j].thr < h[out.cond[k]].thr) out.cond[k] = j;
    }
  }

  for (int k = 0; k < L; ++k) {
    if (out.offset[k] < 0) continue;
    const ComparisonRule& r = h[k];
    const double tau = r.thr;
    const double* t = values + static_cast<int64_t>(r.col) * n;
    if (out.cif[k]) {
      cif_tables(r, values, n, curve, G, weight, out.store.data() + out.offset[k]);
      continue;
    }

    const std::vector<KmCurve> cv = rule_curves(r, values, n, curve, G, weight, out.efron[k]);
    std::vector<std::vector<double> > integral(static_cast<size_t>(G) * G);  // [g * G + h]
    for (int g = 0; g < G; ++g)
      for (int hh = 0; hh < G; ++hh) integral[g * G + hh] = jump_integral(cv[g], cv[hh], tau);

    double* tab = out.store.data() + out.offset[k];
    for (int64_t s = 0; s < n; ++s) {
      const double ts = t[s];
      if (std::isnan(ts)) continue;  // never compared on this rule
      // not in the sample: its own curve may be 0 at its time
      if (weight && weight[s] == 0.0) continue;
      const int own = curve[s];
      // read for censored subjects only, whose own curve is positive at their
      // time (Efron's tail closes a curve just after its last time)
      tab[s] = 1.0 / cv[own].right(ts);
      fill_fields(tab, n, G, s, own, ts, tau, cv, integral);
    }
  }
  return out;
}

}  // namespace korvat
