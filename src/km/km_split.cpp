// The split of the undecided cross pairs with Kaplan-Meier scoring, where a
// level leaves a weight undecided rather than a whole pair. Of the weight w_k a pair brings to a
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
#include "km_split.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "../driver/pair_scan.h"
#include "km_curve.h"
#include "km_tables.h"
#include "../errors/fail.h"

namespace korvat {

namespace {

struct KmOpenTables {
  std::vector<double> tail;    // per subject: q, its tail beyond its own curve's end
  std::vector<double> reach;   // per curve g, per subject: r_s(g)
};

// With competing events the known mass of a censored subject is its later
// events of interest and its "never" (a later competing event), whose time
// plus the threshold lies beyond every tmax; its tail is S(tmax) / S(t).
KmOpenTables cif_open_tables(const ComparisonRule& r, const double* values, int64_t n,
                             const int* curve, int G) {
  KmOpenTables o;
  o.tail.assign(n, 0.0);
  o.reach.assign(static_cast<size_t>(G) * n, 0.0);
  const std::vector<CifCurve> cc = rule_cif_curves(r, values, n, curve, G);
  const double* t = values + static_cast<int64_t>(r.col) * n;
  const double* d = values + static_cast<int64_t>(r.col2) * n;
  const double tau = r.thr;
  for (int64_t s = 0; s < n; ++s) {
    const double ts = t[s];
    if (std::isnan(ts)) continue;
    const CifCurve& own = cc[curve[s]];
    const bool event = d[s] > 0.5;
    const size_t m = own.all.time.size();
    const size_t j0 = static_cast<size_t>(
        std::upper_bound(own.all.time.begin(), own.all.time.end(), ts) - own.all.time.begin());
    const double sv = j0 == 0 ? 1.0 : own.all.after[j0 - 1];
    const double f2 = j0 == 0 ? 0.0 : own.f2[j0 - 1];
    const double inv = sv > 0.0 ? 1.0 / sv : 0.0;
    const double w_end = m ? own.w.after[m - 1] : 1.0;
    // a competing event censored at a horizon: nothing known beyond it
    const bool at_horizon = !event && !std::isnan(values[static_cast<int64_t>(r.ctime) * n + s]);
    if (!event) o.tail[s] = at_horizon ? 1.0 : (m ? own.all.after[m - 1] : 1.0) * inv;
    if (at_horizon) continue;
    for (int g = 0; g < G; ++g) {
      const double tmax = cc[g].all.tmax;
      double v;
      if (event) {
        v = ts + tau <= tmax ? 0.0 : 1.0;  // an infinite time (never) reaches beyond
      } else {
        size_t j = j0;
        while (j < m && own.w.time[j] + tau <= tmax) ++j;
        v = ((j < m ? own.w.before(j) - w_end : 0.0) + (own.f2_end - f2)) * inv;
      }
      o.reach[static_cast<size_t>(g) * n + s] = v;
    }
  }
  return o;
}

KmOpenTables km_open_tables(const ComparisonRule& r, const double* values, int64_t n,
                            const int* curve, int G, bool efron) {
  if (r.ctime >= 0) return cif_open_tables(r, values, n, curve, G);
  KmOpenTables o;
  o.tail.assign(n, 0.0);
  o.reach.assign(static_cast<size_t>(G) * n, 0.0);
  const std::vector<KmCurve> cv = rule_curves(r, values, n, curve, G, nullptr, efron);
  const double* t = values + static_cast<int64_t>(r.col) * n;
  const double* d = values + static_cast<int64_t>(r.col2) * n;
  const double tau = r.thr;
  for (int64_t s = 0; s < n; ++s) {
    const double ts = t[s];
    if (std::isnan(ts)) continue;
    const KmCurve& own = cv[curve[s]];
    const bool event = d[s] > 0.5;
    const double inv = own.right(ts) > 0.0 ? 1.0 / own.right(ts) : 0.0;
    const size_t m = own.time.size();
    const double end_value = m ? own.after[m - 1] : 1.0;
    if (!event) o.tail[s] = end_value * inv;
    for (int g = 0; g < G; ++g) {
      const double tmax = cv[g].tmax;
      double v;
      if (cv[g].closed) {
        v = 0.0;  // Efron's tail: nothing of g lies beyond its end unknown
      } else if (event) {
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

void km_cross_split(const Hierarchy& h, const std::vector<int>& flags, const double* values,
                    int n, int n_ref, const int* unknown, const int* applies,
                    const int* hideable, int blocks, int threads, double* out) {
  const int L = static_cast<int>(h.size());
  if (n_ref <= 0 || n_ref >= n || L == 0) return;
  std::vector<int> curve(n, 1);
  std::fill(curve.begin(), curve.begin() + n_ref, 0);
  const KmTables km = build_km_tables(h, flags, values, n, curve.data(), 2);
  std::vector<KmOpenTables> open(L);
  for (int k = 0; k < L; ++k)
    if (km.rule(k) != nullptr)
      open[k] = km_open_tables(h[k], values, n, curve.data(), 2, km.efron[k]);
  const int* unk = unknown;
  const int* app = applies;

  const int B = std::max(1, std::min(blocks, n_ref));
  std::vector<int> cut(B + 1);
  for (int t = 0; t <= B; ++t) cut[t] = static_cast<int>(static_cast<int64_t>(n_ref) * t / B);
  const BlockSet plan(cut, static_cast<double>(n_ref) * (n - n_ref), threads);
  std::vector<Spaced<std::vector<double> > > rec(
      plan.n_blocks, Spaced<std::vector<double> >(std::vector<double>(2 * L, 0.0)));
  // rows in runs, in order, each pair added to its block's record in turn
  drive(plan, own_records(), BlockRows(plan), [&](int t, int64_t r0, int64_t r1, int, int) {
    double* c = rec[t].value.data();
    for (int a = r0; a < r1; ++a) {
      for (int b = n_ref; b < n; ++b) {
        double w = 1.0;
        for (int k = 0; k < L && w > 0.0; ++k) {
          const int64_t ka = static_cast<int64_t>(k) * n;
          double pa, pb;
          unsigned char flag = 0;
          km_level(h, km, values, n, k, a, b, pa, pb, flag);
          const double left = km_weight_left(w, pa, pb);
          const bool applies_ab = app[ka + a] != 0 && app[ka + b] != 0;
          const bool missing = unk[ka + a] != 0 || unk[ka + b] != 0;
          double shut = 0.0;  // of the weight left, the part censoring left open
          if (left > 0.0 && applies_ab) {
            if (missing) {
              shut = left;
            } else if (km.rule(k) == nullptr) {
              if (flag && hideable[k] != 0) shut = left;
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
                km_rule(h[cond], km.rule(cond), km, values, n, a, b, ca, cb, ignored);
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
      out[k] += c[2 * k];
      out[L + k] += c[2 * k + 1];
    }
  }
}

}  // namespace korvat
