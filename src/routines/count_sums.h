// The sums of the counting evaluator, each read from R's values as a routine's
// parameters are; cpp_count() (count_routines.cpp) calls the one its `sum`
// names.
#ifndef KORVAT_COUNT_SUMS_H
#define KORVAT_COUNT_SUMS_H

#include <Rcpp.h>

// Entry points that take R's hierarchy, data and row selections and return the counts as R values.
// An empty string from the coverage check means the hierarchy can be counted; otherwise it holds
// the reason, which the cross and all-pairs sums raise as an error before counting.
Rcpp::String count_sum_covers(Rcpp::List hierarchy);
// An empty stratum or weight means none is passed to the count. Otherwise each needs an entry per
// row of data, with no missing stratum and only finite weights of 0 or more.
Rcpp::List count_sum_cross_levels(Rcpp::List hierarchy, Rcpp::NumericMatrix data,
                                  Rcpp::IntegerVector side, Rcpp::IntegerVector stratum,
                                  Rcpp::NumericVector weight);
Rcpp::List count_sum_all_pairs(Rcpp::List hierarchy, Rcpp::NumericMatrix data,
                               Rcpp::IntegerVector stratum);
// The same two for a slice of query rows (a cluster worker's share).
Rcpp::List count_sum_cross_levels_rows(Rcpp::List hierarchy, Rcpp::NumericMatrix data,
                                       Rcpp::IntegerVector side, Rcpp::IntegerVector stratum,
                                       Rcpp::NumericVector weight, Rcpp::IntegerVector rows);
// Add the slices before halving, as one slice's T2 may be odd: a tie between rows in two slices
// adds 1 to each, and 2 / 2 gives one tie.
Rcpp::List count_sum_all_pairs_rows(Rcpp::List hierarchy, Rcpp::NumericMatrix data,
                                    Rcpp::IntegerVector stratum, Rcpp::IntegerVector rows);
// Stops unless some rule is Kaplan-Meier. cross_sums and psi repeat the last level of cut_sums (n
// x 3 x L) and cut_psi (n x 2 x L): with n = 4 and L = 2, cross_sums starts at offset 12 of 24.
// With no levels both stay zero.
Rcpp::List count_sum_km_cross_influence(Rcpp::List hierarchy, Rcpp::NumericMatrix data,
                                        Rcpp::IntegerVector side);
Rcpp::List count_sum_against(Rcpp::List hierarchy, Rcpp::NumericMatrix data,
                             Rcpp::IntegerVector rows, Rcpp::IntegerVector members);
Rcpp::List count_sum_channels(Rcpp::List hierarchy, Rcpp::NumericMatrix data,
                              Rcpp::IntegerVector rows, Rcpp::NumericMatrix W);
Rcpp::List count_sum_channel_levels(Rcpp::List hierarchy, Rcpp::NumericMatrix data,
                                    Rcpp::IntegerVector rows, Rcpp::IntegerVector members,
                                    Rcpp::NumericMatrix W);
Rcpp::List count_sum_eta_runs(Rcpp::NumericVector eta, Rcpp::NumericMatrix bounds, double delta,
                              int points);
Rcpp::NumericVector count_sum_eta_grid(Rcpp::NumericVector eta, double width, int bins);
Rcpp::List count_sum_channel_scores(Rcpp::List hierarchy, Rcpp::NumericMatrix data,
                                    Rcpp::IntegerVector rows, Rcpp::List channels);
Rcpp::List count_sum_channel_eta_sums(Rcpp::List channels);

#endif
