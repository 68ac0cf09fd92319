#' @section Combinations of features:
#' Each analysis function combines scoring, strata, pairs, where it runs,
#' groups and inference. Every combination below is checked by the package's
#' tests against a plain computation over the pairs of a small cohort (with
#' Kaplan-Meier curves from `survival::survfit`) and for not changing when the
#' rows are shuffled; a combination marked "refused" stops with a classed
#' error that names it, rather than giving a number that would be wrong.
#' "Groups" are the `group` of [gpc_counts()] and [win_statistics()] and a
#' group factor among the covariates of [btd()]; [calibration()] inherits the
#' pairs, strata and scoring of its fit.
#'
#' | Function | Scoring | Strata | Pairs | Runs | Groups | Inference | Refused (error class) |
#' |---|---|---|---|---|---|---|---|
#' | [gpc_counts()] | Gehan, KM | none, some | all | process, cluster | two | -- | three groups (`korvat_error_group`: use [win_statistics()]); KM on a cluster (`korvat_error_cluster`) |
#' | [win_statistics()] | Gehan, KM | none, some | all | process, cluster | two, three | normal, permutation, bootstrap | KM on a cluster (`korvat_error_cluster`) |
#' | [btd()] | Gehan, KM | none, some | all, explicit | process, cluster | two, three | normal (sandwich, jackknife) | strata with explicit pairs (`korvat_error_strata`); on a cluster: strata, explicit pairs, KM (`korvat_error_cluster`); KM with strata or explicit pairs (`korvat_error_km`) |
#' | [calibration()] | Gehan, KM | none, some | all, explicit | process | two, three | -- | -- |
#'
#' @keywords internal
#' @useDynLib korvat, .registration = TRUE
#' @importFrom Rcpp evalCpp
"_PACKAGE"

#' @importFrom stats coef vcov confint logLik nobs predict
#' @importFrom graphics plot
# The cluster code (R/cluster.R) talks to parallel's workers one node at a
# time through parallel's own send and receive calls.
#' @importFrom parallel clusterCall
NULL
