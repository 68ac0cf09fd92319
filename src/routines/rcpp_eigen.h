// RcppEigen (Rcpp with Eigen's conversions), included through this header
// only; Eigen's -Wignored-attributes warnings are switched off for the
// third-party headers and nowhere else, as explained in third_party/eigen.h.
#ifndef KORVAT_ROUTINES_RCPP_EIGEN_H
#define KORVAT_ROUTINES_RCPP_EIGEN_H

#ifndef EIGEN_PERMANENTLY_DISABLE_STUPID_WARNINGS
#define EIGEN_PERMANENTLY_DISABLE_STUPID_WARNINGS
#endif

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wignored-attributes"
#include <RcppEigen.h>
#pragma GCC diagnostic pop

#endif
