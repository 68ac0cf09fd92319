// The steps of the totals engine, each read from R's values as a routine's
// parameters are; cpp_totals_model() (totals_fit.cpp) runs the one its
// `step` names.
#ifndef KORVAT_TOTALS_MODEL_H
#define KORVAT_TOTALS_MODEL_H

#include "rcpp_eigen.h"

namespace korvat {
class RoutineArgs;
}

Rcpp::List totals_model_design(Eigen::Map<Eigen::MatrixXd> X, Rcpp::IntegerVector strata,
                               bool collapse);
Rcpp::List totals_model_fit(Eigen::Map<Eigen::MatrixXd> X, Rcpp::NumericVector m,
                            Rcpp::IntegerVector stratum_end, Rcpp::NumericVector w, double T,
                            bool use_delta, Eigen::VectorXd beta_start, double log_delta_start,
                            int max_iter, double tol, double lambda_start, bool verbose,
                            int blocks, int threads, Rcpp::RObject evaluator, int evaluation);
Rcpp::List totals_model_vcov(Rcpp::NumericMatrix U, Rcpp::NumericMatrix C,
                             Eigen::Map<Eigen::MatrixXd> info, double m_pairs, int n);
// The steps that read the list as they go: the likelihood at (beta,
// log_delta) and the score sums of the covariance (totals_fit.cpp,
// totals_vcov.cpp).
SEXP totals_model_likelihood(const korvat::RoutineArgs& a);
SEXP totals_model_score_sums(const korvat::RoutineArgs& a);

#endif
