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
#'       \item{`korvat_error_formula`}{The model formula cannot be evaluated on
#'         the data (a column that is not there, an unusable `na.action`).}
#'       \item{`korvat_error_memory`}{The computation would need more memory
#'         than the limit; the condition holds `bytes`, `limit` and `arg`. See
#'         [korvat_memory].}
#'       \item{`korvat_error_data`}{A column of `data` cannot be compared as
#'         it is: not numeric, a matrix column, invalid times, or a numeric
#'         class whose values korvat cannot read as numbers (an integer64
#'         column without the bit64 package).}
#'       \item{`korvat_error_km`}{A combination that Kaplan-Meier scoring
#'         does not support (for example `inclusive = TRUE`).}
#'       \item{`korvat_error_native`}{A native routine refused its input
#'         although the R checks let it through. This is a bug in korvat:
#'         please report it with the call.}
#'     }}
#'   \item{`korvat_warning`}{Every warning korvat raises, with the subclasses
#'     `korvat_warning_convergence` (the optimiser of [btd()] stopped before
#'     converging), `korvat_warning_singular` (the information matrix of a
#'     [btd()] fit is singular: standard errors use a pseudo-inverse) and
#'     `korvat_warning_formula` (evaluating the formula on the data warned,
#'     for example the logarithm of a negative value),
#'     `korvat_warning_no_information` ([win_statistics()]: no pair across the
#'     groups is decided, so the standard errors are `NA`) and
#'     `korvat_warning_infinite_z` (a standard error of 0 makes a z statistic
#'     infinite; its p value is not a test).}
#'   \item{`korvat_message`}{Progress messages, such as the announcement of a
#'     fit on many pairs; `quiet = TRUE` silences it.}
#' }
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
