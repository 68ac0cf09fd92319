// The split of the undecided pairs across two groups into neutral and
// uninformative ones, per level: the cross-split gather of the driver over
// the pairs across the groups. Most pairs are decided at the first level, so
// this costs little more than the pass. Counts are whole numbers, exact in
// any order.
#include <Rcpp.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "../compare/km_curve.h"
#include "../compare/km_flags.h"
#include "../compare/km_tables.h"
#include "../compare/read_hierarchy.h"
#include "../host/parallel_scan.h"
#include "gathers.h"
#include "pair_scan.h"
#include "plans.h"
#include "scoring.h"

using namespace Rcpp;

namespace korvat {

void CrossSplitGather::fill(int i0, int i1, std::vector<int64_t>& c) const {
  int8_t outcome[kOutcomeRun];
  int32_t level[kOutcomeRun];
  for (int i = i0; i < i1; ++i) {
    const int a = row[i];
    for (int b0 = lo[i]; b0 < hi[i]; b0 += kOutcomeRun) {
      const int cnt = std::min(kOutcomeRun, hi[i] - b0);
      s.kernels->decide_run(*s.pass, a, b0, cnt, outcome, level);
      for (int j = 0; j < cnt; ++j) {
        const int b = b0 + j;
        for (int k = 0; k < level[j]; ++k) {
          const int64_t ka = static_cast<int64_t>(k) * n;
          bool u = unknown[ka + a] != 0 || unknown[ka + b] != 0;
          if (!u && hideable[k] != 0) {
            unsigned char hidden = 0;
            (*h)[k].compare(values, n, a, b, &hidden);
            u = hidden != 0;
          }
          u = u && applies[ka + a] != 0 && applies[ka + b] != 0;
          ++c[2 * k + (u ? 1 : 0)];
        }
      }
    }
  }
}

}  // namespace korvat

// Rows 1 .. n_ref of data are the reference group, the rest the compared
// group. unknown and applies: n x L (0/1), a subject's outcome on each rule
// missing, and the rule applying to the subject; tte: per rule, whether
// censoring can hide an order. Returns the L x 2 counts (neutral,
// uninformative) of the n_ref x (n - n_ref) pairs.
NumericMatrix cpp_cross_split(List hierarchy, NumericMatrix data, int n_ref, IntegerMatrix unknown,
                              IntegerMatrix applies, IntegerVector tte, int threads) {
  const korvat::Scoring s(hierarchy, data);
  const int n = s.n();
  const int L = s.levels();
  if (n_ref == NA_INTEGER || n_ref < 0 || n_ref > n)
    stop("n_ref must lie between 0 and %d, the rows of data", n);
  if (unknown.nrow() != n || unknown.ncol() != L || applies.nrow() != n || applies.ncol() != L)
    stop("unknown and applies must be %d x %d: one row per row of data, one column per rule", n,
         L);
  if (tte.size() != L) stop("tte must hold one value per rule (%d)", L);
  NumericMatrix out(L, 2);
  if (n_ref == 0 || n_ref == n || L == 0) return out;

  const korvat::CrossRows cr = korvat::cross_rows_of(IntegerVector::create(n_ref, n), n, 64);
  const std::vector<int> hideable(tte.begin(), tte.end());
  const korvat::CrossSplitGather gather{s.pairs(),      &s.hierarchy(), data.begin(),
                                        n,              L,              unknown.begin(),
                                        applies.begin(), hideable.data(), cr.row.data(),
                                        cr.lo.data(),   cr.hi.data()};
  korvat::scan_pairs(
      korvat::cross_pair_blocks(cr, threads), gather.bytes(), gather.zero(),
      [&](int, int i0, int i1, std::vector<int64_t>& c, int) { gather.fill(i0, i1, c); },
      [&](int, const std::vector<int64_t>& c) {
        for (int k = 0; k < L; ++k) {
          out(k, 0) += static_cast<double>(c[2 * k]);
          out(k, 1) += static_cast<double>(c[2 * k + 1]);
        }
      });
  return out;
}

