#' Comparison rules and hierarchies
#'
#' A hierarchy is an ordered list of comparison rules (a prioritised composite
#' endpoint). Every pair of subjects is compared on the first rule; when that
#' rule does not separate them, on the second; and so on. A pair that no rule
#' separates is a tie.
#'
#' `gpc_numeric()` compares a numeric column: the subject whose value is better
#' by more than `threshold` (with `inclusive = TRUE`: by at least `threshold`)
#' wins.
#'
#' `gpc_tte()` compares event times with censoring: a subject whose event comes
#' later (or, with `direction = "shorter"`, earlier) by more than `threshold`
#' (or by at least `threshold`) wins. When censoring hides which subject did
#' better the rule does not decide the pair and the pair is counted as
#' uninformative. A subject censored at the other's event time plus the
#' threshold (or later) is known to have done better by more than the
#' threshold: at a tied time the event is taken to come before the censoring,
#' as in the Kaplan-Meier estimator. With `window = "shared"` each pair is
#' compared over the follow-up both subjects share only.
#'
#' [gpc_recurrent()] compares the number of recurrent events over the
#' follow-up a pair shares.
#'
#' @section Thresholds and rounding:
#' Values recorded in decimals are not exact in binary floating point: with
#' threshold 0.2, the difference 0.3 - 0.1 is computed just below 0.2 and the
#' difference 0.8 - 0.6 just above. So that such pairs are decided alike, a
#' positive threshold is compared with a tolerance: a difference within
#' \eqn{2 \epsilon (|x_a| + |x_b|)}{2 eps (|x_a| + |x_b|)} of the threshold
#' (\eqn{\epsilon}{eps} the machine epsilon, about four units in the last
#' place of the larger operand) counts as equal to it, so it does not decide
#' the pair by default and decides it with `inclusive = TRUE`. With threshold
#' 0 values are compared exactly, and `inclusive` makes no difference (a zero
#' difference decides nothing).
#'
#' @section Horizon conventions:
#' A `horizon` h limits a time-to-event rule to what happens before h, in one
#' of two ways. With `horizon_rule = "censor"` (the default) follow-up past h
#' is censored at h. With `"restrict"` the restricted times min(T, h) are
#' compared, as in a restricted mean analysis: a subject followed to h or
#' beyond holds the known value h. With threshold 0 (and the default
#' `censored_tie`) the cases are:
#'
#' | subject a | subject b | `"censor"` | `"restrict"` |
#' |---|---|---|---|
#' | event at t < h | event-free at h | b wins | b wins |
#' | event at h | event-free past h | b wins | tie |
#' | event-free past h | event-free past h | uninformative | tie |
#' | censored at c < h | event-free past h | uninformative | uninformative |
#' | event at t < h | event at u < t | a wins | a wins |
#'
#' Both conventions agree on every pair decided before h; they differ on the
#' pairs both past h, which `"censor"` leaves uninformative (counted as not
#' decided by the rule, then compared on the next rule) and `"restrict"` calls
#' tied (a known equal value). With a positive threshold, a subject censored
#' within the threshold of h against one past h is left uninformative by both
#' conventions, although under `"restrict"` their difference is known to be
#' within the threshold (the rule decides neither pair either way). With
#' Kaplan-Meier scoring, `"restrict"` estimates each curve with all its mass
#' past h placed at h.
#'
#' @section Missing and invalid values:
#' In a numeric rule, `missing` says what a missing value does. In a
#' time-to-event rule, a missing time or a missing event indicator (`NA`)
#' leaves that subject's outcome on the rule unknown: the rule does not decide
#' any pair with that subject and the next rule is tried; such a pair is not
#' counted as uninformative (that count is kept for pairs whose order censoring
#' hides). A missing event indicator is never read as a censoring. Times must
#' be zero or positive, and an infinite time is accepted only as a censoring
#' time; other values stop with an error naming the column and the first rows.
#' Each rule reads only the columns it names, and each column must hold one
#' value per row: a matrix column (`cbind()` or `poly()` output) is refused.
#' The exception is a right-censored `Surv` column named by `gpc_tte()`'s
#' `time` without `event`: its times and status are read as the two columns
#' they stand for.
#'
#' @param column Name of the numeric column compared.
#' @param direction Which values are better: `"higher"` or `"lower"` for
#'   numeric rules, `"longer"` (later events are better, as for survival) or
#'   `"shorter"` for time-to-event rules.
#' @param threshold Non-negative margin a difference must exceed to decide a
#'   pair.
#' @param inclusive With `TRUE`, a difference equal to a positive `threshold`
#'   decides the pair ("better by at least the threshold", as many analysis
#'   plans are written); with `FALSE` (the default) it must exceed it ("by more
#'   than the threshold"). Printed with the hierarchy. Not available with
#'   Kaplan-Meier scoring, whose probabilities are those of "more than".
#' @param missing What a missing value does: `"tie"` (the rule does not decide
#'   the pair), `"missing wins"` or `"present wins"`. Two missing values tie.
#' @param eligible Optional name of a column marking which subjects the rule
#'   applies to (0, `FALSE` or `NA` = not eligible); a pair is compared only
#'   when both subjects are eligible.
#' @param label Optional label used in printed tables.
#' @param threshold_type `"absolute"` (the default): `threshold` is a
#'   difference in the column's units. `"relative"`: `threshold` is a fraction
#'   (0.1 for 10 %) of the smaller of the two values, so that a subject wins
#'   when its value is more than `1 + threshold` times the other's (with
#'   `direction = "lower"`: less than the other's divided by `1 + threshold`).
#'   Measured against the smaller value the rule is symmetric: it does not
#'   matter which subject of the pair comes first. Values must be positive. The
#'   comparison is made on the log scale, where a ratio is a difference; a
#'   ratio within a relative 1e-13 of `1 + threshold` counts as equal to it, so
#'   decimal data (110 against 100 at 10 %) are decided as written.
#' @return A `gpc_rule` object.
#' @examples
#' gpc_numeric("qol_change", threshold = 5)
#' gpc_numeric("nt_probnp", direction = "lower", threshold = 0.1, threshold_type = "relative")
#' @export
gpc_numeric <- function(column, direction = c("higher", "lower"), threshold = 0,
                        missing = c("tie", "missing wins", "present wins"), eligible = NULL,
                        label = NULL, inclusive = FALSE,
                        threshold_type = c("absolute", "relative")) {
  check_string(column, "column")
  rule <- new_rule("numeric", column, NULL, match_arg(direction), threshold, match_arg(missing),
                   NULL, eligible, label, inclusive)
  rule$threshold_type <- match_arg(threshold_type)
  if (rule$threshold_type == "relative" && rule$threshold > 0 && rule$threshold < 1e-8)
    abort(sprintf(paste0("`threshold`: a relative threshold of %s is below what the log-scale ",
                         "comparison resolves; give 0 (any difference decides) or at least 1e-8"),
                  format(threshold)), class = "korvat_error_argument")
  rule
}

