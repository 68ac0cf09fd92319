// Exact sums of doubles in 128-bit fixed point.
//
// The covariance pass visits each pair once and adds its terms to both of its
// subjects, so a subject's sums gather pieces from blocks scanned by any
// thread, or by any worker of a cluster. Floating-point addition depends on
// the order; fixed-point integer addition does not. Each piece (a double sum
// over a small tile of pairs, itself taken in a fixed order) is truncated to
// a multiple of 2^-F and added exactly, so the totals are the same bits for
// every thread count, block count and split of the blocks between processes.
//
// F is chosen from a bound B on every total's magnitude: pieces and totals
// stay below 2^(127 - kFixedHeadroomBits) * 2^-F. The truncation error of a
// piece is below 2^-F = B * 2^-(127 - kFixedHeadroomBits), far below the
// rounding of the double sums themselves. Plain C++: two 64-bit words with
// their carry, two's complement, no compiler extension.
#ifndef KORVAT_FIXED_SUM_H
#define KORVAT_FIXED_SUM_H

#include <cmath>
#include <cstdint>

namespace korvat {

const int kFixedHeadroomBits = 6;

struct Fixed128 {
  uint64_t hi;  // two's complement high word
  uint64_t lo;
};

// The scale of a pass: v is stored as v * 2^F.
struct FixedScale {
  int F;
  double down;  // 2^(F - 64): v * down has the high word as its integer part
  double up;    // 2^(64 - F)
  double unit;  // 2^-F
};

// A scale for totals of magnitude at most `bound` (finite, positive).
inline FixedScale fixed_scale_for(double bound) {
  int e = 0;
  std::frexp(bound > 1.0 ? bound : 1.0, &e);  // bound < 2^e
  FixedScale s;
  s.F = 127 - kFixedHeadroomBits - e;
  s.down = std::ldexp(1.0, s.F - 64);
  s.up = std::ldexp(1.0, 64 - s.F);
  s.unit = std::ldexp(1.0, -s.F);
  return s;
}

// acc += v, v truncated towards minus infinity to a multiple of 2^-F.
// Within the bound, |y| below is under 2^57: it fits an int64 and
// y - floor(y) is exact. A value beyond it (or not a number) is not added;
// the result says so.
inline bool fixed_add(Fixed128& acc, double v, const FixedScale& s) {
  const double y = v * s.down;
  if (!(std::fabs(y) < 4611686018427387904.0)) return false;  // 2^62
  const double h = std::floor(y);
  const uint64_t lo = static_cast<uint64_t>((y - h) * 18446744073709551616.0);
  const uint64_t hi = static_cast<uint64_t>(static_cast<int64_t>(h));
  const uint64_t sum = acc.lo + lo;
  acc.hi += hi + (sum < lo ? 1u : 0u);
  acc.lo = sum;
  return true;
}

inline void fixed_merge(Fixed128& acc, const Fixed128& x) {
  const uint64_t sum = acc.lo + x.lo;
  acc.hi += x.hi + (sum < x.lo ? 1u : 0u);
  acc.lo = sum;
}

inline double fixed_value(const Fixed128& x, const FixedScale& s) {
  const double hi = static_cast<double>(static_cast<int64_t>(x.hi));
  return (hi * 18446744073709551616.0 + static_cast<double>(x.lo)) * s.unit;
}

}  // namespace korvat

#endif
