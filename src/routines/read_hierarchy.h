// Reading the hierarchy list that R passes into the plain rules of the core
// (rules/hierarchy.h, rules/rule_checks.h), and checking it against the
// data matrix before any pair is compared.
#ifndef KORVAT_READ_HIERARCHY_H
#define KORVAT_READ_HIERARCHY_H

#include <Rcpp.h>

#include <vector>

#include "../rules/hierarchy.h"
#include "../rules/rule_checks.h"

namespace korvat {

// One rule per list element, in list order; the seven keys "type", "col",
// "col2", "elig", "na_rule", "sign", "thr" are required, "ctie" and
// "incl" are optional (0 when absent).
Hierarchy read_hierarchy(const Rcpp::List& hierarchy);

// The hierarchy every routine that compares subjects uses: read, and checked
// against the data's columns and the shared-window rules' event times.
Hierarchy read_checked_hierarchy(const Rcpp::List& hierarchy, const Rcpp::NumericMatrix& data);

// The optional "km" key of each rule: true asks for Kaplan-Meier scoring of
// the pairs censoring leaves open (km/km_tables.h).
std::vector<int> read_km_flags(const Rcpp::List& hierarchy);

// The checked hierarchy and, with `km`, the rules' Kaplan-Meier flags, read
// in that order (so a list wrong in both ways is refused for its columns).
Rules read_rules(const Rcpp::List& hierarchy, const Rcpp::NumericMatrix& data, bool km);

// Sets form, fu, times and n_times of r from one element of the list (the
// optional keys of the shared-window rules: "fu", the 0-based follow-up
// column, makes a time-to-event rule compare over the shared follow-up; "fu"
// with "times", a double vector of every subject's event times, makes a
// recurrent-event rule, col: index of the subject's first time, col2: its
// number of times). in_place says that the element is the argument's own
// list, not a copy made by as.list, so that the times stay valid for the
// whole call.
void read_window_keys(SEXP element, bool in_place, int level, ComparisonRule& r);

}  // namespace korvat

#endif
