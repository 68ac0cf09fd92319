#include "plans.h"

#include <algorithm>
#include <map>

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
    if (mid == kMissingInt || end == kMissingInt || mid < start || end < mid || end > n)
      fail("bounds must ascend from 0 to the number of rows of data (%d); stratum %d does not",
                 n, static_cast<int>(s / 2 + 1));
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
  std::vector<double> row_pairs(c.row.size());
  for (size_t i = 0; i < row_pairs.size(); ++i)
    row_pairs[i] = static_cast<double>(c.hi[i] - c.lo[i]);
  c.cut = cut_rows(row_pairs, c.pairs, blocks);
  return c;
}

std::vector<int> cut_rows(const std::vector<double>& row_pairs, double pairs, int blocks) {
  const int m = static_cast<int>(row_pairs.size());
  std::vector<int> cut(1, 0);
  double cum = 0.0;
  int64_t k = 1;
  for (int i = 0; i < m; ++i) {
    cum += row_pairs[i];
    while (k < blocks && cum >= pairs * static_cast<double>(k) / blocks) {
      if (cut.back() < i + 1) cut.push_back(i + 1);
      ++k;
    }
  }
  if (cut.back() != m) cut.push_back(m);
  return cut;
}

BlockSet group_pair_blocks(int n, const int* group, int blocks, int threads) {
  // pairs of row a: the subjects after a outside its group
  std::vector<double> row_pairs(n, 0.0);
  std::map<int, double> after;  // subjects after a, per group
  for (int a = n - 1; a >= 0; --a) {
    double& same = after[group[a]];
    row_pairs[a] = static_cast<double>(n - 1 - a) - same;
    same += 1.0;
  }
  double pairs = 0.0;
  for (int a = 0; a < n; ++a) pairs += row_pairs[a];
  return BlockSet(cut_rows(row_pairs, pairs, std::max(blocks, 1)), pairs, threads);
}

ListRuns list_runs(int64_t m, int blocks) {
  ListRuns l;
  l.m = m;
  l.runs = static_cast<int>(std::max<int64_t>(1, std::min<int64_t>(blocks, m)));
  return l;
}

BlockSet list_blocks(const ListRuns& runs, double work, int threads) {
  std::vector<int> cut(static_cast<size_t>(runs.runs) + 1);
  for (int t = 0; t <= runs.runs; ++t) cut[t] = t;
  return BlockSet(cut, work, threads);
}

BlockSet chunk_blocks(int first, int last, int size, double work, int threads) {
  std::vector<int> cut(1, first);
  for (int a = first; a < last; a += size) cut.push_back(std::min(last, a + size));
  return BlockSet(cut, work, threads);
}

BlockSet cross_pair_blocks(const CrossRows& c, int threads) {
  return checked(c.cut, c.pairs, threads, 0, static_cast<int>(c.cut.size()) - 1);
}

BlockSet cross_pair_blocks(const CrossRows& c, int threads, int block_from, int block_to) {
  return checked(c.cut, c.pairs, threads, block_from, block_to);
}

}  // namespace korvat
