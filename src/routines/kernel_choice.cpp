// Which build of the outcome pass runs: reported for benchmarks and bug
// reports, and selectable so that every build this processor supports can be
// checked against the others.
#include <Rcpp.h>

#include "../kernels/outcome_pass.h"

using namespace Rcpp;

List cpp_outcome_kernel(std::string which) {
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
