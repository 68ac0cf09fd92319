// Registered routines of the totals engine's fit: block records, their
// merge, and the fit that takes its evaluations in process or from an R
// function returning the records of every block (a cluster of workers).
#include "rcpp_eigen.h"

#include "args.h"
#include "checks.h"
#include "fit_result_list.h"
#include "../reference/optimizer.h"
#include "../fit/eta_evaluation.h"
#include "../fit/eta_lowrank.h"
#include "../fit/eta_simd.h"
#include "read_totals_design.h"
#include "totals_model.h"

using namespace Rcpp;

namespace {

// The common entry check of the block records, the merge, the evaluation and the fit. Shape and
// coefficient length are tested before the design is read, and coef_name lets the message name the
// caller's own argument. The length is held against the columns of X alone: log_delta travels
// separately and is never an element of beta.
korvat::TotalsDesign design_for(const Eigen::Map<Eigen::MatrixXd>& X, const NumericVector& m,
                                const IntegerVector& stratum_end, R_xlen_t coef_len,
                                const char* coef_name, bool use_delta) {
  korvat::check_model_shape(X.rows(), X.cols(), use_delta);
  korvat::check_coef_length(coef_len, X.cols(), coef_name);
  return korvat::read_totals_design(X, m, stratum_end);
}

// The totals belong to the groups, not to the subjects: one for each row of the collapsed X, in
// the same order. Missing values are refused too, since NA is not finite.
std::vector<double> group_totals(const NumericVector& wk, int K) {
  if (wk.size() != K)
    stop("w must have one total per row of X (%d), not %d", K, static_cast<int>(wk.size()));
  for (R_xlen_t g = 0; g < wk.size(); ++g)
    if (!std::isfinite(wk[g])) stop("w must be finite (element %d)", static_cast<int>(g + 1));
  return std::vector<double>(wk.begin(), wk.end());
}

void check_T(double T) {
  if (!std::isfinite(T) || T < 0) stop("T must be a finite number of tied pairs, at least 0");
}

korvat::EtaEvaluation evaluation_of(int evaluation) {
  // The range is tested before the cast, because a cast from another integer would give a value
  // that matches none of the three evaluations. NA is a negative integer and is refused here as
  // well.
  if (evaluation < 0 || evaluation > 2)
    stop("evaluation must be 0 (the cheaper), 1 (exact pair sums) or 2 (the expansion), not %d",
         evaluation);
  return static_cast<korvat::EtaEvaluation>(evaluation);
}

// "exact", "expansion", or "both" when the cheaper one changed during a fit.
std::string evaluation_name(int n_exact, int n_expansion) {
  // A fit that made no evaluation at all reads as "exact"; counts of 0 and 5 give "expansion", and
  // 3 and 2 give "both".
  if (n_expansion == 0) return "exact";
  return n_exact == 0 ? "expansion" : "both";
}

// Records of blocks [block_from, block_to) (0-based; 0 and -1: every block),
// one column per block.
NumericMatrix totals_blocks(Eigen::Map<Eigen::MatrixXd> X, NumericVector m,
                                IntegerVector stratum_end, Eigen::VectorXd beta, double log_delta,
                                bool use_delta, bool need_info, int blocks, int block_from,
                                int block_to, int threads) {
  const korvat::TotalsDesign d = design_for(X, m, stratum_end, beta.size(), "beta", use_delta);
  // totals_model_fit gets the number of columns it expects from this same call, so a worker must
  // be given the fit's design and its blocks, or its records will not line up with the others'.
  const int nb = korvat::eta_block_count(d, blocks);
  // The default end of -1 has to be replaced before the range test, which would refuse it. An
  // empty range, block_from equal to block_to, is allowed and gives a matrix without columns; 1
  // and 3 give the two columns of blocks 1 and 2.
  if (korvat::whole_run(block_from, block_to)) block_to = nb;
  if (block_from < 0 || block_to > nb || block_from > block_to)
    stop("block_from and block_to must satisfy 0 <= block_from <= block_to <= %d (the number of "
         "blocks), not %d and %d", nb, block_from, block_to);
  // The record width follows from the number of parameters: three covariates with use_delta make q
  // = 4. The merge computes q in the same way, so both sides must agree on use_delta.
  const int q = d.p() + (use_delta ? 1 : 0);
  NumericMatrix out(korvat::totals_record_width(q), block_to - block_from);
  const korvat::EtaPoint pt(d, beta, log_delta, use_delta);
  korvat::eta_block_records(d, pt, need_info, blocks, block_from, block_to, threads, out.begin());
  return out;
}

// Turns the columns made by totals_blocks into one likelihood, score and information. The totals w
// and T enter only here, not in the records. The caller must pass the columns of every block, made
// at this same beta, log_delta, use_delta and need_info; of the matrix itself only the row count
// is tested.
List totals_merge(NumericMatrix records, Eigen::Map<Eigen::MatrixXd> X, NumericVector m,
                      IntegerVector stratum_end, NumericVector w, double T, Eigen::VectorXd beta,
                      double log_delta, bool use_delta, bool need_info) {
  const korvat::TotalsDesign d = design_for(X, m, stratum_end, beta.size(), "beta", use_delta);
  const std::vector<double> wk = group_totals(w, d.K());
  check_T(T);
  const int q = d.p() + (use_delta ? 1 : 0);
  if (records.nrow() != korvat::totals_record_width(q))
    stop("records must have %d rows (one column per block), not %d",
         korvat::totals_record_width(q), records.nrow());
  double loglik = 0.0;
  Eigen::VectorXd grad;
  Eigen::MatrixXd info(0, 0);
  korvat::merge_eta_records(records.begin(), records.ncol(), d, beta, log_delta, use_delta,
                            need_info, wk, T, loglik, grad, info);
  return List::create(Named("loglik") = loglik, Named("grad") = wrap(grad),
                      Named("neg_hessian") = wrap(info));
}

// One evaluation at (beta, log_delta): 0 the cheaper evaluation, 1 the exact
// pair sums, 2 the expansion of eta_lowrank.h.
List totals_evaluate(Eigen::Map<Eigen::MatrixXd> X, NumericVector m, IntegerVector stratum_end,
                     NumericVector w, double T, Eigen::VectorXd beta, double log_delta,
                     bool use_delta, bool need_info, int evaluation, int blocks, int threads) {
  const korvat::TotalsDesign d = design_for(X, m, stratum_end, beta.size(), "beta", use_delta);
  const std::vector<double> wk = group_totals(w, d.K());
  check_T(T);
  const korvat::EtaEvaluation how = evaluation_of(evaluation);
  double loglik = 0.0;
  Eigen::VectorXd grad;
  Eigen::MatrixXd info(0, 0);
  // The return value tells which evaluation ran, which `how` alone does not when it leaves the
  // choice to the cost.
  const bool expanded = korvat::evaluate_totals(d, beta, log_delta, use_delta, need_info, how,
                                                blocks, threads, wk, T, loglik, grad, info);
  // Worked out for the report only: panels and points describe the expansion at this point even
  // when the exact pair sums were the ones used.
  const korvat::LowRankShape s =
      korvat::lowrank_shape(d, korvat::EtaPoint(d, beta, log_delta, use_delta), need_info);
  return List::create(Named("loglik") = loglik, Named("grad") = wrap(grad),
                      Named("neg_hessian") = wrap(info),
                      Named("evaluation") = expanded ? "expansion" : "exact",
                      Named("panels") = s.panels, Named("points") = s.nodes);
}

}  // namespace

