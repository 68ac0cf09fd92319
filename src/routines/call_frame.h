// The routines R calls, with the typed parameters their wrappers convert to.
//
// tools/gen-registry.R reads the declarations below and writes registry.cpp:
// one wrapper per declaration (Rcpp's conversion of each argument to the
// parameter's type) and the routine table, in the order of this file. Adding a
// routine is its declaration here and its implementation; then `make
// registry` (make install fails while registry.cpp is out of date). The
// sixteen original routines come first, in their order.
//
// The generator reads plain declarations only: a return type, a name, typed
// and named parameters, no default values. A line "// registry: no RNG scope"
// just above a declaration gives its wrapper no Rcpp::RNGScope. It also
// writes R/routines-generated.R: one R function per routine, native_<name>()
// (the name without "cpp_"), with the routine's parameters as arguments; for
// a routine of one named argument list, a line "// registry: args a, b = 0L"
// just above its declaration gives the list's elements, with their defaults.
#ifndef KORVAT_CALL_FRAME_H
#define KORVAT_CALL_FRAME_H

#include "rcpp_eigen.h"

// The sixteen original routines, in their order.
int cpp_openmp_threads();
Rcpp::List cpp_score_segment(Rcpp::List hierarchy, Rcpp::NumericMatrix data, Rcpp::IntegerVector i,
                             Rcpp::IntegerVector j, Rcpp::IntegerVector sel);
Rcpp::List cpp_all_pairs(int n);
Rcpp::List cpp_index_to_pair(Rcpp::NumericVector index, int n);
Rcpp::List cpp_btd_eval(Eigen::Map<Eigen::MatrixXd> X, Rcpp::IntegerVector i, Rcpp::IntegerVector j,
                        Rcpp::IntegerVector W, Eigen::VectorXd beta, double log_delta,
                        bool use_delta, bool need_hessian);
Rcpp::List cpp_fit_btd(Eigen::Map<Eigen::MatrixXd> X, Rcpp::IntegerVector i, Rcpp::IntegerVector j,
                       Rcpp::IntegerVector W, bool use_delta, Eigen::VectorXd beta_start,
                       double log_delta_start, int max_iter, double tol, double lambda_start,
                       bool verbose);
Rcpp::List cpp_vcov_btd(Eigen::Map<Eigen::MatrixXd> X, Rcpp::IntegerVector i, Rcpp::IntegerVector j,
                        Rcpp::IntegerVector W, Eigen::VectorXd beta, double log_delta,
                        bool use_delta);
Rcpp::NumericMatrix cpp_cross_sums(Rcpp::IntegerVector i, Rcpp::IntegerVector j,
                                   Rcpp::IntegerVector W, Rcpp::IntegerVector group);
Rcpp::List cpp_stream_counts(Rcpp::List hierarchy, Rcpp::NumericMatrix data, int blocks,
                             int threads);
Rcpp::List cpp_stream_fit(Eigen::Map<Eigen::MatrixXd> X, Rcpp::List hierarchy,
                          Rcpp::NumericMatrix data, bool use_delta, Eigen::VectorXd beta_start,
                          double log_delta_start, int max_iter, double tol, double lambda_start,
                          bool verbose, int blocks, int threads);
Rcpp::List cpp_stream_vcov(Eigen::Map<Eigen::MatrixXd> X, Rcpp::List hierarchy,
                           Rcpp::NumericMatrix data, Eigen::VectorXd beta, double log_delta,
                           bool use_delta, int blocks, int threads, int tile);
Rcpp::List cpp_stream_cross(Rcpp::List hierarchy, Rcpp::NumericMatrix data,
                            Rcpp::IntegerVector group, int blocks, int threads);
Rcpp::List cpp_stream_calib(Rcpp::List hierarchy, Rcpp::NumericMatrix data,
                            Rcpp::NumericVector eta, double delta, int nbins, int blocks,
                            int threads);
Rcpp::List cpp_compact_build(Rcpp::List hierarchy, Rcpp::NumericMatrix data, int blocks,
                             int threads);
Rcpp::List cpp_compact_fit(Eigen::Map<Eigen::MatrixXd> X, Rcpp::RawVector codes, bool use_delta,
                           Eigen::VectorXd beta_start, double log_delta_start, int max_iter,
                           double tol, double lambda_start, bool verbose, int blocks, int threads);
Rcpp::List cpp_compact_vcov(Eigen::Map<Eigen::MatrixXd> X, Rcpp::RawVector codes,
                            Eigen::VectorXd beta, double log_delta, bool use_delta, int blocks,
                            int threads, int tile);

