// Where the covariance pass of the totals engine takes a pair's outcome from.
//
// A source is a callable (a, b, win, loss, tie) giving the outcome of the
// pair as seen from subject a (0-based subjects, a != b, either order) as
// three weights: 1/0/0 for a win of a, 0/1/0 for a loss, 0/0/1 for a tie. A
// scoring with fractional pair scores (win, loss and tie probabilities) plugs
// in as another source with the same call; the score pass uses nothing else.
#ifndef KORVAT_PAIR_OUTCOME_SOURCES_H
#define KORVAT_PAIR_OUTCOME_SOURCES_H

#include <cstdint>

#include "../compare/hierarchy.h"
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
  inline void operator()(int32_t a, int32_t b, double& win, double& loss, double& tie) const {
    const int o = a < b ? pair_outcome(*hierarchy, values, n, a, b)
                        : -pair_outcome(*hierarchy, values, n, b, a);
    whole_outcome(o, win, loss, tie);
  }
};

// Read from the compact one-byte store of all pairs.
struct CompactPairSource {
  const uint8_t* codes;
  int64_t n;
  inline void operator()(int32_t a, int32_t b, double& win, double& loss, double& tie) const {
    const int o = a < b ? decode_outcome(codes[pair_index(a, b, n)])
                        : -decode_outcome(codes[pair_index(b, a, n)]);
    whole_outcome(o, win, loss, tie);
  }
};

}  // namespace korvat

#endif
