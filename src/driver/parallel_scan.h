// Row blocks and the waves of a parallel pair scan: what the scan driver
// (pair_scan.h) and the scans that keep their own loops (the reference model, the
// Kaplan-Meier influence) share.
//
// The first-subject rows are cut into blocks of near-equal pair counts; blocks
// are handed out one at a time to a team whose size is given explicitly; each
// block writes only its own record; the caller merges the records in block
// order after the region. Sums therefore never depend on the thread count.
//
// Blocks run in waves: after each wave the team has joined and R's thread
// looks for a user interrupt (or an elapsed setTimeLimit()). A wave lasts a
// fraction of a second at the pace of the blocks so far, so a long scan stops
// within about a second of Ctrl-C, never with a thread still running.
#ifndef KORVAT_PARALLEL_SCAN_H
#define KORVAT_PARALLEL_SCAN_H

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#ifdef _OPENMP
#include <omp.h>
#endif

namespace korvat {

// Boundaries b_0 = 0 < ... < b_B = n-1 of blocks of near-equal pair counts.
std::vector<int> row_blocks(int n, int blocks);

// Pairs a second thread needs before it pays: below this many pairs per
// thread, waking a thread costs more than it saves (on a busy machine, a
// scheduler time slice). Measured in bench/threads.R.
const double kPairsPerThread = 262144.0;

// min(max(threads, 1), max(processors, 1), max(n_blocks, 1), pairs per
// kPairsPerThread), and 1 in a forked child (mclapply), whose copy of the
// OpenMP runtime must not start a team.
int team_size(int threads, int n_blocks, double pairs);

// n (n - 1) / 2 as a double.
inline double pairs_of(int n) { return n < 2 ? 0.0 : 0.5 * n * (n - 1.0); }

// Default team size of the OpenMP runtime (at least 1).
int openmp_default_threads();

// True in a process forked from one that loaded korvat.
bool in_forked_child();

// On the calling thread, outside any parallel region: looks for a pending
// user interrupt or elapsed time limit, at most every few milliseconds, through
// the poll set below, which throws so that the C++ stack unwinds before the
// caller handles the interruption. Without a poll it only keeps the pace.
void check_interrupt();

// The poll check_interrupt() calls (routines/threads.cpp sets R's, which
// throws on a user interrupt or an elapsed setTimeLimit()).
void set_interrupt_poll(void (*poll)());

// After a call that ran a team of threads: lets the runtime's idle threads go.
void release_threads();

// Processors not busy with other work at this moment (at least 1).
int idle_processors();

// Marks that a team of more than one thread ran; release_threads() then lets
// the runtime's idle threads go instead of spinning for the next region.
void note_team_used();

// The log of the waves run since it was last reset, for measuring how soon
// a scan looks for an interrupt: the waves, the longest (seconds between two
// looks on R's thread), and the blocks a wave left unfinished for the next.
// Kept at no cost beyond a comparison per wave.
struct WaveLog {
  double waves = 0.0;
  double longest = 0.0;
  double resumed = 0.0;
};
WaveLog wave_log();
void reset_wave_log();
// After a wave of `took` seconds, `resumed` of its blocks left unfinished.
void note_wave(double took, int resumed);

// How long a wave lasts. set_wave_seconds(x) with x >= 0 sets it (0 cuts
// every wave after one row of each block: a small cohort then runs in many
// waves); x < 0 restores the default.
double wave_seconds();
void set_wave_seconds(double seconds);
double now_seconds();

// The pace of a scan: how many blocks the next wave takes so that it lasts
// about kWaveSeconds, starting with one block per thread.
class WavePace {
 public:
  WavePace(int team, int n_blocks);
  int wave_end(int t0) const;  // one past the last block of the wave from t0
  void wave_done(int blocks);  // after the team joined: times it, checks for an interrupt
 private:
  int team_;
  int n_blocks_;
  int next_;
  double start_;
};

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

// Runs body(t, thread) for t in [t0, t1) on `team` threads, in waves with an
// interrupt check between them; dynamic schedule with one block per chunk.
// body must not throw and must not call into R. With one thread no parallel
// region is opened at all (a forked child's runtime may not survive one).
template <class Body>
void run_waves(int t0, int t1, int team, Body body) {
  if (t1 <= t0) return;
  WavePace pace(team, t1 - t0);
  for (int w0 = t0; w0 < t1;) {
    const int w1 = t0 + pace.wave_end(w0 - t0);
#ifdef _OPENMP
    if (team > 1) {
      note_team_used();
#pragma omp parallel num_threads(team)
      {
        const int thread = omp_get_thread_num();
#pragma omp for schedule(dynamic, 1) nowait
        for (int t = w0; t < w1; ++t) body(t, thread);
      }
    } else {
      for (int t = w0; t < w1; ++t) body(t, 0);
    }
#else
    for (int t = w0; t < w1; ++t) body(t, 0);
#endif
    pace.wave_done(w1 - w0);
    w0 = w1;
  }
}

// Runs body(t, a, b, thread) over the items [span(t).first, span(t).second)
// of each block t0 <= t < t1 (rows, pair positions, column chunks: whatever
// the body counts), in pieces [a, b) of at most `step` items. A block's
// pieces run one after another and in item order, each on one thread, so a
// body that adds a block's items into the block's own record, item by item,
// gives the same bits however the items are cut into pieces; only where a
// wave ends depends on the clock, never what is summed.
//
// A wave lasts about wave_seconds(): each thread works on its block until the
// block's items end or the wave's time is up, and takes the next open block
// while time remains; a block whose wave ended midway resumes in the next
// wave at its next item. The first open block of every wave makes at least
// one piece of progress. Between waves the team has joined and R's thread
// looks for an interrupt. body must not throw and must not call into R; with
// one thread no parallel region is opened.
template <class Span, class Body>
void run_pieces(int t0, int t1, int team, int64_t step, Span span, Body body) {
  if (t1 <= t0) return;
  const int nb = t1 - t0;
  step = step < 1 ? 1 : step;
  std::vector<int64_t> at(static_cast<std::size_t>(nb)), end(static_cast<std::size_t>(nb)),
      from(static_cast<std::size_t>(nb));
  for (int u = 0; u < nb; ++u) {
    const auto s = span(t0 + u);
    at[u] = s.first;
    end[u] = s.second;
  }
  int open = 0;
  while (open < nb && at[open] >= end[open]) ++open;
  while (open < nb) {
    const double start = now_seconds();
    const double deadline = start + wave_seconds();
    for (int u = open; u < nb; ++u) from[u] = at[u];
    const int first = open;
    auto work = [&](int u, int thread) {
      if (at[u] >= end[u] || (u != first && now_seconds() >= deadline)) return;
      int64_t a = at[u];
      const int64_t e = end[u];
      do {
        const int64_t b = e - a > step ? a + step : e;
        body(t0 + u, a, b, thread);
        a = b;
      } while (a < e && now_seconds() < deadline);
      at[u] = a;
    };
#ifdef _OPENMP
    if (team > 1 && nb - open > 1) {
      note_team_used();
#pragma omp parallel num_threads(team)
      {
        const int thread = omp_get_thread_num();
#pragma omp for schedule(dynamic, 1) nowait
        for (int u = first; u < nb; ++u) work(u, thread);
      }
    } else {
      for (int u = first; u < nb; ++u) work(u, 0);
    }
#else
    for (int u = first; u < nb; ++u) work(u, 0);
#endif
    int resumed = 0;
    for (int u = first; u < nb; ++u) resumed += at[u] > from[u] && at[u] < end[u];
    while (open < nb && at[open] >= end[open]) ++open;
    note_wave(now_seconds() - start, resumed);
    check_interrupt();
  }
}

struct ScanPlan {
  std::vector<int> bounds;  // row boundaries
  int n_blocks;             // bounds.size() - 1
  int team;                 // threads asked of the runtime