// The likelihood of the totals engine at (beta, log_delta), its score and
// information: evaluated whole; with `records`, the exact pair sums of the
// blocks [block_from, block_to) one column each (a cluster worker's share);
// with `parts`, such columns of every block merged. One block and one thread
// unless the list says otherwise.
SEXP totals_model_likelihood(const korvat::RoutineArgs& a) {
  typedef Eigen::Map<Eigen::MatrixXd> MapMatrix;
  // Tested before `records`, so a list that holds both is merged. Only this branch and the whole
  // evaluation need w and T; a worker's share is computed without them.
  if (a.has("parts"))
    return totals_merge(a.get<NumericMatrix>("parts"), a.get<MapMatrix>("X"),
                        a.get<NumericVector>("m"), a.get<IntegerVector>("stratum_end"),
                        a.get<NumericVector>("w"), a.get<double>("T"),
                        a.get<Eigen::VectorXd>("beta"), a.get<double>("log_delta"),
                        a.get<bool>("use_delta"), a.get<bool>("need_info"));
  if (a.get<bool>("records", false))
    return totals_blocks(a.get<MapMatrix>("X"), a.get<NumericVector>("m"),
                         a.get<IntegerVector>("stratum_end"), a.get<Eigen::VectorXd>("beta"),
                         a.get<double>("log_delta"), a.get<bool>("use_delta"),
                         a.get<bool>("need_info"), a.get<int>("blocks", 1),
                         a.get<int>("block_from", 0), a.get<int>("block_to", -1),
                         a.get<int>("threads", 1));
  return totals_evaluate(a.get<MapMatrix>("X"), a.get<NumericVector>("m"),
                         a.get<IntegerVector>("stratum_end"), a.get<NumericVector>("w"),
                         a.get<double>("T"), a.get<Eigen::VectorXd>("beta"),
                         a.get<double>("log_delta"), a.get<bool>("use_delta"),
                         a.get<bool>("need_info"), a.get<int>("evaluation", 0),
                         a.get<int>("blocks", 1), a.get<int>("threads", 1));
}

