// The block plans of the two sets of pairs a scan can visit, built from a
// routine's arguments on the calling thread.
#ifndef KORVAT_SCAN_PLANS_H
#define KORVAT_SCAN_PLANS_H

#include <cstdint>
#include <vector>

#include "pair_scan.h"

namespace korvat {

// Every pair (a, b), a < b, of n subjects: all blocks of row_blocks(n,
// blocks), or those of [block_from, block_to) (stops when the range lies
// outside the plan).
BlockSet all_pair_blocks(int n, int blocks, int threads);
BlockSet all_pair_blocks(int n, int blocks, int threads, int block_from, int block_to);

// The pairs across two groups of each stratum. Rows come stratum by stratum,
// one group of the stratum first: `bounds` lists mid_1, end_1, mid_2, end_2,
// ... (0-based), stratum s holding rows end_{s-1} .. end_s - 1 and its first
// group end_{s-1} .. mid_s - 1. Each first-group subject is a row subject,
// paired with the other group of its stratum (columns lo .. hi - 1); the
// column table lists the second groups' subjects stratum by stratum.
struct CrossRows {
  std::vector<int32_t> row, lo, hi;
  std::vector<int64_t> cstart;  // position of lo in the column table
  int64_t n_cols = 0;           // second-group subjects
  std::vector<int> cut;         // block boundaries in the row list
  double pairs = 0.0;
};

CrossRows cross_rows_of(const int* bounds, int64_t n_bounds, int n, int blocks);

// All blocks of the cross plan, or those of [block_from, block_to).
BlockSet cross_pair_blocks(const CrossRows& c, int threads);
BlockSet cross_pair_blocks(const CrossRows& c, int threads, int block_from, int block_to);

}  // namespace korvat

#endif