#' @rdname gpc_numeric
#' @param time Name of the column holding event or censoring times, or of a
#'   column holding a right-censored [survival::Surv()] object (then leave
#'   `event` out).
#' @param event Name of the event indicator column (1 or `TRUE` = event
#'   observed, 0 or `FALSE` = censored, `NA` = unknown, treated as a missing
#'   time). Give `event` or `status`, or neither when `time` names a `Surv`
#'   column, whose status is the indicator (right-censored only: other kinds of
#'   `Surv` object, left- or interval-censored, counting process or
#'   multi-state, are refused).
#' @param status Instead of `event`, the name of a status column with a
#'   competing event: 0 censored, 1 the event of interest, 2 a competing event
#'   (`NA` unknown). A subject with a competing event never has the event of
#'   interest: its time to that event is infinite. With Gehan's scoring it
#'   therefore does better (with `direction = "shorter"`: worse) than any
#'   subject with the event of interest, whatever the times, ties with
#'   another subject with a competing event, and its pair with a censored
#'   subject is uninformative (the censored subject may still have either
#'   event). Without censoring this is the comparison of "the time of the
#'   event of interest, or never". With `scoring = "km"` a pair censoring
#'   leaves open is scored from each group's cumulative incidence curves
#'   (Aalen-Johansen) of the event of interest and of the competing event:
#'   see the section "Competing events" of [km_scoring]. `scoring =
#'   "km_efron"` is not available with a competing event, nor is
#'   `horizon_rule = "restrict"` with `scoring = "km"`.
#' @param censored_tie With `threshold = 0`, what a censoring time equal to the
#'   other subject's event time means: `"censored wins"` (the default) or
#'   `"uninformative"` (the order is left unknown). The default follows the
#'   convention of survival analysis: at a tied time the event is taken to come
#'   before the censoring, as in the Kaplan-Meier estimator and in Gehan's
#'   generalised Wilcoxon scoring, so the censored subject is known to have
#'   outlived the other's event.
#' @param scoring How a pair whose order censoring hides is scored: `"gehan"`
#'   (the default; the rule does not decide the pair and the pair counts as
#'   uninformative), `"km"` (fractional scores from Kaplan-Meier estimates
#'   of the survival curves, see [km_scoring]) or `"km_efron"` (the same with
#'   each curve set to 0 after its last observed time, Efron's convention, so
#'   that no mass is left beyond the follow-up; see [km_scoring]).
#' @param horizon Optional time horizon, a positive number; what happens past
#'   it is set by `horizon_rule`.
#' @param horizon_rule How follow-up past the `horizon` is compared (see the
#'   section "Horizon conventions"): `"censor"` (the default) censors it at
#'   the horizon; `"restrict"` compares the restricted times min(T, horizon),
#'   so two subjects both known to be event-free at the horizon tie on the
#'   rule.
#' @param window `"own"` (the default): each subject's time is compared as
#'   observed. `"shared"`: each pair is compared only over the follow-up both
#'   subjects share, up to the earlier of their two follow-up ends (the
#'   approach of Finkelstein and Schoenfeld). An event counts only if it falls
#'   within that window, at its end included; a pair without an event in the
#'   window is not decided by the rule and counts as uninformative. This is
#'   Gehan's scoring applied after censoring both subjects at the pair's shared
#'   follow-up: pairs that Gehan's rule decides because one subject was
#'   followed much longer than the other are left undecided, and a `threshold`
#'   is measured against the window's end. Kaplan-Meier scoring does not apply
#'   and is refused.
#' @param followup With `window = "shared"`, the name of the column holding
#'   each subject's follow-up time (`NA` = unknown: the rule does not decide
#'   that subject's pairs). By default the `time` column itself, which suits
#'   a terminal event such as death, where follow-up ends at the event. The
#'   window then ends at the earlier of the two times, so the other subject is
#'   censored exactly there: with `threshold = 0` and the default
#'   `censored_tie` the rule decides every pair as `window = "own"` does,
#'   while a positive threshold or `censored_tie = "uninformative"` leaves
#'   every pair undecided. Give a separate follow-up column to compare a
#'   non-terminal event, or death with a time margin.
#' @examples
#' gpc_tte("death_time", "death", threshold = 30)
#' gpc_tte("event_time", "event", window = "shared", followup = "death_time")
#' # a Surv column holds the time and the event indicator together
#' if (requireNamespace("survival", quietly = TRUE)) {
#'   d <- korvat_trial[1:100, ]
#'   d$os <- survival::Surv(d$death_time, d$death)
#'   gpc_counts(gpc_tte("os"), d)
#' }
#' @export
gpc_tte <- function(time, event = NULL, direction = c("longer", "shorter"), threshold = 0,
                    censored_tie = c("censored wins", "uninformative"), eligible = NULL,
                    label = NULL, scoring = c("gehan", "km", "km_efron"), horizon = NULL,
                    window = c("own", "shared"), followup = NULL, inclusive = FALSE,
                    status = NULL, horizon_rule = c("censor", "restrict")) {
  check_string(time, "time")
  if (!is.null(event) && !is.null(status))
    abort("give the event indicator as `event` or a status with a competing event as `status`, ",
          "not both (or neither, with a Surv column as `time`)", class = "korvat_error_argument")
  if (!is.null(status)) check_string(status, "status")
  if (!is.null(event)) check_string(event, "event")
  check_horizon(horizon)
  window <- match_arg(window)
  scoring <- match_arg(scoring)
  horizon_rule <- match_arg(horizon_rule)
  km <- scoring != "gehan"
  if (!is.null(status) && scoring == "km_efron")
    abort("scoring = \"km_efron\" is not available with a competing event (`status`): what is ",
          "left beyond the follow-up may still be either event, so no curve can be closed there; ",
          "use scoring = \"km\" (cumulative incidence curves) or \"gehan\"",
          class = c("korvat_error_km", "korvat_error_argument"))
  if (!is.null(status) && km && !is.null(horizon) && horizon_rule == "restrict")
    abort("horizon_rule = \"restrict\" is not available with a competing event (`status`) ",
          "and scoring = \"km\"; use horizon_rule = \"censor\" or scoring = \"gehan\"",
          class = c("korvat_error_km", "korvat_error_argument"))
  if (horizon_rule == "restrict" && window == "shared")
    abort("horizon_rule = \"restrict\" does not apply to window = \"shared\", whose window ",
          "already ends at the horizon; use horizon_rule = \"censor\"",
          class = "korvat_error_argument")
  if (!is.null(followup)) {
    check_string(followup, "followup")
    if (window != "shared")
      abort("`followup` is read only with window = \"shared\": add window = \"shared\" or ",
            "drop `followup`", class = "korvat_error_argument")
  }
  if (window == "shared" && km)
    abort("Kaplan-Meier scoring does not apply to window = \"shared\": both subjects are ",
          "censored at the same time, so a pair left open has no order to estimate; use ",
          "scoring = \"gehan\"", class = c("korvat_error_km", "korvat_error_argument"))
  rule <- new_rule("tte", time, if (is.null(status)) event else status, match_arg(direction),
                   threshold, NULL, match_arg(censored_tie), eligible, label, inclusive)
  rule$scoring <- scoring
  rule$competing <- !is.null(status)
  if (!is.null(horizon)) rule$horizon_rule <- horizon_rule
  # The curves give the probability of a difference of more than the
  # threshold; "at least" would need their left limits at every shifted time.
  if (rule$inclusive && km)
    abort("`inclusive = TRUE` is not supported with scoring = \"", scoring, "\": Kaplan-Meier scoring ",
          "gives the probabilities of a difference of more than the threshold; use ",
          "inclusive = FALSE, or scoring = \"gehan\"", class = "korvat_error_km")
  rule$horizon <- horizon
  rule$window <- window
  if (window == "shared") rule$followup <- if (is.null(followup)) time else followup
  rule
}

