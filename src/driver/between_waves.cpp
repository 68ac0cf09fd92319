// What the scans do between waves of blocks, on R's thread: time the waves,
// look for a user interrupt, and keep the thread team from hurting a busy
// machine (no team in a forked child, no idle threads left spinning).
#include <algorithm>
#include <chrono>
#include <cstdio>

#ifdef _OPENMP
#include <omp.h>
#endif

#ifndef _WIN32
#include <pthread.h>
#include <unistd.h>
#endif

#include "parallel_scan.h"
#include "serial_runs.h"

namespace korvat {

namespace {

// A wave ends at the first piece of work done past this time, and the team
// joins: 0.2 s keeps whole waves within 0.3 s.
const double kWaveSeconds = 0.2;
double wave_target = kWaveSeconds;
// Interrupt checks closer together than this are skipped: a fit may run
// thousands of short scans.
const double kCheckSeconds = 0.02;


double last_check = 0.0;
bool team_used = false;
bool forked = false;

#ifndef _WIN32
void mark_forked() { forked = true; }
const int fork_hook = pthread_atfork(nullptr, nullptr, &mark_forked);
#endif

void (*interrupt_poll)() = nullptr;

WaveLog log_of_waves;

}  // namespace

double now_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

WaveLog wave_log() { return log_of_waves; }
void reset_wave_log() { log_of_waves = WaveLog(); }
void note_wave(double took, int resumed) {
  log_of_waves.waves += 1.0;
  log_of_waves.resumed += resumed;
  if (took > log_of_waves.longest) log_of_waves.longest = took;
}

double wave_seconds() { return wave_target; }
void set_wave_seconds(double seconds) { wave_target = seconds >= 0 ? seconds : kWaveSeconds; }

bool in_forked_child() { return forked; }

void note_team_used() { team_used = true; }

void set_interrupt_poll(void (*poll)()) { interrupt_poll = poll; }

void check_interrupt() {
  const double t = now_seconds();
  if (t - last_check < kCheckSeconds) return;
  last_check = t;
  if (interrupt_poll != nullptr) interrupt_poll();
}

namespace {
double serial_last = 0.0;
}  // namespace

void serial_looks_start() { serial_last = now_seconds(); }

void serial_look() {
  const double t = now_seconds();
  if (t - serial_last < kCheckSeconds) return;
  note_wave(t - serial_last, 0);
  check_interrupt();
  serial_last = now_seconds();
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