// The same split with Kaplan-Meier scoring, where a level leaves a weight
// undecided rather than a whole pair. Of the weight w_k a pair brings to a
// level, w_{k+1} stays undecided; the part of it censoring left open is the
// probability that the pair's order lies beyond the end of a curve, where
// nothing is known (the rest is known to lie within the threshold: neutral).
// For a Kaplan-Meier rule with curves ending at tmax_a, tmax_b, a subject's
// event time is known as jumps of its curve up to tmax and a tail beyond,
// of probability q (0 for an event), and the order is unknown exactly when
//   a's tail meets a time of b (jump or event) within the threshold of tmax_a
//   or beyond, b's tail the same of a, or both lie in their tails:
//   open = q_a r_b(a) + q_b r_a(b) + q_a q_b,
// r_b(a) the probability that b's known time plus the threshold exceeds
// tmax_a. A repeated endpoint scores the part of the earlier rule's open
// weight, so its open probability is divided by that weight too. A rule
// scored by Gehan's rule, a missing outcome or a subject not eligible is
// split as without Kaplan-Meier scoring.
namespace {

struct KmOpenTables {
  std::vector<double> tail;    // per subject: q, its tail beyond its own curve's end
  std::vector<double> reach;   // per curve g, per subject: r_s(g)
};

KmOpenTables km_open_tables(const korvat::ComparisonRule& r, const korvat::KmTables& km,
                            const double* values, int64_t n, const int* curve, int G) {
  KmOpenTables o;
  o.tail.assign(n, 0.0);
  o.reach.assign(static_cast<size_t>(G) * n, 0.0);
  const std::vector<korvat::KmCurve> cv = korvat::rule_curves(r, values, n, curve, G);
  const double* t = values + static_cast<int64_t>(r.col) * n;
  const double* d = values + static_cast<int64_t>(r.col2) * n;
  const double tau = r.thr;
  for (int64_t s = 0; s < n; ++s) {
    const double ts = t[s];
    if (std::isnan(ts)) continue;
    const korvat::KmCurve& own = cv[curve[s]];
    const bool event = d[s] > 0.5;
    const double inv = own.right(ts) > 0.0 ? 1.0 / own.right(ts) : 0.0;
    const size_t m = own.time.size();
    const double end_value = m ? own.after[m - 1] : 1.0;
    if (!event) o.tail[s] = end_value * inv;
    for (int g = 0; g < G; ++g) {
      const double tmax = cv[g].tmax;
      double v;
      if (event) {
        v = ts + tau <= tmax ? 0.0 : 1.0;  // as the tables read Sp(t + tau)
      } else {
        // own jumps after ts whose time plus the threshold lies beyond tmax
        size_t j = static_cast<size_t>(
            std::upper_bound(own.time.begin(), own.time.end(), ts) - own.time.begin());
        while (j < m && own.time[j] + tau <= tmax) ++j;
        v = j < m ? (own.before(j) - end_value) * inv : 0.0;
      }
      o.reach[static_cast<size_t>(g) * n + s] = v;
    }
  }
  return o;
}

}  // namespace