# The checks and the record every rule kind shares. A rule is an S3 object
# of class c("gpc_rule_<kind>", "gpc_rule"): encode() turns it into what the
# native routines read, describe() into the line printed for it. The kinds,
# their codes and what each takes are declared once in tools/rules.R
# (R/rules-generated.R).
new_rule <- function(kind, column, event, direction, threshold, missing, censored_tie, eligible,
                     label, inclusive = FALSE) {
  check_number(threshold, "threshold", lower = 0)
  check_flag(inclusive, "inclusive")
  if (!is.null(eligible)) check_string(eligible, "eligible")
  if (!is.null(label)) check_string(label, "label")
  structure(list(kind = kind, column = column, event = event, direction = direction,
                 threshold = threshold, inclusive = inclusive, missing = missing,
                 censored_tie = censored_tie, eligible = eligible,
                 label = if (is.null(label)) column else label),
            class = c(paste0("gpc_rule_", kind), "gpc_rule"))
}

#' @rdname gpc_numeric
#' @param ... Rules, in order of priority (`gpc_hierarchy()`), or further
#'   arguments passed on (`print()`).
#' @return `gpc_hierarchy()`: a `gpc_hierarchy` object, the ordered list of
#'   rules.
#' @examples
#' h <- gpc_hierarchy(
#'   gpc_tte("death_time", "death"),
#'   gpc_tte("event_time", "event"),
#'   gpc_numeric("qol_change", threshold = 5)
#' )
#' h
#' @export
gpc_hierarchy <- function(...) {
  rules <- list(...)
  if (!length(rules)) abort("`gpc_hierarchy()` needs at least one rule")
  ok <- vapply(rules, inherits, logical(1), what = "gpc_rule")
  if (!all(ok))
    abort(sprintf("every argument of `gpc_hierarchy()` must be a rule from gpc_numeric(), gpc_tte() or gpc_recurrent(); argument %d is not",
                 which(!ok)[1]))
  structure(rules, class = "gpc_hierarchy")
}

