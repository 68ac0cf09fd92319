// Serial loops over long lists on R's thread (the explicit pair lists), cut
// into runs with an interrupt check between waves: a fit on millions of pairs
// stops soon after Ctrl-C, as the scans do. The items are
// visited in the same order as by one plain loop, so sums are unchanged to
// the bit.
#ifndef KORVAT_SERIAL_RUNS_H
#define KORVAT_SERIAL_RUNS_H

#include <cstdint>
#include <utility>

#include "pair_scan.h"
#include "plans.h"

namespace korvat {

// Items per piece: a few milliseconds of pair work, so that a wave ends soon
// after its time.
const int64_t kSerialRun = 65536;

// A serial pass that is not a loop over a list (the counting evaluator's
// sorts and dominance counts): serial_looks_start() where it begins, then
// serial_look() at points a few milliseconds apart, which notes the time
// since the last look in the wave log and looks for an interrupt, at most
// every few milliseconds. Never inside a parallel region.
void serial_looks_start();
void serial_look();

// body(k0, k1) for consecutive runs [k0, k1) covering [0, m): the driver's
// pass over a list of m items as one block on R's thread, in pieces of
// kSerialRun items, with an interrupt check between waves. Never call it
// inside a parallel region: the check may leave by an exception.
template <class Body>
void run_serial(int64_t m, Body body) {
  if (m <= 0) return;
  const ListRuns one = list_runs(m, 1);
  drive(list_blocks(one, 0.0, 1), own_records(kSerialRun),
        [&](int) { return std::pair<int64_t, int64_t>(0, m); },
        [&](int, int64_t k0, int64_t k1, int, int) { body(k0, k1); });
}

}  // namespace korvat

#endif
