// Fitting on all pairs, streamed or from compact codes.
#include "rcpp_eigen.h"

#include "read_hierarchy.h"
#include "checks.h"
#include "../reference/all_pairs_model.h"
#include "../reference/optimizer.h"
#include "fit_result_list.h"

using namespace Rcpp;

namespace korvat {

namespace {

// Both entry points share this body; Source only has to return the outcome of a for (a, b, index),
// and its call is resolved at compile time, so the pair loop needs no virtual dispatch.
template <class Source>
List fit_all_pairs(const Source& source, const AllPairsDesign& d, bool use_delta,
                   const Eigen::VectorXd& beta_start, double log_delta_start, int max_iter,
                   double tol, double lambda_start, bool verbose, int blocks, int threads) {
  // Captures by reference, which holds because the optimiser uses the objective only during the
  // call below; source and d must outlive that call.
  const Objective objective = [&](const Eigen::VectorXd& beta, double log_delta,
                                  bool need_hessian, double& loglik, Eigen::VectorXd& grad,
                                  Eigen::MatrixXd& info) {
    all_pairs_objective(source, d, blocks, threads, beta, log_delta, use_delta, need_hessian,
                        loglik, grad, info);
  };
  // With max_iter at 0 or less the objective is still evaluated once, so the result describes the
  // start values.
  const OptimResult r = optimize_btd(objective, d.Xc, use_delta, beta_start, log_delta_start,
                                     max_iter, tol, lambda_start, verbose ? &Rcout : nullptr);
  return optim_result_list(r, use_delta);
}

}  // namespace

}  // namespace korvat

List cpp_stream_fit(Eigen::Map<Eigen::MatrixXd> X, List hierarchy, NumericMatrix data,
                    bool use_delta, Eigen::VectorXd beta_start, double log_delta_start,
                    int max_iter, double tol, double lambda_start, bool verbose, int blocks,
                    int threads) {
  const korvat::AllPairsDesign d =
      korvat::prepare_all_pairs_design(X, beta_start.size(), "beta_start", use_delta);
  const korvat::Hierarchy h = korvat::read_checked_hierarchy(hierarchy, data);
  // The outcomes are read from data and the covariates from X by the same subject index, so the
  // two must agree in rows.
  korvat::check_data_rows(data.nrow(), X.rows());
  // Holds bare pointers to h and to the column-major data, so both must stay alive until the fit
  // returns.
  const korvat::StreamOutcomes source{&h, data.begin(), data.nrow()};
  return korvat::fit_all_pairs(source, d, use_delta, beta_start, log_delta_start, max_iter, tol,
                               lambda_start, verbose, blocks, threads);
}

List cpp_compact_fit(Eigen::Map<Eigen::MatrixXd> X, RawVector codes, bool use_delta,
                     Eigen::VectorXd beta_start, double log_delta_start, int max_iter, double tol,
                     double lambda_start, bool verbose, int blocks, int threads) {
  const korvat::AllPairsDesign d =
      korvat::prepare_all_pairs_design(X, beta_start.size(), "beta_start", use_delta);
  // CompactOutcomes indexes the bytes without a bounds check, so the length is checked against the
  // subject count first: 4 subjects form 6 pairs, one byte each.
  korvat::check_codes_length(codes.size(), X.rows());
  const korvat::CompactOutcomes source{RAW(codes)};
  return korvat::fit_all_pairs(source, d, use_delta, beta_start, log_delta_start, max_iter, tol,
                               lambda_start, verbose, blocks, threads);
}
