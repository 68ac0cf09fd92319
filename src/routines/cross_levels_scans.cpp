// The pairs across two groups, every level in one visit: for each subject,
// the weight it won and lost at each level and the weight tied after the
// last, against the other group of its stratum. Only the n1 x n2 pairs
// across the groups are visited, never the pairs within a group, and the
// per-level table, the cumulative statistics and their U-statistic
// projections all follow from these per-subject sums.
//
// Rows of `data` come stratum by stratum, one group of the stratum first
// (`bounds`: see CrossRows in plans.h). A subject of the first group is the
// first subject of each of its pairs (with the reference group first, as in
// the all-pairs scans, Kaplan-Meier scores are those of the all-pairs
// routines); its row's sums stay in registers, while the second group's are
// added to a table per block, so the caller puts the larger group first when
// the order does not matter.
//
// Per-subject weights (whole numbers for a bootstrap resample: how often the
// subject was drawn) make each pair count with the product of its subjects'
// weights, and are the case weights of the Kaplan-Meier curves: the sums of a
// resample, curves estimated again on it, without rebuilding the cohort.
//
// A cluster worker scans a range of the blocks: its row subjects' cells are
// its own (every row lies in one block) and zero elsewhere, its column
// subjects' sums are partial; the caller adds the workers' answers.
#include <Rcpp.h>

#include <algorithm>
#include <cmath>

#include "checks.h"
#include "../sums/gathers.h"
#include "../driver/pair_scan.h"
#include "../driver/plans.h"
#include "../sums/scoring.h"
#include "args.h"
#include "read_hierarchy.h"

using namespace Rcpp;

namespace {

List cross_levels_over(List hierarchy, NumericMatrix data, IntegerVector bounds,
                       NumericVector weight, IntegerVector curve, int blocks, int threads,
                       bool whole, int block_from, int block_to) {
  const int n = data.nrow();
  const int64_t col = static_cast<int64_t>(n) + korvat::kOutcomePad;
  std::vector<double> wt(static_cast<size_t>(col), 0.0);
  if (weight.size() == 0) {
    std::fill(wt.begin(), wt.begin() + n, 1.0);
  } else {
    korvat::check_min_length(weight.size(), n, "weight", "one per row of data (or none)");
    for (int s = 0; s < n; ++s) {
      if (!(weight[s] >= 0.0) || !std::isfinite(weight[s]))
        stop("weight must hold finite weights of 0 or more (element %d is not)", s + 1);
      wt[s] = weight[s];
    }
  }
  const korvat::Rules rules = korvat::read_rules(hierarchy, data, true);
  const korvat::Scoring s(rules, data.begin(), data.nrow(), curve.begin(), curve.size(), wt.data());
  const int L = s.levels();
  const korvat::CrossRows cr = korvat::cross_rows_of(bounds.begin(), bounds.size(), n, blocks);
  if (!whole) {
    // The plan may have fewer blocks than asked for (a block never splits a
    // row subject's pairs): ranges past its end are empty.
    const int nb = static_cast<int>(cr.cut.size()) - 1;
    if (block_from >= 0 && block_to >= block_from) {
      block_from = std::min(block_from, nb);
      block_to = std::min(block_to, nb);
    }
  }
  const korvat::BlockSet set = whole ? korvat::cross_pair_blocks(cr, threads)
                                     : korvat::cross_pair_blocks(cr, threads, block_from, block_to);
  const int64_t cc = cr.n_cols + korvat::kOutcomePad;
  const int R = 2 * L + 3, C = 2 * L + 1;
  std::vector<double> rows(static_cast<size_t>(R) * col, 0.0), cols(static_cast<size_t>(C) * cc, 0.0);
  const korvat::CrossLevelsGather gather{
      s.pairs(),
      korvat::CrossLevelTask{wt.data(), cr.row.data(), cr.lo.data(), cr.hi.data(),
                             cr.cstart.data(), col, cc},
      rows.data(), C};
  korvat::scan_pairs(
      set, gather.bytes(), gather.zero(),
      [&](int, int i0, int i1, std::vector<double>& rec, int) { gather.fill(i0, i1, rec); },
      [&](int, const std::vector<double>& rec) {
        for (size_t x = 0; x < cols.size(); ++x) cols[x] += rec[x];
      });

  // Every subject's sums at its own row: the first group's from the row
  // table, the second group's from the column table.
  NumericMatrix wins(n, L), losses(n, L);
  NumericVector ties(n);
  for (int i = 0; i < n; ++i) {
    for (int k = 0; k < L; ++k) {
      wins[i + static_cast<int64_t>(k) * n] = rows[i + k * col];
      losses[i + static_cast<int64_t>(k) * n] = rows[i + (L + k) * col];
    }
    ties[i] = rows[i + 2 * L * col];
  }
  int64_t at = 0;
  for (R_xlen_t st = 0; st < bounds.size(); st += 2) {
    for (int b = bounds[st]; b < bounds[st + 1]; ++b, ++at) {
      for (int k = 0; k < L; ++k) {
        wins[b + static_cast<int64_t>(k) * n] = cols[at + k * cc];
        losses[b + static_cast<int64_t>(k) * n] = cols[at + (L + k) * cc];
      }
      ties[b] = cols[at + 2 * L * cc];
    }
  }
  double uninf = 0.0, cens_tie = 0.0, pairs = 0.0;
  for (int i = set.bounds[set.from]; i < set.bounds[set.to]; ++i) {
    const int32_t a = cr.row[i];
    uninf += wt[a] * rows[a + (2 * L + 1) * col];
    cens_tie += wt[a] * rows[a + (2 * L + 2) * col];
    pairs += static_cast<double>(cr.hi[i] - cr.lo[i]);
  }
  return List::create(Named("wins") = wins, Named("losses") = losses, Named("ties") = ties,
                      Named("uninf") = uninf, Named("cens_tie") = cens_tie,
                      Named("n_pairs") = pairs);
}

}  // namespace

// The pairs across two groups of each stratum (`bounds`), every level in one
// visit, over the blocks [block_from, block_to) of the plan (a whole run: 0
// and -1; block numbers past its last block taken as its end, so that ranges
// cut from the blocks asked for still share out the plan's blocks; n_pairs
// counts the range's pairs), with per-subject `weight` (empty: 1 each).
List cpp_levels(List args) {
  const korvat::RoutineArgs a(args);
  const int block_from = a.get<int>("block_from", 0), block_to = a.get<int>("block_to", -1);
  return cross_levels_over(a.get<List>("rules"), a.get<NumericMatrix>("data"),
                           a.get<IntegerVector>("bounds"),
                           a.get<NumericVector>("weight", NumericVector()),
                           a.get<IntegerVector>("curve", IntegerVector()), a.get<int>("blocks"),
                           a.get<int>("threads"), korvat::whole_run(block_from, block_to),
                           block_from, block_to);
}
