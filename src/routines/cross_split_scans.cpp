// The split of the undecided pairs across two groups into neutral and
// uninformative ones, per level: the cross-split gather of the driver over
// the pairs across the groups. Most pairs are decided at the first level, so
// this costs little more than the pass. Counts are whole numbers, exact in
// any order.
#include <Rcpp.h>

#include <algorithm>
#include <vector>

#include "../km/km_split.h"
#include "../sums/gathers.h"
#include "../driver/pair_scan.h"
#include "../driver/plans.h"
#include "../sums/scoring.h"
#include "read_hierarchy.h"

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
  const korvat::Rules rules = korvat::read_rules(hierarchy, data, false);
  const korvat::Scoring s(rules, data.begin(), data.nrow());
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

  const int bounds[2] = {n_ref, n};
  const korvat::CrossRows cr = korvat::cross_rows_of(bounds, 2, n, 64);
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

// The same split with Kaplan-Meier scoring (km/km_split.h). Rows 1 ..
// n_ref of data are the reference group (curve 0), the rest the compared
// group (curve 1); unknown, applies and tte as for cpp_cross_split. Returns
// the L x 2 weights (neutral, uninformative) of the n_ref x (n - n_ref)
// pairs, from `blocks` blocks of reference rows added in block order.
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
  const std::vector<int> hideable(tte.begin(), tte.end());
  korvat::km_cross_split(h, flags, data.begin(), n, n_ref, unknown.begin(), applies.begin(),
                         hideable.data(), blocks, threads, out.begin());
  return out;
}
