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
// does not depend on the thread count; per-thread memory is O(p) plus a run
// buffer. Subjects must be ordered by stratum, so that a subject's partners
// are the runs before and after it in its stratum's range.
#ifndef KORVAT_SCORE_PASS_H
#define KORVAT_SCORE_PASS_H

#include <algorithm>
#include <cmath>
#include <vector>

#ifdef _OPENMP
#include <omp.h>
#endif

#include "../host/parallel_scan.h"
#include "../model/pair_accumulator.h"
#include "eta_evaluation.h"
#include "eta_simd.h"

namespace korvat {

// Row blocks of the score pass: rows are whole (n - 1 partners each), so
// blocks of equal row counts balance.
inline std::vector<int> score_row_bounds(int n, int blocks) {
  const int B = std::max(1, std::min(blocks, n));
  std::vector<int> b(B + 1);
  for (int t = 0; t <= B; ++t) b[t] = static_cast<int>(static_cast<int64_t>(t) * n / B);
  return b;
}

// Rows in the blocks [from, to) of score_row_bounds().
inline double rows_between(const std::vector<int>& bounds, int from, int to) {
  return static_cast<double>(bounds[to]) - bounds[from];
}

const int kScoreRun = 256;

struct ScoreScratch {
  std::vector<double> win, loss, tie, sums, xa;
  explicit ScoreScratch(int p)
      : win(kScoreRun), loss(kScoreRun), tie(kScoreRun), sums(5 + 2 * p), xa(p) {}
};

// Per-subject copies of the group values (contiguous in the row loop) and
// each subject's stratum range.
struct ScoreSubjects {
  int64_t n;
  std::vector<double> us, ius, es, xs;
  std::vector<int> lo, hi;
  bool ordered;
  ScoreSubjects(const TotalsDesign& d, const EtaPoint& pt, const int* group, int n_)
      : n(n_), us(n_), ius(n_), es(n_), xs(static_cast<size_t>(n_) * d.p()), lo(n_), hi(n_),
        ordered(true) {
    const int p = d.p();
    for (int s = 0; s < n; ++s) {
      const int g = group[s];
      us[s] = pt.u[g];
      ius[s] = pt.iu[g];
      es[s] = pt.eta[g];
      for (int c = 0; c < p; ++c) xs[c * n + s] = d.X(g, c);
    }
    const int* se = d.stratum_end.data();
    int start = 0;
    for (int k = 1; k <= n; ++k) {
      if (k < n && se[group[k]] < se[group[k - 1]]) ordered = false;
      if (k == n || se[group[k]] != se[group[start]]) {
        for (int j = start; j < k; ++j) {
          lo[j] = start;
          hi[j] = k;
        }
        start = k;
      }
    }
  }
};

template <class Source>
void score_row(const Source& src, const TotalsDesign& d, const EtaPoint& pt,
               const ScoreSubjects& ss, ScoreRunFn run_fn, int a, ScoreScratch& s, double* Ua,
               double* C) {
  const int p = d.p();
  const int q = p + (pt.use_delta ? 1 : 0);
  const bool use_delta = pt.use_delta;
  const int64_t n = ss.n;
  const double ea = ss.es[a];
  const double fmax = std::max(ea - pt.eta_min, pt.eta_max - ea) * 0.5;
  const bool fast = fmax < 40.0 && (!use_delta || std::fabs(pt.log_delta) < 40.0) &&
                    p <= kMaxVectorCovariates;
  double* sums = s.sums.data();
  std::fill(s.sums.begin(), s.sums.end(), 0.0);
  const int runs[2][2] = {{ss.lo[a], a}, {a + 1, ss.hi[a]}};
  for (int k = 0; k < 2; ++k) {
    for (int b0 = runs[k][0]; b0 < runs[k][1]; b0 += kScoreRun) {
      const int b1 = std::min(b0 + kScoreRun, runs[k][1]);
      src(a, b0, b1, s.win.data(), s.loss.data(), s.tie.data());
      if (fast) {
        const ScoreRunArgs args{ss.us.data(), ss.ius.data(), ss.xs.data(), n, p, ss.us[a],
                                ss.ius[a], pt.delta, b0, b1, s.win.data(), s.loss.data(),
                                s.tie.data()};
        run_fn(args, sums);
        continue;
      }
      for (int b = b0; b < b1; ++b) {
        const PairProbabilities pr =
            pair_probabilities((ea - ss.es[b]) * 0.5, use_delta, pt.log_delta, pt.delta);
        const int j = b - b0;
        const double t = ((s.win[j] - s.loss[j]) - (pr.pA - pr.pB)) * 0.5;
        const double tt = t * t;
        sums[0] += t;
        sums[1] += tt;
        for (int c = 0; c < p; ++c) {
          sums[5 + c] += t * ss.xs[c * n + b];
          sums[5 + p + c] += tt * ss.xs[c * n + b];
        }
        if (use_delta) {
          const double e = s.tie[j] - pr.pT;
          sums[2] += e;
          sums[3] += t * e;
          sums[4] += e * e;
        }
      }
    }
  }
  const double st = sums[0], t2 = sums[1], se = sums[2], te = sums[3], e2 = sums[4];
  const double* tx = sums + 5;
  const double* t2x = sums + 5 + p;
  double* x = s.xa.data();
  for (int c = 0; c < p; ++c) x[c] = ss.xs[c * n + a];
  for (int c = 0; c < p; ++c) Ua[c] = x[c] * st - tx[c];
  if (use_delta) Ua[p] = se;
  for (int l = 0; l < p; ++l)
    for (int k = 0; k < p; ++k)
      C[k + l * q] += (t2 * x[k]) * x[l] - 0.5 * (x[k] * t2x[l] + t2x[k] * x[l]);
  if (use_delta) {
    for (int k = 0; k < p; ++k) C[k + p * q] += x[k] * te;
    C[p + p * q] += 0.5 * e2;
  }
}

// Rows of blocks [block_from, block_to): U rows (row-major, q per subject,
// starting with the first row of block_from) and one q x q record per block.
// Returns false when the subjects are not ordered by stratum.
template <class Source>
bool totals_score_pass(const Source& src, const TotalsDesign& d, const EtaPoint& pt,
                       const int* group, int n, int blocks, int block_from, int block_to,
                       int threads, double* U, double* C) {
  const int p = d.p();
  const int q = p + (pt.use_delta ? 1 : 0);
  const std::vector<int> bounds = score_row_bounds(n, blocks);
  const int nb = block_to - block_from;
  const ScoreSubjects ss(d, pt, group, n);
  if (!ss.ordered) return false;
  if (nb <= 0) return true;
  const int row0 = bounds[block_from];
  std::fill(C, C + static_cast<int64_t>(nb) * q * q, 0.0);
  // Every row of the range meets all n subjects.
  const double pairs = static_cast<double>(n) * (rows_between(bounds, block_from, block_to));
  const int team = team_size(threads, nb, pairs);
  std::vector<Spaced<ScoreScratch> > scratch(team, Spaced<ScoreScratch>(ScoreScratch(p)));
  const ScoreRunFn run_fn = pick_score_run(pt.use_delta);
  const int* bp = bounds.data();
  run_waves(0, nb, team, [&](int t, int thread) {
    ScoreScratch& s = scratch[thread].value;
    const int b = block_from + t;
    double* Cb = C + static_cast<int64_t>(t) * q * q;
    for (int a = bp[b]; a < bp[b + 1]; ++a)
      score_row(src, d, pt, ss, run_fn, a, s, U + static_cast<int64_t>(a - row0) * q, Cb);
  });
  return true;
}

}  // namespace korvat

#endif
