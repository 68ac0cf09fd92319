// One row of the eta-only evaluation: group g against groups h0 .. h1-1.
//
// No exp or log per pair: e^f = u_g / u_h with u = exp(eta / 2), and the sum
// of log S over the row is the log of a running product, renormalised by its
// binary exponent every 16 pairs (S < 2 e^40 + e^40 there, so 16 factors stay
// below the double range). Rows whose f or log(delta) could reach 40 in
// magnitude take the guarded per-pair formula instead, as the pair-by-pair
// routines do. Collapsed designs (weights other than 1) take one log per
// pair: they have few groups.
#ifndef KORVAT_ETA_KERNEL_H
#define KORVAT_ETA_KERNEL_H

#include <cmath>
#include <cstdint>

#include "../reference/pair_accumulator.h"
#include "eta_evaluation.h"
#include "eta_simd.h"

namespace korvat {

struct EtaRow {
  double sum_log;       // sum_h m_h L
  double sum_diff;      // sum_h m_h (pA - pB)
  double sum_tie;       // sum_h m_h pT
  double sum_weight;    // sum_h m_h w, w the information weight
  double sum_tie_info;  // sum_h m_h (pA + pB) pT
  double sum_cross;     // sum_h m_h pT (pA - pB) / 2
};

// One pair's terms, shared by the fast and the guarded form.
template <bool UseDelta, bool NeedInfo>
inline void eta_pair_terms(double pA, double pB, double pT, double mg, double mh, const double* xh,
                           int p, int h, double* col_grad, double* col_weight, double* col_cross,
                           double* row_cov, EtaRow& row) {
  const double dd = pA - pB;
  row.sum_diff += mh * dd;
  col_grad[h] += mg * dd;
  if (UseDelta) row.sum_tie += mh * pT;
  if (!NeedInfo) return;
  const double v = UseDelta ? pair_tie_part(pA, pB, pT) : 0.0;
  const double w = pair_info_weight(pA, pB, v);
  row.sum_weight += mh * w;
  col_weight[h] += mg * w;
  const double mw = mh * w;
#pragma GCC unroll 4
  for (int c = 0; c < p; ++c) row_cov[c] += mw * xh[c];
  if (UseDelta) {
    const double r = 0.5 * pT * dd;
    row.sum_tie_info += mh * v;
    row.sum_cross += mh * r;
    col_cross[h] += mg * r;
  }
}

template <bool UseDelta, bool NeedInfo, bool Weighted>
inline void eta_row(const EtaPoint& pt, const TotalsDesign& d, int g, int h0, int h1,
                    double* col_grad, double* col_weight, double* col_cross, double* row_cov,
                    FastRowFn vector_row, EtaRow& row) {
  const int p = d.p();
  const double* xr = d.Xr.data();
  const double* m = d.m.data();
  const double mg = m[g];
  row = EtaRow{0.0, 0.0, 0.0, 0.0, 0.0, 0.0};
  if (NeedInfo)
    for (int c = 0; c < p; ++c) row_cov[c] = 0.0;
  const double eg = pt.eta[g];
  const double fmax = std::max(eg - pt.eta_min, pt.eta_max - eg) * 0.5;
  const bool fast = fmax < 40.0 && (!UseDelta || std::fabs(pt.log_delta) < 40.0);
  const double delta = pt.delta;

  if (!fast) {
    const double* eta = pt.eta.data();
    for (int h = h0; h < h1; ++h) {
      const double f = (eg - eta[h]) * 0.5;
      const PairProbabilities pr = pair_probabilities(f, UseDelta, pt.log_delta, delta);
      row.sum_log += m[h] * pr.L;
      eta_pair_terms<UseDelta, NeedInfo>(pr.pA, pr.pB, pr.pT, mg, m[h],
                                         xr + static_cast<int64_t>(h) * p, p, h, col_grad,
                                         col_weight, col_cross, row_cov, row);
    }
    return;
  }

  const double ug = pt.u[g], iug = pt.iu[g];
  if (!Weighted && vector_row != nullptr) {
    const FastRowArgs args{pt.u.data(), pt.iu.data(), d.X.data(), d.K(), p, ug, iug, delta,
                           h0, h1, col_grad, col_weight, col_cross, row_cov};
    vector_row(args, row);
    return;
  }
  const double* u = pt.u.data();
  const double* iu = pt.iu.data();
  double mant = 1.0;
  int64_t expo = 0;
  for (int h = h0; h < h1;) {
    const int hc = std::min(h + 16, h1);
    double prod = 1.0;
    for (; h < hc; ++h) {
      const double ef = ug * iu[h];
      const double emf = iug * u[h];
      const double S = ef + emf + delta;
      const double r = 1.0 / S;
      if (Weighted)
        row.sum_log += m[h] * std::log(S);
      else
        prod *= S;
      eta_pair_terms<UseDelta, NeedInfo>(ef * r, emf * r, delta * r, mg, m[h],
                                         xr + static_cast<int64_t>(h) * p, p, h, col_grad,
                                         col_weight, col_cross, row_cov, row);
    }
    if (!Weighted) {
      int e = 0;
      mant = std::frexp(mant * prod, &e);
      expo += e;
    }
  }
  if (!Weighted) row.sum_log = std::log(mant) + static_cast<double>(expo) * 0.69314718055994530942;
}

}  // namespace korvat

#endif
