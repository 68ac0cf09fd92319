// The comparison hierarchy and the single-rule comparator.
//
// Subject data are a column-major double array with n rows; NaN is missing.
// The comparator sits in the innermost loop of every all-pairs scan, so it
// takes the raw array and n, reads only the cells it needs and allocates
// nothing.
#ifndef KORVAT_HIERARCHY_H
#define KORVAT_HIERARCHY_H

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <vector>

#include "../schema/schema.h"
#include "window_rules.h"

namespace korvat {

struct ComparisonRule {
  int32_t type;     // legacy code: 1 = numeric; anything else = time to event
  int32_t kind;     // what the rule compares (RuleKind, schema.h): set once when the
                    // rules are read, and the only field the core asks
  int32_t col;      // compared value (or event/censoring time)
  int32_t col2;     // event indicator (time-to-event rules)
  int32_t elig;     // eligibility column, negative = every pair
  int32_t na_rule;  // numeric: 0 tie, 1 missing wins, other present wins
  double sign;      // direction
  double thr;       // a difference must exceed it strictly (or reach it, see incl)
  int32_t ctie;     // censored time equal to an event time wins when thr is 0
  int32_t incl;     // non-zero: with thr > 0, a difference equal to thr decides
  int32_t form;     // kFormClassic, kFormSharedTime or kFormRecurrent (window_rules.h)
  int32_t fu;       // follow-up column of the shared-window forms
  int32_t tiebreak = kTiebreakNone;  // recurrent events: kTiebreakFirst or kTiebreakLast breaks ties
  // Competing events scored from cumulative incidence curves: the column of
  // each competing event's own time (col then holds an infinite time with
  // the event indicator set: the event of interest never happens); -1 else.
  int32_t ctime = -1;
  // Recurrent events: every subject's times, each subject's run ascending;
  // col holds the index of a subject's first time, col2 the number of times.
  const double* times;
  int64_t n_times;

  // +1 first subject wins, -1 second wins, 0 tie. Sets *uninformative to 1
  // when censoring hides the order; never clears it.
  inline int compare(const double* values, int64_t n, int32_t a, int32_t b,
                     unsigned char* uninformative) const;

  // Threshold tests, for a positive threshold only (see kThresholdTolerance).
  // Rounding tolerance of the difference of operands xa and xb: scale times
  // the sum of their magnitudes.
  static inline double tolerance(double xa, double xb, double scale);
  // d, an exact difference in favour of one subject, decides for it.
  inline bool exceeds(double d, double tol) const {
    if (!(thr > 0)) return d > thr;
    if (incl != 0) return d > 0 && d >= thr - tol;
    return d > thr + tol;
  }
  // d, a lower bound of the difference (the favoured subject is censored, so
  // its true time is later than recorded), is known to decide. A censored
  // time exactly at the other's event time plus the threshold wins: at a tied
  // time the event comes before the censoring, as in the Kaplan-Meier
  // estimator, so the true difference is more than the threshold.
  inline bool known_beyond(double d, double tol) const { return d > 0 && d >= thr - tol; }
  // The subject censored at tc is known to have done better than the one
  // with an event at te. With threshold 0 an equal time decides by ctie.
  inline bool censored_decides(double tc, double te, double tol) const {
    if (thr > 0) return known_beyond(tc - te, tol);
    return tc - te > thr || (ctie != 0 && thr == 0.0 && tc == te);
  }
};

// With a positive threshold, a difference within this many times the sum of
// the operands' magnitudes (about four units in the last place of the larger)
// of the threshold counts as equal to it. Values recorded in decimals are not
// exact in binary: with threshold 0.2, 0.3 - 0.1 falls just below 0.2 and
// 0.8 - 0.6 just above, and both must be decided alike. With threshold 0 the
// comparison is exact: the difference of two doubles is 0 only when they are
// equal.
const double kThresholdTolerance = 2.0 * DBL_EPSILON;

inline double ComparisonRule::tolerance(double xa, double xb, double scale) {
  double s = std::fabs(xa) + std::fabs(xb);
  if (!(s <= DBL_MAX)) s = DBL_MAX;  // an infinite value still decides against a finite one
  return s * scale;
}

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
  if (kind == kKindRecurrent) {
    const double d = recurrent_difference(values + static_cast<int64_t>(fu) * n,
                                          values + static_cast<int64_t>(col) * n,
                                          values + static_cast<int64_t>(col2) * n, times, a, b) *
                     sign;
    if (d > thr) return 1;
    if (d < -thr) return -1;
    if (tiebreak != kTiebreakNone && d == 0.0) {
      // equal counts: the later first (or last) event is the better, with
      // fewer events better; the sign of the count rule turns both round
      const double t = recurrent_tiebreak(values + static_cast<int64_t>(fu) * n,
                                          values + static_cast<int64_t>(col) * n,
                                          values + static_cast<int64_t>(col2) * n, times, a, b,
                                          tiebreak) * -sign;
      if (t > 0) return 1;
      if (t < 0) return -1;
    }
    return 0;  // also an unknown follow-up: NaN compares false
  }
  const double* x = values + static_cast<int64_t>(col) * n;
  double xa = x[a], xb = x[b];
  if (kind == kKindNumeric) {
    const bool na_a = std::isnan(xa), na_b = std::isnan(xb);
    if (na_a && na_b) return 0;
    if (na_a || na_b) {
      if (na_rule == 0) return 0;
      if (na_rule == 1) return na_a ? 1 : -1;
      return na_a ? -1 : 1;
    }
    const double d = (xa - xb) * sign;
    const double tol = thr > 0 ? tolerance(xa, xb, kThresholdTolerance * std::fabs(sign)) : 0.0;
    if (exceeds(d, tol)) return 1;
    if (exceeds(-d, tol)) return -1;
    return 0;
  }
  if (std::isnan(xa) || std::isnan(xb)) return 0;
  const double* ev = values + static_cast<int64_t>(col2) * n;
  bool event_a = ev[a] > 0.5, event_b = ev[b] > 0.5;
  if (kind == kKindSharedTte &&
      !censor_at_shared_followup(values + static_cast<int64_t>(fu) * n, a, b, xa, event_a, xb,
                                 event_b))
    return 0;
  const int dir = sign > 0 ? 1 : -1;  // a sign of 0 or NaN reverses
  const double tol = thr > 0 ? tolerance(xa, xb, kThresholdTolerance) : 0.0;
  if (event_a && event_b) {
    if (xa == xb) return 0;
    if (exceeds(xa - xb, tol)) return dir;
    if (exceeds(xb - xa, tol)) return -dir;
    return 0;
  }
  if (!event_a && event_b) {
    if (censored_decides(xa, xb, tol)) return dir;
    *uninformative = 1;
    return 0;
  }
  if (event_a && !event_b) {
    if (censored_decides(xb, xa, tol)) return -dir;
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
