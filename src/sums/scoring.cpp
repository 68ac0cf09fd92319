/*
 * Copies the rule hierarchy and lays out the outcome pass over the data; when a rule's flag asks
 * for Kaplan-Meier scoring, curve tables are built too.
 */
#include "scoring.h"

#include "../km/km_flags.h"

namespace korvat {

Scoring::Scoring(const Rules& rules, const double* data, int n) : h_(rules.hierarchy), n_(n) {
  pass_ = make_outcome_plan(h_, data, n_);
}

Scoring::Scoring(const Rules& rules, const double* data, int n, const int* curve,
                 int64_t curve_len, const double* weight)
    : h_(rules.hierarchy), n_(n) {
  const std::vector<int>& flags = rules.km;
  km_ = any_km(flags);
  if (km_) {
    tables_ = build_km_tables(h_, flags, data, n_, curve, check_curve_numbers(curve, curve_len, n_),
                              weight);
  }
  pass_ = make_outcome_plan(h_, data, n_);
  // Laid out from tables_, so it has to follow their build.
  if (km_) km_pass_ = make_km_plan(h_, tables_, data, n_);
}

}  // namespace korvat
