// Serial loops over long lists on R's thread (the explicit pair lists), cut
// into runs with an interrupt check after each: a fit on millions of pairs
// stops soon after Ctrl-C, as the scans do between their waves. The items are
// visited in the same order as by one plain loop, so sums are unchanged to
// the bit.
#ifndef KORVAT_SERIAL_RUNS_H
#define KORVAT_SERIAL_RUNS_H

#include <algorithm>
#include <cstdint>

#include "parallel_scan.h"

namespace korvat {

// Items per run: a few milliseconds of pair work. check_interrupt() itself
// looks at R at most every few milliseconds, so a shorter run only costs a
// clock read.
const int64_t kSerialRun = 65536;

// A serial pass that is not a loop over a list (the counting evaluator's
// sorts and dominance counts): serial_looks_start() where it begins, then
// serial_look() at points a few milliseconds apart, which notes the time
// since the last look in the wave log and looks for an interrupt, at most
// every few milliseconds. Never inside a parallel region.
void serial_looks_start();
void serial_look();

// body(k0, k1) for consecutive runs [k0, k1) covering [0, m). Never call it
// inside a parallel region: the check may leave by an exception.
template <class Body>
void run_serial(int64_t m, Body body) {
  for (int64_t k0 = 0; k0 < m; k0 += kSerialRun) {
    const int64_t k1 = std::min(m, k0 + kSerialRun);
    const double start = now_seconds();
    body(k0, k1);
    note_wave(now_seconds() - start, 0);
    check_interrupt();
  }
}

}  // namespace korvat

#endif