#' @rdname gpc_numeric
#' @export
print.gpc_rule <- function(x, ...) {
  cat_wrapped(describe_rule(x), exdent = 2L)
  invisible(x)
}

#' @rdname gpc_numeric
#' @param x A rule or hierarchy to print.
#' @export
print.gpc_hierarchy <- function(x, ...) {
  cat(sprintf("Hierarchy of %d comparison rule%s:\n", length(x), if (length(x) == 1) "" else "s"))
  for (k in seq_along(x)) cat_wrapped(sprintf("%d. %s", k, describe_rule(x[[k]])), indent = 2L,
                                      exdent = 5L)
  invisible(x)
}

# The line printed for a rule.
describe <- function(rule, ...) UseMethod("describe")

describe.default <- function(rule, ...)
  abort("a rule of kind \"", rule$kind %||% class(rule)[1], "\" has no description: it is not ",
        "a rule korvat compares", class = "korvat_error_argument")

# The threshold and eligibility parts every kind's line shares.
describe_threshold <- function(r) {
  if (r$threshold <= 0) return("")
  sprintf(" by %s %s", if (isTRUE(r$inclusive)) "at least" else "more than", format(r$threshold))
}
describe_eligible <- function(r)
  if (!is.null(r$eligible)) sprintf(", among subjects eligible by %s", r$eligible) else ""

