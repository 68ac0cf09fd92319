// A contiguous range of the row blocks of one plan, scanned on this process's
// threads. A cluster of R processes splits the blocks of one plan into such
// ranges; each process returns one record per block of its range and the
// caller merges all records in block order, so the result is the same as one
// process scanning every block.
#ifndef KORVAT_BLOCK_RANGE_H
#define KORVAT_BLOCK_RANGE_H

#include <algorithm>

#include "../host/parallel_scan.h"

namespace korvat {

struct BlockRange {
  ScanPlan plan;  // the whole plan: boundaries of every block
  int from;       // first block of the range
  int to;         // one past the last block
  int team;       // threads for this range

  BlockRange(int n, int blocks, int block_from, int block_to, int threads)
      : plan(n, blocks, 1), from(block_from), to(block_to),
        team(team_size(threads, width(block_from, block_to),
                       pairs_of(n) * width(block_from, block_to) / std::max(plan.n_blocks, 1))) {}
  // The range is checked after construction (check_block_range): NA block
  // numbers arrive as INT_MIN, whose difference an int cannot hold.
  static int width(int block_from, int block_to) {
    const long long w = static_cast<long long>(block_to) - block_from;
    return w <= 0 ? 0 : (w > 2147483647LL ? 2147483647 : static_cast<int>(w));
  }
  int size() const { return to - from; }
};

// Stops unless [block_from, block_to) lies within the plan's blocks.
void check_block_range(int n_blocks, int block_from, int block_to);

// Runs visit(k, first_row, end_row, thread) for the k-th block of the range (k
// from 0) on thread 0 .. range.team - 1, dynamic schedule with one block per
// chunk; visit must not throw or call R.
template <class Visit>
void scan_range(const BlockRange& range, Visit visit) {
  if (range.size() <= 0) return;
  const int* bounds = range.plan.bounds.data() + range.from;
  run_waves(0, range.size(), range.team,
            [&](int k, int thread) { visit(k, bounds[k], bounds[k + 1], thread); });
}

}  // namespace korvat

#endif
