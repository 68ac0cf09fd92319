// Argument checks of plain values, run before any work on the calling
// thread: they turn input that would make the core read outside a vector
// into an error naming the argument (korvat::InputError).
#ifndef KORVAT_ERRORS_CHECKS_H
#define KORVAT_ERRORS_CHECKS_H

#include <cstdint>

#include "fail.h"

namespace korvat {

// Stops unless vector `name` has at least `need` elements.
inline void check_min_length(int64_t have, int64_t need, const char* name, const char* what) {
  if (have < need)
    fail("%s must have at least %.0f elements (%s), not %.0f", name, static_cast<double>(need),
         what, static_cast<double>(have));
}

// Stops unless a coefficient vector has one entry per column of X.
inline void check_coef_length(int64_t have, int64_t p, const char* name) {
  if (have != p)
    fail("%s must have one element per column of X (%.0f), not %.0f", name,
         static_cast<double>(p), static_cast<double>(have));
}

// Stops unless the model has at least one parameter and X at least one row.
inline void check_model_shape(int64_t n, int64_t p, bool use_delta) {
  if (n < 1) fail("X must have at least one row");
  if (p == 0 && !use_delta)
    fail("the model has no parameter: X has no columns and use_delta is false");
}

}  // namespace korvat

#endif