describe.gpc_rule_numeric <- function(rule, ...) {
  r <- rule
  elig <- describe_eligible(r)
  if (isTRUE(r$ordinal))
    return(sprintf("%s: %s category of %s is better%s (%s; missing: %s)%s", r$label, r$direction,
                   r$column, if (r$threshold > 0) sprintf(" by %s %s categor%s",
                     if (isTRUE(r$inclusive)) "at least" else "more than", format(r$threshold),
                     if (r$threshold == 1) "y" else "ies") else "",
                   if (is.null(r$levels)) "in the order of its levels"
                   else paste(r$levels, collapse = " < "), r$missing, elig))
  thr <- describe_threshold(r)
  if (identical(r$threshold_type, "relative") && r$threshold > 0)
    thr <- sprintf(" by %s %s%% of the smaller value",
                   if (isTRUE(r$inclusive)) "at least" else "more than", format(100 * r$threshold))
  sprintf("%s: %s %s is better%s (missing: %s)%s", r$label, r$direction, r$column, thr,
          r$missing, elig)
}

describe.gpc_rule_recurrent <- function(rule, ...) {
  r <- rule
  hz <- if (!is.null(r$horizon)) sprintf(", up to horizon %s", format(r$horizon)) else ""
  tb <- switch(r$type %||% "naive", naive = "",
               first = "; equal counts broken by the later first event",
               last = "; equal counts broken by the later last event")
  sprintf("%s: %s number of events in %s over the shared follow-up (%s%s) is better%s%s%s",
          r$label, r$direction, r$column, r$followup, hz, describe_threshold(r), tb,
          describe_eligible(r))
}

describe.gpc_rule_tte <- function(rule, ...) {
  r <- rule
  hz <- if (is.null(r$horizon)) "" else if (identical(r$horizon_rule, "restrict"))
    sprintf("; restricted to horizon %s", format(r$horizon))
  else sprintf("; censored at horizon %s", format(r$horizon))
  km <- switch(r$scoring %||% "gehan", km = "; censored pairs scored by Kaplan-Meier",
               km_efron = "; censored pairs scored by Kaplan-Meier (Efron's tail)", "")
  sh <- if (identical(r$window, "shared"))
    sprintf("; over the shared follow-up (%s)", r$followup) else ""
  ev <- if (is.null(r$event)) "Surv column" else
    sprintf("%s column %s", if (isTRUE(r$competing)) "status" else "event", r$event)
  sprintf("%s: %s time to %s is better%s (%s; censored tie: %s%s%s%s)%s", r$label,
          r$direction, r$column, describe_threshold(r), ev, r$censored_tie, km, hz, sh,
          describe_eligible(r))
}

describe_rule <- function(r) describe(r)

as_hierarchy <- function(hierarchy) {
  if (inherits(hierarchy, "gpc_rule")) hierarchy <- gpc_hierarchy(hierarchy)
  if (!inherits(hierarchy, "gpc_hierarchy") || !length(hierarchy) ||
      !all(vapply(hierarchy, inherits, logical(1), what = "gpc_rule")))
    abort("`hierarchy` must be a hierarchy from gpc_hierarchy() (or a single rule)")
  hierarchy
}

