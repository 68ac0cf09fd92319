// Where the covariance pass of the totals engine takes a pair's outcome from.
//
// A source of whole outcomes has outcomes(a, b0, b1, out): the outcomes of the
// pairs (a, b), b = b0 .. b1-1 (a run of second subjects after a), with a
// first, written to out[b - b0] as +1 (a wins), -1 (b wins) or 0 (a tie); out
// has room for kOutcomePad entries past the run. A
// scoring with fractional pair scores instead is a callable
// (a, b0, b1, win, loss, tie) writing the three weights (KmPassPairSource in
// kernels/km_pass.h);
// the score pass takes either.
#ifndef KORVAT_PAIR_OUTCOME_SOURCES_H
#define KORVAT_PAIR_OUTCOME_SOURCES_H

#include <cstdint>

#include <algorithm>

#include "../rules/hierarchy.h"
#include "../kernels/outcome_pass.h"
#include "../rules/outcome_code.h"
#include "../driver/pair_index.h"

namespace korvat {

// Decided on the hierarchy one pair at a time (the reference of the others).
struct HierarchyPairSource {
  const Hierarchy* hierarchy;
  const double* values;  // column-major, n rows
  int64_t n;
  inline void outcomes(int32_t a, int32_t b0, int32_t b1, double* out) const {
    for (int32_t b = b0; b < b1; ++b) out[b - b0] = pair_outcome(*hierarchy, values, n, a, b);
  }
};

// Decided a run at a time by the branch-free outcome pass.
struct PassPairSource {
  const OutcomePlan* plan;
  const OutcomeKernels* kernels;
  inline void outcomes(int32_t a, int32_t b0, int32_t b1, double* out) const {
    for (int32_t s = b0; s < b1; s += kOutcomeRun)
      kernels->outcome_values(*plan, a, s, std::min<int32_t>(kOutcomeRun, b1 - s), out + (s - b0));
  }
};

// Read from the compact one-byte store of all pairs.
struct CompactPairSource {
  const uint8_t* codes;
  int64_t n;
  inline void outcomes(int32_t a, int32_t b0, int32_t b1, double* out) const {
    const uint8_t* row = codes + pair_index(a, b0, n);
    for (int32_t b = b0; b < b1; ++b) out[b - b0] = decode_outcome(row[b - b0]);
  }
};

}  // namespace korvat

#endif
