// The all-pairs scans restricted to a range of row blocks, returning one record
// per block (or, for per-subject tables, the range's sum). Pairs are decided
// by the branch-free outcome pass, as in the single-process scans. Every
// figure is a count of pairs, an integer held exactly in a double, so records
// merged in block order by the caller equal the single-process scans bit for
// bit.
#include <Rcpp.h>

#include "../compare/outcome_pass.h"
#include "../compare/read_hierarchy.h"
#include "../host/checks.h"
#include "../pairs/pair_index.h"
#include "block_range.h"

using namespace Rcpp;

namespace korvat {

void check_block_range(int n_blocks, int block_from, int block_to) {
  if (block_from < 0 || block_to < block_from || block_to > n_blocks)
    stop("block range [%d, %d) is outside the %d blocks of the plan", block_from, block_to,
         n_blocks);
}

}  // namespace korvat

namespace {

struct RangeCounts {
  std::vector<int64_t> levels;  // L + 1: decided at level k; last = overall ties
  int64_t uninf;
  int64_t cens_tie;
};

// The per-subject tables are kept per thread, not per block: a worker of a
// large cohort may hold hundreds of blocks, and n-long tables per block would
// not fit. Their cells are counts of pairs, exact in a double, so adding the
// thread tables gives the same bits as adding block tables in block order.
// Each table has kOutcomePad spare entries per column, which the last vector
// of a row may touch.
std::vector<std::vector<double> > thread_tables(int team, int columns, int64_t col) {
  return std::vector<std::vector<double> >(team,
                                           std::vector<double>(columns * static_cast<size_t>(col), 0.0));
}

}  // namespace

// Per block of the range: counts per level (L + 1 columns), uninformative
// pairs, censored ties; one row per block.
NumericMatrix cpp_range_counts(List hierarchy, NumericMatrix data, int blocks, int block_from,
                               int block_to, int threads) {
  const korvat::Hierarchy h = korvat::read_checked_hierarchy(hierarchy, data);
  const int n = data.nrow();
  const int L = static_cast<int>(h.size());
  const korvat::BlockRange range(n, blocks, block_from, block_to, threads);
  korvat::check_block_range(range.plan.n_blocks, block_from, block_to);
  const korvat::OutcomePlan pass = korvat::make_outcome_plan(h, data.begin(), n);
  const korvat::OutcomeKernels& kernels = korvat::outcome_kernels();
  std::vector<korvat::Spaced<RangeCounts> > rec(
      range.size(), korvat::Spaced<RangeCounts>(RangeCounts{std::vector<int64_t>(L + 1, 0), 0, 0}));

  korvat::scan_range(range, [&](int k, int r0, int r1, int) {
    RangeCounts& c = rec[k].value;
    korvat::PassCounts pc{c.levels.data(), 0, 0};
    kernels.counts_rows(pass, r0, r1, pc, nullptr);
    c.uninf = pc.uninf;
    c.cens_tie = pc.cens_tie;
  });

  NumericMatrix out(range.size(), L + 3);
  for (int k = 0; k < range.size(); ++k) {
    const RangeCounts& c = rec[k].value;
    for (int l = 0; l <= L; ++l) out(k, l) = static_cast<double>(c.levels[l]);
    out(k, L + 1) = static_cast<double>(c.uninf);
    out(k, L + 2) = static_cast<double>(c.cens_tie);
  }
  return out;
}

