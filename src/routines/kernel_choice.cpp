// Which builds of the vector code run, reported for benchmarks and bug
// reports: the outcome pass's, selectable so that every build this processor
// supports can be checked against the others, and the totals engine's
// eta-only evaluation (the housekeeping tasks "outcome_kernel" and
// "totals_kernel").
#include <Rcpp.h>

#include "../fit/eta_simd.h"
#include "../kernels/outcome_pass.h"
#include "housekeeping.h"

using namespace Rcpp;

List housekeeping_outcome_kernel(const std::string& which) {
  if (!which.empty() && !korvat::select_outcome_kernels(which.c_str())) {
    std::string avail;
    for (const char* name : korvat::outcome_kernel_names()) avail += std::string(" \"") + name + "\"";
    stop("which must be \"auto\" or one of the builds this processor runs:%s (got \"%s\")",
         avail.c_str(), which.c_str());
  }
  CharacterVector available;
  for (const char* name : korvat::outcome_kernel_names()) available.push_back(name);
  return List::create(Named("active") = std::string(korvat::outcome_kernels().name),
                      Named("available") = available);
}

std::string housekeeping_totals_kernel() { return korvat::eta_kernel_name(); }
