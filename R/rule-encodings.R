# Rules that are numeric or time-to-event comparisons of a transformed
# column: ordered categories (ranks), relative thresholds (logs), competing
# events and the horizon's two conventions. Each is turned into the values
# the comparator already knows, so every scan, evaluation and analysis takes
# them without a rule kind of its own.

#' Ordered categories
#'
#' `gpc_ordinal()` compares a factor or character column whose categories have
#' an order (a NYHA class, a modified Rankin scale, the answers of a
#' questionnaire): the subject in the better category wins, by more than
#' `threshold` categories (by at least, with `inclusive = TRUE`).
#'
#' `levels` lists the categories from worst to best, so that with the default
#' `direction = "higher"` the last level is the best, as [gpc_numeric()] ranks
#' the highest value best; `direction = "lower"` reverses the order (useful
#' when the levels are listed as the scale prints them, from "no symptoms" to
#' "death"). The rule compares the positions of the categories in `levels`,
#' so it equals [gpc_numeric()] on those ranks. A value that is not one of
#' `levels` stops with an error naming the rows; `NA` is a missing value,
#' handled by `missing`.
#'
#' @param column Name of the factor or character column compared.
#' @param levels The categories from worst to best (a character vector). By
#'   default the levels of an ordered factor column, in their order.
#' @param threshold Non-negative number of categories a difference must
#'   exceed to decide a pair (0: any difference decides).
#' @inheritParams gpc_numeric
#' @return A `gpc_rule` object.
#' @examples
#' trial <- data.frame(nyha = c("I", "III", "II", "IV", "II"), arm = c(0, 1, 0, 1, 1))
#' h <- gpc_hierarchy(gpc_ordinal("nyha", levels = c("IV", "III", "II", "I")))
#' gpc_counts(h, trial, group = "arm")
#' @export
gpc_ordinal <- function(column, levels = NULL, direction = c("higher", "lower"), threshold = 0,
                        missing = c("tie", "missing wins", "present wins"), eligible = NULL,
                        label = NULL, inclusive = FALSE) {
  check_string(column, "column")
  if (!is.null(levels)) {
    if (!is.character(levels) && !is.factor(levels) && !is.numeric(levels) ||
        length(levels) < 2L || anyNA(levels))
      abort("`levels` must list at least two categories, from worst to best, without NA",
            class = "korvat_error_argument")
    levels <- as.character(levels)
    if (anyDuplicated(levels))
      abort(sprintf("`levels`: category \"%s\" is listed twice", levels[anyDuplicated(levels)]),
            class = "korvat_error_argument")
  }
  check_number(threshold, "threshold", lower = 0)
  rule <- new_rule("numeric", column, NULL, match_arg(direction), threshold, match_arg(missing),
                   NULL, eligible, label, inclusive)
  rule$levels <- levels
  rule$ordinal <- TRUE
  rule
}

# The rank of each row's category in the rule's levels (1 = worst), NA for a
# missing value. Without levels, those of an ordered factor.
ordinal_ranks <- function(k, r, data) {
  what <- sprintf("rule %d (%s): column \"%s\"", k, r$label, r$column)
  if (!r$column %in% names(data))
    abort(sprintf("rule %d (%s): value column \"%s\" is not in `data`", k, r$label, r$column),
          class = "korvat_error_data")
  v <- data[[r$column]]
  if (!is.null(dim(v)) || !(is.factor(v) || is.character(v) || is.numeric(v) || is.logical(v)))
    abort(what, " must be a factor or character column of categories, not ", class(v)[1],
          class = "korvat_error_data")
  lv <- r$levels
  if (is.null(lv)) {
    if (!is.ordered(v))
      abort(what, " is not an ordered factor: give its categories from worst to best as ",
            "`levels` in gpc_ordinal()", class = "korvat_error_data")
    lv <- levels(v)
  }
  x <- as.character(v)
  rank <- match(x, lv)
  refuse_rows(data, !is.na(x) & is.na(rank), sprintf("column \"%s\"", r$column),
              sprintf("holds categories not in `levels` (%s)", paste(lv, collapse = ", ")),
              sprintf("rule %d (%s): ", k, r$label))
  as.numeric(rank)
}

# A relative threshold as a difference of logs: x_a > (1 + t) x_b exactly
# when log x_a - log x_b > log(1 + t). The comparator's tolerance for a
# positive threshold is relative to the operands, 2 eps (|a| + |b|); on logs
# near 0 that would be far below the rounding error of log() itself, so the
# logs are shifted by a constant C at least four times their largest
# magnitude. Then the rounding of the shift (at most eps C per difference)
# and of log() (at most 2 eps max|log x|) stay below the tolerance (at least
# 3 eps C), and a ratio within about 4 eps C (a relative 1e-13 for values
# between 1e-6 and 1e6) of 1 + t counts as equal to it: 110 against 100 at
# 10 % is exactly at the threshold.
relative_scale <- function(k, r, data, x) {
  refuse_rows(data, !is.na(x) & !(x > 0 & is.finite(x)), sprintf("value column \"%s\"", r$column),
              "has values that are not positive and finite, which a relative threshold cannot compare",
              sprintf("rule %d (%s): ", k, r$label))
  lx <- log(x)
  m <- max(c(abs(lx), 0), na.rm = TRUE)
  shift <- 2^ceiling(log2(4 * m + 1))
  list(x = lx + shift, thr = log1p(r$threshold))
}

# Follow-up past the horizon. "censor": censored at the horizon, so an event
# at the horizon loses to a subject followed beyond it. "restrict": the
# restricted time min(T, h) is compared, so everyone known to be event-free
# at h holds the value h as a known (uncensored) value and two of them tie;
# an event exactly at h ties with them too.
horizon_times <- function(x, ev, h, rule) {
  if (rule == "censor") {
    late <- !is.na(x) & x > h
    ev[late] <- 0
  } else {
    # followed to h or beyond: min(T, h) = h is known, whatever the indicator
    late <- !is.na(x) & x >= h
    ev[late] <- 1
  }
  x[late] <- h
  list(x = x, ev = ev)
}
