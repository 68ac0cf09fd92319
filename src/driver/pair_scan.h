// The one driver of the pair scans.
//
// A scan is three things: the pairs it visits (every pair of a cohort, or the
// pairs across two groups of each stratum), cut into blocks of near-equal
// pair counts; the scoring of every rule (the branch-free pass, with the
// Kaplan-Meier tables when a rule asks for them: scoring.h); and what it
// gathers per block (level counts, per-subject totals, cross-group sums, the
// per-level sums of two groups: gathers.h). The driver runs a contiguous range
// of the blocks (all of them in one process; a cluster worker's share
// otherwise) on an explicit team of threads and hands the blocks' records to
// the caller's merge in block order, a wave at a time. Every sum a merge keeps
// is therefore taken over the blocks in block order, whatever the team, and a
// worker's range merged after the ranges before it gives the single process's
// result (to the bit wherever the records are whole numbers of pairs).
#ifndef KORVAT_PAIR_SCAN_H
#define KORVAT_PAIR_SCAN_H

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

#include "../schema/schema.h"
#include "parallel_scan.h"

namespace korvat {

// The blocks [from, to) of a plan whose boundaries are `bounds` (row indices
// for all pairs, positions in a list of row subjects for pairs across
// groups), holding `pairs` pairs in all.
struct BlockSet {
  std::vector<int> bounds;
  int n_blocks;
  int from;
  int to;
  int team;  // threads for this range

  BlockSet(const std::vector<int>& cut, double pairs, int threads, int block_from, int block_to)
      : bounds(cut),
        n_blocks(static_cast<int>(cut.size()) - 1),
        from(block_from),
        to(block_to),
        team(team_size(threads, width(block_from, block_to),
                       n_blocks > 0 ? pairs * width(block_from, block_to) / n_blocks : 0.0)) {}
  // Block numbers are checked by the caller after construction (check_range):
  // NA arrives as INT_MIN, whose difference an int cannot hold.
  static int width(int block_from, int block_to) {
    const long long w = static_cast<long long>(block_to) - block_from;
    return w <= 0 ? 0 : (w > 2147483647LL ? 2147483647 : static_cast<int>(w));
  }
  int size() const { return to - from; }
  bool in_range() const { return from >= 0 && to >= from && to <= n_blocks; }
};

// Records of a wave: at least four per thread (kWaveRecordsPerThread), so that the dynamic schedule
// evens out threads that run at different speeds before the team joins, and
// beyond that as many as fit in kWaveBytes. Fresh record memory is costly
// (each new page faults; in a virtual machine about 12 us a page), so the
// records of one wave are reused by the next rather than all allocated at once.
const double kWaveBytes = limits::kWaveBytes;

inline int wave_records(const BlockSet& set, double record_bytes) {
  const double fit = record_bytes > 0 ? kWaveBytes / record_bytes : set.size();
  const int by_memory = static_cast<int>(std::min<double>(std::max(set.size(), 1), fit));
  return std::max(limits::kWaveRecordsPerThread * std::max(set.team, 1), by_memory);
}

// Scans the blocks of `set`: fill(t, first, end, rec, thread) adds the rows
// first .. end - 1 of block t to its record (zeroed before), then merge(t,
// rec) takes the records of a wave in block order. A block's rows may come
// in several calls, consecutive runs of rows in order, from different
// threads (run_pieces: a wave of the team may end inside a block), each a
// multiple of `step` rows from the block's first row except the last; a fill
// adds rows to the record as one call over all of them would, so the record
// does not depend on where the runs were cut. fill runs on the team and must
// not throw, call R or allocate; merge runs on R's thread.
template <class Record, class Fill, class Merge>
void scan_pairs(const BlockSet& set, double record_bytes, const Record& zero, Fill fill,
                Merge merge, int step = 1) {
  const int wave = wave_records(set, record_bytes);
  std::vector<Record> rec(std::min(wave, std::max(set.size(), 1)), zero);
  const int* bounds = set.bounds.data();
  for (int w0 = set.from; w0 < set.to; w0 += wave) {
    const int w1 = std::min(w0 + wave, set.to);
    if (w0 > set.from)
      for (int i = 0; i < w1 - w0; ++i) rec[i] = zero;
    run_pieces(
        w0, w1, set.team, step,
        [&](int t) { return std::pair<int64_t, int64_t>(bounds[t], bounds[t + 1]); },
        [&](int t, int64_t a, int64_t b, int thread) {
          fill(t, static_cast<int>(a), static_cast<int>(b), rec[t - w0], thread);
        });
    for (int t = w0; t < w1; ++t) merge(t, rec[t - w0]);
  }
}

}  // namespace korvat

#endif
