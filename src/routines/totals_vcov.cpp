// Registered routines of the totals engine's covariance: the score pass at
// the final estimates (outcomes from the hierarchy or the compact store) and
// the sandwich from its results and the information.
#include "rcpp_eigen.h"

#include "../km/km_flags.h"
#include "../kernels/km_pass.h"
#include "../km/km_tables.h"
#include "read_hierarchy.h"
#include "../reference/all_pairs_model.h"
#include "args.h"
#include "checks.h"
#include "covariance_result_list.h"
#include "../driver/pair_index.h"
#include "../reference/covariance.h"
#include "../fit/score_pass_sources.h"
#include "read_totals_design.h"
#include "totals_model.h"
#include "../fit/score_pass.h"

#include <cstring>

using namespace Rcpp;

namespace {

// The 0-based group of each subject, checked against the multiplicities.
std::vector<int> read_score_groups(const korvat::TotalsDesign& d, const IntegerVector& group) {
  const int n = static_cast<int>(group.size());
  if (n < 2) stop("group must have at least 2 subjects");
  std::vector<int> g0(n);
  std::vector<double> count(d.K(), 0.0);
  for (int s = 0; s < n; ++s) {
    if (group[s] < 1 || group[s] > d.K())
      stop("group must hold group numbers between 1 and %d (element %d)", d.K(), s + 1);
    g0[s] = group[s] - 1;
    count[g0[s]] += 1.0;
  }
  for (int g = 0; g < d.K(); ++g)
    if (count[g] != d.m[g]) stop("group does not match the multiplicities m (group %d)", g + 1);
  for (int s = 1; s < n; ++s)
    if (d.stratum_end[g0[s]] < d.stratum_end[g0[s - 1]])
      stop("the subjects must be ordered by stratum (subject %d comes after a later stratum)",
           s + 1);
  return g0;
}

void check_finite_design(const Eigen::Map<Eigen::MatrixXd>& X) {
  if (!X.allFinite()) stop("X must hold finite values only");
}

// group: the 1-based group of each subject (the totals engine's design step). Outcomes come
// from `codes` when it is not empty (the compact store of all pairs, no
// strata), else from the hierarchy on `data`. Returns the exact fixed-point
// sums (fixed_sum.h) of the pairs whose first subject lies in the blocks
// [block_from, block_to) (0 and -1: every block), for every subject: n x
// (5 + 2p) totals of 16 bytes,
// which score_merge() adds over any split of the blocks.
List score_part(Eigen::Map<Eigen::MatrixXd> X, NumericVector m, IntegerVector stratum_end,
                       IntegerVector group, List hierarchy, NumericMatrix data, RawVector codes,
                       Eigen::VectorXd beta, double log_delta, bool use_delta, int blocks,
                       int block_from, int block_to, int threads) {
  korvat::check_model_shape(X.rows(), X.cols(), use_delta);
  korvat::check_coef_length(beta.size(), X.cols(), "beta");
  check_finite_design(X);
  const korvat::TotalsDesign d = korvat::read_totals_design(X, m, stratum_end);
  const int n = static_cast<int>(group.size());
  const std::vector<int> g0 = read_score_groups(d, group);
  const int nb = korvat::score_block_count(n, blocks);
  if (korvat::whole_run(block_from, block_to)) block_to = nb;
  if (block_from < 0 || block_to > nb || block_from > block_to)
    stop("block_from and block_to must satisfy 0 <= block_from <= block_to <= %d (the number of "
         "blocks), not %d and %d", nb, block_from, block_to);
  const int kinds = korvat::score_kinds(d.p());
  const size_t len = static_cast<size_t>(n) * kinds;
  // The totals are added straight into the vector returned: Fixed128 is two
  // words, and R's raw vectors are aligned for doubles.
  RawVector out(len * sizeof(korvat::Fixed128));
  std::memset(RAW(out), 0, out.size());
  korvat::Fixed128* sums = reinterpret_cast<korvat::Fixed128*>(RAW(out));
  if (!beta.allFinite() || !std::isfinite(log_delta))
    stop("beta and log_delta must be finite");
  const korvat::EtaPoint pt(d, beta, log_delta, use_delta);
  korvat::ScorePassStatus status = korvat::kScoresDone;
  if (codes.size() > 0) {
    korvat::check_codes_length(codes.size(), n);
    if (d.stratum_end[0] != d.K()) stop("the compact store holds all pairs: it cannot serve strata");
    const korvat::CompactPairSource src{RAW(codes), n};
    status = korvat::totals_score_pass(src, d, pt, g0.data(), n, blocks, block_from, block_to,
                                       threads, sums);
  } else {
    const korvat::Hierarchy h = korvat::read_checked_hierarchy(hierarchy, data);
    korvat::check_data_rows(data.nrow(), n);
    const std::vector<int> km_flags = korvat::read_km_flags(hierarchy);
    if (korvat::any_km(km_flags)) {
      // Kaplan-Meier scoring: fractional pair outcomes from the pooled curve
      // (of each stratum, within strata), the one the per-subject totals of
      // the fit were computed with.
      std::vector<int> curve(n, 0);
      int n_curves = 1;
      for (int s = 1; s < n; ++s) {
        if (d.stratum_end[g0[s]] != d.stratum_end[g0[s - 1]]) ++n_curves;
        curve[s] = n_curves - 1;
      }
      const korvat::KmTables km =
          korvat::build_km_tables(h, km_flags, data.begin(), n, curve.data(), n_curves);
      const korvat::OutcomePlan plan = korvat::make_outcome_plan(h, data.begin(), n);
      const korvat::KmPlan km_plan = korvat::make_km_plan(h, km, data.begin(), n);
      const korvat::KmPassPairSource src{&plan, &km_plan, &korvat::kernels_for(km)};
      status = korvat::totals_score_pass(src, d, pt, g0.data(), n, blocks, block_from, block_to,
                                         threads, sums);
    } else {
      const korvat::OutcomePlan plan = korvat::make_outcome_plan(h, data.begin(), n);
      const korvat::PassPairSource src{&plan, &korvat::outcome_kernels()};
      status = korvat::totals_score_pass(src, d, pt, g0.data(), n, blocks, block_from, block_to,
                                         threads, sums);
    }
  }
  if (status == korvat::kScoresNotFinite)
    stop("the pair scores are not finite at these estimates: the linear predictors X beta "
         "exceed the range of doubles");
  return List::create(Named("sums") = out, Named("kinds") = kinds);
}

// parts: the sums of score_part() over blocks that together cover every
// block once, in any split. Returns the U rows (n x q summed pair scores) and
// the own-pair sums C (q^2 x 1).
List score_merge(Eigen::Map<Eigen::MatrixXd> X, NumericVector m, IntegerVector stratum_end,
                 IntegerVector group, bool use_delta, List parts) {
  korvat::check_model_shape(X.rows(), X.cols(), use_delta);
  check_finite_design(X);
  const korvat::TotalsDesign d = korvat::read_totals_design(X, m, stratum_end);
  const int n = static_cast<int>(group.size());
  const std::vector<int> g0 = read_score_groups(d, group);
  const int p = d.p();
  const int q = p + (use_delta ? 1 : 0);
  const int kinds = korvat::score_kinds(p);
  const size_t len = static_cast<size_t>(n) * kinds;
  std::vector<korvat::Fixed128> acc(len, korvat::Fixed128{0, 0});
  for (R_xlen_t i = 0; i < parts.size(); ++i) {
    if (TYPEOF(parts[i]) != RAWSXP ||
        static_cast<size_t>(Rf_xlength(parts[i])) != len * sizeof(korvat::Fixed128))
      stop("parts[[%d]] must be the sums of a score pass for this design (%.0f bytes)",
           static_cast<int>(i + 1), static_cast<double>(len * sizeof(korvat::Fixed128)));
    const korvat::Fixed128* part = reinterpret_cast<const korvat::Fixed128*>(RAW(parts[i]));
    for (size_t j = 0; j < len; ++j) korvat::fixed_merge(acc[j], part[j]);
  }
  const Eigen::VectorXd zero = Eigen::VectorXd::Zero(p);
  const korvat::EtaPoint pt(d, zero, 0.0, use_delta);
  const korvat::ScoreSubjects ss(d, pt, g0.data(), n);
  const korvat::FixedScale scale = ss.scale();
  std::vector<double> tot(len);
  for (size_t j = 0; j < len; ++j) tot[j] = korvat::fixed_value(acc[j], scale);
  std::vector<double> U(static_cast<size_t>(n) * q, 0.0);
  NumericMatrix C(q * q, 1);
  korvat::scores_from_totals(tot.data(), ss, use_delta, U.data(), C.begin());
  NumericMatrix Um(n, q);
  for (int r = 0; r < n; ++r)
    for (int c = 0; c < q; ++c) Um(r, c) = U[static_cast<size_t>(r) * q + c];
  return List::create(Named("U") = Um, Named("C") = C);
}

}  // namespace