// `evaluator`: NULL to evaluate here, or an R function (beta, log_delta,
// need_info) returning the records of all blocks, one column per block.
List totals_model_fit(Eigen::Map<Eigen::MatrixXd> X, NumericVector m, IntegerVector stratum_end,
                    NumericVector w, double T, bool use_delta, Eigen::VectorXd beta_start,
                    double log_delta_start, int max_iter, double tol, double lambda_start,
                    bool verbose, int blocks, int threads, RObject evaluator, int evaluation) {
  // All arguments are checked before the optimizer starts, so a bad one stops the call before any
  // evaluation. The optimizer sees only the objective below, which hides whether the sums are made
  // in process or by the evaluator.
  const korvat::TotalsDesign d =
      design_for(X, m, stratum_end, beta_start.size(), "beta_start", use_delta);
  const std::vector<double> wk = group_totals(w, d.K());
  check_T(T);
  if (!evaluator.isNULL() && !Rf_isFunction(evaluator))
    stop("evaluator must be NULL or a function");
  const int q = d.p() + (use_delta ? 1 : 0);
  const int width = korvat::totals_record_width(q);
  const int nb = korvat::eta_block_count(d, blocks);
  const korvat::EtaEvaluation how = evaluation_of(evaluation);
  int n_exact = 0, n_expansion = 0;
  // The lambda holds the design, the totals and the two counters by reference, so it must not be
  // used after this function returns. The choice between here and the workers is made anew at each
  // call, since the cost depends on beta, log_delta and need_info.
  const korvat::Objective objective = [&](const Eigen::VectorXd& beta, double log_delta,
                                          bool need_info, double& loglik, Eigen::VectorXd& grad,
                                          Eigen::MatrixXd& info) {
    // The expansion costs O(K r): with a cluster it, too, runs here; only
    // exact pair sums go to the workers.
    bool here = evaluator.isNULL();
    if (!here && how != korvat::EtaEvaluation::exact) {
      const korvat::LowRankShape s =
          korvat::lowrank_shape(d, korvat::EtaPoint(d, beta, log_delta, use_delta), need_info);
      // Without panels there is no expansion to use, and the evaluator is called even when the
      // expansion was asked for. Otherwise it runs here if asked for or strictly cheaper: costs of
      // 200 against 1000 stay here, equal costs go to the workers.
      here = s.panels > 0 &&
             (how == korvat::EtaEvaluation::expansion || s.cost_expansion < s.cost_exact);
    }
    if (here) {
      const bool expanded = korvat::evaluate_totals(d, beta, log_delta, use_delta, need_info, how,
                                                    blocks, threads, wk, T, loglik, grad, info);
      ++(expanded ? n_expansion : n_exact);
      return;
    }
    ++n_exact;
    // This calls back into R, which may only be done from R's main thread, so the objective must
    // not be called from a parallel region.
    Function f(evaluator);
    NumericMatrix rec = f(NumericVector(beta.data(), beta.data() + beta.size()),
                          log_delta, need_info);
    // The merge reads the records through a bare pointer as nb columns of `width` values, so a
    // smaller matrix would be read past its end.
    if (rec.nrow() != width || rec.ncol() != nb)
      stop("the evaluator must return a %d x %d matrix of block records, not %d x %d", width, nb,
           rec.nrow(), rec.ncol());
    korvat::merge_eta_records(rec.begin(), nb, d, beta, log_delta, use_delta, need_info, wk, T,
                              loglik, grad, info);
  };
  const korvat::OptimResult r = korvat::optimize_btd(objective, d.X, use_delta, beta_start,
                                                     log_delta_start, max_iter, tol, lambda_start,
                                                     verbose ? &Rcout : nullptr);
  List out = korvat::optim_result_list(r, use_delta);
  // Read only after the optimizer has returned, because the counters are filled by its calls of
  // the objective.
  out["evaluation"] = evaluation_name(n_exact, n_expansion);
  return out;
}

