// The rules' Kaplan-Meier flags (non-zero asks for Kaplan-Meier scoring of the
// pairs censoring leaves open, km_tables.h; kKmEfron with the curves closed at
// their last observed time, km_curve()) and the curve numbers of the rows.
#ifndef KORVAT_KM_FLAGS_H
#define KORVAT_KM_FLAGS_H

#include <cstdint>
#include <string>
#include <vector>

#include "../errors/fail.h"
#include "../schema/schema.h"

namespace korvat {

constexpr int kKmPeron = 1;  // curves held flat beyond their last observed time
constexpr int kKmEfron = 2;  // curves set to 0 there (Efron's tail)
// a rule with competing events: cumulative incidence curves (Aalen-Johansen)
// of the event of interest and the all-cause survival (km_tables.h)
constexpr int kKmCif = 3;

inline bool any_km(const std::vector<int>& flags) {
  for (int f : flags)
    if (f) return true;
  return false;
}

// Curve numbers 0 .. limits::kMaxCurves - 1, one per row of n (len of them given); returns their
// count (the largest plus one).
inline int check_curve_numbers(const int* curve, int64_t len, int n) {
  if (len < n)
    fail("%s must have at least %.0f elements (%s), not %.0f", "curve", static_cast<double>(n),
         "one per row of data", static_cast<double>(len));
  int G = 1;
  for (int s = 0; s < n; ++s) {
    const int c = curve[s];
    if (c < 0 || c >= limits::kMaxCurves)
      fail("curve must hold curve numbers between 0 and %d (element %d is %s)",
           limits::kMaxCurves - 1, s + 1, int_or_na(c));
    if (c + 1 > G) G = c + 1;
  }
  return G;
}

}  // namespace korvat

#endif
