// Where the all-pairs model paths take a pair's outcome from: decided on the
// fly on the hierarchy, or read from the compact one-byte store. Both see the
// pair (a, b), a < b, with its 0-based pair index, and give the outcome of a.
#ifndef KORVAT_OUTCOME_SOURCE_H
#define KORVAT_OUTCOME_SOURCE_H

#include <cstdint>

#include "../rules/hierarchy.h"
#include "../rules/outcome_code.h"

namespace korvat {

struct StreamOutcomes {
  const Hierarchy* hierarchy;
  const double* values;  // subject data, column-major, n rows
  int64_t n;
  inline int operator()(int32_t a, int32_t b, int64_t) const {
    return pair_outcome(*hierarchy, values, n, a, b);
  }
};

struct CompactOutcomes {
  const uint8_t* codes;  // one byte per pair in pair order
  inline int operator()(int32_t, int32_t, int64_t index) const {
    return decode_outcome(codes[index]);
  }
};

}  // namespace korvat

#endif