// Each element read in its own statement, in the order of the step's
// parameters, so that the first one missing or unreadable is the one named.
SEXP cpp_totals_model(List args) {
  const korvat::RoutineArgs a(args);
  const std::string step = a.get<std::string>("step");
  if (step == "design") {
    const Eigen::Map<Eigen::MatrixXd> X = a.get<Eigen::Map<Eigen::MatrixXd>>("X");
    const IntegerVector strata = a.get<IntegerVector>("strata", IntegerVector());
    // The last element can be read inside the call without upsetting the order, as it is the only
    // one read there.
    return totals_model_design(X, strata, a.get<bool>("collapse"));
  }
  if (step == "fit") {
    const Eigen::Map<Eigen::MatrixXd> X = a.get<Eigen::Map<Eigen::MatrixXd>>("X");
    const NumericVector m = a.get<NumericVector>("m");
    const IntegerVector stratum_end = a.get<IntegerVector>("stratum_end");
    const NumericVector w = a.get<NumericVector>("w");
    const double T = a.get<double>("T");
    const bool use_delta = a.get<bool>("use_delta");
    const Eigen::VectorXd beta_start = a.get<Eigen::VectorXd>("beta_start");
    const double log_delta_start = a.get<double>("log_delta_start");
    const int max_iter = a.get<int>("max_iter");
    const double tol = a.get<double>("tol");
    const double lambda_start = a.get<double>("lambda_start");
    const bool verbose = a.get<bool>("verbose");
    const int blocks = a.get<int>("blocks");
    const int threads = a.get<int>("threads");
    // A default RObject is NULL, so a list without an evaluator makes the fit evaluate everything
    // in process.
    const RObject evaluator = a.has("evaluator") ? a.get<RObject>("evaluator") : RObject();
    const int evaluation = a.get<int>("evaluation");
    return totals_model_fit(X, m, stratum_end, w, T, use_delta, beta_start, log_delta_start,
                            max_iter, tol, lambda_start, verbose, blocks, threads, evaluator,
                            evaluation);
  }
  // The list is passed on whole, because which elements are needed depends on whether it holds
  // parts or asks for records.
  if (step == "likelihood") return totals_model_likelihood(a);
  if (step == "score_sums") return totals_model_score_sums(a);
  if (step == "vcov") {
    const NumericMatrix U = a.get<NumericMatrix>("U");
    const NumericMatrix C = a.get<NumericMatrix>("C");
    const Eigen::Map<Eigen::MatrixXd> info = a.get<Eigen::Map<Eigen::MatrixXd>>("info");
    const double m_pairs = a.get<double>("m_pairs");
    return totals_model_vcov(U, C, info, m_pairs, a.get<int>("n"));
  }
  // Reached only by a step that matched none of the above; stop() throws, so no return value is
  // needed after it.
  stop("step must be one of \"design\", \"fit\", \"likelihood\", \"score_sums\" or "
       "\"vcov\", not \"%s\"", step.c_str());
}