# Turns the column names of a hierarchy into a numeric matrix of the columns it
# uses and the 0-based rule list the native routines read. Checks each column
# against `data` and names the rule in every error.
hierarchy_for_data <- function(hierarchy, data) {
  hierarchy <- as_hierarchy(hierarchy)
  check_data_frame(data)
  cols <- character()
  position <- function(name) {
    k <- match(name, cols)
    if (is.na(k)) {
      cols <<- c(cols, name)
      k <- length(cols)
    }
    k - 1L
  }
  get_column <- function(k, r, name, role) {
    if (!name %in% names(data))
      abort(sprintf("rule %d (%s): %s column \"%s\" is not in `data`", k, r$label, role, name),
            class = "korvat_error_data")
    v <- data[[name]]
    # A matrix column (a Surv object, cbind(), poly()) holds several values per
    # row; flattening it would shift every later column of the comparison.
    if (!is.null(dim(v)))
      abort(sprintf(paste0("rule %d (%s): %s column \"%s\" is a matrix column (%s) with %d ",
                           "columns; give each value its own column of `data`, e.g. the time ",
                           "and the event indicator of a Surv object as two columns for gpc_tte()"),
                    k, r$label, role, name, class(v)[1], NCOL(v)),
            class = "korvat_error_data")
    if (!(is.numeric(v) || is.logical(v) || inherits(v, "integer64")))
      abort(sprintf("rule %d (%s): %s column \"%s\" must be numeric or logical, not %s%s", k, r$label,
                   role, name, class(v)[1],
                   if (role == "value" && (is.factor(v) || is.character(v)))
                     sprintf(paste0("; compare ordered categories with gpc_ordinal(\"%s\", ",
                                    "levels = ...), which takes their order from worst to best"),
                             name) else ""),
            class = "korvat_error_data")
    plain_numeric(v, sprintf("rule %d (%s): %s column \"%s\"", k, r$label, role, name))
  }
  bad_rows <- function(k, r, name, bad, what, role = "time") {
    refuse_rows(data, bad, sprintf("%s column \"%s\"", role, name), what,
                sprintf("rule %d (%s): ", k, r$label))
  }
  eligibility <- function(k, r) {
    if (is.null(r$eligible)) return(-1L)
    add(r$eligible, get_column(k, r, r$eligible, "eligibility"))
  }
  values <- list()
  add <- function(name, x) {
    values[[name]] <<- x
    position(name)
  }
  ctx <- list(data = data, get_column = get_column, bad_rows = bad_rows,
              eligibility = eligibility, add = add)
  rules <- lapply(seq_along(hierarchy), function(k) encode(hierarchy[[k]], k, ctx))
  # the columns' one copy made a matrix in place (matrix() would copy them
  # again)
  if (length(cols)) {
    m <- unlist(values[cols], use.names = FALSE)
    dim(m) <- c(nrow(data), length(cols))
    dimnames(m) <- list(NULL, cols)
  } else {
    m <- matrix(unlist(values[cols], use.names = FALSE), nrow = nrow(data), ncol = length(cols),
                dimnames = list(NULL, cols))
  }
  new_hd(rules, m, vapply(hierarchy, `[[`, "", "label"), hierarchy)
}

# The hierarchy data every scan takes: the encoded rules, the numeric matrix
# of the columns they read, the rules' labels and the hierarchy itself; on a
# backend off this process also the session and the rows of its data
# (attach_execution(), R/execution.R).
new_hd <- function(rules, data, labels, hierarchy)
  structure(list(rules = rules, data = data, labels = labels, hierarchy = hierarchy),
            class = "korvat_hd")

# The hierarchy data restricted to some rows and to its first k rules: the one
# place that knows how to cut `hd` down.
hd_subset <- function(hd, rows = NULL, k = NULL) UseMethod("hd_subset")

hd_subset.korvat_hd <- function(hd, rows = NULL, k = NULL) {
  if (!is.null(rows)) {
    hd$data <- hd$data[rows, , drop = FALSE]
    if (!is.null(hd$rows)) hd$rows <- hd$rows[rows]  # rows of the data on a cluster
  }
  if (!is.null(k)) hd$rules <- hd$rules[seq_len(k)]
  hd
}

# The encoded rule of rule k of a hierarchy, as the native routines read it:
# 0-based columns of the data matrix (added to it through ctx$add()), the
# kind's code and legacy type (R/rules-generated.R), and the keys of its kind.
encode <- function(rule, k, ctx) UseMethod("encode")

encode.default <- function(rule, k, ctx)
  abort(sprintf("rule %d: a rule of kind \"%s\" is not one korvat compares (kinds: %s)", k,
                rule$kind %||% class(rule)[1],
                paste(names(rule_kinds)[vapply(rule_kinds, function(x) x$status == "compared",
                                               NA)], collapse = ", ")),
        class = "korvat_error_argument")

# The codes of a kind (R/rules-generated.R): refused unless compared.
kind_codes <- function(kind) {
  x <- rule_kinds[[kind]]
  if (is.null(x) || x$status != "compared")
    abort(sprintf("rules of kind \"%s\" are not compared by this version of korvat", kind),
          class = "korvat_error_argument")
  list(kind = x$code, type = x$type)
}

# The kind of an encoded rule, by name.
encoded_kind <- function(r) names(rule_kinds)[match(r$kind, vapply(rule_kinds, `[[`, 0L, "code"))]