// Rows 1 .. n_ref of data are the reference group (curve 0), the rest the
// compared group (curve 1). unknown, applies and tte as for cpp_cross_split.
// Returns the L x 2 weights (neutral, uninformative) of the n_ref x
// (n - n_ref) pairs; the rows of the reference group are cut into `blocks`
// blocks whose sums are added in block order.
NumericMatrix cpp_km_cross_split(List hierarchy, NumericMatrix data, int n_ref,
                                 IntegerMatrix unknown, IntegerMatrix applies, IntegerVector tte,
                                 int blocks, int threads) {
  const korvat::Hierarchy h = korvat::read_checked_hierarchy(hierarchy, data);
  const std::vector<int> flags = korvat::read_km_flags(hierarchy);
  const int n = data.nrow();
  const int L = static_cast<int>(h.size());
  if (n_ref == NA_INTEGER || n_ref < 0 || n_ref > n)
    stop("n_ref must lie between 0 and %d, the rows of data", n);
  if (unknown.nrow() != n || unknown.ncol() != L || applies.nrow() != n || applies.ncol() != L)
    stop("unknown and applies must be %d x %d: one row per row of data, one column per rule", n,
         L);
  if (tte.size() != L) stop("tte must hold one value per rule (%d)", L);
  NumericMatrix out(L, 2);
  if (n_ref == 0 || n_ref == n || L == 0) return out;
  std::vector<int> curve(n, 1);
  std::fill(curve.begin(), curve.begin() + n_ref, 0);
  const double* values = data.begin();
  const korvat::KmTables km = korvat::build_km_tables(h, flags, values, n, curve.data(), 2);
  std::vector<KmOpenTables> open(L);
  for (int k = 0; k < L; ++k)
    if (km.rule(k) != nullptr) open[k] = km_open_tables(h[k], km, values, n, curve.data(), 2);
  const int* unk = unknown.begin();
  const int* app = applies.begin();

  const int B = std::max(1, std::min(blocks, n_ref));
  std::vector<int> cut(B + 1);
  for (int t = 0; t <= B; ++t) cut[t] = static_cast<int>(static_cast<int64_t>(n_ref) * t / B);
  const korvat::ScanPlan plan(cut, threads, static_cast<double>(n_ref) * (n - n_ref));
  std::vector<korvat::Spaced<std::vector<double> > > rec(
      plan.n_blocks, korvat::Spaced<std::vector<double> >(std::vector<double>(2 * L, 0.0)));
  korvat::run_blocks(plan, [&](int t, int r0, int r1) {
    double* c = rec[t].value.data();
    for (int a = r0; a < r1; ++a) {
      for (int b = n_ref; b < n; ++b) {
        double w = 1.0;
        for (int k = 0; k < L && w > 0.0; ++k) {
          const int64_t ka = static_cast<int64_t>(k) * n;
          double pa, pb;
          unsigned char flag = 0;
          korvat::km_level(h, km, values, n, k, a, b, pa, pb, flag);
          const double left = korvat::km_weight_left(w, pa, pb);
          const bool applies_ab = app[ka + a] != 0 && app[ka + b] != 0;
          const bool missing = unk[ka + a] != 0 || unk[ka + b] != 0;
          double shut = 0.0;  // of the weight left, the part censoring left open
          if (left > 0.0 && applies_ab) {
            if (missing) {
              shut = left;
            } else if (km.rule(k) == nullptr) {
              if (flag && tte[k] != 0) shut = left;
            } else if (flag) {
              const KmOpenTables& o = open[k];
              const double qa = o.tail[a], qb = o.tail[b];
              double u = qa * o.reach[static_cast<size_t>(curve[a]) * n + b] +
                         qb * o.reach[static_cast<size_t>(curve[b]) * n + a] + qa * qb;
              if (pa == 0.0 && pb == 0.0 && h[k].thr == 0.0 &&
                  values[static_cast<int64_t>(h[k].col) * n + a] ==
                      values[static_cast<int64_t>(h[k].col) * n + b]) {
                u = 1.0;  // a censored tie the user left unordered
              }
              const int cond = km.cond[k];
              if (cond >= 0 && u > 0.0) {
                double ca, cb;
                unsigned char ignored = 0;
                korvat::km_rule(h[cond], km.rule(cond), km, values, n, a, b, ca, cb, ignored);
                const double rest = 1.0 - ca - cb;
                u = rest > 0.0 ? u / rest : 0.0;
              }
              shut = std::min(left, w * std::max(0.0, u));
            }
          }
          c[2 * k] += left - shut;
          c[2 * k + 1] += shut;
          w = left;
        }
      }
    }
  });
  for (int t = 0; t < plan.n_blocks; ++t) {
    const std::vector<double>& c = rec[t].value;
    for (int k = 0; k < L; ++k) {
      out(k, 0) += c[2 * k];
      out(k, 1) += c[2 * k + 1];
    }
  }
  return out;
}
