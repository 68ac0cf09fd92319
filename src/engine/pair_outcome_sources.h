// Where the covariance pass of the totals engine takes a pair's outcome from.
//
// A source is a callable (a, b0, b1, win, loss, tie) giving the outcomes of
// the pairs (a, b), b = b0 .. b1-1 (a run of second subjects that does not
// contain a, on either side of it), as seen from subject a, as three weights
// written to win[b - b0], loss[b - b0], tie[b - b0]: 1/0/0 for a win of a,
// 0/1/0 for a loss, 0/0/1 for a tie. A scoring with fractional pair scores
// (win, loss and tie probabilities) plugs in as another source with the same
// call, and so can a vectorised outcome pass that decides a run at once; the
// score pass uses nothing else.
#ifndef KORVAT_PAIR_OUTCOME_SOURCES_H
#define KORVAT_PAIR_OUTCOME_SOURCES_H

#include <cstdint>

#include <algorithm>

#include "../compare/hierarchy.h"
#include "../compare/outcome_pass.h"
#include "../compare/outcome_code.h"
#include "../pairs/pair_index.h"

namespace korvat {

inline void whole_outcome(int o, double& win, double& loss, double& tie) {
  win = o > 0 ? 1.0 : 0.0;
  loss = o < 0 ? 1.0 : 0.0;
  tie = o == 0 ? 1.0 : 0.0;
}

// Decided on the hierarchy, always with the lower-numbered subject first (the
// orientation of every other scan), then seen from a.
struct HierarchyPairSource {
  const Hierarchy* hierarchy;
  const double* values;  // column-major, n rows
  int64_t n;
  inline void operator()(int32_t a, int32_t b0, int32_t b1, double* win, double* loss,
                         double* tie) const {
    for (int32_t b = b0; b < b1; ++b) {
      const int o = a < b ? pair_outcome(*hierarchy, values, n, a, b)
                          : -pair_outcome(*hierarchy, values, n, b, a);
      whole_outcome(o, win[b - b0], loss[b - b0], tie[b - b0]);
    }
  }
};

// Decided a run at a time by the branch-free outcome pass. Every rule is
// antisymmetric, so subject a may come first whichever side of a the run lies
// on. The run buffers live on the stack: nothing is allocated per call.
struct PassPairSource {
  const OutcomePlan* plan;
  const OutcomeKernels* kernels;
  inline void operator()(int32_t a, int32_t b0, int32_t b1, double* win, double* loss,
                         double* tie) const {
    int8_t out[kOutcomeRun];
    int32_t lev[kOutcomeRun];
    for (int32_t s = b0; s < b1; s += kOutcomeRun) {
      const int cnt = std::min<int32_t>(kOutcomeRun, b1 - s);
      kernels->decide_run(*plan, a, s, cnt, out, lev);
      for (int j = 0; j < cnt; ++j)
        whole_outcome(out[j], win[s - b0 + j], loss[s - b0 + j], tie[s - b0 + j]);
    }
  }
};

// Read from the compact one-byte store of all pairs.
struct CompactPairSource {
  const uint8_t* codes;
  int64_t n;
  inline void operator()(int32_t a, int32_t b0, int32_t b1, double* win, double* loss,
                         double* tie) const {
    for (int32_t b = b0; b < b1; ++b) {
      const int o = a < b ? decode_outcome(codes[pair_index(a, b, n)])
                          : -decode_outcome(codes[pair_index(b, a, n)]);
      whole_outcome(o, win[b - b0], loss[b - b0], tie[b - b0]);
    }
  }
};

}  // namespace korvat

#endif
