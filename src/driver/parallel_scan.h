// What the one pair-set driver (pair_scan.h) stands on: the row blocks of
// near-equal pair counts, the block range a pass runs (BlockSet), the size of
// its team, and what happens between waves (their length and log, the
// interrupt poll, the threads' release: between_waves.cpp).
//
// Blocks run in waves: after each wave the team has joined and R's thread
// looks for a user interrupt (or an elapsed setTimeLimit()). A wave lasts a
// fraction of a second by the clock, so a long scan stops within about a
// second of Ctrl-C, never with a thread still running.
#ifndef KORVAT_PARALLEL_SCAN_H
#define KORVAT_PARALLEL_SCAN_H

#include <cstddef>
#include <cstdint>
#include <vector>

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

// The blocks [from, to) of a plan whose boundaries are `bounds` (the one
// plan type of every pass: driver/plans.h builds them) (row indices
// for all pairs, positions in a list of row subjects for pairs across
// groups), holding `pairs` pairs in all.
struct BlockSet {
  std::vector<int> bounds;
  int n_blocks;
  int from;
  int to;
  int team;  // threads for this range

  // Every block of the plan.
  BlockSet(const std::vector<int>& cut, double pairs, int threads)
      : BlockSet(cut, pairs, threads, 0, static_cast<int>(cut.size()) - 1) {}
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

}  // namespace korvat

#endif
