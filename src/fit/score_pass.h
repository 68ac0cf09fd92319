// The covariance pass of the totals engine: at the final estimates, each pair
// of a stratum visited once, giving every subject's sums of its pair scores,
// from which U_a (its summed pair scores) and C (the pairs' own score outer
// products) follow.
//
// A pair's score is s = t (x_a - x_b) for the coefficients, with
// t = ((win - loss) - (pA - pB)) / 2, and e = tie - pT for log(delta). Seen
// from b, t changes sign and t^2 and e do not, so one visit of (a, b) adds to
// both subjects' sums: T = sum t, T2 = sum t^2, E = sum e, TE = sum t e,
// E2 = sum e^2, TX = sum t x_partner (p), S2 = sum t^2 x_partner (p). Then
//   U_a = (x_a T_a - TX_a, E_a),
//   C_beta = sum_a [T2_a x_a x_a' - x_a S2_a'], symmetrised,
//   C_beta,delta = sum_a x_a TE_a,   C_delta = sum_a E2_a / 2.
//
// Rows come in groups of kScoreGroupRows (aligned at multiples of it), their
// partners in tiles of kScoreTile columns. A tile's column sums and a row's
// sums are doubles taken in that fixed geometry; they join the subjects'
// totals as exact fixed-point sums (fixed_sum.h). The totals are therefore
// the same bits for any thread count, any number of blocks and any split of
// the blocks between processes. Blocks are whole groups of near-equal pair
// counts; per-thread memory is one fixed-point table of n subjects plus a
// tile. Subjects must be ordered by stratum.
#ifndef KORVAT_SCORE_PASS_H
#define KORVAT_SCORE_PASS_H

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <type_traits>
#include <vector>

#include "../schema/schema.h"
#include "../kernels/outcome_pass.h"
#include "../driver/parallel_scan.h"
#include "../driver/pair_scan.h"
#include "../terms/btd_pair_terms.h"
#include "eta_evaluation.h"
#include "eta_simd.h"
#include "../sums/fixed_sum.h"