// Later routines.
// The totals engine: fits from per-subject outcome totals. `step` names
// which: "design" (X centred and its rows grouped, by stratum then by equal
// rows when `collapse`), "fit" (from the groups' totals; `evaluator` NULL to
// evaluate here, or an R function of (beta, log_delta, need_info) returning
// the records of all blocks), "likelihood" (the likelihood, score and
// information at (beta, log_delta): whole, a range's block records, or
// block records merged), "score_sums" (the score sums of the covariance: a
// range's exact sums, such sums merged, or the whole pass merged) or "vcov"
// (the sandwich from the summed pair scores U, the own-pair records C and
// the information).
// registry: args step, X = NULL, strata = integer(), collapse = NULL, m = NULL, stratum_end = NULL, group = NULL, rules = NULL, data = NULL, codes = NULL, w = NULL, T = NULL, beta = NULL, log_delta = NULL, use_delta = NULL, need_info = NULL, beta_start = NULL, log_delta_start = NULL, max_iter = NULL, tol = NULL, lambda_start = NULL, verbose = NULL, blocks = NULL, block_from = 0L, block_to = -1L, threads = NULL, records = FALSE, parts = NULL, evaluator = NULL, evaluation = NULL, U = NULL, C = NULL, info = NULL, m_pairs = NULL, n = NULL
SEXP cpp_totals_model(Rcpp::List args);
// What the Kaplan-Meier curves give one by one; `what` names which:
// "pair_scores" (the won, lost, tied and uninformative weights of the listed
// pairs i, j, 1-based, under Kaplan-Meier scoring of censored pairs, the
// curves those of `curve`) or "cif" (the cumulative incidence curves of the
// rule at `level`, 1-based, with competing events: per curve number the
// all-cause event times and survival and the two incidences after each).
// registry: args what, rules, data, curve, i = NULL, j = NULL, level = NULL
Rcpp::List cpp_curves(Rcpp::List args);
// Housekeeping of the threads and the waves; `task` names which:
// "release_threads" (after a call that ran a thread team: lets the runtime's
// idle threads go; called around every other routine), "idle_processors"
// (processors not busy with other work at this moment, at least 1),
// "check_interrupt" (raises a pending interrupt, or the error of a time limit
// of setTimeLimit() that has passed: for R code that waits in calls R does
// not check), "wave_log" (the log of the scans' waves since the last reset:
// waves, the longest in seconds, blocks resumed in a later wave; reset after
// reading when `reset`) and "wave_seconds" (sets the length of a wave, a
// negative value restoring the default, and returns the length before), for
// measuring how soon a scan sees an interrupt and for testing the waves;
// "outcome_kernel" (the build of the outcome pass that runs and those this
// processor runs; a non-empty `which` selects one, "auto" the widest),
// "totals_kernel" (the vector build of the totals engine's eta-only
// evaluation) and "row_blocks" (the boundaries of the row blocks of n
// subjects in `blocks` blocks, for scans shared out over a cluster). Its
// wrapper skips Rcpp's RNG scope (a read and a write of R's random seed on
// every call).
// registry: no RNG scope
// registry: args task, reset = FALSE, seconds = NULL, which = "", n = NULL, blocks = NULL
SEXP cpp_housekeeping(Rcpp::List args);

// One routine per sum over a pair set, each taking one named argument list:
// the rules and data, the scoring (Kaplan-Meier: a non-empty curve), the pair
// set's own elements, the range of the plan's blocks (a whole run: 0 and -1)
// and the threads; `records` returns the range's blocks one by one, for a
// cluster's caller to merge in block order (routines/args.h).
// registry: args rules, data, curve = integer(), blocks, block_from = 0L, block_to = -1L, threads, records = FALSE
SEXP cpp_counts(Rcpp::List args);
// registry: args rules = NULL, data = NULL, curve = integer(), blocks, block_from = 0L, block_to = -1L, threads, records = FALSE, codes = NULL, n = NULL
Rcpp::List cpp_totals(Rcpp::List args);
// registry: args rules, data, group, curve = integer(), blocks, block_from = 0L, block_to = -1L, threads, records = FALSE
Rcpp::List cpp_cross(Rcpp::List args);
// registry: args rules, data, bounds, weight = numeric(), curve = integer(), blocks, block_from = 0L, block_to = -1L, threads
Rcpp::List cpp_levels(Rcpp::List args);
// The split of the cross pairs each level leaves undecided into neutral and
// uninformative ones (weights with Kaplan-Meier scoring; rows 1 .. n_ref are
// the reference group).
// registry: args rules, data, n_ref, unknown, applies, tte, curve = integer(), blocks = 64L, threads
Rcpp::NumericMatrix cpp_split(Rcpp::List args);
// The Kaplan-Meier curves' influence on the two groups' sums (with `group`)
// or on a btd() fit's score (with `X`).
// registry: args rules, data, curve = integer(), group = NULL, X = NULL, use_delta = FALSE, blocks, threads
SEXP cpp_influence(Rcpp::List args);
// Calibration of a fit on its pairs: all pairs, the pairs within strata, or
// an explicit list.
// registry: args rules, data, eta, delta, nbins, dmax, stratum_end = integer(), i = integer(), j = integer(), blocks, threads
Rcpp::List cpp_calibration(Rcpp::List args);
// The counting evaluator: the same sums as the pair scans, without visiting
// the pairs. `sum` names which: "covers" ("" when every rule is covered, else
// the reason), "cross_levels" (side, stratum, weight), "all_pairs" (stratum), "cross_levels_rows" and
// "all_pairs_rows" (the same for the subjects of `rows` only: a cluster
// worker's slice),
// "km_cross_influence" (side: the Kaplan-Meier cross sums of every cut with
// the curves' influence), "against" (every subject of `rows` against the
// subjects of `members`, 1-based rows) or "channels" (sums of the columns of W
// over the subjects each row beats and loses to).
// registry: args sum, rules, data = NULL, side = NULL, stratum = integer(), weight = numeric(), rows = NULL, members = NULL, W = NULL
SEXP cpp_count(Rcpp::List args);

#endif
