// The one driver of every pass over pairs.
//
// A pass is three things: the pairs it visits (a pair set: every pair of a
// cohort, the pairs across two groups of each stratum, the pairs of
// different groups in row order, the runs of an explicit list: plans.h),
// cut into a BlockSet plan of near-equal pair counts; what it does per pair
// (the vector kernels and gathers of sums/, the Kaplan-Meier influence, the
// model terms of reference/ and fit/); and how it holds its work (Pass: the
// records or scratch slots of its blocks). drive() runs a contiguous range of
// the plan's blocks (all of them in one process; a cluster worker's share
// otherwise) on an explicit team of threads, in waves with an interrupt check
// between them, and hands the blocks' records to the caller's merge in block
// order. Every sum a merge keeps is therefore taken over the blocks in block
// order, whatever the team and wherever the waves end, and a worker's range
// merged after the ranges before it gives the single process's result (to
// the bit wherever the records are whole numbers of pairs). scan_pairs() is
// drive() for the passes whose records are one type; run_serial()
// (serial_runs.h) is drive() over a list on R's thread. No other code opens
// a parallel region (tools/check-layers.sh).
#ifndef KORVAT_PAIR_SCAN_H
#define KORVAT_PAIR_SCAN_H

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

#include "../schema/schema.h"
#include "parallel_scan.h"

#ifdef _OPENMP
#include <omp.h>
#endif

