// The all-pairs scans restricted to a range of row blocks, returning one record
// per block (or, for per-subject tables, the range's sum). Every figure is a
// count of pairs, an integer held exactly in a double, so records merged in
// block order by the caller equal the single-process scans bit for bit.
#include <Rcpp.h>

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
  std::vector<double> counts;  // L + 1: decided at level k; last = overall ties
  double uninf;
  double cens_tie;
};

// The per-subject tables are kept per thread, not per block: a worker of a
// large cohort may hold hundreds of blocks, and n-long tables per block would
// not fit. Their cells are counts of pairs, exact in a double, so adding the
// thread tables gives the same bits as adding block tables in block order.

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
  const double* values = data.begin();
  std::vector<korvat::Spaced<RangeCounts> > rec(
      range.size(), korvat::Spaced<RangeCounts>(RangeCounts{std::vector<double>(L + 1, 0.0), 0.0, 0.0}));

  korvat::run_block_range(range, [&](int k, int r0, int r1, int) {
    RangeCounts& c = rec[k].value;
    double* counts = c.counts.data();
    for (int a = r0; a < r1; ++a) {
      for (int b = a + 1; b < n; ++b) {
        const korvat::PairDecision d = korvat::decide_pair(h, values, n, a, b);
        counts[d.level] += 1.0;
        c.uninf += d.uninformative;
        if (d.level == L && d.uninformative) c.cens_tie += 1.0;
      }
    }
  });

  NumericMatrix out(range.size(), L + 3);
  for (int k = 0; k < range.size(); ++k) {
    const RangeCounts& c = rec[k].value;
    for (int l = 0; l <= L; ++l) out(k, l) = c.counts[l];
    out(k, L + 1) = c.uninf;
    out(k, L + 2) = c.cens_tie;
  }
  return out;
}

// Cross-group sums over the range: the per-subject wins, losses and ties
// (summed over the range's blocks) and, per block, the
// cross-group pairs per level ((L + 1) x 3 values, column-major, one row per
// block).
List cpp_range_cross(List hierarchy, NumericMatrix data, IntegerVector group, int blocks,
                     int block_from, int block_to, int threads) {
  const korvat::Hierarchy h = korvat::read_checked_hierarchy(hierarchy, data);
  const int n = data.nrow();
  const int L = static_cast<int>(h.size());
  korvat::check_min_length(group.size(), n, "group", "one per row of data");
  const korvat::BlockRange range(n, blocks, block_from, block_to, threads);
  korvat::check_block_range(range.plan.n_blocks, block_from, block_to);
  const double* values = data.begin();
  const int* g = group.begin();
  const int64_t n64 = n;
  const int64_t L1 = L + 1;
  std::vector<std::vector<double> > tables(range.team,
                                           std::vector<double>(3 * static_cast<size_t>(n), 0.0));
  std::vector<std::vector<double> > levels(range.size(),
                                           std::vector<double>(3 * static_cast<size_t>(L1), 0.0));

  korvat::run_block_range(range, [&](int k, int r0, int r1, int thread) {
    double* cross = tables[thread].data();  // n x 3, column-major: wins, losses, ties
    double* lev = levels[k].data();         // (L + 1) x 3, column-major
    for (int a = r0; a < r1; ++a) {
      for (int b = a + 1; b < n; ++b) {
        if (g[a] == g[b]) continue;
        const korvat::PairDecision d = korvat::decide_pair(h, values, n, a, b);
        const int l = d.level;
        if (d.outcome == 1) {
          cross[a] += 1;
          cross[n64 + b] += 1;
          lev[l + (g[a] == 1 ? 0 : L1)] += 1;
        } else if (d.outcome == -1) {
          cross[n64 + a] += 1;
          cross[b] += 1;
          lev[l + (g[a] == 1 ? L1 : 0)] += 1;
        } else {
          cross[2 * n64 + a] += 1;
          cross[2 * n64 + b] += 1;
          lev[L + 2 * L1] += 1;
        }
      }
    }
  });

  NumericMatrix cross_sums(n, 3), by_level(range.size(), 3 * L1);
  for (size_t t = 0; t < tables.size(); ++t)
    for (int64_t s = 0; s < 3 * n64; ++s) cross_sums[s] += tables[t][s];
  for (int k = 0; k < range.size(); ++k)
    for (int64_t c = 0; c < 3 * L1; ++c) by_level(k, c) = levels[k][c];
  return List::create(Named("cross_sums") = cross_sums, Named("by_level") = by_level);
}

// Outcome totals over the range: each subject's wins minus losses and ties
// (summed over the range's blocks), and the tied pairs of
// each block.
List cpp_range_totals(List hierarchy, NumericMatrix data, int blocks, int block_from,
                      int block_to, int threads) {
  const korvat::Hierarchy h = korvat::read_checked_hierarchy(hierarchy, data);
  const int n = data.nrow();
  const korvat::BlockRange range(n, blocks, block_from, block_to, threads);
  korvat::check_block_range(range.plan.n_blocks, block_from, block_to);
  const double* values = data.begin();
  // per thread: wins minus losses (n), then ties (n)
  std::vector<std::vector<double> > tables(range.team,
                                           std::vector<double>(2 * static_cast<size_t>(n), 0.0));
  std::vector<korvat::Spaced<double> > tied_pairs(range.size(), korvat::Spaced<double>(0.0));

  korvat::run_block_range(range, [&](int k, int r0, int r1, int thread) {
    double* net = tables[thread].data();
    double* ties = net + n;
    double tied = 0.0;
    for (int a = r0; a < r1; ++a) {
      for (int b = a + 1; b < n; ++b) {
        const int w = korvat::decide_pair(h, values, n, a, b).outcome;
        net[a] += w;
        net[b] -= w;
        if (w == 0) {
          ties[a] += 1;
          ties[b] += 1;
          tied += 1;
        }
      }
    }
    tied_pairs[k].value = tied;
  });

  NumericVector net(n), ties(n), tied(range.size());
  for (size_t t = 0; t < tables.size(); ++t) {
    for (int s = 0; s < n; ++s) {
      net[s] += tables[t][s];
      ties[s] += tables[t][n + s];
    }
  }
  for (int k = 0; k < range.size(); ++k) tied[k] = tied_pairs[k].value;
  return List::create(Named("w") = net, Named("ties") = ties, Named("T") = tied);
}

// Boundaries of the row blocks of n subjects: block t is rows [b_t, b_{t+1}).
IntegerVector cpp_row_blocks(int n, int blocks) {
  const std::vector<int> bounds = korvat::row_blocks(n, blocks);
  return IntegerVector(bounds.begin(), bounds.end());
}
