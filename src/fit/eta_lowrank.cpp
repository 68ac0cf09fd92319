#include "eta_lowrank.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "../driver/plans.h"
#include "../schema/schema.h"
#include "../reference/pair_accumulator.h"

namespace korvat {

namespace {

const double kPi = 3.14159265358979323846;
// Semi-minor axis of the interpolation ellipse in eta: keeps |Im f| <= pi / 3
// (see the bound in eta_lowrank.h).
const double kStrip = 2.0 * kPi / 3.0;
// Panel widths in eta: wide enough that few panels cover a fit's range, narrow
// enough that about 40 points reach the target; a narrower range needs fewer.
const double kPanelWidth = 4.0;
const double kMinPanelWidth = 1.0;
const double kNodeTolerance = 1e-14;
const int kMaxPoints = 256;
// Groups per chunk of the per-group passes; chunks are fixed by the design
// alone and merged in order, so results do not depend on the thread count.
const int kChunk = 2048;
// Kernels: L, pA - pB, pT, the information weight w, (pA + pB) pT, pT (pA - pB) / 2.
const int kKernels = 6;

int chebyshev_points(double h) {
  const double rho = (kStrip + std::sqrt(kStrip * kStrip + h * h)) / h;
  for (int n = 1; n + 1 < kMaxPoints; ++n) {
    const double lebesgue = 1.0 + 2.0 / kPi * std::log(n + 1.0);
    if ((1.0 + lebesgue) * 4.0 * std::pow(rho, -n) / (rho - 1.0) <= kNodeTolerance) return n + 1;
  }
  return kMaxPoints;
}

struct StratumPanels {
  int g0 = 0, g1 = 0;
  double h = 0.5;                 // panel half-width
  int r = 0;                      // points per panel
  std::vector<int> panel;         // compact panel of each group (g - g0)
  std::vector<double> centre;     // centre of each compact panel
  std::vector<double> s, lam;     // points on [-1, 1] and barycentric weights
};

// Panels of one stratum; false when a linear predictor is not finite or their
// range would need more than 1e9 panels.
bool make_panels(const EtaPoint& pt, int g0, int g1, StratumPanels& sp) {
  sp.g0 = g0;
  sp.g1 = g1;
  double lo = pt.eta[g0], hi = pt.eta[g0];
  for (int g = g0; g < g1; ++g) {
    const double e = pt.eta[g];
    if (!std::isfinite(e)) return false;
    lo = std::min(lo, e);
    hi = std::max(hi, e);
  }
  const double range = hi - lo;
  // Linear predictors spread over more panels than an int can count (a
  // separated or diverging fit) are left to the exact sums.
  if (!(range / kPanelWidth < 1e9)) return false;
  const double count = range > 0 ? std::ceil(range / kPanelWidth) : 1.0;
  const double width = std::max(range / count, kMinPanelWidth);
  sp.h = width / 2.0;
  std::vector<int64_t> idx(g1 - g0);
  for (int g = g0; g < g1; ++g)
    idx[g - g0] = std::min(static_cast<int64_t>(count) - 1,
                           static_cast<int64_t>(std::floor((pt.eta[g] - lo) / width)));
  std::vector<int64_t> used(idx);
  std::sort(used.begin(), used.end());
  used.erase(std::unique(used.begin(), used.end()), used.end());
  sp.panel.resize(g1 - g0);
  for (int g = 0; g < g1 - g0; ++g)
    sp.panel[g] = static_cast<int>(std::lower_bound(used.begin(), used.end(), idx[g]) - used.begin());
  sp.centre.resize(used.size());
  for (size_t k = 0; k < used.size(); ++k)
    sp.centre[k] = lo + (static_cast<double>(used[k]) + 0.5) * width;
  sp.r = chebyshev_points(sp.h);
  sp.s.resize(sp.r);
  sp.lam.resize(sp.r);
  for (int i = 0; i < sp.r; ++i) {
    sp.s[i] = std::cos(kPi * i / (sp.r - 1));
    sp.lam[i] = (i % 2 == 0 ? 1.0 : -1.0) * ((i == 0 || i == sp.r - 1) ? 0.5 : 1.0);
  }
  return true;
}

// Lagrange basis of a panel's points at x (barycentric form).
void lagrange(const StratumPanels& sp, double x, double centre, double* l) {
  const double t = (x - centre) / sp.h;
  double den = 0.0;
  for (int i = 0; i < sp.r; ++i) {
    const double diff = t - sp.s[i];
    if (diff == 0.0) {
      std::fill(l, l + sp.r, 0.0);
      l[i] = 1.0;
      return;
    }
    l[i] = sp.lam[i] / diff;
    den += l[i];
  }
  const double inv = 1.0 / den;
  for (int i = 0; i < sp.r; ++i) l[i] *= inv;
}

void kernels_at(double f, const EtaPoint& pt, double* k) {
  const PairProbabilities pr = pair_probabilities(f, pt.use_delta, pt.log_delta, pt.delta);
  const double d = pr.pA - pr.pB;
  const double v = pair_tie_part(pr.pA, pr.pB, pr.pT);
  k[0] = pr.L;
  k[1] = d;
  k[2] = pr.pT;
  k[3] = pair_info_weight(pr.pA, pr.pB, v);
  k[4] = v;
  k[5] = 0.5 * pr.pT * d;
}

int chunk_count(int groups) { return (groups + kChunk - 1) / kChunk; }

typedef std::vector<Spaced<std::vector<double> > > BasisScratch;

// Calls fn(c, basis, a0, a1) for each chunk c of groups [a0, a1) of the
// stratum, on the driver's team for the chunks, with the thread's own basis
// buffer; each chunk writes its own slot, which the caller adds up in chunk
// order.
template <typename F>
void each_chunk(const BlockSet& chunks, BasisScratch& basis, F fn) {
  const int* cut = chunks.bounds.data();
  drive(chunks, own_records(), whole_block, [&](int c, int64_t, int64_t, int, int thread) {
    fn(c, basis[thread].value.data(), cut[c], cut[c + 1]);
  });
}

// Adds one stratum's sums to `record`.
void stratum_record(const TotalsDesign& d, const EtaPoint& pt, const StratumPanels& sp,
                    bool need_info, int threads, double* record) {
  const int p = d.p(), r = sp.r;
  const int q = p + (pt.use_delta ? 1 : 0);
  const int width = totals_record_width(q);
  const int np = static_cast<int>(sp.centre.size());
  const int G = sp.g1 - sp.g0;
  const int nc = chunk_count(G);
  const int pm = need_info ? p : 0;
  const double* xr = d.Xr.data();
  const double* m = d.m.data();
  const int moment_width = np * r * (1 + pm);

  // Pass 1: per chunk, each panel's moments sum m_g l_i(eta_g) (and times x_g).
  std::vector<double> moments(static_cast<size_t>(nc) * moment_width, 0.0);
  std::vector<double> partial(static_cast<size_t>(nc) * width, 0.0);
  // Work counted as pairs for the team size: one basis evaluation per group
  // and node, about the cost of one pair of the exact evaluation.
  const BlockSet chunks = chunk_blocks(sp.g0, sp.g1, kChunk, static_cast<double>(G) * r, threads);
  BasisScratch basis(chunks.team, Spaced<std::vector<double> >(std::vector<double>(r)));
  each_chunk(chunks, basis, [&](int c, double* l, int a0, int a1) {
    double* B = moments.data() + static_cast<int64_t>(c) * moment_width;
    double* A = B + np * r;
    for (int g = a0; g < a1; ++g) {
      const int P = sp.panel[g - sp.g0];
      lagrange(sp, pt.eta[g], sp.centre[P], l);
      const double mg = m[g];
      double* b = B + P * r;
      for (int i = 0; i < r; ++i) b[i] += mg * l[i];
      if (need_info) {
        const double* xg = xr + static_cast<int64_t>(g) * p;
        double* a = A + static_cast<int64_t>(P) * r * p;
        for (int i = 0; i < r; ++i) {
          const double w = mg * l[i];
          for (int k = 0; k < p; ++k) a[i * p + k] += w * xg[k];
        }
      }
    }
  });
  std::vector<double> M(moment_width, 0.0);
  for (int c = 0; c < nc; ++c)
    for (int j = 0; j < moment_width; ++j) M[j] += moments[static_cast<int64_t>(c) * moment_width + j];
  const double* Bm = M.data();
  const double* Am = M.data() + np * r;

  // Panel interactions: coefficients cK[P][k][i] = sum_Q sum_j K_k(t_i^P - t_j^Q) B_j^Q
  // and G[P][i] = sum_Q sum_j w(t_i^P - t_j^Q) A_j^Q.
  std::vector<double> coef(static_cast<size_t>(np) * kKernels * r, 0.0);
  std::vector<double> G_w(static_cast<size_t>(np) * r * pm, 0.0);
  // one block per panel, each writing its own coefficients
  const BlockSet panels = chunk_blocks(0, np, 1, static_cast<double>(np) * np * r * r, threads);
  drive(panels, own_records(), whole_block, [&](int P, int64_t, int64_t, int, int) {
    double* cP = coef.data() + static_cast<int64_t>(P) * kKernels * r;
    double* gP = G_w.data() + static_cast<int64_t>(P) * r * pm;
    double kv[kKernels];
    for (int Q = 0; Q < np; ++Q) {
      const double* bQ = Bm + Q * r;
      const double* aQ = Am + static_cast<int64_t>(Q) * r * pm;
      for (int i = 0; i < r; ++i) {
        const double ti = sp.centre[P] + sp.h * sp.s[i];
        for (int j = 0; j < r; ++j) {
          const double tj = sp.centre[Q] + sp.h * sp.s[j];
          kernels_at(0.5 * (ti - tj), pt, kv);
          const double bj = bQ[j];
          for (int k = 0; k < kKernels; ++k) cP[k * r + i] += kv[k] * bj;
          if (need_info)
            for (int c = 0; c < p; ++c) gP[i * p + c] += kv[3] * aQ[j * p + c];
        }
      }
    }
  });

  // Pass 2: each group's full sums Phi_k = sum_h m_h K_k(eta_g - eta_h), then
  // its terms of the record (the pairs of a group with itself taken out).
  double k0[kKernels];
  kernels_at(0.0, pt, k0);
  each_chunk(chunks, basis, [&](int c, double* l, int a0, int a1) {
    double* rec = partial.data() + static_cast<int64_t>(c) * width;
    double* info = rec + 1 + q;
    for (int g = a0; g < a1; ++g) {
      const int P = sp.panel[g - sp.g0];
      lagrange(sp, pt.eta[g], sp.centre[P], l);
      const double* cP = coef.data() + static_cast<int64_t>(P) * kKernels * r;
      double phi[kKernels] = {0.0, 0.0, 0.0, 0.0, 0.0, 0.0};
      for (int k = 0; k < kKernels; ++k)
        for (int i = 0; i < r; ++i) phi[k] += l[i] * cP[k * r + i];
      const double mg = m[g];
      const double* xg = xr + static_cast<int64_t>(g) * p;
      rec[0] -= 0.5 * mg * (phi[0] - mg * k0[0]);
      for (int k = 0; k < p; ++k) rec[1 + k] -= 0.5 * mg * phi[1] * xg[k];
      if (pt.use_delta) rec[1 + p] -= 0.5 * mg * (phi[2] - mg * k0[2]);
      if (!need_info) continue;
      for (int b = 0; b < p; ++b)
        for (int a = 0; a < p; ++a) info[a + b * q] += mg * phi[3] * xg[a] * xg[b];
      if (pt.use_delta) {
        info[p + p * q] += 0.5 * mg * (phi[4] - mg * k0[4]);
        for (int a = 0; a < p; ++a) info[a + p * q] -= mg * phi[5] * xg[a];
      }
    }
  });
  for (int c = 0; c < nc; ++c)
    for (int j = 0; j < width; ++j) record[j] += partial[static_cast<int64_t>(c) * width + j];
  if (!need_info) return;
  // The cross part sum_{g,h} m_g m_h w(eta_g - eta_h) x_g x_h' of the information.
  double* info = record + 1 + q;
  for (int P = 0; P < np; ++P)
    for (int i = 0; i < r; ++i) {
      const double* a = Am + (static_cast<int64_t>(P) * r + i) * p;
      const double* gv = G_w.data() + (static_cast<int64_t>(P) * r + i) * p;
      for (int b = 0; b < p; ++b)
        for (int k = 0; k < p; ++k) info[k + b * q] -= a[k] * gv[b];
    }
}

template <typename F>
bool each_stratum(const TotalsDesign& d, const EtaPoint& pt, F f) {
  for (int g0 = 0; g0 < d.K();) {
    const int g1 = d.stratum_end[g0];
    if (g1 - g0 >= 2) {
      StratumPanels sp;
      if (!make_panels(pt, g0, g1, sp)) return false;
      f(sp);
    }
    g0 = g1;
  }
  return true;
}

}  // namespace

LowRankShape lowrank_shape(const TotalsDesign& d, const EtaPoint& pt, bool need_info) {
  LowRankShape s;
  const double p = d.p();
  const double per_point = need_info ? 8.0 + 2.0 * p : 8.0;
  const double per_pair = need_info ? 12.0 + 2.0 * p : 6.0;
  const bool finite = each_stratum(d, pt, [&](const StratumPanels& sp) {
    const double G = sp.g1 - sp.g0, np = static_cast<double>(sp.centre.size()), r = sp.r;
    s.panels += static_cast<int>(np);
    s.nodes = std::max(s.nodes, sp.r);
    s.cost_expansion += 2.0 * G * r * per_point + np * np * r * r * (60.0 + (need_info ? p : 0.0));
    s.cost_exact += G * (G - 1.0) / 2.0 * per_pair;
  });
  if (!finite) {
    s.panels = 0;
    s.cost_expansion = HUGE_VAL;
  }
  return s;
}

void eta_lowrank_record(const TotalsDesign& d, const EtaPoint& pt, bool need_info, int threads,
                        double* record) {
  const int q = d.p() + (pt.use_delta ? 1 : 0);
  std::fill(record, record + totals_record_width(q), 0.0);
  each_stratum(d, pt, [&](const StratumPanels& sp) {
    stratum_record(d, pt, sp, need_info, threads, record);
  });
}

// Above this size the evaluation's block records are taken one wave at a
// time (R's memory estimate in R/memory.R reads the same figure).
const double kAllRecordsBytes = limits::kAllRecordsBytes;

bool evaluate_totals(const TotalsDesign& d, const Eigen::VectorXd& beta, double log_delta,
                     bool use_delta, bool need_info, EtaEvaluation how, int blocks, int threads,
                     const std::vector<double>& wk, double T, double& loglik,
                     Eigen::VectorXd& grad, Eigen::MatrixXd& info) {
  const EtaPoint pt(d, beta, log_delta, use_delta);
  bool expand = false;
  if (how != EtaEvaluation::exact) {
    const LowRankShape s = lowrank_shape(d, pt, need_info);
    expand = s.panels > 0 &&
             (how == EtaEvaluation::expansion || s.cost_expansion < s.cost_exact);
  }
  const int width = totals_record_width(d.p() + (use_delta ? 1 : 0));
  if (expand) {
    std::vector<double> rec(width, 0.0);
    eta_lowrank_record(d, pt, need_info, threads, rec.data());
    merge_eta_records(rec.data(), 1, d, beta, log_delta, use_delta, need_info, wk, T, loglik, grad,
                      info);
    return true;
  }
  const int nb = eta_block_count(d, blocks);
  // Records of every block at once while they are small; with many
  // parameters (q^2 doubles a record) one wave of a record per thread at a
  // time, added in block order into one record: the same sums, and memory
  // that no longer grows with the number of blocks.
  const int team = team_size(threads, nb, pairs_of(d.K()));
  if (static_cast<double>(nb) * width * 8.0 <= kAllRecordsBytes || nb <= team) {
    std::vector<double> local(static_cast<size_t>(nb) * width, 0.0);
    eta_block_records(d, pt, need_info, blocks, 0, nb, threads, local.data());
    merge_eta_records(local.data(), nb, d, beta, log_delta, use_delta, need_info, wk, T, loglik,
                      grad, info);
    return false;
  }
  std::vector<double> sum(width, 0.0);
  eta_summed_records(d, pt, need_info, blocks, threads, sum.data());
  merge_eta_records(sum.data(), 1, d, beta, log_delta, use_delta, need_info, wk, T, loglik, grad,
                    info);
  return false;
}

}  // namespace korvat