// The totals engine's score sums at the final estimates: with `records`, the
// exact fixed-point sums of the pairs whose first subject lies in the blocks
// [block_from, block_to) (a cluster worker's share); with `parts`, such sums
// over every block merged into the U rows and the own-pair sums C; else the
// whole pass, merged. One block and one thread unless the list says
// otherwise.
SEXP totals_model_score_sums(const korvat::RoutineArgs& a) {
  typedef Eigen::Map<Eigen::MatrixXd> MapMatrix;
  if (a.has("parts"))
    return score_merge(a.get<MapMatrix>("X"), a.get<NumericVector>("m"),
                       a.get<IntegerVector>("stratum_end"), a.get<IntegerVector>("group"),
                       a.get<bool>("use_delta"), a.get<List>("parts"));
  const bool records = a.get<bool>("records", false);
  List part = score_part(
      a.get<MapMatrix>("X"), a.get<NumericVector>("m"), a.get<IntegerVector>("stratum_end"),
      a.get<IntegerVector>("group"), a.get<List>("rules", List()),
      a.get<NumericMatrix>("data", NumericMatrix(0, 0)), a.get<RawVector>("codes", RawVector()),
      a.get<Eigen::VectorXd>("beta"), a.get<double>("log_delta"), a.get<bool>("use_delta"),
      a.get<int>("blocks", 1), a.get<int>("block_from", 0), a.get<int>("block_to", -1),
      a.get<int>("threads", 1));
  if (records) return part;
  return score_merge(a.get<MapMatrix>("X"), a.get<NumericVector>("m"),
                     a.get<IntegerVector>("stratum_end"), a.get<IntegerVector>("group"),
                     a.get<bool>("use_delta"), List::create(part["sums"]));
}

