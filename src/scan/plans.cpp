/*
 * Turns a count of subjects or a list of strata into the cut points of blocks and wraps them, with
 * a team size, in the set the scan driver runs. All-pairs cuts come straight from the row
 * partition; pairs across groups first need a row list, whose cuts then make the set. Both routes
 * share one range check, so a bad block range stops before a scan can index the boundaries.
 */
#include "plans.h"

namespace korvat {

namespace {

BlockSet checked(const std::vector<int>& cut, double pairs, int threads, int block_from,
                 int block_to) {
  const int n_blocks = static_cast<int>(cut.size()) - 1;
  BlockSet set(cut, pairs, threads, block_from, block_to);
  if (!set.in_range())
    Rcpp::stop("block range [%d, %d) is outside the %d blocks of the plan", block_from,
               block_to, n_blocks);
  return set;
}

}  // namespace

BlockSet all_pair_blocks(int n, int blocks, int threads) {
  const std::vector<int> cut = row_blocks(n, blocks);
  return checked(cut, pairs_of(n), threads, 0, static_cast<int>(cut.size()) - 1);
}

BlockSet all_pair_blocks(int n, int blocks, int threads, int block_from, int block_to) {
  return checked(row_blocks(n, blocks), pairs_of(n), threads, block_from, block_to);
}

CrossRows cross_rows_of(const Rcpp::IntegerVector& bounds, int n, int blocks) {
  if (bounds.size() % 2 != 0)
    Rcpp::stop("bounds must hold pairs (end of the reference group, end of the stratum)");
  CrossRows c;
  int start = 0;
  for (R_xlen_t s = 0; s < bounds.size(); s += 2) {
    const int mid = bounds[s], end = bounds[s + 1];
    // The start of a stratum is the end of the one before, so strata can neither overlap nor leave
    // gaps. Empty groups pass.
    if (mid == NA_INTEGER || end == NA_INTEGER || mid < start || end < mid || end > n)
      Rcpp::stop("bounds must ascend from 0 to the number of rows of data (%d); stratum %d does not",
                 n, static_cast<int>(s / 2 + 1));
    for (int a = start; a < mid; ++a) {
      c.row.push_back(a);
      c.lo.push_back(mid);
      c.hi.push_back(end);
      // Taken before n_cols grows, so a stratum's rows share one offset: bounds 2, 5, 6, 9 give
      // rows 0 and 1 offset 0 and row 5 offset 3.
      c.cstart.push_back(c.n_cols);
    }
    c.n_cols += end - mid;
    c.pairs += static_cast<double>(mid - start) * (end - mid);
    start = end;
  }
  if (start != n)
    Rcpp::stop("bounds must end at the number of rows of data (%d), not %d", n, start);
  if (blocks < 1) Rcpp::stop("blocks must be at least 1");
  // blocks of near-equal pair counts along the row list
  const int m = static_cast<int>(c.row.size());
  c.cut.push_back(0);
  double cum = 0.0;
  int64_t k = 1;
  for (int i = 0; i < m; ++i) {
    cum += static_cast<double>(c.hi[i] - c.lo[i]);
    // One long row may pass several targets but adds a single cut, so there can be fewer blocks
    // than asked for. Four rows of 3 pairs in 2 blocks have target 6, reached after the second
    // row: cuts 0, 2, 4.
    while (k < blocks && cum >= c.pairs * static_cast<double>(k) / blocks) {
      if (c.cut.back() < i + 1) c.cut.push_back(i + 1);
      ++k;
    }
  }
  // Closes the last block; without row subjects the cut stays at 0 alone, which makes zero blocks.
  if (c.cut.back() != m) c.cut.push_back(m);
  return c;
}

BlockSet cross_pair_blocks(const CrossRows& c, int threads) {
  return checked(c.cut, c.pairs, threads, 0, static_cast<int>(c.cut.size()) - 1);
}

BlockSet cross_pair_blocks(const CrossRows& c, int threads, int block_from, int block_to) {
  return checked(c.cut, c.pairs, threads, block_from, block_to);
}

}  // namespace korvat

// Boundaries of the row blocks of n subjects: block t is rows [b_t, b_{t+1}).
Rcpp::IntegerVector cpp_row_blocks(int n, int blocks) {
  // NA arrives as INT_MIN, which the plan's arithmetic (n - 1) cannot hold
  if (n == NA_INTEGER || n < 0) Rcpp::stop("n must be a number of rows, at least 0");
  const std::vector<int> bounds = korvat::row_blocks(n, blocks);
  return Rcpp::IntegerVector(bounds.begin(), bounds.end());
}
