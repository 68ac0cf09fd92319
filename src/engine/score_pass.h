// The covariance pass of the totals engine: at the final estimates, every
// subject a against every other subject b of its stratum (each pair seen from
// both ends), giving a's summed pair scores U_a and, per block, the sum C of
// the pairs' own score outer products in parameter space.
//
// A pair's score is s = t (x_a - x_b) for the coefficients, with
// t = ((win - loss) - (pA - pB)) / 2, and e = tie - pT for log(delta). From
// the row sums T2 = sum t^2, S2 = sum t^2 x_b, TE = sum t e and E2 = sum e^2
// (O(p) per pair; t^2 and e are the same from both ends, t changes sign):
//   C_beta = sum_a [T2_a x_a x_a' - (x_a S2_a' + S2_a x_a') / 2],
//   C_beta,delta = sum_a x_a TE_a,   C_delta = sum_a E2_a / 2.
// Each row writes only its own U row and its block's record, so the result
// does not depend on the thread count; per-thread memory is O(p).
#ifndef KORVAT_SCORE_PASS_H
#define KORVAT_SCORE_PASS_H

#include <algorithm>
#include <cmath>
#include <numeric>
#include <vector>

#ifdef _OPENMP
#include <omp.h>
#endif

#include "../host/parallel_scan.h"
#include "../model/pair_accumulator.h"
#include "eta_evaluation.h"

namespace korvat {

// Row blocks of the score pass: rows are whole (n - 1 partners each), so
// blocks of equal row counts balance.
inline std::vector<int> score_row_bounds(int n, int blocks) {
  const int B = std::max(1, std::min(blocks, n));
  std::vector<int> b(B + 1);
  for (int t = 0; t <= B; ++t) b[t] = static_cast<int>(static_cast<int64_t>(t) * n / B);
  return b;
}

struct ScoreScratch {
  std::vector<double> tx, t2x;  // p each
  explicit ScoreScratch(int p) : tx(p, 0.0), t2x(p, 0.0) {}
};

// Subjects ordered by stratum (stable, so increasing within a stratum), and
// each subject's range of partners in that order.
struct StratumMembers {
  std::vector<int> members, lo, hi;
  StratumMembers(const TotalsDesign& d, const int* group, int n) : members(n), lo(n), hi(n) {
    std::iota(members.begin(), members.end(), 0);
    const int* se = d.stratum_end.data();
    std::stable_sort(members.begin(), members.end(),
                     [&](int a, int b) { return se[group[a]] < se[group[b]]; });
    int start = 0;
    for (int k = 1; k <= n; ++k) {
      if (k == n || se[group[members[k]]] != se[group[members[start]]]) {
        for (int j = start; j < k; ++j) {
          lo[members[j]] = start;
          hi[members[j]] = k;
        }
        start = k;
      }
    }
  }
};

template <class Source>
void score_row(const Source& src, const TotalsDesign& d, const EtaPoint& pt, const int* group,
               const StratumMembers& sm, int a, ScoreScratch& s, double* Ua, double* C) {
  const int p = d.p();
  const int q = p + (pt.use_delta ? 1 : 0);
  const bool use_delta = pt.use_delta;
  const double* xr = d.Xr.data();
  const int ga = group[a];
  const double* xa = xr + static_cast<int64_t>(ga) * p;
  const double ea = pt.eta[ga];
  const double fmax = std::max(ea - pt.eta_min, pt.eta_max - ea) * 0.5;
  const bool fast = fmax < 40.0 && (!use_delta || std::fabs(pt.log_delta) < 40.0);
  const double ua = pt.u[ga], iua = pt.iu[ga], delta = pt.delta;
  double st = 0.0, t2 = 0.0, te = 0.0, e2 = 0.0, se = 0.0;
  double* tx = s.tx.data();
  double* t2x = s.t2x.data();
  for (int c = 0; c < p; ++c) tx[c] = t2x[c] = 0.0;
  for (int k = sm.lo[a]; k < sm.hi[a]; ++k) {
    const int b = sm.members[k];
    if (b == a) continue;
    const int gb = group[b];
    double pA, pB, pT;
    if (fast) {
      const double ef = ua * pt.iu[gb], emf = iua * pt.u[gb];
      const double r = 1.0 / (ef + emf + delta);
      pA = ef * r;
      pB = emf * r;
      pT = delta * r;
    } else {
      const PairProbabilities pr =
          pair_probabilities((ea - pt.eta[gb]) * 0.5, use_delta, pt.log_delta, delta);
      pA = pr.pA;
      pB = pr.pB;
      pT = pr.pT;
    }
    double win, loss, tie;
    src(a, b, win, loss, tie);
    const double t = ((win - loss) - (pA - pB)) * 0.5;
    const double tt = t * t;
    const double* xb = xr + static_cast<int64_t>(gb) * p;
    st += t;
    t2 += tt;
    for (int c = 0; c < p; ++c) {
      tx[c] += t * xb[c];
      t2x[c] += tt * xb[c];
    }
    if (use_delta) {
      const double e = tie - pT;
      se += e;
      te += t * e;
      e2 += e * e;
    }
  }
  for (int c = 0; c < p; ++c) Ua[c] = xa[c] * st - tx[c];
  if (use_delta) Ua[p] = se;
  for (int l = 0; l < p; ++l)
    for (int k = 0; k < p; ++k)
      C[k + l * q] += (t2 * xa[k]) * xa[l] - 0.5 * (xa[k] * t2x[l] + t2x[k] * xa[l]);
  if (use_delta) {
    for (int k = 0; k < p; ++k) C[k + p * q] += xa[k] * te;
    C[p + p * q] += 0.5 * e2;
  }
}

// Rows of blocks [block_from, block_to): U rows (row-major, q per subject,
// starting with the first row of block_from) and one q x q record per block.
template <class Source>
void totals_score_pass(const Source& src, const TotalsDesign& d, const EtaPoint& pt,
                       const int* group, int n, int blocks, int block_from, int block_to,
                       int threads, double* U, double* C) {
  const int p = d.p();
  const int q = p + (pt.use_delta ? 1 : 0);
  const std::vector<int> bounds = score_row_bounds(n, blocks);
  const int nb = block_to - block_from;
  if (nb <= 0) return;
  const StratumMembers sm(d, group, n);
  const int row0 = bounds[block_from];
  std::fill(C, C + static_cast<int64_t>(nb) * q * q, 0.0);
  const int team = team_size(threads, nb);
  std::vector<Spaced<ScoreScratch> > scratch(team, Spaced<ScoreScratch>(ScoreScratch(p)));
  const int* bp = bounds.data();
  auto visit = [&](int t, ScoreScratch& s) {
    const int b = block_from + t;
    double* Cb = C + static_cast<int64_t>(t) * q * q;
    for (int a = bp[b]; a < bp[b + 1]; ++a)
      score_row(src, d, pt, group, sm, a, s, U + static_cast<int64_t>(a - row0) * q, Cb);
  };
#ifdef _OPENMP
#pragma omp parallel num_threads(team)
  {
    ScoreScratch& s = scratch[omp_get_thread_num()].value;
#pragma omp for schedule(dynamic, 1) nowait
    for (int t = 0; t < nb; ++t) visit(t, s);
  }
#else
  for (int t = 0; t < nb; ++t) visit(t, scratch[0].value);
#endif
}

}  // namespace korvat

#endif