// U: n x q summed pair scores; C: own-pair records, one column per block,
// added in block order; info: the information over all pairs; m_pairs: the
// number of pairs.
List totals_model_vcov(NumericMatrix U, NumericMatrix C, Eigen::Map<Eigen::MatrixXd> info,
                     double m_pairs, int n) {
  const int q = static_cast<int>(info.rows());
  if (info.cols() != q) stop("info must be square");
  if (U.ncol() != q || U.nrow() != n) stop("U must be %d x %d", n, q);
  if (C.nrow() != q * q) stop("C must have %d rows (one column per block)", q * q);
  if (!(m_pairs > 0)) stop("the covariance needs at least one pair");
  korvat::RowMatrix Ur(n, q);
  for (int r = 0; r < n; ++r)
    for (int c = 0; c < q; ++c) Ur(r, c) = U(r, c);
  std::vector<double> tot(static_cast<size_t>(q) * q, 0.0);
  for (int b = 0; b < C.ncol(); ++b)
    for (int j = 0; j < q * q; ++j) tot[j] += C(j, b);
  Eigen::MatrixXd own(q, q);
  for (int l = 0; l < q; ++l)
    for (int k = 0; k < q; ++k) own(k, l) = tot[k + l * q];
  // The records fill the coefficient block and the last column: mirror the
  // upper triangle.
  own = own.triangularView<Eigen::Upper>();
  Eigen::MatrixXd sym = own.transpose();
  sym.diagonal().setZero();
  own += sym;
  return korvat::covariance_list(korvat::vcov_from_scores(Ur, info, m_pairs, n, &own));
}
