// Checks of a hierarchy against its data before any pair is compared: the
// comparator trusts that every column a rule names exists and that every
// subject's run of event times lies inside the times array, is ascending and
// ends within the subject's follow-up. Each stops with korvat::InputError
// naming the level.
#ifndef KORVAT_RULE_CHECKS_H
#define KORVAT_RULE_CHECKS_H

#include <cstdint>
#include <vector>

#include "hierarchy.h"

namespace korvat {

// A rule's hierarchy and, per rule, whether it asks for Kaplan-Meier scoring
// of the pairs censoring leaves open (empty when the caller scores by Gehan
// whatever the rules say).
struct Rules {
  Hierarchy hierarchy;
  std::vector<int> km;
};

// Stops with a message naming the level when a rule would read a column
// outside a data matrix of n_cols columns.
void check_hierarchy_columns(const Hierarchy& h, int n_cols);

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
