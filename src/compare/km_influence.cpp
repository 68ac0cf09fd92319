// The influence of the Kaplan-Meier curves on the cross-group win and loss
// totals, per subject, so that standard errors can account for the curves
// being estimated rather than known.
//
// The totals W (wins of the group coded 1 over the other group) and L (its
// losses) are sums over the cross-group pairs of scores that read the curves
// through the per-subject tables (km_tables.h). Their derivatives are taken
// in reverse: each pair adds the derivative of its score with respect to
// every table cell it read (through the walk over the levels and, for a
// repeated endpoint, through the conditioning on the earlier rule); the cell
// derivatives are then carried to the values of the curves after each jump,
// and from there to the hazard increments dL_l = d_l / Y_l of each curve.
// The influence of subject i on W through its own group's curve is
//   sum_l dW/dL_l (dN_i(u_l) - Y_i(u_l) dL_l) / Y_l,
// the first-order change of W when i enters the estimate of the hazard; the
// sum over a curve's subjects is the linear term of W(curve) - W(true curve).
// The same pass, with other weights on each pair's win and loss, gives the
// pooled curve's influence on the score of a btd() fit.
#include <Rcpp.h>

#include <algorithm>

#include "../host/checks.h"
#include "../host/parallel_scan.h"
#include "km_curve.h"
#include "km_flags.h"
#include "km_influence_pass.h"
#include "km_pass.h"
#include "km_tables.h"
#include "outcome_pass.h"
#include "read_hierarchy.h"

using namespace Rcpp;

namespace {

using korvat::KmCurve;
using korvat::KmField;
using korvat::KmPartials;

// acc[cell] += x * d(pa)/d(cell) + y * d(pb)/d(cell) over the listed cells.
inline void push_partials(const KmPartials& p, double x, double y, double* acc) {
  for (int i = 0; i < p.count; ++i) acc[p.cell[i]] += x * p.da[i] + y * p.db[i];
}

// The derivatives of one level's probabilities for one pair, seen from a,
// with respect to the cells of the tables: rule k's own and, for a repeated
// endpoint, those of the earlier rule it is conditioned on. carry(x, y, acc)
// adds x d(pa) + y d(pb) to the derivatives in acc (all rules' tables).
struct LevelGrad {
  KmPartials pk, pc;
  int64_t ok = -1, oc = -1;  // table offsets; -1: no derivative
  bool conditioned = false, act_a = false, act_b = false;
  double open = 1.0, pa = 0.0, pb = 0.0;
  double level_a = 0.0, level_b = 0.0;  // the level's probabilities, as km_level() gives them

  LevelGrad() {}
  LevelGrad(const korvat::Hierarchy& h, const korvat::KmTables& km, const double* values,
            int64_t n, int k, int32_t a, int32_t b) {
    set(h, km, values, n, k, a, b);
  }
  // Recomputes in place (a scan keeps one per level and reuses it pair after pair).
  void set(const korvat::Hierarchy& h, const korvat::KmTables& km, const double* values,
           int64_t n, int k, int32_t a, int32_t b) {
    pk.count = pc.count = 0;
    ok = oc = -1;
    conditioned = act_a = act_b = false;
    open = 1.0;
    pa = pb = level_a = level_b = 0.0;
    const double* tab = km.rule(k);
    unsigned char flag = 0;
    if (tab == nullptr) {
      korvat::km_rule(h[k], tab, km, values, n, a, b, level_a, level_b, flag);
      return;
    }
    double ua, ub;
    korvat::km_rule(h[k], tab, km, values, n, a, b, ua, ub, flag, pk);
    level_a = ua;
    level_b = ub;
    ok = km.offset[k];
    const int c = km.cond[k];
    if (c < 0 || (ua == 0.0 && ub == 0.0)) return;
    double ca, cb;
    korvat::km_rule(h[c], km.rule(c), km, values, n, a, b, ca, cb, flag, pc);
    open = 1.0 - ca - cb;
    if (open <= 0.0) {  // the earlier rule decided the pair: nothing depends on this level
      ok = -1;
      level_a = level_b = 0.0;
      return;
    }
    conditioned = true;
    oc = km.offset[c];
    act_a = ua > ca;
    act_b = ub > cb;
    pa = act_a ? (ua - ca) / open : 0.0;
    pb = act_b ? (ub - cb) / open : 0.0;
    level_a = pa;
    level_b = pb;
  }