namespace korvat {

const int kScoreGroupRows = limits::kScoreGroupRows;
const int kScoreTile = kScoreRunMax;

inline int score_kinds(int p) { return 5 + 2 * p; }

// Number of blocks of the pass for `blocks` asked: at most one per row group.
inline int score_block_count(int n, int blocks) {
  const int groups = (n + kScoreGroupRows - 1) / kScoreGroupRows;
  return std::max(1, std::min(blocks, std::max(groups, 1)));
}

// Per-subject copies of the group values (contiguous in the row loop) and
// the end of each subject's stratum.
struct ScoreSubjects {
  int64_t n;
  int p;
  std::vector<double> us, ius, es, xs;
  std::vector<int> hi;
  bool ordered;
  int max_partners;
  double x_max;
  ScoreSubjects(const TotalsDesign& d, const EtaPoint& pt, const int* group, int n_)
      : n(n_), p(d.p()), us(n_), ius(n_), es(n_), xs(static_cast<size_t>(n_) * d.p()), hi(n_),
        ordered(true), max_partners(0), x_max(0.0) {
    for (int s = 0; s < n; ++s) {
      const int g = group[s];
      us[s] = pt.u[g];
      ius[s] = pt.iu[g];
      es[s] = pt.eta[g];
      for (int c = 0; c < p; ++c) {
        xs[c * n + s] = d.X(g, c);
        x_max = std::max(x_max, std::fabs(d.X(g, c)));
      }
    }
    const int* se = d.stratum_end.data();
    int start = 0;
    for (int k = 1; k <= n; ++k) {
      if (k < n && se[group[k]] < se[group[k - 1]]) ordered = false;
      if (k == n || se[group[k]] != se[group[start]]) {
        for (int j = start; j < k; ++j) hi[j] = k;
        max_partners = std::max(max_partners, k - start - 1);
        start = k;
      }
    }
  }
  // Every total is a sum of at most max_partners terms, each at most
  // max(1, |x|) in magnitude (|t|, |e| <= 1).
  FixedScale scale() const { return fixed_scale_for(max_partners * std::max(1.0, x_max)); }
  // Pairs whose first subject lies in rows [r0, r1).
  double pairs_of_rows(int r0, int r1) const {
    double s = 0.0;
    for (int a = r0; a < r1; ++a) s += hi[a] - a - 1;
    return s;
  }
};

// Row boundaries of the blocks: whole row groups, near-equal pair counts.
inline std::vector<int> score_block_rows(const ScoreSubjects& ss, int blocks) {
  const int n = static_cast<int>(ss.n);
  const int groups = (n + kScoreGroupRows - 1) / kScoreGroupRows;
  const int nb = score_block_count(n, blocks);
  std::vector<double> cum(groups + 1, 0.0);
  for (int g = 0; g < groups; ++g)
    cum[g + 1] = cum[g] + ss.pairs_of_rows(g * kScoreGroupRows,
                                           std::min(n, (g + 1) * kScoreGroupRows));
  std::vector<int> rows(nb + 1, n);
  rows[0] = 0;
  int prev = 0;
  for (int t = 1; t < nb; ++t) {
    const double target = cum[groups] * t / nb;
    int g = prev + 1;
    while (g < groups - (nb - t) && cum[g] < target) ++g;
    rows[t] = g * kScoreGroupRows;
    prev = g;
  }
  return rows;
}

struct ScoreScratch {
  std::vector<double> value, value2, win, loss, tie, rows, cols, sums;
  std::vector<Fixed128> acc;  // kinds per subject
  bool finite = true;         // every sum was finite and within the bound
  ScoreScratch(int p, int64_t n)
      : value(kScoreTile + kOutcomePad), value2(kScoreTile + kOutcomePad), win(kScoreTile), loss(kScoreTile), tie(kScoreTile),
        rows(static_cast<size_t>(kScoreGroupRows) * score_kinds(p)),
        cols(static_cast<size_t>(kScoreTile) * score_kinds(p)), sums(score_kinds(p)),
        acc(static_cast<size_t>(n) * score_kinds(p), Fixed128{0, 0}) {}
};

// The pairs of row a with partners b0 .. b1-1 (all after a) whose pair scores
// are not taken on vector units: guarded probabilities, one pair at a time.
inline void score_run_scalar(const ScoreSubjects& ss, const EtaPoint& pt, int a, int b0, int b1,
                             bool whole, const ScoreScratch& s, double* sums, double* cols,
                             int c0) {
  const int p = ss.p;
  const int64_t n = ss.n;
  for (int b = b0; b < b1; ++b) {
    const PairProbabilities pr =
        pair_probabilities((ss.es[a] - ss.es[b]) * 0.5, pt.use_delta, pt.log_delta, pt.delta);
    const int j = b - b0;
    const double o = whole ? s.value[j] : s.win[j] - s.loss[j];
    const double tie = whole ? 1.0 - o * o : s.tie[j];
    add_pair_scores(pair_score_t(o, pr.pA, pr.pB), tie - pr.pT, pt.use_delta, p, ss.xs.data(), n,
                    b, ss.xs.data() + a, n, kScoreTile, sums, cols + (b - c0));
  }
}

// Sources of whole outcomes have outcomes(); the others give weights.
template <class S, class = void>
struct WholeOutcomes : std::false_type {};
template <class S>
struct WholeOutcomes<S, decltype(void(&S::outcomes))> : std::true_type {};

template <class Source>
inline void take_outcomes(const Source& src, int a, int b0, int b1, ScoreScratch& s,
                          std::true_type) {
  src.outcomes(a, b0, b1, s.value.data());
}
template <class Source>
inline void take_outcomes(const Source& src, int a, int b0, int b1, ScoreScratch& s,
                          std::false_type) {
  src(a, b0, b1, s.win.data(), s.loss.data(), s.tie.data());
}

// One row group [r0, r1): its pairs with every later subject of the rows'
// strata, added to the thread's fixed-point totals.
// Row a's run on vector units: away from the overflow guards of the
// probabilities, and within the vector kernels' covariates.
inline bool fast_row(const ScoreSubjects& ss, const EtaPoint& pt, int a) {
  const double ea = ss.es[a];
  const double fmax = std::max(ea - pt.eta_min, pt.eta_max - ea) * 0.5;
  return fmax < 40.0 && (!pt.use_delta || std::fabs(pt.log_delta) < 40.0) &&
         ss.p <= kMaxVectorCovariates;
}

// Two rows share a run when both are fast and meet the same partners (every
// tile off the diagonal, within one stratum), for whole outcomes only.
template <class Source>
inline void take_second_row(const Source& src, int a, int b0, int b1, ScoreScratch& s,
                            std::true_type) {
  src.outcomes(a, b0, b1, s.value2.data());
}
template <class Source>
inline void take_second_row(const Source&, int, int, int, ScoreScratch&, std::false_type) {}

template <class Source>
void score_group(const Source& src, const ScoreSubjects& ss, const EtaPoint& pt,
                 ScoreRunFn run_fn, ScoreTwoRowsFn two_fn, const FixedScale& scale, int r0,
                 int r1, ScoreScratch& s) {
  const bool whole = WholeOutcomes<Source>::value;
  const int p = ss.p;
  const int kinds = score_kinds(p);
  const int64_t n = ss.n;
  double* rows = s.rows.data();
  double* cols = s.cols.data();
  std::fill(s.rows.begin(), s.rows.end(), 0.0);
  const int c_end = ss.hi[r1 - 1];  // strata are in order: the last row reaches furthest
  double xa[kMaxVectorCovariates], xa2[kMaxVectorCovariates];
  for (int c0 = r0 + 1; c0 < c_end; c0 += kScoreTile) {
    const int c1 = std::min(c0 + kScoreTile, c_end);
    std::fill(s.cols.begin(), s.cols.end(), 0.0);
    for (int a = r0; a < r1; ++a) {
      const int b0 = std::max(a + 1, c0), b1 = std::min(c1, ss.hi[a]);
      if (b0 >= b1) continue;
      take_outcomes(src, a, b0, b1, s, WholeOutcomes<Source>());
      double* sums = rows + static_cast<size_t>(a - r0) * kinds;
      const bool fast = fast_row(ss, pt, a);
      if (whole && fast && a + 1 < r1 && std::max(a + 2, c0) == b0 &&
          std::min(c1, ss.hi[a + 1]) == b1 && fast_row(ss, pt, a + 1)) {
        take_second_row(src, a + 1, b0, b1, s, WholeOutcomes<Source>());
        for (int c = 0; c < p; ++c) {
          xa[c] = ss.xs[c * n + a];
          xa2[c] = ss.xs[c * n + a + 1];
        }
        const ScoreRunArgs args{ss.us.data(), ss.ius.data(), ss.xs.data(), n, p, ss.us[a],
                                ss.ius[a], pt.delta, xa, b0, b1, s.value.data(), nullptr,
                                nullptr, nullptr, cols, c0, kScoreTile};
        const ScoreRunArgs args2{ss.us.data(), ss.ius.data(), ss.xs.data(), n, p, ss.us[a + 1],
                                 ss.ius[a + 1], pt.delta, xa2, b0, b1, s.value2.data(), nullptr,
                                 nullptr, nullptr, cols, c0, kScoreTile};
        two_fn(args, args2, sums, sums + kinds);
        ++a;
        continue;
      }
      if (!fast) {
        score_run_scalar(ss, pt, a, b0, b1, WholeOutcomes<Source>::value, s, sums, cols, c0);
        continue;
      }
      for (int c = 0; c < p; ++c) xa[c] = ss.xs[c * n + a];
      const ScoreRunArgs args{ss.us.data(), ss.ius.data(), ss.xs.data(), n, p, ss.us[a],
                              ss.ius[a], pt.delta, xa, b0, b1, s.value.data(), s.win.data(),
                              s.loss.data(), s.tie.data(), cols, c0, kScoreTile};
      run_fn(args, sums);
    }
    for (int b = c0; b < c1; ++b) {
      Fixed128* acc = s.acc.data() + static_cast<size_t>(b) * kinds;
      for (int k = 0; k < kinds; ++k)
        s.finite &= fixed_add(acc[k], cols[static_cast<size_t>(k) * kScoreTile + (b - c0)], scale);
    }
  }
  for (int a = r0; a < r1; ++a) {
    Fixed128* acc = s.acc.data() + static_cast<size_t>(a) * kinds;
    const double* sums = rows + static_cast<size_t>(a - r0) * kinds;
    for (int k = 0; k < kinds; ++k) s.finite &= fixed_add(acc[k], sums[k], scale);
  }
}

enum ScorePassStatus { kScoresDone, kScoresUnordered, kScoresNotFinite };

// Adds the pairs of blocks [block_from, block_to) to `out` (n x kinds
// fixed-point totals, subject-major). Refuses subjects not ordered by
// stratum; says when a pair score was not finite (linear predictors beyond
// the range of doubles), whose sums are then incomplete.
template <class Source>
ScorePassStatus totals_score_pass(const Source& src, const TotalsDesign& d, const EtaPoint& pt,
                       const int* group, int n, int blocks, int block_from, int block_to,
                       int threads, Fixed128* out) {
  const int p = d.p();
  const int kinds = score_kinds(p);
  const ScoreSubjects ss(d, pt, group, n);
  if (!ss.ordered) return kScoresUnordered;
  const int nb = block_to - block_from;
  if (nb <= 0) return kScoresDone;
  // The blocks of the scan driver, in row groups of whole strata. Each
  // thread adds into its own fixed-point table instead of a record per
  // block: the sums are exact, so the tables add up to the same bits in any
  // order, and a table per thread is all the memory a large n allows.
  BlockSet set(score_block_rows(ss, blocks), 0.0, threads, block_from, block_to);
  const std::vector<int>& rows = set.bounds;
  set.team = team_size(threads, nb, ss.pairs_of_rows(rows[block_from], rows[block_to]));
  const FixedScale scale = ss.scale();
  std::vector<Spaced<ScoreScratch> > scratch(set.team, Spaced<ScoreScratch>(ScoreScratch(p, n)));
  const ScoreRunFn run_fn = pick_score_run(pt.use_delta, WholeOutcomes<Source>::value);
  const ScoreTwoRowsFn two_fn = pick_score_two_rows(pt.use_delta);
  const char no_record = 0;
  scan_pairs(
      set, 0.0, no_record,
      // a block's rows may come in runs of whole row groups, on any thread:
      // the tables' sums are exact, so they do not depend on which adds what
      [&](int, int first, int end, char&, int thread) {
        ScoreScratch& s = scratch[thread].value;
        for (int r0 = first; r0 < end; r0 += kScoreGroupRows)
          score_group(src, ss, pt, run_fn, two_fn, scale, r0,
                      std::min(r0 + kScoreGroupRows, end), s);
      },
      [](int, char) {}, kScoreGroupRows);
  const int team = set.team;
  const size_t len = static_cast<size_t>(n) * kinds;
  for (int t = 0; t < team; ++t) {
    const Fixed128* acc = scratch[t].value.acc.data();
    for (size_t i = 0; i < len; ++i) fixed_merge(out[i], acc[i]);
  }
  for (int t = 0; t < team; ++t)
    if (!scratch[t].value.finite) return kScoresNotFinite;
  return kScoresDone;
}

// From the totals (n x kinds, doubles, subject-major): U rows (row-major,
// q per subject) and the pairs' own score outer products (q x q,
// column-major). Every pair is in two subjects' sums, so the sum of their
// E2 is twice the pairs' sum of e^2.
inline void scores_from_totals(const double* tot, const ScoreSubjects& ss, bool use_delta,
                               double* U, double* own) {
  const int p = ss.p;
  const int q = p + (use_delta ? 1 : 0);
  const int kinds = score_kinds(p);
  const int64_t n = ss.n;
  std::vector<double> x(p);
  double e2 = 0.0;
  for (int64_t a = 0; a < n; ++a) {
    const double* s = tot + a * kinds;
    const double st = s[0], t2 = s[1], se = s[2], te = s[3];
    const double* tx = s + 5;
    const double* t2x = s + 5 + p;
    for (int c = 0; c < p; ++c) x[c] = ss.xs[c * n + a];
    double* Ua = U + a * q;
    for (int c = 0; c < p; ++c) Ua[c] = x[c] * st - tx[c];
    if (use_delta) Ua[p] = se;
    add_own_terms(x.data(), t2, t2x, te, p, q, use_delta, own);
    e2 += s[4];
  }
  finish_own_terms(p, q, use_delta, 0.5 * e2, own);
}

}  // namespace korvat

#endif