// Cross-group sums over the range: the per-subject wins, losses and ties
// (summed over the range's blocks) and, per block, the cross-group pairs per
// level ((L + 1) x 3 values, column-major, one row per block).
List cpp_range_cross(List hierarchy, NumericMatrix data, IntegerVector group, int blocks,
                     int block_from, int block_to, int threads) {
  const korvat::Hierarchy h = korvat::read_checked_hierarchy(hierarchy, data);
  const int n = data.nrow();
  const int L = static_cast<int>(h.size());
  korvat::check_min_length(group.size(), n, "group", "one per row of data");
  const korvat::BlockRange range(n, blocks, block_from, block_to, threads);
  korvat::check_block_range(range.plan.n_blocks, block_from, block_to);
  const korvat::OutcomePlan pass = korvat::make_outcome_plan(h, data.begin(), n);
  const korvat::OutcomeKernels& kernels = korvat::outcome_kernels();
  // group codes as doubles for the vector compares, padded like the tables
  const int64_t col = static_cast<int64_t>(n) + korvat::kOutcomePad;
  std::vector<double> g(static_cast<size_t>(col), 0.0);
  for (int s = 0; s < n; ++s) g[s] = static_cast<double>(group[s]);
  const int64_t L1 = L + 1;
  std::vector<std::vector<double> > tables = thread_tables(range.team, 3, col);
  std::vector<std::vector<double> > levels(range.size(),
                                           std::vector<double>(3 * static_cast<size_t>(L1), 0.0));

  korvat::scan_range(range, [&](int k, int r0, int r1, int thread) {
    kernels.cross_rows(pass, g.data(), r0, r1, tables[thread].data(), col, levels[k].data());
  });

  NumericMatrix cross_sums(n, 3), by_level(range.size(), 3 * L1);
  for (size_t t = 0; t < tables.size(); ++t)
    for (int c = 0; c < 3; ++c)
      for (int64_t s = 0; s < n; ++s) cross_sums[s + c * static_cast<int64_t>(n)] += tables[t][s + c * col];
  for (int k = 0; k < range.size(); ++k)
    for (int64_t c = 0; c < 3 * L1; ++c) by_level(k, c) = levels[k][c];
  return List::create(Named("cross_sums") = cross_sums, Named("by_level") = by_level);
}

// Outcome totals over the range: each subject's wins minus losses and ties
// (summed over the range's blocks), and the tied pairs of each block.
List cpp_range_totals(List hierarchy, NumericMatrix data, int blocks, int block_from,
                      int block_to, int threads) {
  const korvat::Hierarchy h = korvat::read_checked_hierarchy(hierarchy, data);
  const int n = data.nrow();
  const korvat::BlockRange range(n, blocks, block_from, block_to, threads);
  korvat::check_block_range(range.plan.n_blocks, block_from, block_to);
  const korvat::OutcomePlan pass = korvat::make_outcome_plan(h, data.begin(), n);
  const korvat::OutcomeKernels& kernels = korvat::outcome_kernels();
  const int64_t col = static_cast<int64_t>(n) + korvat::kOutcomePad;
  // per thread: wins minus losses, then ties
  std::vector<std::vector<double> > tables = thread_tables(range.team, 2, col);
  std::vector<korvat::Spaced<double> > tied_pairs(range.size(), korvat::Spaced<double>(0.0));

  korvat::scan_range(range, [&](int k, int r0, int r1, int thread) {
    double* w = tables[thread].data();
    kernels.totals_rows(pass, r0, r1, w, w + col, &tied_pairs[k].value);
  });

  NumericVector net(n), ties(n), tied(range.size());
  for (size_t t = 0; t < tables.size(); ++t) {
    for (int s = 0; s < n; ++s) {
      net[s] += tables[t][s];
      ties[s] += tables[t][col + s];
    }
  }
  for (int k = 0; k < range.size(); ++k) tied[k] = tied_pairs[k].value;
  return List::create(Named("w") = net, Named("ties") = ties, Named("T") = tied);
}

// Boundaries of the row blocks of n subjects: block t is rows [b_t, b_{t+1}).
IntegerVector cpp_row_blocks(int n, int blocks) {
  // NA arrives as INT_MIN, which the plan's arithmetic (n - 1) cannot hold
  if (n == NA_INTEGER || n < 0) stop("n must be a number of rows, at least 0");
  const std::vector<int> bounds = korvat::row_blocks(n, blocks);
  return IntegerVector(bounds.begin(), bounds.end());
}