encode.gpc_rule_recurrent <- function(rule, k, ctx) {
  r <- rule
  keys <- recurrent_rule_data(k, r, ctx$data, ctx$get_column, ctx$add)
  codes <- kind_codes("recurrent")
  c(list(type = codes$type), keys[c("col", "col2")],
    list(elig = ctx$eligibility(k, r), na_rule = 0L,
         sign = if (r$direction == "higher") 1 else -1,
         thr = as.numeric(r$threshold), ctie = 0L, km = FALSE),
    keys[c("fu", "times")],
    if (keys$tiebreak != 0L) keys["tiebreak"],
    list(kind = codes$kind))
}

encode.gpc_rule_numeric <- function(rule, k, ctx) encode_column_rule(rule, k, ctx)

encode.gpc_rule_tte <- function(rule, k, ctx) encode_column_rule(rule, k, ctx)

# A numeric rule or a time to event: the compared column (for a time to
# event with its event indicator, the horizon and unknown indicators applied)
# and, over a shared window, the follow-up column.
encode_column_rule <- function(r, k, ctx) {
  data <- ctx$data
  get_column <- ctx$get_column
  bad_rows <- ctx$bad_rows
  tname <- r$column
  surv <- if (r$kind == "tte") surv_column(k, r, data) else NULL
  if (!is.null(surv)) {
    x <- surv$time
    tname <- paste0(r$column, ":time")
  } else if (isTRUE(r$ordinal)) {
    x <- ordinal_ranks(k, r, data)
    tname <- sprintf("%s[ordinal]", r$column)
  } else {
    x <- get_column(k, r, r$column, if (r$kind == "tte") "time" else "value")
  }
  if (identical(r$threshold_type, "relative") && r$threshold > 0) {
    rel <- relative_scale(k, r, data, x)
    x <- rel$x
    tname <- sprintf("%s[relative]", r$column)
  }
  ename <- if (is.null(surv)) r$event else paste0(r$column, ":status")
  col2 <- 0L
  if (r$kind == "tte") {
    ev <- if (!is.null(surv)) surv$status else
      get_column(k, r, r$event, if (isTRUE(r$competing)) "status" else "event")
    # (ev %in% codes, without match()'s table: a large share of a small call;
    # and as few vectors of the data's length as can be)
    uncoded <- ev != 0 & ev != 1
    if (isTRUE(r$competing)) uncoded <- uncoded & ev != 2
    if (any(uncoded, na.rm = TRUE))
      abort(sprintf("rule %d (%s): %s", k, r$label,
                    if (isTRUE(r$competing))
                      sprintf("status column \"%s\" must hold 0 (censored), 1 (event) or 2 (competing event)", r$event)
                    else sprintf("event column \"%s\" must hold 0/1 or TRUE/FALSE", ename)),
            class = "korvat_error_data")
    # each refusal's rows found only when there are some
    if (any(x < 0, na.rm = TRUE))
      bad_rows(k, r, r$column, !is.na(x) & x < 0, "has negative times")
    if (any(is.infinite(x)))
      bad_rows(k, r, r$column, !is.na(x) & is.infinite(x) & !is.na(ev) & ev >= 1,
               "has infinite times with an event observed")
    ctime <- NULL
    if (isTRUE(r$competing)) {
      # never the event of interest: an event at an infinite time, which
      # beats every finite event time and ties with another such subject
      comp <- !is.na(ev) & ev == 2
      # the cumulative incidence curves need the competing events' own times
      # (read only by Kaplan-Meier scoring: the rule's own, or the
      # Kaplan-Meier columns of pair_scores())
      if (!identical(r$window, "shared")) {
        ctime <- ifelse(comp, x, NA_real_)
        # past the horizon the competing event is censored there, as any event
        if (!is.null(r$horizon)) ctime[!is.na(ctime) & ctime > r$horizon] <- NA_real_
      }
      x[comp & !is.na(x)] <- Inf
      ev[comp] <- 1
      tname <- sprintf("%s[%s competing]", r$column, r$event)
      ename <- sprintf("%s[competing]", r$event)
    }
    if (!is.null(r$horizon)) {
      h <- horizon_times(x, ev, r$horizon, r$horizon_rule %||% "censor")
      x <- h$x; ev <- h$ev
      tag <- if (identical(r$horizon_rule, "restrict")) "restricted " else ""
      tname <- sprintf("%s@%s%s", tname, tag, format(r$horizon))
      ename <- sprintf("%s@%s%s", ename, tag, format(r$horizon))
    }
    # An unknown event indicator leaves the outcome unknown, as a missing
    # time does: the rule does not decide such pairs. Reading it as censored
    # would invent a survivor. The masked time gets a name of its own, since
    # another rule may read the same time column with a complete indicator.
    if (anyNA(ev) && any(!is.na(x) & is.na(ev))) {
      x[is.na(ev)] <- NA
      tname <- sprintf("%s[%s known]", tname, ename)
    }
  }
  col <- ctx$add(tname, x)
  if (r$kind == "tte") col2 <- ctx$add(ename, ev)
  if (r$kind == "tte" && !is.null(ctime))
    ctime <- ctx$add(sprintf("%s[%s competing time]%s", r$column, r$event,
                             if (is.null(r$horizon)) "" else paste0("@", format(r$horizon))),
                     as.numeric(ctime))
  elig <- ctx$eligibility(k, r)
  sign <- if (r$direction %in% c("higher", "longer")) 1 else -1
  shared <- identical(r$window, "shared")
  # a kind compared as a number keeps its own code; a time to event is
  # compared over its own follow-up or the one the pair shares
  number <- identical(rule_kinds[[r$kind]]$compares, "number")
  codes <- kind_codes(if (number) r$kind else if (shared) "shared_tte" else "tte")
  rule <- list(
    type = codes$type, col = col, col2 = col2, elig = elig,
    na_rule = switch(r$missing %||% "tie", "tie" = 0L, "missing wins" = 1L, "present wins" = 2L),
    sign = sign,
    thr = if (identical(r$threshold_type, "relative") && r$threshold > 0) rel$thr
          else as.numeric(r$threshold),
    ctie = if (identical(r$censored_tie, "censored wins")) 1L else 0L,
    incl = if (isTRUE(r$inclusive)) 1L else 0L,
    km = identical(r$scoring, "km") || identical(r$scoring, "km_efron"),
    efron = identical(r$scoring, "km_efron"))
  if (r$kind == "tte" && !is.null(ctime)) rule$ctime <- ctime
  if (shared) {
    # the pair's window: the earlier follow-up end, cut at the horizon
    fu <- if (r$followup == r$column) {
      if (is.null(surv)) data[[r$column]] else surv$time
    } else if (inherits(data[[r$followup]], "Surv")) {
      surv_column(k, list(column = r$followup, event = NULL, label = r$label), data)$time
    } else get_column(k, r, r$followup, "follow-up")
    bad_rows(k, r, r$followup, !is.na(fu) & fu < 0, "has negative times", "follow-up")
    fname <- r$followup
    if (!is.null(r$horizon)) {
      fu <- pmin(fu, r$horizon)
      fname <- sprintf("%s@%s", fname, format(r$horizon))
    }
    rule$fu <- ctx$add(fname, as.numeric(fu))
  }
  rule$kind <- codes$kind
  rule
}

