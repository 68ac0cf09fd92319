// Eigen, included through this header only (never <Eigen/...> directly; with
// Rcpp's conversions, through routines/rcpp_eigen.h).
//
// Eigen's packet types carry alignment attributes that GCC drops when they
// are template arguments, and it says so (-Wignored-attributes) hundreds of
// times per file. The warnings are about Eigen's own code and change nothing,
// so they are switched off for Eigen's headers alone, with a pragma GCC and
// clang both read; src/Makevars stays free of compiler flags.
//
// EIGEN_PERMANENTLY_DISABLE_STUPID_WARNINGS: the Eigen that RcppEigen ships
// has its own push of the diagnostic state commented out but not the matching
// pop, which would pop the push below and switch the warnings back on halfway
// through; the macro leaves that pop out.
#ifndef KORVAT_THIRD_PARTY_EIGEN_H
#define KORVAT_THIRD_PARTY_EIGEN_H

#ifndef EIGEN_PERMANENTLY_DISABLE_STUPID_WARNINGS
#define EIGEN_PERMANENTLY_DISABLE_STUPID_WARNINGS
#endif

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wignored-attributes"
#include <Eigen/Core>
#include <Eigen/Cholesky>
#include <Eigen/LU>
#include <Eigen/QR>
#pragma GCC diagnostic pop

#endif
