// What a sum needs from the kernels, pair by pair: each pair's outcome from
// the scoring of the pass, Gehan's or Kaplan-Meier's, a run of the vector
// kernels at a time. A gather that adds something per pair (a count, a
// weight times a model term) is then its record and a visit, without a
// kernel of its own; the fused kernels of the pass (counts_rows, totals_rows,
// cross_rows, cross_level_rows and their Kaplan-Meier forms) are the sums
// measured to need one.
#ifndef KORVAT_SUMS_PAIR_VISITS_H
#define KORVAT_SUMS_PAIR_VISITS_H

#include <algorithm>
#include <cstdint>

#include "gathers.h"

namespace korvat {

// The pairs (a, b), b = b0 .. b1 - 1 (b0 > a, b1 <= n), each handed in pair
// order to visit(b, win, loss, tie, level): with Gehan's scoring the whole
// outcome of a (1 or 0 each) and the level that decided it (L for a tie after
// the last level); with Kaplan-Meier scoring the pair's weights (won, lost,
// tied after the last level) and level -1, the weights being spread over the
// levels. Runs on the team: no allocation, no R.
template <class Visit>
inline void visit_pairs(const PairScoring& s, int a, int b0, int b1, Visit visit) {
  const OutcomeKernels& k = *s.kernels;
  if (s.km) {
    double win[kOutcomeRun + kOutcomePad], loss[kOutcomeRun + kOutcomePad],
        tie[kOutcomeRun + kOutcomePad];
    for (int c0 = b0; c0 < b1; c0 += kOutcomeRun) {
      const int cnt = std::min(kOutcomeRun, b1 - c0);
      k.km_pair_weights(*s.pass, *s.km, a, c0, cnt, win, loss, tie);
      for (int i = 0; i < cnt; ++i) visit(c0 + i, win[i], loss[i], tie[i], -1);
    }
    return;
  }
  int8_t outcome[kOutcomeRun];
  int32_t level[kOutcomeRun];
  for (int c0 = b0; c0 < b1; c0 += kOutcomeRun) {
    const int cnt = std::min(kOutcomeRun, b1 - c0);
    k.decide_run(*s.pass, a, c0, cnt, outcome, level);
    for (int i = 0; i < cnt; ++i)
      visit(c0 + i, outcome[i] == 1 ? 1.0 : 0.0, outcome[i] == -1 ? 1.0 : 0.0,
            outcome[i] == 0 ? 1.0 : 0.0, level[i]);
  }
}

}  // namespace korvat

#endif
