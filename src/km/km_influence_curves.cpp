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
    const double* t = values + static_cast<int64_t>(rule.col) * n;
    const double* d = values + static_cast<int64_t>(rule.col2) * n;
    const double* e = rule.elig >= 0 ? values + static_cast<int64_t>(rule.elig) * n : nullptr;
    const std::vector<KmCurve> cv = rule_curves(rule, values, n, curve, G, nullptr, km.efron[k]);
    std::vector<std::vector<int64_t> > members(G);
    for (int64_t s = 0; s < n; ++s) {
      if (std::isnan(t[s]) || (e && (std::isnan(e[s]) || e[s] == 0.0))) continue;
      members[curve[s]].push_back(s);
    }
    const int64_t start = n > 0 ? km.offset[k] / n * stride : 0;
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