namespace korvat {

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

// How a pass holds its work while its blocks run.
struct Pass {
  // Work spaces the pass holds (records, or a thread's scratch): block t of
  // the range uses slot (t - from) % slots, after block t - slots.
  int slots;
  // True when a slot keeps its block's record until merge(t, slot) has taken
  // it on R's thread (between waves, in block order): the slot then goes to
  // its next block. False when a block leaves its slot ready for the next
  // (scratch it empties, or records held one per block outside the driver):
  // the slot goes on to its next block at once, on the same thread.
  bool merged;
  // Items of a block's span done in one call of the body.
  int64_t step;
  Pass(int slot_count, bool merged_between_waves, int64_t piece)
      : slots(slot_count), merged(merged_between_waves), step(piece) {}
};

// Records held outside the driver, one per block of the plan.
inline Pass own_records(int64_t step = 1) { return Pass(2147483647, false, step); }

// `slots` work spaces (a thread's scratch) that each block leaves as it found
// them, its results in records held outside.
inline Pass scratch_slots(int slots, int64_t step = 1) { return Pass(slots, false, step); }

// `slots` records, each merged on R's thread before its next block.
inline Pass merged_records(int slots, int64_t step = 1) { return Pass(slots, true, step); }

// The rows first .. end - 1 of each block of a plan, as items of its span.
struct BlockRows {
  const int* bounds;
  explicit BlockRows(const BlockSet& set) : bounds(set.bounds.data()) {}
  std::pair<int64_t, int64_t> operator()(int t) const {
    return std::pair<int64_t, int64_t>(bounds[t], bounds[t + 1]);
  }
};

// A block as one item: the body takes it whole.
inline std::pair<int64_t, int64_t> whole_block(int) { return std::pair<int64_t, int64_t>(0, 1); }

// The one driver of every pass over pairs. Runs the blocks set.from ..
// set.to - 1 of a plan on set.team threads: body(t, a, b, slot, thread) does
// the items [a, b) of block t's span [span(t).first, span(t).second) (rows,
// chunks of second subjects, runs of a pair list: whatever the pass counts)
// in the work space `slot`, in pieces of at most pass.step items. A block's
// pieces run one after another and in item order, each on one thread, so a
// body that adds a block's items into the block's own record, item by item,
// gives the same bits however the items are cut into pieces and whichever
// threads run them; only where a wave ends depends on the clock, never what
// is summed.
//
// A wave lasts about wave_seconds(): each thread works on its block until the
// block's items end or the wave's time is up, and takes the next open block
// while time remains; a block whose wave ended midway resumes in the next
// wave at its next piece. The lowest open block of every wave makes at least
// one piece of progress. Between waves the team has joined; R's thread merges
// the blocks finished so far in block order (merged passes: merge(t, slot),
// then open(t', slot) before the slot's next block t' starts: clear the
// record), and looks for an interrupt. body must not throw, call R or
// allocate; span runs on either side. With one thread no parallel region is
// opened (a forked child's runtime may not survive one).
//
// A cluster worker runs its range of the same plan: its blocks, pieces and
// merges are those of the single process, so the ranges' results merged in
// range order give the single process's.
template <class Span, class Body, class Open, class Merge>
void drive(const BlockSet& set, const Pass& pass, Span span, Body body, Open open, Merge merge) {
  const int from = set.from, to = set.to;
  if (to <= from) return;
  const int S = std::max(1, std::min(pass.slots, to - from));
  const int64_t step = std::max<int64_t>(pass.step, 1);
  const bool merged = pass.merged;
  std::vector<int> cur(S), wave_block(S);
  std::vector<int64_t> begin(S), at(S), end(S), wave_at(S);
  std::vector<char> held(S, 0);  // finished, its record waiting for the merge
  // slot s from block t of its chain on: the first block with items, or for
  // a merged pass the next block at all (an empty block's record is merged
  // as it was opened)
  auto take = [&](int s, int t) {
    for (; t < to; t += S) {
      const std::pair<int64_t, int64_t> r = span(t);
      begin[s] = r.first;
      at[s] = r.first;
      end[s] = r.second;
      if (merged || r.first < r.second) break;
    }
    cur[s] = t;
    held[s] = merged && t < to && at[s] >= end[s];
  };
  for (int s = 0; s < S; ++s) take(s, from + s);
  int next_merge = from;
  for (;;) {
    // the finished blocks in block order; their slots go to their next blocks
    while (merged && next_merge < to) {
      const int s = (next_merge - from) % S;
      if (!held[s]) break;
      merge(next_merge, s);
      ++next_merge;
      if (cur[s] + S < to) open(cur[s] + S, s);
      take(s, cur[s] + S);
    }
    int s0 = -1, busy = 0;
    for (int s = 0; s < S; ++s)
      if (cur[s] < to && !held[s]) {
        ++busy;
        if (s0 < 0 || cur[s] < cur[s0]) s0 = s;
      }
    if (busy == 0) break;
    for (int s = 0; s < S; ++s) {
      wave_block[s] = cur[s];
      wave_at[s] = at[s];
    }
    const double start = now_seconds();
    const double deadline = start + wave_seconds();
    auto work = [&](int u, int thread) {
      const int s = (s0 + u) % S;
      if (cur[s] >= to || held[s] || (u != 0 && now_seconds() >= deadline)) return;
      int t = cur[s];
      int64_t a = at[s], e = end[s];
      for (;;) {
        const int64_t b = e - a > step ? a + step : e;
        body(t, a, b, s, thread);
        a = b;
        if (a >= e) {
          if (merged) {
            held[s] = 1;
            break;
          }
          take(s, t + S);
          t = cur[s];
          if (t >= to) return;
          a = at[s];
          e = end[s];
        }
        if (now_seconds() >= deadline) break;
      }
      at[s] = a;
    };
#ifdef _OPENMP
    if (set.team > 1 && busy > 1) {
      note_team_used();
#pragma omp parallel num_threads(set.team)
      {
        const int thread = omp_get_thread_num();
#pragma omp for schedule(dynamic, 1) nowait
        for (int u = 0; u < S; ++u) work(u, thread);
      }
    } else {
      for (int u = 0; u < S; ++u) work(u, 0);
    }
#else
    for (int u = 0; u < S; ++u) work(u, 0);
#endif
    // blocks this wave worked on and left midway
    int resumed = 0;
    for (int s = 0; s < S; ++s)
      resumed += cur[s] < to && at[s] > begin[s] && at[s] < end[s] &&
                 (cur[s] != wave_block[s] || at[s] > wave_at[s]);
    note_wave(now_seconds() - start, resumed);
    check_interrupt();
  }
}

// A pass whose blocks leave their slots ready for the next: no merge.
template <class Span, class Body>
void drive(const BlockSet& set, const Pass& pass, Span span, Body body) {
  drive(set, pass, span, body, [](int, int) {}, [](int, int) {});
}

// The records form of the driver: one record type, `zero` at each block's
// start, as many records as wave_records() allows, reused wave after wave.
// fill(t, first, end, rec, thread) adds the rows first .. end - 1 of block t
// to its record, in consecutive runs of rows in order (each a multiple of
// `step` rows from the block's first row except the last), so a fill that
// adds rows as one call over all of them would gives a record that does not
// depend on where the runs were cut; merge(t, rec) takes the records in block
// order on R's thread.
template <class Record, class Fill, class Merge>
void scan_pairs(const BlockSet& set, double record_bytes, const Record& zero, Fill fill,
                Merge merge, int step = 1) {
  const int slots = std::min(wave_records(set, record_bytes), std::max(set.size(), 1));
  std::vector<Record> rec(slots, zero);
  drive(
      set, merged_records(slots, step), BlockRows(set),
      [&](int t, int64_t a, int64_t b, int s, int thread) {
        fill(t, static_cast<int>(a), static_cast<int>(b), rec[s], thread);
      },
      [&](int, int s) { rec[s] = zero; }, [&](int t, int s) { merge(t, rec[s]); });
}

}  // namespace korvat

#endif
