#include "km_influence_curves.h"

#include <cmath>

namespace korvat {

namespace {

// C_gh(x) = sum over jumps j of g after x of (Sr_g before j - Sr_g after j) *
// Sp_h(u_j + tau): adds to grad the derivatives with respect to the curves'
// values from those with respect to C_gh, gathered at the first jump of g
// each suffix sum covers (lam[g G + h][j]).
void carry_cross_terms(const std::vector<KmCurve>& cv, double tau,
                       const std::vector<const double*>& lam,
                       std::vector<std::vector<double> >& grad) {
  const int G = static_cast<int>(cv.size());
  for (int g = 0; g < G; ++g) {
    const KmCurve& c = cv[g];
    for (int hh = 0; hh < G; ++hh) {
      const KmCurve& d = cv[hh];
      const double* l = lam[g * G + hh];
      double cum = 0.0;
      for (size_t j = 0; j < c.time.size(); ++j) {
        cum += l[j];
        if (cum == 0.0) continue;
        const double x = c.time[j] + tau, tol = shift_tolerance(c.time[j], tau);
        const double kb = d.known_beyond(x, tol);
        if (j > 0) grad[g][j - 1] += cum * kb;
        grad[g][j] -= cum * kb;
        if (x <= d.tmax) {
          const long jj = step_right(d, x + tol);
          if (jj >= 0) grad[hh][jj] += cum * (c.before(j) - c.after[j]);
        }
      }
    }
  }
}

// The influence through the cumulative incidence curves of one rule with
// competing events (the tables' extra columns in km_tables.h). The cells
// read the curves' values after each all-cause event time: W = 1 - F1 and
// S, F2 = W - S (S + F1 + F2 = 1). Their derivatives (gw, gs) are carried to
// the hazards of the Aalen-Johansen estimator: S_k = prod_{l <= k} (1 - h_l)
// with h_l = d_l / Y_l, F1_k = sum_{j <= k} S_{j-1} h1_j with h1_j = d1_j / Y_j;
// a subject's influence is its first-order effect on every h_l and h1_j,
// (dN_i(u) - Y_i(u) h(u)) / Y(u), at its own time and cause.
void cif_rule_influence(const ComparisonRule& rule, const double* tab, const double* adj,
                        int64_t stride, const double* values, int64_t n, const int* curve, int G,
                        double* psi) {
  const double tau = rule.thr;
  const double* t = values + static_cast<int64_t>(rule.col) * n;
  const double* d = values + static_cast<int64_t>(rule.col2) * n;
  const double* ct = values + static_cast<int64_t>(rule.ctime) * n;
  const std::vector<CifCurve> cc = rule_cif_curves(rule, values, n, curve, G);
  std::vector<std::vector<double> > gw(G), gs(G);
  std::vector<std::vector<double> > lam(static_cast<size_t>(G) * G);
  for (int g = 0; g < G; ++g) {
    gw[g].assign(cc[g].w.time.size(), 0.0);
    gs[g].assign(cc[g].w.time.size(), 0.0);
    for (int hh = 0; hh < G; ++hh) lam[g * G + hh].assign(cc[g].w.time.size() + 1, 0.0);
  }
  auto cell = [&](int64_t col, int64_t s) { return adj[col * stride + s]; };
  // the floor of curve g, F2 at its end = W - S there
  auto on_floor = [&](int g, double v) {
    const size_t m = gw[g].size();
    if (m == 0) return;
    gw[g][m - 1] += v;
    gs[g][m - 1] -= v;
  };
  auto on_end = [&](int g, double v) {  // W at the end
    if (!gw[g].empty()) gw[g].back() += v;
  };
  for (int64_t s = 0; s < n; ++s) {
    const double ts = t[s];
    if (std::isnan(ts)) continue;
    const int own = curve[s];
    if (std::isinf(ts)) {
      for (int g = 0; g < G; ++g) on_end(g, cell(1 + kB * G + g, s));
      continue;
    }
    const KmCurve& wo = cc[own].w;
    const long jo = step_right(wo, ts);
    // a competing event censored at a horizon: its own cells are constants
    const bool own_cells = !(d[s] > 0.5) && tab[s] != 0.0;
    if (own_cells && jo >= 0) {
      const double inv = tab[s];
      const double k = tab[km_extra(G, kK) * n + s];
      double v = cell(0, s);
      gs[own][jo] -= v * inv * inv;
      v = cell(km_extra(G, kK), s);  // K = W / S - 1
      gw[own][jo] += v * inv;
      gs[own][jo] -= v * (1.0 + k) * inv;
    }
    if (own_cells) {
      const double v = cell(km_extra(G, kME), s);  // W(t_s) - W(end)
      if (jo >= 0) gw[own][jo] += v;
      on_end(own, -v);
    }
    const double up = shift_tolerance(ts, tau), down = shift_tolerance(ts - tau, tau);
    for (int g = 0; g < G; ++g) {
      const KmCurve& c = cc[g].w;
      double v = cell(1 + kA * G + g, s);
      if (v != 0.0) {
        if (ts + tau <= c.tmax) {
          const long j = step_right(c, ts + tau + up);
          if (j >= 0) gw[g][j] += v;
        } else {
          on_floor(g, v);
        }
      }
      v = cell(1 + kB * G + g, s);
      if (v != 0.0) {
        const long j = step_left(c, ts - tau - down);
        if (j >= 0) gw[g][j] += v;
      }
      const long jd = step_right(c, ts - tau + down);
      v = cell(1 + kD * G + g, s);
      if (v != 0.0 && jd >= 0) gw[g][jd] += v;
      v = cell(1 + kCE * G + g, s);
      if (v != 0.0) lam[own * G + g][jo + 1] += v;
      v = cell(1 + kCM * G + g, s);
      if (v != 0.0) lam[g * G + own][jd + 1] += v;
      v = cell(km_extra(G, kMM, g), s);  // W(t_s - tau) - W(end)
      if (v != 0.0) {
        if (jd >= 0) gw[g][jd] += v;
        on_end(g, -v);
      }
    }
  }
  // C_gh(x) = sum over g's times u after x of (W_g(u-) - W_g(u)) Sp_h(u + tau)
  for (int g = 0; g < G; ++g) {
    const KmCurve& c = cc[g].w;
    for (int hh = 0; hh < G; ++hh) {
      const KmCurve& dd = cc[hh].w;
      const double* l = lam[g * G + hh].data();
      double cum = 0.0;
      for (size_t j = 0; j < c.time.size(); ++j) {
        cum += l[j];
        if (cum == 0.0) continue;
        const double x = c.time[j] + tau, tol = shift_tolerance(c.time[j], tau);
        const double kb = dd.known_beyond(x, tol);
        if (j > 0) gw[g][j - 1] += cum * kb;
        gw[g][j] -= cum * kb;
        const double mass = c.before(j) - c.after[j];
        if (x <= dd.tmax) {
          const long jj = step_right(dd, x + tol);
          if (jj >= 0) gw[hh][jj] += cum * mass;
        } else {
          on_floor(hh, cum * mass);
        }
      }
    }
  }
  // the members of each curve, as rule_cif_curves() takes them
  const std::vector<std::vector<int64_t> > members = rule_members(rule, values, n, curve, G, nullptr);
  for (int g = 0; g < G; ++g) {
    const CifCurve& c = cc[g];
    const size_t m = c.all.time.size();
    if (m == 0) continue;
    std::vector<double> h(m), h1(m), tail(m + 1, 0.0), q(m), gl(m), g1(m), prefix(m);
    for (size_t l = 0; l < m; ++l) {
      h[l] = c.all.events[l] / c.all.at_risk[l];
      h1[l] = c.events1[l] / c.all.at_risk[l];
    }
    for (size_t l = m; l-- > 0;) tail[l] = tail[l + 1] + gw[g][l];  // sum of gw from l on
    // F1's dependence on S_{j-1}: on S after time l, -GW_{l+1} h1_{l+1}
    std::vector<double> gsx(gs[g]);
    for (size_t l = 0; l + 1 < m; ++l) gsx[l] -= tail[l + 1] * h1[l + 1];
    q[m - 1] = gsx[m - 1];
    for (size_t l = m - 1; l-- > 0;) q[l] = gsx[l] + (1.0 - h[l + 1]) * q[l + 1];
    double run = 0.0;
    for (size_t l = 0; l < m; ++l) {
      gl[l] = -c.all.before(l) * q[l];      // d / d h_l
      g1[l] = -tail[l] * c.all.before(l);   // d / d h1_l
      run += (gl[l] * h[l] + g1[l] * h1[l]) / c.all.at_risk[l];
      prefix[l] = run;
    }
    for (int64_t s : members[g]) {
      const int cause = cif_cause(d[s], ct, s);
      const double ts = cif_own_time(t[s], ct, s);
      const long j = step_right(c.all, ts);
      if (j < 0) continue;
      double v = -prefix[j];
      if (cause > 0 && c.all.time[j] == ts) {
        v += gl[j] / c.all.at_risk[j];
        if (cause == 1) v += g1[j] / c.all.at_risk[j];
      }
      psi[s] += v;
    }
  }
}

}  // namespace

void cells_to_curves(const double* tab, const double* adj, int64_t stride,
                     const std::vector<KmCurve>& cv, const double* t, int64_t n, const int* curve,
                     int G, double tau, std::vector<std::vector<double> >& grad) {
  grad.assign(G, std::vector<double>());
  for (int g = 0; g < G; ++g) grad[g].assign(cv[g].time.size(), 0.0);
  // derivatives with respect to C_gh(x), gathered at the first jump of g the
  // suffix sum covers
  std::vector<std::vector<double> > lam(static_cast<size_t>(G) * G);
  for (int g = 0; g < G; ++g)
    for (int hh = 0; hh < G; ++hh) lam[g * G + hh].assign(cv[g].time.size() + 1, 0.0);
  auto cell = [&](KmField f, int g, int64_t s) { return adj[(1 + f * G + g) * stride + s]; };
  for (int64_t s = 0; s < n; ++s) {
    const double ts = t[s];
    if (std::isnan(ts)) continue;
    const int own = curve[s];
    if (adj[s] != 0.0) {  // 1 / Sr_own(t_s)
      const long j = step_right(cv[own], ts);
      if (j >= 0) grad[own][j] -= adj[s] * tab[s] * tab[s];
    }
    // the shifted times of the tables (build_km_tables), rounding included
    const double up = shift_tolerance(ts, tau), down = shift_tolerance(ts - tau, tau);
    for (int g = 0; g < G; ++g) {
      const KmCurve& c = cv[g];
      double v = cell(kA, g, s);
      if (v != 0.0 && ts + tau <= c.tmax) {
        const long j = step_right(c, ts + tau + up);
        if (j >= 0) grad[g][j] += v;
      }
      v = cell(kB, g, s);
      if (v != 0.0) {
        const long j = step_left(c, ts - tau - down);
        if (j >= 0) grad[g][j] += v;
      }
      v = cell(kD, g, s);
      if (v != 0.0) {
        const long j = step_right(c, ts - tau + down);
        if (j >= 0) grad[g][j] += v;
      }
      v = cell(kCE, g, s);  // C_{own g}(t_s)
      if (v != 0.0) lam[own * G + g][step_right(cv[own], ts) + 1] += v;
      v = cell(kCM, g, s);  // C_{g own}(t_s - tau)
      if (v != 0.0) lam[g * G + own][step_right(c, ts - tau + down) + 1] += v;
    }
  }
  std::vector<const double*> lam_of(static_cast<size_t>(G) * G);
  for (size_t i = 0; i < lam_of.size(); ++i) lam_of[i] = lam[i].data();
  carry_cross_terms(cv, tau, lam_of, grad);
}

void curve_influence(const KmCurve& c, const std::vector<double>& grad,
                     const std::vector<int64_t>& members, const double* t, const double* d,
                     double* psi) {
  const size_t m = c.time.size();
  if (m == 0) return;
  std::vector<double> dl(m), q(m), prefix(m);
  for (size_t l = 0; l < m; ++l) dl[l] = c.events[l] / c.at_risk[l];
  // dS_k / dL_l = -S(u_{l-1}) prod_{l < j <= k} (1 - dL_j), k >= l
  q[m - 1] = grad[m - 1];
  for (size_t l = m - 1; l-- > 0;) q[l] = grad[l] + (1.0 - dl[l + 1]) * q[l + 1];
  std::vector<double> gl(m);
  for (size_t l = 0; l < m; ++l) gl[l] = -c.before(l) * q[l];
  double run = 0.0;
  for (size_t l = 0; l < m; ++l) {
    run += gl[l] * dl[l] / c.at_risk[l];
    prefix[l] = run;
  }
  for (int64_t s : members) {
    const long j = step_right(c, t[s]);
    if (j < 0) continue;
    double v = -prefix[j];
    if (d[s] > 0.5 && c.time[j] == t[s]) v += gl[j] / c.at_risk[j];
    psi[s] += v;
  }
}

void table_influence(const Hierarchy& h, const KmTables& km, const double* values,
                     int64_t n, const int* curve, int G, const double* adj, double* psi,
                     int levels, int64_t stride) {
  if (stride < 0) stride = n;
  std::vector<std::vector<double> > grad;
  const int L = levels < 0 ? static_cast<int>(h.size()) : levels;
  for (int k = 0; k < L; ++k) {
    const double* tab = km.rule(k);
    if (tab == nullptr) continue;
    const ComparisonRule& rule = h[k];
    const int64_t start = n > 0 ? km.offset[k] / n * stride : 0;
    if (km.cif[k]) {
      cif_rule_influence(rule, tab, adj + start, stride, values, n, curve, G, psi);
      continue;
    }
    const double* t = values + static_cast<int64_t>(rule.col) * n;
    const double* d = values + static_cast<int64_t>(rule.col2) * n;
    const double* e = rule.elig >= 0 ? values + static_cast<int64_t>(rule.elig) * n : nullptr;
    const std::vector<KmCurve> cv = rule_curves(rule, values, n, curve, G, nullptr, km.efron[k]);
    std::vector<std::vector<int64_t> > members(G);
    for (int64_t s = 0; s < n; ++s) {
      if (std::isnan(t[s]) || (e && (std::isnan(e[s]) || e[s] == 0.0))) continue;
      members[curve[s]].push_back(s);
    }
    cells_to_curves(tab, adj + start, stride, cv, t, n, curve, G, rule.thr, grad);
    for (int cg = 0; cg < G; ++cg) curve_influence(cv[cg], grad[cg], members[cg], t, d, psi);
  }
}

RuleJumps rule_jumps(const Hierarchy& h, const KmTables& km, const double* values,
                     int64_t n, const int* curve, int G, int k) {
  RuleJumps R;
  R.k = k;
  R.tab = km.rule(k);
  const ComparisonRule& rule = h[k];
  R.t = values + static_cast<int64_t>(rule.col) * n;
  R.d = values + static_cast<int64_t>(rule.col2) * n;
  R.tau = rule.thr;
  const double* e = rule.elig >= 0 ? values + static_cast<int64_t>(rule.elig) * n : nullptr;
  R.cv = rule_curves(rule, values, n, curve, G, nullptr, km.efron[k]);
  R.members.resize(G);
  for (int64_t s = 0; s < n; ++s) {
    if (std::isnan(R.t[s]) || (e && (std::isnan(e[s]) || e[s] == 0.0))) continue;
    R.members[curve[s]].push_back(s);
  }
  R.own.assign(n, -2);
  R.ja.assign(static_cast<size_t>(G) * n, -1);
  R.jb.assign(static_cast<size_t>(G) * n, -1);
  R.jd.assign(static_cast<size_t>(G) * n, -1);
  const double tau = R.tau;
  for (int64_t s = 0; s < n; ++s) {
    const double ts = R.t[s];
    if (std::isnan(ts)) continue;
    R.own[s] = static_cast<int32_t>(step_right(R.cv[curve[s]], ts));
    const double up = shift_tolerance(ts, tau), down = shift_tolerance(ts - tau, tau);
    for (int g = 0; g < G; ++g) {
      const KmCurve& c = R.cv[g];
      if (ts + tau <= c.tmax) R.ja[g * n + s] = static_cast<int32_t>(step_right(c, ts + tau + up));
      R.jb[g * n + s] = static_cast<int32_t>(step_left(c, ts - tau - down));
      R.jd[g * n + s] = static_cast<int32_t>(step_right(c, ts - tau + down));
    }
  }
  R.grad_at.assign(G, 0);
  R.lam_at.assign(static_cast<size_t>(G) * G, 0);
  for (int g = 0; g < G; ++g) {
    R.grad_at[g] = R.size;
    R.size += static_cast<int64_t>(R.cv[g].time.size());
  }
  for (int g = 0; g < G; ++g)
    for (int hh = 0; hh < G; ++hh) {
      R.lam_at[g * G + hh] = R.size;
      R.size += static_cast<int64_t>(R.cv[g].time.size()) + 1;
    }
  return R;
}

void finish_influence(const RuleJumps& R, const double* red, int G, double* psi) {
  std::vector<std::vector<double> > grad(G);
  for (int g = 0; g < G; ++g)
    grad[g].assign(red + R.grad_at[g], red + R.grad_at[g] + R.cv[g].time.size());
  std::vector<const double*> lam_of(static_cast<size_t>(G) * G);
  for (size_t i = 0; i < lam_of.size(); ++i) lam_of[i] = red + R.lam_at[i];
  carry_cross_terms(R.cv, R.tau, lam_of, grad);
  for (int cg = 0; cg < G; ++cg) curve_influence(R.cv[cg], grad[cg], R.members[cg], R.t, R.d, psi);
}

}  // namespace korvat
