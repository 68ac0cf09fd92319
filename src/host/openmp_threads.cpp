#include "call_frame.h"
#include "parallel_scan.h"

// The runtime's current default team size, for R to choose `threads` from.
int cpp_openmp_threads() { return korvat::openmp_default_threads(); }
