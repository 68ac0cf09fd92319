// The optional hierarchy keys of the shared-window rules (window_rules.h):
// "fu", the 0-based follow-up column, makes a time-to-event rule compare
// over the shared follow-up; "fu" with "times", a double vector of every
// subject's event times, makes a recurrent-event rule (col: index of the
// subject's first time, col2: its number of times). A rule without "fu"
// reads as before.
#ifndef KORVAT_WINDOW_RULES_READ_H
#define KORVAT_WINDOW_RULES_READ_H

#include <Rcpp.h>

#include "../compare/hierarchy.h"

namespace korvat {

// Sets form, fu, times and n_times of r from one element of the list;
// in_place says that the element is the argument's own list, not a copy
// made by as.list, so that the times stay valid for the whole call.
void read_window_keys(SEXP element, bool in_place, int level, ComparisonRule& r);

// Stops, naming the level and row, when a shared-window rule would read
// outside the data or the event times, or when a subject's times are not
// ascending or exceed its follow-up.
void check_window_rules(const Hierarchy& h, const double* values, int64_t n, int n_cols);

// Kaplan-Meier scoring estimates the order of pairs that each subject's own
// censoring leaves open; over a shared window both subjects are censored at
// the same time and recurrent counts are never censored, so a "km" flag on
// such a rule is refused rather than ignored.
void refuse_km_windows(const Hierarchy& h, const std::vector<int>& km);

}  // namespace korvat

#endif
