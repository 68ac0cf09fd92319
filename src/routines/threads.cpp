// The runtime's team size for R. Declared in call_frame.h with the other
// routines; not included here, where it would bring all of Rcpp and Eigen to
// a one-line function.
#include "../driver/parallel_scan.h"

// The runtime's current default team size, for R to choose `threads` from.
int cpp_openmp_threads() { return korvat::openmp_default_threads(); }