  ScanPlan(int n, int blocks, int threads)
      : bounds(row_blocks(n, blocks)),
        n_blocks(static_cast<int>(bounds.size()) - 1),
        team(team_size(threads, static_cast<int>(bounds.size()) - 1, pairs_of(n))) {}

  // Blocks cut by the caller (bounds ascending, from the first row index),
  // holding `pairs` pairs in all.
  ScanPlan(const std::vector<int>& cut, int threads, double pairs)
      : bounds(cut),
        n_blocks(static_cast<int>(cut.size()) - 1),
        team(team_size(threads, static_cast<int>(cut.size()) - 1, pairs)) {}
};

// Runs visit(block, first_row, end_row) for every block on plan.team threads.
// visit must not throw and must not call into R: everything it needs is
// allocated before.
template <class Visit>
void run_blocks(const ScanPlan& plan, Visit visit) {
  const int* bounds = plan.bounds.data();
  run_waves(0, plan.n_blocks, plan.team,
            [&](int t, int) { visit(t, bounds[t], bounds[t + 1]); });
}

// As run_pieces, for a body whose work space belongs to a slot rather than to
// a block (a thread's scratch that a block fills and empties again): `team`
// slots, slot s taking the blocks t0 + s, t0 + s + team, ... one after
// another, so a block is begun and finished by one slot. body(t, a, b, slot)
// uses slot's work space; a slot is run by one thread at a time. Each wave
// gives every slot with work at least one piece.
template <class Span, class Body>
void run_slot_pieces(int t0, int t1, int team, int64_t step, Span span, Body body) {
  if (t1 <= t0) return;
  const int nb = t1 - t0;
  team = team < 1 ? 1 : (team > nb ? nb : team);
  step = step < 1 ? 1 : step;
  std::vector<int> cur(static_cast<std::size_t>(team));      // the slot's block (0-based)
  std::vector<int64_t> at(static_cast<std::size_t>(team)), end(static_cast<std::size_t>(team));
  auto load = [&](int s, int u) {  // the slot's next block with work, from u on
    for (; u < nb; u += team) {
      const auto r = span(t0 + u);
      if (r.first < r.second) {
        at[s] = r.first;
        end[s] = r.second;
        break;
      }
    }
    cur[s] = u;
  };
  for (int s = 0; s < team; ++s) load(s, s);
  for (;;) {
    int busy = 0;
    for (int s = 0; s < team; ++s) busy += cur[s] < nb;
    if (busy == 0) break;
    const double start = now_seconds();
    const double deadline = start + wave_seconds();
    auto work = [&](int s) {
      bool first = true;
      while (cur[s] < nb && (first || now_seconds() < deadline)) {
        first = false;
        const int64_t b = end[s] - at[s] > step ? at[s] + step : end[s];
        body(t0 + cur[s], at[s], b, s);
        at[s] = b;
        if (at[s] >= end[s]) load(s, cur[s] + team);
      }
    };
#ifdef _OPENMP
    if (team > 1) {
      note_team_used();
#pragma omp parallel for schedule(dynamic, 1) num_threads(team)
      for (int s = 0; s < team; ++s) work(s);
    } else {
      work(0);
    }
#else
    for (int s = 0; s < team; ++s) work(s);
#endif
    int resumed = 0;
    for (int s = 0; s < team; ++s) resumed += cur[s] < nb && at[s] > span(t0 + cur[s]).first;
    note_wave(now_seconds() - start, resumed);
    check_interrupt();
  }
}

// As run_blocks, with each block's rows in runs (run_pieces): visit(block,
// first_row, end_row) for consecutive runs of rows of a block, in order, each
// a multiple of `step` rows from the block's first row except its last.
template <class Visit>
void run_row_pieces(const ScanPlan& plan, int step, Visit visit) {
  const int* bounds = plan.bounds.data();
  run_pieces(
      0, plan.n_blocks, plan.team, step,
      [&](int t) { return std::pair<int64_t, int64_t>(bounds[t], bounds[t + 1]); },
      [&](int t, int64_t a, int64_t b, int) {
        visit(t, static_cast<int>(a), static_cast<int>(b));
      });
}

// As run_blocks, for the blocks t0 .. t1 - 1 only: one process may scan part
// of the blocks and another the rest, with the same per-block results.
template <class Visit>
void run_block_range(const ScanPlan& plan, int t0, int t1, Visit visit) {
  const int* bounds = plan.bounds.data();
  run_waves(t0, t1, plan.team, [&](int t, int) { visit(t, bounds[t], bounds[t + 1]); });
}

}  // namespace korvat

#endif
