/*
 * Builds what a scan of pairs reads: the checked hierarchy, the outcome plan over the data and,
 * when the rules' flags ask for it, Kaplan-Meier tables and the plan made from them.
 */
#include "scoring.h"

#include "../compare/km_flags.h"
#include "../routines/read_hierarchy.h"

namespace korvat {

Scoring::Scoring(const Rcpp::List& hierarchy, const Rcpp::NumericMatrix& data)
    : h_(read_checked_hierarchy(hierarchy, data)), n_(data.nrow()) {
  pass_ = make_outcome_plan(h_, data.begin(), n_);
}

Scoring::Scoring(const Rcpp::List& hierarchy, const Rcpp::NumericMatrix& data,
                 const Rcpp::IntegerVector& curve, const double* weight)
    : h_(read_checked_hierarchy(hierarchy, data)), n_(data.nrow()) {
  const std::vector<int> flags = read_km_flags(hierarchy);
  km_ = any_km(flags);
  // Without a Kaplan-Meier flag, curve and weight are neither checked nor used.
  if (km_) {
    tables_ = build_km_tables(h_, flags, data.begin(), n_, curve.begin(),
                              check_curve_numbers(curve, n_), weight);
  }
  pass_ = make_outcome_plan(h_, data.begin(), n_);
  if (km_) km_pass_ = make_km_plan(h_, tables_, data.begin(), n_);
}

}  // namespace korvat
