// The housekeeping tasks that report the builds of the vector code and the
// plans' row blocks; cpp_housekeeping() (interrupts.cpp) runs the one its
// `task` names.
#ifndef KORVAT_HOUSEKEEPING_H
#define KORVAT_HOUSEKEEPING_H

#include <Rcpp.h>

#include <string>

// The build of the outcome pass that runs and those this processor runs;
// `which` (non-empty) selects one, "auto" the widest (kernel_choice.cpp).
Rcpp::List housekeeping_outcome_kernel(const std::string& which);
// The vector build of the totals engine's eta-only evaluation.
std::string housekeeping_totals_kernel();
// Boundaries of the row blocks of n subjects: block t is rows [b_t, b_{t+1})
// (blocks.cpp).
Rcpp::IntegerVector housekeeping_row_blocks(int n, int blocks);

#endif
