// Per-subject cross-group sums and per-level cross-group counts over all
// pairs (pairs of subjects in the same group add nothing): the original
// routine, its Kaplan-Meier form and a cluster worker's range, all the cross
// gather of the driver over the all-pairs plan.
#include <Rcpp.h>

#include "checks.h"
#include "../sums/gathers.h"
#include "../driver/pair_scan.h"
#include "../driver/plans.h"
#include "../sums/scoring.h"
#include "args.h"
#include "read_hierarchy.h"

using namespace Rcpp;

namespace {

// Scans the blocks of `set`; merge(t, record) takes them in block order.
template <class Merge>
void cross_over(const korvat::Scoring& s, const IntegerVector& group,
                const korvat::BlockSet& set, Merge merge) {
  korvat::check_min_length(group.size(), s.n(), "group", "one per row of data");
  const korvat::CrossGather gather(s.pairs(), s.levels(), group.begin(), s.n());
  korvat::scan_pairs(
      set, gather.bytes(), gather.zero(),
      [&](int, int r0, int r1, korvat::CrossRecord& r, int) { gather.fill(r0, r1, r); },
      [&](int t, const korvat::CrossRecord& r) { merge(t, r, gather.col()); });
}

List cross_all(const korvat::Scoring& s, const IntegerVector& group, const korvat::BlockSet& set) {
  const int64_t n = s.n();
  const int64_t L1 = s.levels() + 1;
  NumericMatrix cross_sums(s.n(), 3), by_level(L1, 3);
  cross_over(s, group, set,
             [&](int, const korvat::CrossRecord& r, int64_t col) {
               for (int c = 0; c < 3; ++c) {
                 for (int64_t i = 0; i < n; ++i) cross_sums[i + c * n] += r.cross[i + c * col];
                 for (int64_t k = 0; k < L1; ++k) by_level[k + c * L1] += r.levels[k + c * L1];
               }
             });
  return List::create(Named("cross_sums") = cross_sums, Named("by_level") = by_level);
}

}  // namespace

List cpp_stream_cross(List hierarchy, NumericMatrix data, IntegerVector group, int blocks,
                      int threads) {
  const korvat::Rules rules = korvat::read_rules(hierarchy, data, false);
  const korvat::Scoring s(rules, data.begin(), data.nrow());
  return cross_all(s, group, korvat::all_pair_blocks(s.n(), blocks, threads));
}

// Cross-group sums of all pairs over the blocks [block_from, block_to) of the
// plan (a whole run: 0 and -1): the per-subject wins, losses and ties (summed
// over the range's blocks in block order) and the cross-group pairs per level,
// as cpp_stream_cross returns them; with `records`, those per level of each
// block ((L + 1) x 3 values, column-major, one row per block).
List cpp_cross(List args) {
  const korvat::AllPairsSum sum(args);
  const IntegerVector group = sum.args().get<IntegerVector>("group");
  const korvat::Scoring& s = sum.scoring();
  const korvat::BlockSet& set = sum.set();
  if (!sum.records()) return cross_all(s, group, set);
  const int64_t n = s.n();
  const int64_t L1 = s.levels() + 1;
  NumericMatrix cross_sums(s.n(), 3), by_level(set.size(), 3 * L1);
  cross_over(s, group, set, [&](int t, const korvat::CrossRecord& r, int64_t col) {
    for (int c = 0; c < 3; ++c)
      for (int64_t i = 0; i < n; ++i) cross_sums[i + c * n] += r.cross[i + c * col];
    for (int64_t c = 0; c < 3 * L1; ++c) by_level(t - set.from, c) = r.levels[c];
  });
  return List::create(Named("cross_sums") = cross_sums, Named("by_level") = by_level);
}
