// The block plans of the pair sets a pass can visit, built from a routine's
// arguments on the calling thread: every pair, the pairs across two groups of
// each stratum, the pairs of different groups in row order, and the runs of
// an explicit list (or of any list of items a pass cuts into equal runs).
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

// The pairs (a, b), a < b, of subjects of different groups (`group`, one
// value per row, in any order): row blocks of near-equal numbers of such
// pairs; rows without any form no block of their own when they come first.
BlockSet group_pair_blocks(int n, const int* group, int blocks, int threads);

// Boundaries 0 = c_0 < ... < c_B = m of blocks of rows holding near-equal
// numbers of pairs, row i holding row_pairs[i] of the `pairs` in all (at
// most `blocks` blocks; a block boundary is never repeated).
std::vector<int> cut_rows(const std::vector<double>& row_pairs, double pairs, int blocks);

// A list of m items (explicit pairs, say) in equal runs: block t of the plan
// holds the list's items begin(t) .. begin(t + 1) - 1. The block plan's
// boundaries are the run numbers (a list may be longer than an int holds).
struct ListRuns {
  int64_t m = 0;
  int runs = 0;
  int64_t begin(int t) const { return m * t / runs; }
};

// min(blocks, m) runs, at least one; `work` is what the list's items cost in
// all, counted in pairs, for the team size.
ListRuns list_runs(int64_t m, int blocks);
BlockSet list_blocks(const ListRuns& runs, double work, int threads);

// Blocks of `size` consecutive items of [first, last) (the last one shorter).
BlockSet chunk_blocks(int first, int last, int size, double work, int threads);

}  // namespace korvat

#endif
