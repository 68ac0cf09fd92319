// What the scans do between waves of blocks, on R's thread: time the waves,
// look for a user interrupt, and keep the thread team from hurting a busy
// machine (no team in a forked child, no idle threads left spinning).
#include <algorithm>
#include <chrono>
#include <cstdio>

#ifndef _WIN32
#include <pthread.h>
#include <unistd.h>
#endif

#include "parallel_scan.h"

namespace korvat {

namespace {

// A wave lasts about this long, so an interrupt is seen within a second even
// when the blocks of one wave run on a machine busy with other work.
const double kWaveSeconds = 0.25;
// Interrupt checks closer together than this are skipped: a fit may run
// thousands of short scans.
const double kCheckSeconds = 0.02;

double now_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

double last_check = 0.0;
bool team_used = false;
bool forked = false;

#ifndef _WIN32
void mark_forked() { forked = true; }
const int fork_hook = pthread_atfork(nullptr, nullptr, &mark_forked);
#endif

void (*interrupt_poll)() = nullptr;

}  // namespace

bool in_forked_child() { return forked; }

void note_team_used() { team_used = true; }

void set_interrupt_poll(void (*poll)()) { interrupt_poll = poll; }

void check_interrupt() {
  const double t = now_seconds();
  if (t - last_check < kCheckSeconds) return;
  last_check = t;
  if (interrupt_poll != nullptr) interrupt_poll();
}

WavePace::WavePace(int team, int n_blocks)
    : team_(std::max(team, 1)), n_blocks_(n_blocks), next_(std::max(team, 1)),
      start_(now_seconds()) {}

int WavePace::wave_end(int t0) const { return std::min(n_blocks_, t0 + next_); }

void WavePace::wave_done(int blocks) {
  const double t = now_seconds();
  const double took = std::max(t - start_, 1e-6);
  // Blocks that fill the next wave at this pace, a whole number per thread.
  const double fit = blocks * kWaveSeconds / took;
  const double cap = static_cast<double>(std::max(n_blocks_, team_));
  const int per_thread = static_cast<int>(std::min(fit, cap) / team_);
  next_ = team_ * std::max(per_thread, 1);
  check_interrupt();
  start_ = now_seconds();
}

// After a call: the runtime's idle threads would otherwise spin for a while
// waiting for the next region, taking a processor that a busy machine needs.
void release_threads() {
  if (!team_used) return;
  team_used = false;
#if defined(_OPENMP) && (_OPENMP >= 201811 || (defined(__GNUC__) && !defined(__clang__) && __GNUC__ >= 9))
  omp_pause_resource_all(omp_pause_soft);
#endif
}

// Processors not taken by other running work at this moment: the processors
// online less the runnable tasks other than this one (/proc/loadavg, Linux);
// where that cannot be read, every processor.
int idle_processors() {
#ifdef _SC_NPROCESSORS_ONLN
  const long online = sysconf(_SC_NPROCESSORS_ONLN);
  std::FILE* f = std::fopen("/proc/loadavg", "r");
  if (online < 1 || !f) {
    if (f) std::fclose(f);
    return std::max(1, static_cast<int>(online));
  }
  double l1, l5, l15;
  long running = 0, total = 0;
  const int got = std::fscanf(f, "%lf %lf %lf %ld/%ld", &l1, &l5, &l15, &running, &total);
  std::fclose(f);
  if (got != 5 || running < 1) return static_cast<int>(online);
  return static_cast<int>(std::max(1L, online - (running - 1)));
#else
  return openmp_default_threads();
#endif
}

}  // namespace korvat