# The times and status of a time-to-event rule's Surv column, or NULL when
# the rule names a time column and an event column. Only right-censored
# survival data say what the rule compares; a Surv object of another type
# (left or interval censoring, start-stop counting data, competing states)
# is refused rather than read wrongly.
surv_column <- function(k, r, data) {
  v <- data[[r$column]]
  if (!inherits(v, "Surv")) {
    if (is.null(r$event))
      abort(sprintf(paste0("rule %d (%s): `time` column \"%s\" is not a Surv object, so the rule ",
                           "needs `event`, the name of the event indicator column (or `status`)"),
                    k, r$label, r$column),
            class = "korvat_error_data")
    return(NULL)
  }
  if (!is.null(r$event))
    abort(sprintf(paste0("rule %d (%s): `time` column \"%s\" is a Surv object, which holds the ",
                         "event indicator already; drop `event = \"%s\"`"),
                  k, r$label, r$column, r$event), class = "korvat_error_data")
  type <- attr(v, "type") %||% "unknown"
  if (!identical(type, "right"))
    abort(sprintf(paste0("rule %d (%s): Surv column \"%s\" is of type \"%s\"; the rule compares ",
                         "right-censored times only (Surv(time, event))"),
                  k, r$label, r$column, type), class = c("korvat_error_surv", "korvat_error_data"))
  m <- unclass(v)
  list(time = as.numeric(m[, 1]), status = as.numeric(m[, 2]))
}

`%||%` <- function(a, b) if (is.null(a)) b else a
