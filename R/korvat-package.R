#' @section Combinations of features:
#' Each analysis function combines rules, scoring, strata, pairs, where it
#' runs, groups, inference and options. Every combination below is checked by
#' the package's tests against a plain computation over the pairs of a small
#' cohort (with Kaplan-Meier curves from `survival::survfit`, and the rules
#' over the shared follow-up from their definitions) and for not changing
#' when the rows are shuffled; a combination marked "refused" stops with a
#' classed error that names it, rather than giving a number that would be
#' wrong. "Rules" are the hierarchies: a time to event then a number (tte),
#' with recurrent events over the pair's shared follow-up between them
#' ([gpc_recurrent()]), or with a time to event over that window
#' ([gpc_tte()] with `window = "shared"`); "Scoring" is that of the first time
#' to event. "Groups" are the `group` of [gpc_counts()] and [win_statistics()]
#' and a group factor among the covariates of [btd()]; [calibration()]
#' inherits the pairs, strata and scoring of its fit. Each option is checked
#' with every hierarchy, scoring and strata it bears on, in process, over all
#' pairs and with normal inference (an adjustment for multiplicity: over the
#' comparisons of three groups).
#'
#' | Function | Rules | Scoring | Strata | Pairs | Runs | Groups | Inference | Options | Refused (error class) |
#' |---|---|---|---|---|---|---|---|---|---|
#' | [gpc_counts()] | tte, recurrent, shared | Gehan, KM | none, some | all | process, cluster | two | -- | `inclusive` | three groups (`korvat_error_group`: use [win_statistics()]); `inclusive` with KM (`korvat_error_km`) |
#' | [win_statistics()] | tte, recurrent, shared | Gehan, KM | none, some | all | process, cluster | two, three | normal, permutation, bootstrap | `inclusive`; `km_se` curves, fixed; `weights` size, pairs, equal; `adjust` max-z, holm, bonferroni | `inclusive` with KM (`korvat_error_km`) |
#' | [btd()] | tte, recurrent, shared | Gehan, KM | none, some | all, explicit | process, cluster | two, three | normal (sandwich, jackknife) | `inclusive`; `evaluation` auto, exact, expansion | strata with explicit pairs (`korvat_error_strata`); on a cluster: strata, explicit pairs (`korvat_error_cluster`); KM with explicit pairs (`korvat_error_km`); `inclusive` with KM (`korvat_error_km`) |
#' | [calibration()] | tte, recurrent, shared | Gehan, KM | none, some | all, explicit | process | two, three | -- | `inclusive` | as its fit |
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
