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
Rcpp::List cpp_outcome_kernel(std::string which);
// The totals engine: fits from per-subject outcome totals.
Rcpp::List cpp_totals_design(Eigen::Map<Eigen::MatrixXd> X, Rcpp::IntegerVector strata, bool collapse);
Rcpp::List cpp_totals_fit(Eigen::Map<Eigen::MatrixXd> X, Rcpp::NumericVector m, Rcpp::IntegerVector stratum_end, Rcpp::NumericVector w, double T, bool use_delta, Eigen::VectorXd beta_start, double log_delta_start, int max_iter, double tol, double lambda_start, bool verbose, int blocks, int threads, Rcpp::RObject evaluator, int evaluation);
Rcpp::List cpp_totals_vcov(Rcpp::NumericMatrix U, Rcpp::NumericMatrix C, Eigen::Map<Eigen::MatrixXd> info, double m_pairs, int n);
std::string cpp_totals_kernel();
// Kaplan-Meier scoring of censored pairs.
Rcpp::List cpp_km_score(Rcpp::List hierarchy, Rcpp::NumericMatrix data, Rcpp::IntegerVector curve,
                        Rcpp::IntegerVector i, Rcpp::IntegerVector j);
Rcpp::List cpp_cif_curves(Rcpp::List hierarchy, Rcpp::NumericMatrix data, Rcpp::IntegerVector curve,
                          int level);
// Block ranges, for scans shared out over a cluster.
Rcpp::IntegerVector cpp_row_blocks(int n, int blocks);
// Thread housekeeping, called around every other routine: their wrappers skip
// Rcpp's RNG scope (a read and a write of R's random seed on every call).
// After a call that ran a thread team: lets the runtime's idle threads go.
// registry: no RNG scope
void cpp_release_threads();
// Processors not busy with other work at this moment (at least 1).
// registry: no RNG scope
int cpp_idle_processors();
// Raises a pending interrupt, or the error of a time limit of setTimeLimit()
// that has passed: for R code that waits in calls R does not check.
// registry: no RNG scope
void cpp_check_interrupt();
// The log of the scans' waves since the last reset (waves, the longest in
// seconds, blocks resumed in a later wave), reset after reading when asked;
// and the length of a wave (a negative value restores the default), for
// measuring how soon a scan sees an interrupt and for testing the waves.
// registry: no RNG scope
Rcpp::NumericVector cpp_wave_log(bool reset);
// registry: no RNG scope
double cpp_set_wave_seconds(double seconds);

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
// The totals engine's likelihood, score and information at (beta,
// log_delta): whole, a range's block records, or block records merged.
// registry: args X, m, stratum_end, w = NULL, T = NULL, beta, log_delta, use_delta, need_info, evaluation = 0L, blocks = 1L, block_from = 0L, block_to = -1L, threads = 1L, records = FALSE, parts = NULL
SEXP cpp_totals_likelihood(Rcpp::List args);
// The totals engine's score sums for its covariance: a range's exact sums,
// such sums merged, or the whole pass merged.
// registry: args X, m, stratum_end, group, rules = NULL, data = NULL, codes = NULL, beta = NULL, log_delta = NULL, use_delta, blocks = 1L, block_from = 0L, block_to = -1L, threads = 1L, records = FALSE, parts = NULL
SEXP cpp_totals_score_sums(Rcpp::List args);

// The counting evaluator: the same sums as the pair scans, without visiting
// the pairs ("" when every rule is covered, else the reason).
Rcpp::String cpp_count_covers(Rcpp::List hierarchy);
Rcpp::List cpp_count_cross_levels(Rcpp::List hierarchy, Rcpp::NumericMatrix data,
                                  Rcpp::IntegerVector side, Rcpp::IntegerVector stratum,
                                  Rcpp::NumericVector weight);
Rcpp::List cpp_count_all_pairs(Rcpp::List hierarchy, Rcpp::NumericMatrix data,
                               Rcpp::IntegerVector stratum);
// The same two for a slice of query rows (a cluster worker's share).
Rcpp::List cpp_count_cross_levels_rows(Rcpp::List hierarchy, Rcpp::NumericMatrix data,
                                       Rcpp::IntegerVector side, Rcpp::IntegerVector stratum,
                                       Rcpp::NumericVector weight, Rcpp::IntegerVector rows);
Rcpp::List cpp_count_all_pairs_rows(Rcpp::List hierarchy, Rcpp::NumericMatrix data,
                                    Rcpp::IntegerVector stratum, Rcpp::IntegerVector rows);
// The Kaplan-Meier cross sums of every cut with the curves' influence, counted.
Rcpp::List cpp_km_count_cross_influence(Rcpp::List hierarchy, Rcpp::NumericMatrix data,
                                        Rcpp::IntegerVector side);
// Every subject of `rows` against the subjects of `members` (1-based rows).
Rcpp::List cpp_count_against(Rcpp::List hierarchy, Rcpp::NumericMatrix data,
                             Rcpp::IntegerVector rows, Rcpp::IntegerVector members);
// Sums of the columns of W over the subjects each row beats and loses to.
Rcpp::List cpp_count_channels(Rcpp::List hierarchy, Rcpp::NumericMatrix data,
                              Rcpp::IntegerVector rows, Rcpp::NumericMatrix W);

#endif