  void carry(double x, double y, double* acc) const {
    if (ok < 0) return;
    if (!conditioned) {
      push_partials(pk, x, y, acc + ok);
      return;
    }
    // pa = (ua - ca) / (1 - ca - cb) where active, and the same for pb
    push_partials(pk, act_a ? x / open : 0.0, act_b ? y / open : 0.0, acc + ok);
    const double on_ca = (act_a ? x * (pa - 1.0) : 0.0) + y * pb;
    const double on_cb = x * pa + (act_b ? y * (pb - 1.0) : 0.0);
    push_partials(pc, on_ca / open, on_cb / open, acc + oc);
  }
};

// The walk of one pair again, keeping each level's probabilities (pa, pb)
// and entering weight (wk); returns the last level visited. Then, from the
// last level back, the derivatives of the pair's win and loss weights with
// respect to each level's probabilities: win = sum_k w_k pa_k with
// w_{k+1} = w_k (1 - pa_k - pb_k); vw, vl are the win and loss weights of the
// levels after k per unit of weight entering them. visit(k, xw, yw, xl, yl)
// receives d win / d(pa_k, pb_k) and d loss / d(pa_k, pb_k).
template <class Visit>
void walk_derivatives(const korvat::Hierarchy& h, const korvat::KmTables& km,
                      const double* values, int64_t n, int32_t a, int32_t b, double* pa,
                      double* pb, double* wk, Visit visit) {
  const int L = static_cast<int>(h.size());
  double w = 1.0;
  int last = -1;
  for (int k = 0; k < L; ++k) {
    unsigned char flag = 0;
    korvat::km_level(h, km, values, n, k, a, b, pa[k], pb[k], flag);
    wk[k] = w;
    last = k;
    if (pa[k] != 0.0 || pb[k] != 0.0) {
      const double rest = 1.0 - pa[k] - pb[k];
      w = rest > 0.0 ? w * rest : 0.0;
    }
    if (w == 0.0) break;
  }
  double vw = 0.0, vl = 0.0;
  for (int k = last; k >= 0; --k) {
    visit(k, wk[k] * (1.0 - vw), -wk[k] * vw, -wk[k] * vl, wk[k] * (1.0 - vl));
    const double rest = std::max(0.0, 1.0 - pa[k] - pb[k]);
    vw = pa[k] + rest * vw;
    vl = pb[k] + rest * vl;
  }
}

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
void cells_to_curves(const double* tab, const double* adj, const std::vector<KmCurve>& cv,
                     const double* t, int64_t n, const int* curve, int G, double tau,
                     std::vector<std::vector<double> >& grad) {
  grad.assign(G, std::vector<double>());
  for (int g = 0; g < G; ++g) grad[g].assign(cv[g].time.size(), 0.0);
  // derivatives with respect to C_gh(x), gathered at the first jump of g the
  // suffix sum covers
  std::vector<std::vector<double> > lam(static_cast<size_t>(G) * G);
  for (int g = 0; g < G; ++g)
    for (int hh = 0; hh < G; ++hh) lam[g * G + hh].assign(cv[g].time.size() + 1, 0.0);
  auto cell = [&](KmField f, int g, int64_t s) { return adj[(1 + f * G + g) * n + s]; };
  for (int64_t s = 0; s < n; ++s) {
    const double ts = t[s];
    if (std::isnan(ts)) continue;
    const int own = curve[s];
    if (adj[s] != 0.0) {  // 1 / Sr_own(t_s)
      const long j = step_right(cv[own], ts);
      if (j >= 0) grad[own][j] -= adj[s] * tab[s] * tab[s];
    }
    // the shifted times of the tables (build_km_tables), rounding included
    const double up = korvat::shift_tolerance(ts, tau), down = korvat::shift_tolerance(ts - tau, tau);
    for (int g = 0; g < G; ++g) {
      const KmCurve& c = cv[g];
      double v = cell(korvat::kA, g, s);
      if (v != 0.0 && ts + tau <= c.tmax) {
        const long j = step_right(c, ts + tau + up);
        if (j >= 0) grad[g][j] += v;
      }
      v = cell(korvat::kB, g, s);
      if (v != 0.0) {
        const long j = step_left(c, ts - tau - down);
        if (j >= 0) grad[g][j] += v;
      }
      v = cell(korvat::kD, g, s);
      if (v != 0.0) {
        const long j = step_right(c, ts - tau + down);
        if (j >= 0) grad[g][j] += v;
      }
      v = cell(korvat::kCE, g, s);  // C_{own g}(t_s)
      if (v != 0.0) lam[own * G + g][step_right(cv[own], ts) + 1] += v;
      v = cell(korvat::kCM, g, s);  // C_{g own}(t_s - tau)
      if (v != 0.0) lam[g * G + own][step_right(c, ts - tau + down) + 1] += v;
    }
  }
  // C_gh(x) = sum over jumps j of g after x of (Sr_g before j - Sr_g after j) * Sp_h(u_j + tau)
  for (int g = 0; g < G; ++g) {
    const KmCurve& c = cv[g];
    for (int hh = 0; hh < G; ++hh) {
      const KmCurve& d = cv[hh];
      const std::vector<double>& l = lam[g * G + hh];
      double cum = 0.0;
      for (size_t j = 0; j < c.time.size(); ++j) {
        cum += l[j];
        if (cum == 0.0) continue;
        const double x = c.time[j] + tau, tol = korvat::shift_tolerance(c.time[j], tau);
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

// Adds to psi[s] each member's influence through one curve, given the
// derivatives with respect to the curve's values after each jump.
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

// Adds to psi[s] each subject's influence, through the curves of every
// Kaplan-Meier rule, on a functional whose derivatives with respect to the
// tables' cells are `adj` (laid out as the tables' store).
// Only the first `levels` rules can have derivatives (all when negative).
void table_influence(const korvat::Hierarchy& h, const korvat::KmTables& km, const double* values,
                     int64_t n, const int* curve, int G, const double* adj, double* psi,
                     int levels = -1) {
  std::vector<std::vector<double> > grad;
  const int L = levels < 0 ? static_cast<int>(h.size()) : levels;
  for (int k = 0; k < L; ++k) {
    const double* tab = km.rule(k);
    if (tab == nullptr) continue;
    const korvat::ComparisonRule& rule = h[k];
    const double* t = values + static_cast<int64_t>(rule.col) * n;
    const double* d = values + static_cast<int64_t>(rule.col2) * n;
    const double* e = rule.elig >= 0 ? values + static_cast<int64_t>(rule.elig) * n : nullptr;
    const std::vector<KmCurve> cv = korvat::rule_curves(rule, values, n, curve, G);
    std::vector<std::vector<int64_t> > members(G);
    for (int64_t s = 0; s < n; ++s) {
      if (std::isnan(t[s]) || (e && (std::isnan(e[s]) || e[s] == 0.0))) continue;
      members[curve[s]].push_back(s);
    }
    cells_to_curves(tab, adj + km.offset[k], cv, t, n, curve, G, rule.thr, grad);
    for (int cg = 0; cg < G; ++cg) curve_influence(cv[cg], grad[cg], members[cg], t, d, psi);
  }
}

// The sums of every cut of the hierarchy and the derivatives of each cut's
// W and L with respect to the tables' cells, from one visit of the pairs.
// cut: n x 3 per cut (wins, losses, ties of each subject); accW, accL: per
// cut K from at[K - 1], over the tables of its first K rules (a prefix of
// the store); by_level: (L + 1) x 3 as cpp_km_cross returns it.
struct CutSums {
  std::vector<double> cut, accW, accL, by_level;
};

// The pair walk: each cut's sums and derivatives added pair by pair in the
// order a scan of the cut hierarchy adds them. Selected with the "walk"
// build of the outcome pass, it is the reference of the vector kernels.
void walk_cut_sums(const korvat::Hierarchy& h, const korvat::KmTables& km, const double* values,
                   int n, const int* g, const std::vector<size_t>& at, const korvat::ScanPlan& plan,
                   CutSums& out) {
  const int L = static_cast<int>(h.size());
  const int64_t n64 = n, L1 = L + 1;
  const size_t acc_size = at[L];
  struct Record {
    std::vector<double> levels, cut, accW, accL, pa, pb, w;
    std::vector<LevelGrad> grads;
  };
  // sized one by one rather than copied from a first record: the derivative
  // buffers are large, and a copy reads as much as it writes
  std::vector<korvat::Spaced<Record> > rec(plan.n_blocks, korvat::Spaced<Record>(Record{}));
  for (korvat::Spaced<Record>& sr : rec) {
    Record& r = sr.value;
    r.levels.assign(3 * L1, 0.0);
    r.cut.assign(3 * n64 * L, 0.0);
    r.accW.assign(acc_size, 0.0);
    r.accL.assign(acc_size, 0.0);
    r.pa.assign(L, 0.0);
    r.pb.assign(L, 0.0);
    r.w.assign(L + 1, 0.0);
    r.grads.resize(L);
  }

  korvat::run_blocks(plan, [&](int t, int r0, int r1) {
    Record& r = rec[t].value;
    double* lev = r.levels.data();
    double *pa = r.pa.data(), *pb = r.pb.data(), *wk = r.w.data();
    LevelGrad* grads = r.grads.data();
    for (int a = r0; a < r1; ++a) {
      const int64_t a_col = g[a] == 1 ? 0 : L1, b_col = g[a] == 1 ? L1 : 0;
      const bool a_first = g[a] == 1;  // W is a's wins when a is in group 1
      for (int b = a + 1; b < n; ++b) {
        if (g[a] == g[b]) continue;
        // the walk of km_walk(), each level's derivatives kept for the cuts
        double w = 1.0;
        int last = -1;
        for (int k = 0; k < L; ++k) {
          grads[k].set(h, km, values, n64, k, a, b);
          pa[k] = grads[k].level_a;
          pb[k] = grads[k].level_b;
          wk[k] = w;
          last = k;
          if (pa[k] != 0.0 || pb[k] != 0.0) {
            const double rest = 1.0 - pa[k] - pb[k];
            w = rest > 0.0 ? w * rest : 0.0;
          }
          if (w == 0.0) break;
        }
        wk[last + 1] = w;
        // the sums of each cut, added as the walk of the cut hierarchy adds them
        double win = 0.0, loss = 0.0;
        for (int k = 0; k < L; ++k) {
          double tie = 0.0;  // past the level that closed the pair nothing is open
          if (k <= last) {
            if (pa[k] != 0.0 || pb[k] != 0.0) {
              const double wa = wk[k] * pa[k], wb = wk[k] * pb[k];
              lev[k + a_col] += wa;
              lev[k + b_col] += wb;
              win += wa;
              loss += wb;
            }
            tie = wk[k + 1];
          }
          double* cut = r.cut.data() + 3 * n64 * k;
          cut[a] += win;
          cut[n64 + a] += loss;
          cut[2 * n64 + a] += tie;
          cut[b] += loss;
          cut[n64 + b] += win;
          cut[2 * n64 + b] += tie;
          if (k == L - 1) lev[L + 2 * L1] += tie;
        }
        // each cut's derivatives of the pair's win and loss weights
        // (walk_derivatives() on the cut hierarchy)
        for (int K = 1; K <= L; ++K) {
          double* accW = r.accW.data() + at[K - 1];
          double* accL = r.accL.data() + at[K - 1];
          double vw = 0.0, vl = 0.0;
          for (int k = std::min(last, K - 1); k >= 0; --k) {
            const double xw = wk[k] * (1.0 - vw), yw = -wk[k] * vw, xl = -wk[k] * vl,
                         yl = wk[k] * (1.0 - vl);
            grads[k].carry(a_first ? xw : xl, a_first ? yw : yl, accW);
            grads[k].carry(a_first ? xl : xw, a_first ? yl : yw, accL);
            const double rest = std::max(0.0, 1.0 - pa[k] - pb[k]);
            vw = pa[k] + rest * vw;
            vl = pb[k] + rest * vl;
          }
        }
      }
    }
  });

  out.by_level.assign(3 * L1, 0.0);
  out.cut.assign(3 * n64 * L, 0.0);
  out.accW.assign(acc_size, 0.0);
  out.accL.assign(acc_size, 0.0);
  for (int t = 0; t < plan.n_blocks; ++t) {
    const Record& r = rec[t].value;
    for (size_t i = 0; i < out.by_level.size(); ++i) out.by_level[i] += r.levels[i];
    for (size_t i = 0; i < out.cut.size(); ++i) out.cut[i] += r.cut[i];
    for (size_t i = 0; i < acc_size; ++i) {
      out.accW[i] += r.accW[i];
      out.accL[i] += r.accL[i];
    }
  }
}

// The same from the vector kernel (km_influence_pass.h). Blocks run in waves
// of one per thread, each wave's records added in block order before the
// next reuses them: memory is one record per thread, and the sums are those
// of a merge of every block in block order, whatever the team.
void pass_cut_sums(const korvat::Hierarchy& h, const korvat::KmTables& km, const double* values,
                   int n, const int* g, const std::vector<size_t>& at,
                   const korvat::ScanPlan& plan, const korvat::OutcomeKernels& kernels,
                   CutSums& out) {
  const int L = static_cast<int>(h.size());
  const int64_t n64 = n, L1 = L + 1;
  const korvat::OutcomePlan pass = korvat::make_outcome_plan(h, values, n);
  const korvat::KmPlan kp = korvat::make_km_plan(h, km, values, n);
  const int64_t stride = pass.stride;
  // the same prefixes of the tables, their columns stride apart
  std::vector<int64_t> at_s(L + 1, 0);
  std::vector<int64_t> cols(L + 1, 0);  // columns of cut K's derivatives
  for (int K = 1; K <= L; ++K) {
    cols[K] = static_cast<int64_t>((at[K] - at[K - 1]) / static_cast<size_t>(std::max(n, 1)));
    at_s[K] = at_s[K - 1] + cols[K] * stride;
  }
  std::vector<int64_t> rule_at(static_cast<size_t>(L) * L, -1);
  for (int K = 1; K <= L; ++K)
    for (int r = 0; r < K; ++r)
      if (kp.offset[r] >= 0) rule_at[static_cast<size_t>(K - 1) * L + r] = at_s[K - 1] + kp.offset[r];
  std::vector<double> group(static_cast<size_t>(stride), std::nan(""));
  std::vector<int32_t> group_end(static_cast<size_t>(stride), static_cast<int32_t>(n));
  for (int s = 0; s < n; ++s) group[s] = static_cast<double>(g[s]);
  for (int s = n - 1; s >= 0; --s)
    group_end[s] = (s + 1 < n && g[s + 1] == g[s]) ? group_end[s + 1] : s + 1;
  korvat::KmInfluenceTask task;
  task.group = group.data();
  task.group_end = group_end.data();
  task.at = rule_at.data();
  task.acc_size = at_s[L];
  task.stride = stride;

  struct Record {
    std::vector<double> lev, cut, acc, scratch;
    std::vector<korvat::KmGradRule> rules;
  };
  Record zero;
  zero.lev.assign(3 * L1, 0.0);
  zero.cut.assign(3 * static_cast<size_t>(stride) * L, 0.0);
  zero.acc.assign(2 * static_cast<size_t>(at_s[L]), 0.0);
  zero.scratch.assign(static_cast<size_t>(korvat::km_influence_scratch(L)), 0.0);
  zero.rules.resize(L);

  out.by_level.assign(3 * L1, 0.0);
  out.cut.assign(3 * n64 * L, 0.0);
  out.accW.assign(at[L], 0.0);
  out.accL.assign(at[L], 0.0);
  korvat::merge_waves_in_block_order(
      plan.n_blocks, plan.team, zero,
      [&](int t0, int t1, std::vector<Record>& rec) {
        korvat::run_block_range(plan, t0, t1, [&](int t, int r0, int r1) {
          Record& r = rec[t - t0];
          korvat::KmInfluenceBlock blk{r.lev.data(), r.cut.data(), r.acc.data(),
                                       r.scratch.data(), r.rules.data()};
          kernels.km_influence_rows(pass, kp, task, r0, r1, blk);
        });
      },
      [&](const Record& r) {
        for (size_t i = 0; i < out.by_level.size(); ++i) out.by_level[i] += r.lev[i];
        for (int64_t c = 0; c < 3 * static_cast<int64_t>(L); ++c)
          for (int64_t s = 0; s < n64; ++s) out.cut[c * n64 + s] += r.cut[c * stride + s];
        for (int K = 1; K <= L; ++K)
          for (int64_t c = 0; c < cols[K]; ++c) {
            const double* w = r.acc.data() + at_s[K - 1] + c * stride;
            const double* l = w + at_s[L];
            double* ow = out.accW.data() + at[K - 1] + c * n64;
            double* ol = out.accL.data() + at[K - 1] + c * n64;
            for (int64_t s = 0; s < n64; ++s) {
              ow[s] += w[s];
              ol[s] += l[s];
            }
          }
      });
}

}  // namespace

// Cross-group sums as cpp_km_cross returns them, and `psi`: per subject, its
// influence through its group's curves on W (column 1) and on L (column 2).
// The same for the hierarchy cut after each level, from the same visit of the
// pairs: `cut_sums` (n x 3 x L: wins, losses, ties) and `cut_psi` (n x 2 x L),
// each cut's equal to the bit to those of a scan of the cut hierarchy (each
// pair's sums and derivatives are added in the same order).
List cpp_km_cross_influence(List hierarchy, NumericMatrix data, IntegerVector group,
                            IntegerVector curve, int blocks, int threads) {
  korvat::Hierarchy h = korvat::read_checked_hierarchy(hierarchy, data);
  const std::vector<int> flags = korvat::read_km_flags(hierarchy);
  const int n = data.nrow();
  korvat::check_min_length(group.size(), n, "group", "one per row of data");
  korvat::check_min_length(curve.size(), n, "curve", "one per row of data");
  int G = 1;
  for (int s = 0; s < n; ++s) {
    const int c = curve[s];
    if (c < 0 || c >= 64) stop("curve must hold curve numbers between 0 and 63");
    G = std::max(G, c + 1);
  }
  const double* values = data.begin();
  const korvat::KmTables km = korvat::build_km_tables(h, flags, values, n, curve.begin(), G);
  const int L = static_cast<int>(h.size());
  const int64_t n64 = n, L1 = L + 1;

  // per cut after level K (1..L): its derivatives at accW, accL[at[K - 1]],
  // over the tables of its own rules (its first K rules' tables, a prefix of
  // the store)
  const size_t rule_width = static_cast<size_t>(1 + 5 * G) * static_cast<size_t>(n);
  std::vector<size_t> at(L + 1, 0);
  size_t prefix = 0;
  for (int K = 1; K <= L; ++K) {
    if (km.offset[K - 1] >= 0) prefix = static_cast<size_t>(km.offset[K - 1]) + rule_width;
    at[K] = at[K - 1] + prefix;
  }
  const korvat::ScanPlan plan(n, blocks, threads);
  const korvat::OutcomeKernels& kernels = korvat::outcome_kernels();
  CutSums sums;
  if (kernels.km_influence_rows != nullptr && n > 0)
    pass_cut_sums(h, km, values, n, group.begin(), at, plan, kernels, sums);
  else
    walk_cut_sums(h, km, values, n, group.begin(), at, plan, sums);

  NumericMatrix by_level(L + 1, 3);
  std::copy(sums.by_level.begin(), sums.by_level.end(), by_level.begin());
  NumericVector cut_sums(3 * n64 * L), cut_psi(2 * n64 * L);
  std::copy(sums.cut.begin(), sums.cut.end(), cut_sums.begin());
  for (int K = 1; K <= L; ++K) {
    double* psi = &cut_psi[2 * n64 * (K - 1)];
    table_influence(h, km, values, n64, curve.begin(), G, sums.accW.data() + at[K - 1], psi, K);
    table_influence(h, km, values, n64, curve.begin(), G, sums.accL.data() + at[K - 1],
                    psi + n64, K);
  }
  cut_sums.attr("dim") = IntegerVector::create(n, 3, L);
  cut_psi.attr("dim") = IntegerVector::create(n, 2, L);
  NumericMatrix cross_sums(n, 3), psi(n, 2);
  if (L > 0) {
    std::copy(sums.cut.begin() + 3 * n64 * (L - 1), sums.cut.end(), cross_sums.begin());
    std::copy(cut_psi.begin() + 2 * n64 * (L - 1), cut_psi.end(), psi.begin());
  }
  return List::create(Named("cross_sums") = cross_sums, Named("by_level") = by_level,
                      Named("psi") = psi, Named("cut_sums") = cut_sums,
                      Named("cut_psi") = cut_psi);
}

// The influence of the pooled curve on the score of a btd() fit on
// Kaplan-Meier scores, per subject (n x q, q = p + 1 with the tie parameter).
// A pair's log-likelihood w log pA + l log pB + t log pT with t = 1 - w - l
// has the score (w - l - r) (x_a - x_b) / 2 in the coefficients and
// t - delta / D in log(delta), so its derivative with respect to the pair's
// weights w (a wins) and l (b wins) does not depend on the parameters:
// (x_a - x_b) / 2 and -(x_a - x_b) / 2 for the coefficients, -1 and -1 for
// log(delta). The total score's derivative with respect to the curve follows
// from the pairs' derivatives alone.
NumericMatrix cpp_km_score_influence(List hierarchy, NumericMatrix data, NumericMatrix X,
                                     bool use_delta, int blocks, int threads) {
  korvat::Hierarchy h = korvat::read_checked_hierarchy(hierarchy, data);
  const std::vector<int> flags = korvat::read_km_flags(hierarchy);
  const int n = data.nrow();
  // X is read with the stride of data's rows: any other row count misreads it
  if (X.nrow() != n) stop("X must have one row per row of data (%d), not %d", n, X.nrow());
  const int p = X.ncol();
  const int q = p + (use_delta ? 1 : 0);
  const std::vector<int> pooled(n, 0);
  const double* values = data.begin();
  const korvat::KmTables km = korvat::build_km_tables(h, flags, values, n, pooled.data(), 1);
  const int L = static_cast<int>(h.size());
  const size_t width = km.store.size();
  const int64_t n64 = n;
  const double* x = X.begin();

  struct Record {
    std::vector<double> acc, pa, pb, w, dx;
  };
  const korvat::ScanPlan plan(n, blocks, threads);
  std::vector<korvat::Spaced<Record> > rec(
      plan.n_blocks,
      korvat::Spaced<Record>(Record{std::vector<double>(width * q, 0.0), std::vector<double>(L),
                                    std::vector<double>(L), std::vector<double>(L),
                                    std::vector<double>(p)}));
  korvat::run_blocks(plan, [&](int t, int r0, int r1) {
    Record& r = rec[t].value;
    double* acc = r.acc.data();
    double* dx = r.dx.data();
    for (int a = r0; a < r1; ++a) {
      for (int b = a + 1; b < n; ++b) {
        for (int c = 0; c < p; ++c) dx[c] = 0.5 * (x[a + c * n64] - x[b + c * n64]);
        walk_derivatives(h, km, values, n64, a, b, r.pa.data(), r.pb.data(), r.w.data(),
                         [&](int k, double xw, double yw, double xl, double yl) {
                           const LevelGrad lg(h, km, values, n64, k, a, b);
                           for (int c = 0; c < p; ++c)
                             lg.carry(dx[c] * (xw - xl), dx[c] * (yw - yl), acc + c * width);
                           if (use_delta) lg.carry(-(xw + xl), -(yw + yl), acc + p * width);
                         });
      }
    }
  });
  std::vector<double> acc(width * q, 0.0);
  for (int t = 0; t < plan.n_blocks; ++t) {
    const std::vector<double>& r = rec[t].value.acc;
    for (size_t i = 0; i < acc.size(); ++i) acc[i] += r[i];
  }
  NumericMatrix psi(n, q);
  for (int c = 0; c < q; ++c)
    table_influence(h, km, values, n64, pooled.data(), 1, acc.data() + c * width, &psi[c * n64]);
  return psi;
}
