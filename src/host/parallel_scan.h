// Row blocks and the one parallel pair scan shared by every all-pairs routine.
//
// The first-subject rows are cut into blocks of near-equal pair counts; blocks
// are handed out one at a time to a team whose size is given explicitly; each
// block writes only its own record; the caller merges the records in block
// order after the region. Sums therefore never depend on the thread count.
#ifndef KORVAT_PARALLEL_SCAN_H
#define KORVAT_PARALLEL_SCAN_H

#include <vector>

namespace korvat {

// Boundaries b_0 = 0 < ... < b_B = n-1 of blocks of near-equal pair counts.
std::vector<int> row_blocks(int n, int blocks);

// min(max(threads, 1), max(processors, 1), max(n_blocks, 1)).
int team_size(int threads, int n_blocks);

// Default team size of the OpenMP runtime (at least 1).
int openmp_default_threads();

// A per-block record with 128 bytes of padding on either side, so records of
// blocks processed at the same time never share a cache line.
template <class T>
struct Spaced {
  char spacer_before[128];
  T value;
  char spacer_after[128];
  explicit Spaced(const T& v) : value(v) {}
  Spaced(const Spaced& other) : value(other.value) {}
};

struct ScanPlan {
  std::vector<int> bounds;  // row boundaries
  int n_blocks;             // bounds.size() - 1
  int team;                 // threads asked of the runtime

  ScanPlan(int n, int blocks, int threads)
      : bounds(row_blocks(n, blocks)),
        n_blocks(static_cast<int>(bounds.size()) - 1),
        team(team_size(threads, static_cast<int>(bounds.size()) - 1)) {}

  // Blocks cut by the caller (bounds ascending, from the first row index).
  ScanPlan(const std::vector<int>& cut, int threads)
      : bounds(cut),
        n_blocks(static_cast<int>(cut.size()) - 1),
        team(team_size(threads, static_cast<int>(cut.size()) - 1)) {}
};

// Runs visit(block, first_row, end_row) for every block on plan.team threads,
// dynamic schedule with one block per chunk. visit must not throw and must not
// call into R: everything it needs is allocated before.
template <class Visit>
void run_blocks(const ScanPlan& plan, Visit visit) {
  const int nb = plan.n_blocks;
  if (nb <= 0) return;
  const int* bounds = plan.bounds.data();
#ifdef _OPENMP
#pragma omp parallel num_threads(plan.team)
  {
#pragma omp for schedule(dynamic, 1) nowait
    for (int t = 0; t < nb; ++t) visit(t, bounds[t], bounds[t + 1]);
  }
#else
  for (int t = 0; t < nb; ++t) visit(t, bounds[t], bounds[t + 1]);
#endif
}

// As run_blocks, for the blocks t0 .. t1 - 1 only: one process may scan part
// of the blocks and another the rest, with the same per-block results.
template <class Visit>
void run_block_range(const ScanPlan& plan, int t0, int t1, Visit visit) {
  if (t1 <= t0) return;
  const int* bounds = plan.bounds.data();
#ifdef _OPENMP
#pragma omp parallel num_threads(plan.team)
  {
#pragma omp for schedule(dynamic, 1) nowait
    for (int t = t0; t < t1; ++t) visit(t, bounds[t], bounds[t + 1]);
  }
#else
  for (int t = t0; t < t1; ++t) visit(t, bounds[t], bounds[t + 1]);
#endif
}

}  // namespace korvat

#endif
