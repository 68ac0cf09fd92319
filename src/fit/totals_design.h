// The covariates as the totals engine sees them: subjects with identical
// covariate rows (within a stratum) merged into one group carrying its
// multiplicity, groups ordered by stratum so that the partners of a group are
// the groups after it up to the end of its stratum.
#ifndef KORVAT_TOTALS_DESIGN_H
#define KORVAT_TOTALS_DESIGN_H

#include "../third_party/eigen.h"

#include <vector>

namespace korvat {

struct TotalsDesign {
  Eigen::MatrixXd X;            // K x p, centred group rows
  std::vector<double> Xr;       // the same, row-major
  std::vector<double> m;        // K multiplicities
  std::vector<int> stratum_end; // K: one past the last group of the group's stratum
  int K() const { return static_cast<int>(X.rows()); }
  int p() const { return static_cast<int>(X.cols()); }
};

}  // namespace korvat

#endif
