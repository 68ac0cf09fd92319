// The thread housekeeping routines. Declared in call_frame.h with the other
// routines; not included here, where it would bring all of Rcpp and Eigen to
// one-line functions.
#include "../driver/parallel_scan.h"

// The runtime's current default team size, for R to choose `threads` from.
int cpp_openmp_threads() { return korvat::openmp_default_threads(); }

// After a call: the runtime's idle threads would otherwise spin for a while
// waiting for the next region, taking a processor that a busy machine needs.
void cpp_release_threads() { korvat::release_threads(); }

// Processors not taken by other running work at this moment: the processors
// online less the runnable tasks other than this one (/proc/loadavg, Linux);
// where that cannot be read, every processor.
int cpp_idle_processors() { return korvat::idle_processors(); }
