// Rules compared over the follow-up a pair shares (Finkelstein-Schoenfeld
// style): the window of a pair ends at the earlier of the two follow-up ends.
//
//  - shared time to event: both times are censored at the window end, then
//    compared as any time-to-event rule (so an event counts only inside the
//    window);
//  - recurrent events: the number of events each subject had up to the window
//    end, compared as a numeric difference.
//
// Recurrent event times live outside the subject matrix, in one array of all
// subjects' times, each subject's run sorted; the matrix holds per subject the
// index of its first time and the number of its times, so that rows can be
// subset or reordered like any other column. A subject's times never exceed
// its own follow-up (checked when the hierarchy is read), so the subject with
// the shorter follow-up counts all its events and only the other one needs a
// binary search: one per pair.
#ifndef KORVAT_WINDOW_RULES_H
#define KORVAT_WINDOW_RULES_H

#include <cmath>
#include <cstdint>
#include <limits>

namespace korvat {

// The form of a rule besides its type; the classic forms read no follow-up.
const int32_t kFormClassic = 0;
const int32_t kFormSharedTime = 1;  // time to event over the shared follow-up
const int32_t kFormRecurrent = 2;   // number of recurrent events over it

// How many of the ascending times t[0], ..., t[c - 1] are at most w (an
// upper bound). Halving with selects: no branch on the data but the length.
inline int32_t count_upto(const double* t, int32_t c, double w) {
  int32_t lo = 0, len = c;
  while (len > 0) {
    const int32_t half = len >> 1;
    const bool le = t[lo + half] <= w;
    lo = le ? lo + half + 1 : lo;
    len = le ? len - half - 1 : half;
  }
  return lo;
}

// Recurrent events of a minus those of b up to the shared follow-up; NaN when
// either follow-up is unknown. fu, first and count are the subjects' columns
// (first and count hold whole numbers), times the array of all event times.
inline double recurrent_difference(const double* fu, const double* first, const double* count,
                                   const double* times, int32_t a, int32_t b) {
  const double fa = fu[a], fb = fu[b];
  if (std::isnan(fa) || std::isnan(fb)) return std::numeric_limits<double>::quiet_NaN();
  const bool b_shorter = fb < fa;
  const double w = b_shorter ? fb : fa;
  const int32_t s = b_shorter ? a : b;  // the subject followed longer is searched
  const int32_t k = count_upto(times + static_cast<int64_t>(first[s]),
                               static_cast<int32_t>(count[s]), w);
  const double ca = b_shorter ? static_cast<double>(k) : count[a];
  const double cb = b_shorter ? count[b] : static_cast<double>(k);
  return ca - cb;
}

// How a recurrent rule breaks a tie of equal counts k >= 1 over the shared
// follow-up: not at all (the naive comparison), by the time of the first
// event, or by the time of the last (the k-th) event; in both cases the later
// event is the better, as having fewer events is.
const int32_t kTiebreakNone = 0;
const int32_t kTiebreakFirst = 1;
const int32_t kTiebreakLast = 2;

// With equal counts over the shared follow-up: the time of a's deciding event
// (first or k-th) minus b's; 0 when neither had an event in the window (k = 0)
// and NaN when either follow-up is unknown. Each subject's events up to the
// window end are its first k times, whichever subject was followed longer.
inline double recurrent_tiebreak(const double* fu, const double* first, const double* count,
                                 const double* times, int32_t a, int32_t b, int32_t mode) {
  const double fa = fu[a], fb = fu[b];
  if (std::isnan(fa) || std::isnan(fb)) return std::numeric_limits<double>::quiet_NaN();
  const double w = fb < fa ? fb : fa;
  const double* ta = times + static_cast<int64_t>(first[a]);
  const double* tb = times + static_cast<int64_t>(first[b]);
  const int32_t k = count_upto(ta, static_cast<int32_t>(count[a]), w);
  if (k == 0) return 0.0;
  const int32_t j = mode == kTiebreakFirst ? 0 : k - 1;
  return ta[j] - tb[j];
}

// Censors both subjects of a time-to-event rule at the end of their shared
// follow-up: an event after it becomes a censoring there. Returns false when
// either follow-up is unknown (the rule then does not decide the pair).
inline bool censor_at_shared_followup(const double* fu, int32_t a, int32_t b, double& xa,
                                      bool& event_a, double& xb, bool& event_b) {
  const double fa = fu[a], fb = fu[b];
  if (std::isnan(fa) || std::isnan(fb)) return false;
  const double w = fb < fa ? fb : fa;
  event_a = event_a && xa <= w;
  event_b = event_b && xb <= w;
  xa = xa < w ? xa : w;
  xb = xb < w ? xb : w;
  return true;
}

}  // namespace korvat

#endif
