#' Conditions signalled by korvat
#'
#' Every error, warning and message that korvat raises itself is a condition
#' object with a class of its own, so that a caller can tell it from R's and
#' catch one kind without matching message text:
#'
#' \describe{
#'   \item{`korvat_error`}{Every error korvat raises, usually because an
#'     argument or the data do not fit; the message names the argument and
#'     says what was expected. More specific subclasses come first in the
#'     class vector:
#'     \describe{
#'       \item{`korvat_error_argument`}{An argument is not one of its allowed
#'         values.}
#'       \item{`korvat_error_evaluation`}{`evaluation = "counting"` asked for
#'         an analysis the counting evaluator does not cover (see
#'         [evaluation]); also of class `korvat_error_argument`.}
#'       \item{`korvat_error_data`}{A column a rule names is missing from
#'         `data`, is not numeric or logical, is a matrix column, or holds
#'         values the rule cannot read (negative or infinite event times,
#'         event indicators other than 0/1, a numeric class whose values are
#'         not its numbers, an integer64 column without the bit64 package or
#'         beyond 2^53).}
#'       \item{`korvat_error_formula`}{The model formula cannot be evaluated on
#'         the data (a column that is not there, an unusable `na.action`).}
#'       \item{`korvat_error_strata`}{`strata` is not a usable stratification,
#'         or a stratum cannot be analysed (a group missing from it, too few
#'         subjects for a variance, no positive variance for
#'         inverse-variance weights).}
#'       \item{`korvat_error_ref`}{`ref` is not a level of `group`.}
#'       \item{`korvat_error_group`}{`group` does not have the levels the
#'         call needs (two for [gpc_counts()] and the tests of two groups,
#'         at least two otherwise).}
#'       \item{`korvat_error_surv`}{A `Surv` column of a time-to-event rule
#'         is not right-censored (a subclass of `korvat_error_data`).}
#'       \item{`korvat_error_generate`}{The data-generating function of
#'         [gpc_power()] failed or returned a trial that does not fit (not a
#'         data frame, other group sizes or levels, a column missing); the
#'         message names the trial and the group size, and the condition
#'         holds `trial`, `n` and the original error as `parent`. A subclass
#'         of `korvat_error_argument`.}
#'       \item{`korvat_error_pairs`}{An explicit `pairs` matrix of [btd()] is
#'         malformed.}
#'       \item{`korvat_error_km`}{Kaplan-Meier scoring asked for with a path
#'         or option that cannot take it (see [km_scoring]), such as
#'         `inclusive = TRUE`.}
#'       \item{`korvat_error_nbins`}{The number of calibration bins does not
#'         fit the pairs (see [calibration()]).}
#'       \item{`korvat_error_pseudo_likelihood`}{A likelihood-based comparison
#'         (likelihood-ratio test, information criteria) asked of a fit whose
#'         pairs share subjects, where it is not valid.}
#'       \item{`korvat_error_residuals`}{`residuals()` of a [btd()] fit, whose
#'         outcomes belong to pairs, not subjects.}
#'       \item{`korvat_error_jackknife`}{`vcov(fit, type = "jackknife")` of a
#'         fit made without `btd_control(jackknife = TRUE)`.}
#'       \item{`korvat_error_cluster`}{`cluster` is not a usable cluster of
#'         the `parallel` package, or cannot be combined with the call; with
#'         the subclasses `korvat_error_cluster_version` (a worker runs
#'         another version of korvat), `korvat_error_cluster_worker` (a
#'         worker failed or vanished; the message names it and what it was
#'         doing), `korvat_error_cluster_busy` (a worker is still finishing
#'         an interrupted call: wait and call again) and
#'         `korvat_error_cluster_broken` (a worker's connection was lost or
#'         a message to it cut short: leave it out or make a new cluster).
#'         See [korvat_cluster].}
#'       \item{`korvat_error_memory`}{The computation would need more memory
#'         than the limit; the condition holds `bytes`, `limit` and `arg`. See
#'         [korvat_memory].}
#'       \item{`korvat_error_native`}{A native routine refused its input
#'         although the R checks let it through. This is a bug in korvat:
#'         please report it with the call.}
#'     }}
#'   \item{`korvat_warning`}{Every warning korvat raises, with the subclasses
#'     `korvat_warning_convergence` (the optimiser of [btd()] stopped before
#'     converging), `korvat_warning_singular` (the information matrix of a
#'     [btd()] fit is singular: standard errors use a pseudo-inverse),
#'     `korvat_warning_separation` (a covariate separates the outcomes, so
#'     its coefficient has no finite estimate), `korvat_warning_boundary` (no
#'     pair ties, or every pair ties, so the tie parameter sits on its
#'     boundary), `korvat_warning_aliased` (a [btd()] covariate that varies
#'     between subjects but not within any stratum, or within any set of
#'     subjects the listed pairs link, has no estimate: its coefficient is
#'     `NA`), `korvat_warning_sandwich` (the sandwich covariance is not
#'     positive for some parameters), `korvat_warning_formula`
#'     (evaluating the formula on the data warned, for example the logarithm
#'     of a negative value), `korvat_warning_no_information`
#'     ([win_statistics()]: no pair across the groups is decided, so the
#'     standard errors are `NA`), `korvat_warning_infinite_z` (a standard
#'     error of 0 makes a z statistic infinite; its p value is not a test),
#'     `korvat_warning_match` ([win_statistics()] with `match`: matched sets
#'     without both groups were left out), `korvat_warning_jackknife` (a
#'     refit of the jackknife did not converge, so the jackknife covariance
#'     is `NA`; or leaving a subject out leaves a coefficient without an
#'     estimate, so that coefficient's jackknife covariance is `NA`),
#'     `korvat_warning_censoring_model` ([win_statistics()] with
#'     `censoring`: the Cox model of a group's censoring times did not
#'     converge cleanly, for instance a coefficient that may be infinite) and
#'     `korvat_warning_simulation` ([gpc_power()],
#'     [gpc_sample_size()]: simulated trials without a test were left out,
#'     or the search did not reach the target power).}
#'   \item{`korvat_message`}{Progress messages, such as the announcement of a
#'     fit on many pairs; `quiet = TRUE` silences it. `korvat_message_aliased`
#'     says which covariates were dropped as aliased, and
#'     `korvat_message_jackknife` announces the refits of a jackknife
#'     covariance, `korvat_message_max_z` the draws of a max-z adjustment of
#'     a large family of statistics ([win_statistics()]).}
#' }
#'
#' This list is the complete set: every condition korvat signals carries one
#' of these classes, and a new kind of condition is added here with its class
#' (the package's tests compare this list with the classes its code raises).
#'
#' Errors and warnings carry no call: the message says which argument is at
#' fault.
#'
#' @name korvat_conditions
#' @examples
#' h <- gpc_hierarchy(gpc_numeric("qol_change"))
#' e <- tryCatch(gpc_counts(h, korvat_trial, threads = 0), korvat_error = function(e) e)
#' class(e)
#' conditionMessage(e)
#'
#' # catching one kind of warning only
#' fit <- withCallingHandlers(
#'   btd(~ arm, korvat_trial[1:100, ], h, control = btd_control(max_iter = 1)),
#'   korvat_warning_convergence = function(w) invokeRestart("muffleWarning"))
NULL
