/*
 * Turns the arguments of a scan into a BlockSet, for pairs within one set of subjects or across
 * two groups per stratum. Cuts come from row_blocks() for the first kind and from cross_rows_of()
 * for the second, which has to run first because its CrossRows carries the cut and the pair count.
 * Both routes end in checked(), so a block range outside the plan stops there and no BlockSet is
 * returned.
 */
#include "plans.h"

#include "../errors/fail.h"

namespace korvat {

namespace {

BlockSet checked(const std::vector<int>& cut, double pairs, int threads, int block_from,
                 int block_to) {
  const int n_blocks = static_cast<int>(cut.size()) - 1;
  BlockSet set(cut, pairs, threads, block_from, block_to);
  if (!set.in_range())
    fail("block range [%d, %d) is outside the %d blocks of the plan", block_from,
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

CrossRows cross_rows_of(const int* bounds, int64_t n_bounds, int n, int blocks) {
  if (n_bounds % 2 != 0)
    fail("bounds must hold pairs (end of the reference group, end of the stratum)");
  CrossRows c;
  int start = 0;
  for (int64_t s = 0; s < n_bounds; s += 2) {
    const int mid = bounds[s], end = bounds[s + 1];
    // Equal bounds pass: an empty first group adds no row subjects, yet its second group still
    // takes up column positions.
    if (mid == kMissingInt || end == kMissingInt || mid < start || end < mid || end > n)
      fail("bounds must ascend from 0 to the number of rows of data (%d); stratum %d does not",
                 n, static_cast<int>(s / 2 + 1));
    // With bounds {2, 5, 6, 9} and n = 9, rows 0 and 1 get columns 2 to 4 at cstart 0, and row 5
    // gets columns 6 to 8 at cstart 3; n_cols is 6 and pairs 2 * 3 + 1 * 3 = 9.
    for (int a = start; a < mid; ++a) {
      c.row.push_back(a);
      c.lo.push_back(mid);
      c.hi.push_back(end);
      c.cstart.push_back(c.n_cols);
    }
    c.n_cols += end - mid;
    c.pairs += static_cast<double>(mid - start) * (end - mid);
    start = end;
  }
  if (start != n)
    fail("bounds must end at the number of rows of data (%d), not %d", n, start);
  if (blocks < 1) fail("blocks must be at least 1");
  // blocks of near-equal pair counts along the row list
  const int m = static_cast<int>(c.row.size());
  c.cut.push_back(0);
  double cum = 0.0;
  int64_t k = 1;
  for (int i = 0; i < m; ++i) {
    cum += static_cast<double>(c.hi[i] - c.lo[i]);
    // One row may pass several thresholds; the test on cut.back() then adds its boundary once, so
    // the plan can have fewer blocks than asked for.
    while (k < blocks && cum >= c.pairs * static_cast<double>(k) / blocks) {
      if (c.cut.back() < i + 1) c.cut.push_back(i + 1);
      ++k;
    }
  }
  // Without row subjects m is 0 and cut stays {0}, a plan of no blocks.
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
