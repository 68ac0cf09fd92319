// The split of the cross pairs each level leaves undecided into neutral and
// uninformative weights, with Kaplan-Meier scoring (km_split.cpp).
#ifndef KORVAT_KM_SPLIT_H
#define KORVAT_KM_SPLIT_H

#include <vector>

#include "../rules/hierarchy.h"

namespace korvat {

// Rows 0 .. n_ref - 1 of the n x columns matrix `values` are the reference
// group (curve 0), the rest the compared group (curve 1). unknown and
// applies: n x L (0/1), a subject's outcome on each rule missing and the rule
// applying to the subject; hideable: per rule, whether censoring can hide an
// order. Adds to out (L x 2, column-major: neutral, then uninformative) the
// weights of the n_ref x (n - n_ref) pairs; the reference rows are cut into
// `blocks` blocks whose sums are added in block order, so the sums never
// depend on the threads.
void km_cross_split(const Hierarchy& h, const std::vector<int>& flags, const double* values,
                    int n, int n_ref, const int* unknown, const int* applies,
                    const int* hideable, int blocks, int threads, double* out);

}  // namespace korvat

#endif
