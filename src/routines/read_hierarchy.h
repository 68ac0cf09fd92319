// Reading the hierarchy list that R passes, and checking it against the data
// matrix before any pair is compared.
#ifndef KORVAT_READ_HIERARCHY_H
#define KORVAT_READ_HIERARCHY_H

#include <Rcpp.h>

#include "../compare/hierarchy.h"

namespace korvat {

// One rule per list element, in list order; the seven keys "type", "col",
// "col2", "elig", "na_rule", "sign", "thr" are required, "ctie" and
// "incl" are optional (0 when absent).
Hierarchy read_hierarchy(const Rcpp::List& hierarchy);

// Stops with a message naming the level when a rule would read a column
// outside a data matrix of n_cols columns.
void check_hierarchy_columns(const Hierarchy& h, int n_cols);

// Both of the above: the hierarchy every routine that compares subjects uses.
Hierarchy read_checked_hierarchy(const Rcpp::List& hierarchy, const Rcpp::NumericMatrix& data);

}  // namespace korvat

#endif
