// The comparison hierarchy and the single-rule comparator.
//
// Subject data are a column-major double array with n rows; NaN is missing.
// The comparator sits in the innermost loop of every all-pairs scan, so it
// takes the raw array and n, reads only the cells it needs and allocates
// nothing.
#ifndef KORVAT_HIERARCHY_H
#define KORVAT_HIERARCHY_H

#include <cmath>
#include <cstdint>
#include <vector>

#include "window_rules.h"

namespace korvat {

struct ComparisonRule {
  int32_t type;     // 1 = numeric; anything else = time to event
  int32_t col;      // compared value (or event/censoring time)
  int32_t col2;     // event indicator (time-to-event rules)
  int32_t elig;     // eligibility column, negative = every pair
  int32_t na_rule;  // numeric: 0 tie, 1 missing wins, other present wins
  double sign;      // direction
  double thr;       // a difference must exceed it strictly
  int32_t ctie;     // censored time equal to an event time wins when thr is 0
  int32_t form;     // kFormClassic, kFormSharedTime or kFormRecurrent (window_rules.h)
  int32_t fu;       // follow-up column of the shared-window forms
  // Recurrent events: every subject's times, each subject's run ascending;
  // col holds the index of a subject's first time, col2 the number of times.
  const double* times;
  int64_t n_times;

  // +1 first subject wins, -1 second wins, 0 tie. Sets *uninformative to 1
  // when censoring hides the order; never clears it.
  inline int compare(const double* values, int64_t n, int32_t a, int32_t b,
                     unsigned char* uninformative) const;
};

typedef std::vector<ComparisonRule> Hierarchy;

struct PairDecision {
  int outcome;        // +1, -1 or 0
  int level;          // 0-based index of the deciding rule; L for a tie
  int uninformative;  // 0 or 1
};

inline int ComparisonRule::compare(const double* values, int64_t n, int32_t a, int32_t b,
                                   unsigned char* uninformative) const {
  if (elig >= 0) {
    const double* e = values + static_cast<int64_t>(elig) * n;
    const double ea = e[a], eb = e[b];
    if (std::isnan(ea) || std::isnan(eb) || ea == 0.0 || eb == 0.0) return 0;
  }
  if (form == kFormRecurrent) {
    const double d = recurrent_difference(values + static_cast<int64_t>(fu) * n,
                                          values + static_cast<int64_t>(col) * n,
                                          values + static_cast<int64_t>(col2) * n, times, a, b) *
                     sign;
    if (d > thr) return 1;
    if (d < -thr) return -1;
    return 0;  // also an unknown follow-up: NaN compares false
  }
  const double* x = values + static_cast<int64_t>(col) * n;
  double xa = x[a], xb = x[b];
  if (type == 1) {
    const bool na_a = std::isnan(xa), na_b = std::isnan(xb);
    if (na_a && na_b) return 0;
    if (na_a || na_b) {
      if (na_rule == 0) return 0;
      if (na_rule == 1) return na_a ? 1 : -1;
      return na_a ? -1 : 1;
    }
    const double d = (xa - xb) * sign;
    if (d > thr) return 1;
    if (d < -thr) return -1;
    return 0;
  }
  if (std::isnan(xa) || std::isnan(xb)) return 0;
  const double* ev = values + static_cast<int64_t>(col2) * n;
  bool event_a = ev[a] > 0.5, event_b = ev[b] > 0.5;
  if (form == kFormSharedTime &&
      !censor_at_shared_followup(values + static_cast<int64_t>(fu) * n, a, b, xa, event_a, xb,
                                 event_b))
    return 0;
  const int dir = sign > 0 ? 1 : -1;  // a sign of 0 or NaN reverses
  if (event_a && event_b) {
    if (xa == xb) return 0;
    if (xa - xb > thr) return dir;
    if (xa - xb < -thr) return -dir;
    return 0;
  }
  if (!event_a && event_b) {
    if (xa - xb > thr) return dir;
    if (ctie != 0 && thr == 0.0 && xa == xb) return dir;
    *uninformative = 1;
    return 0;
  }
  if (event_a && !event_b) {
    if (xb - xa > thr) return -dir;
    if (ctie != 0 && thr == 0.0 && xa == xb) return -dir;
    *uninformative = 1;
    return 0;
  }
  *uninformative = 1;
  return 0;
}

// Walks the rules in order; the first that does not tie decides the pair.
inline PairDecision decide_pair(const Hierarchy& h, const double* values, int64_t n, int32_t a,
                                int32_t b) {
  unsigned char flag = 0;
  const int L = static_cast<int>(h.size());
  for (int k = 0; k < L; ++k) {
    const int g = h[k].compare(values, n, a, b, &flag);
    if (g != 0) return PairDecision{g, k, flag};
  }
  return PairDecision{0, L, flag};
}

// Outcome only, for paths that need neither level nor flag.
inline int pair_outcome(const Hierarchy& h, const double* values, int64_t n, int32_t a, int32_t b) {
  return decide_pair(h, values, n, a, b).outcome;
}

}  // namespace korvat

#endif
