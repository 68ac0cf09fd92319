// Covariance of the estimates on all pairs, streamed or from compact codes.
#include "rcpp_eigen.h"

#include "read_hierarchy.h"
#include "../reference/all_pairs_model.h"
#include "../reference/covariance.h"
#include "covariance_result_list.h"

using namespace Rcpp;

namespace {

// Makes two passes over the pairs at the given estimates, one for the information and one for the
// subject scores; nothing is refitted, so beta and log_delta must come from the same model and
// design.
template <class Source>
List vcov_all_pairs(const Source& source, const korvat::AllPairsDesign& d,
                    const Eigen::VectorXd& beta, double log_delta, bool use_delta, int blocks,
                    int threads, int tile) {
  double loglik = 0.0;
  Eigen::VectorXd grad;
  Eigen::MatrixXd A_total;
  // The information is requested with need_hessian true; the log-likelihood and gradient come
  // along and are dropped.
  korvat::all_pairs_objective(source, d, blocks, threads, beta, log_delta, use_delta, true, loglik,
                              grad, A_total);
  Eigen::MatrixXd own;
  // own must be filled here before vcov_from_scores subtracts it from U'U.
  const korvat::RowMatrix U =
      korvat::all_pairs_scores(source, d, blocks, threads, tile, beta, log_delta, use_delta, own);
  const int n = static_cast<int>(d.Xc.rows());
  // The number of pairs, n(n - 1)/2, is formed in double because it outgrows a 32-bit int: n =
  // 100000 gives 99999 * 50000 = 4999950000.
  const double m = (n - 1.0) * (0.5 * n);
  return korvat::covariance_list(korvat::vcov_from_scores(U, A_total, m, n, &own));
}

// Rejects zero and negative tiles with an R error before any pass over the pairs starts.
void check_tile(int tile) {
  if (tile < 1) stop("tile must be at least 1 (got %d)", tile);
}

}  // namespace

List cpp_stream_vcov(Eigen::Map<Eigen::MatrixXd> X, List hierarchy, NumericMatrix data,
                     Eigen::VectorXd beta, double log_delta, bool use_delta, int blocks,
                     int threads, int tile) {
  const korvat::AllPairsDesign d =
      korvat::prepare_all_pairs_design(X, beta.size(), "beta", use_delta);
  const korvat::Hierarchy h = korvat::read_checked_hierarchy(hierarchy, data);
  korvat::check_data_rows(data.nrow(), X.rows());
  check_tile(tile);
  const korvat::StreamOutcomes source{&h, data.begin(), data.nrow()};
  return vcov_all_pairs(source, d, beta, log_delta, use_delta, blocks, threads, tile);
}

List cpp_compact_vcov(Eigen::Map<Eigen::MatrixXd> X, RawVector codes, Eigen::VectorXd beta,
                      double log_delta, bool use_delta, int blocks, int threads, int tile) {
  const korvat::AllPairsDesign d =
      korvat::prepare_all_pairs_design(X, beta.size(), "beta", use_delta);
  korvat::check_codes_length(codes.size(), X.rows());
  check_tile(tile);
  // Points into the R raw vector without copying it, so codes must outlive both passes.
  const korvat::CompactOutcomes source{RAW(codes)};
  return vcov_all_pairs(source, d, beta, log_delta, use_delta, blocks, threads, tile);
}
