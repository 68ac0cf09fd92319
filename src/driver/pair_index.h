// The one order of unordered pairs used everywhere: by first subject, then by
// second. All index arithmetic is signed 64-bit; r(r-1) is always even, so the
// halvings below are exact.
#ifndef KORVAT_PAIR_INDEX_H
#define KORVAT_PAIR_INDEX_H

#include <cstdint>

namespace korvat {

// Exact number of unordered pairs of n subjects (0 for n < 2).
inline int64_t pair_count(int64_t n) {
  return n < 2 ? 0 : n * (n - 1) / 2;
}

// Pairs in the rows before 0-based row r: S(r) = r(n-1) - r(r-1)/2.
inline int64_t row_start(int64_t r, int64_t n) {
  return r * (n - 1) - r * (r - 1) / 2;
}

// 0-based index of the pair (a, b), a < b, both 0-based.
inline int64_t pair_index(int64_t a, int64_t b, int64_t n) {
  return row_start(a, n) + (b - a - 1);
}

// Pair count as the double the scans report and size their stores with.
inline double pair_count_double(double n) {
  return (0.5 * n) * (n - 1.0);
}

}  // namespace korvat

#endif
