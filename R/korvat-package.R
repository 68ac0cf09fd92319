#' @section Combinations of features:
#' Each analysis and reporting function combines rules, scoring, strata,
#' pairs, where it runs, groups, inference and options. Every combination below is checked by
#' the package's tests against a plain computation over the pairs of a small
#' cohort (with Kaplan-Meier curves from `survival::survfit`, and the rules
#' over the shared follow-up from their definitions) and for not changing
#' when the rows are shuffled; a combination marked "refused" stops with a
#' classed error that names it, rather than giving a number that would be
#' wrong. "Rules" are the hierarchies: a time to event then a number (tte),
#' with recurrent events over the pair's shared follow-up between them
#' ([gpc_recurrent()]), or with a time to event over that window
#' ([gpc_tte()] with `window = "shared"`); "Scoring" is that of the first time
#' to event. "Groups" are the `group` of [gpc_counts()], [win_statistics()],
#' [pair_scores()], [gpc_sensitivity()] and of the trials [gpc_power()]
#' simulates, and a group factor among the covariates of [btd()];
#' [calibration()] and [btd_contrast()] (the last group level against the
#' first) inherit the pairs, strata and scoring of their fit, and
#' [influence()][influence.gpc_win_statistics] those of its win statistics.
#' [gpc_sensitivity()] is checked with a horizon on every time rule, and
#' [gpc_power()] on trials that are the cohort itself. "Runs" are this process, a
#' `parallel` cluster of two workers and the workers of a future plan
#' (`cluster = "future"`, on a sequential plan and on a multisession plan of
#' two workers), where the cells on a future plan also give the bits of the
#' same cell in this process. Every cell the counting evaluator covers (see
#' [evaluation]) is run with `evaluation = "counting"` and with `"pairs"`,
#' which agree: whole counts and fixed-point sums to the bit, the fractions
#' of Kaplan-Meier scores and of inverse probability weights, a fit's
#' covariance pass and a calibration's expected sums to 1e-12; a cell it
#' does not cover refuses `"counting"`. Each option is checked
#' with every hierarchy, scoring and strata it bears on, in process, over all
#' pairs and with normal inference (an adjustment for multiplicity: over the
#' comparisons of three groups).
#'
#' | Function | Rules | Scoring | Strata | Pairs | Runs | Groups | Inference | Options | Refused (error class) |
#' |---|---|---|---|---|---|---|---|---|---|
#' | [gpc_counts()] | tte, recurrent, shared | Gehan, KM | none, some | all | process, cluster, future | two | -- | `inclusive` | three groups (`korvat_error_group`: use [win_statistics()]); `inclusive` with KM (`korvat_error_km`) |
#' | [win_statistics()] | tte, recurrent, shared | Gehan, KM | none, some | all | process, cluster, future | two, three | normal, permutation, bootstrap | `inclusive`; `km_se` curves, fixed; `weights` size, pairs, equal; `adjust` max-z, holm, bonferroni | `inclusive` with KM (`korvat_error_km`) |
#' | [btd()] | tte, recurrent, shared | Gehan, KM | none, some | all, explicit | process, cluster, future | two, three | normal (sandwich, jackknife) | `inclusive`; `evaluation` auto, exact, expansion | strata with explicit pairs (`korvat_error_strata`); on a cluster or a future plan: strata, explicit pairs (`korvat_error_cluster`); KM with explicit pairs (`korvat_error_km`); `inclusive` with KM (`korvat_error_km`) |
#' | [calibration()] | tte, recurrent, shared | Gehan, KM | none, some | all, explicit | process | two, three | -- | `inclusive` | as its fit |
#' | [pair_scores()] | tte, recurrent, shared | Gehan and KM (both reported) | -- | all, explicit | process | two, three | -- | `inclusive` | `inclusive` with KM (`korvat_error_km`) |
#' | [gpc_sensitivity()] | tte, recurrent, shared | Gehan, KM | none, some | all | process | two | normal | `inclusive`; `weights` size, pairs, equal | three groups (`korvat_error_group`); `inclusive` with KM (`korvat_error_km`) |
#' | [gpc_power()] | tte, recurrent, shared | Gehan, KM | none, some | all | process, cluster, future | two | normal | `inclusive` | trials of three groups (`korvat_error_generate`); `inclusive` with KM (`korvat_error_km`) |
#' | [btd_contrast()] | tte, recurrent, shared | Gehan, KM | none, some | all, explicit | process, cluster, future | two, three | normal (sandwich) | `inclusive` | as its fit |
#' | [influence()][influence.gpc_win_statistics] | tte, recurrent, shared | Gehan, KM | none, some | all | process, cluster, future | two, three | normal | `inclusive` | `inclusive` with KM (`korvat_error_km`) |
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
