#' Tidy summaries of fits, win statistics and counts
#'
#' `tidy()` gives one row per estimate with the usual column names (`term`,
#' `estimate`, `std.error`, `statistic`, `p.value`, `conf.low`, `conf.high`);
#' `glance()` gives a one-row summary (one row per comparison for win
#' statistics; for power, the settings and the size a search found);
#' `as.data.frame()` gives the table that `print()` shows. For power and
#' sensitivity results `tidy()` gives one row per size (or grid point and
#' statistic).
#'
#' @param x A model from [btd()], win statistics from [win_statistics()],
#'   counts from [gpc_counts()], power or sample size from [gpc_power()] or
#'   [gpc_sample_size()], or a sensitivity grid from [gpc_sensitivity()].
#' @param conf.int Add confidence limits (`conf.low`, `conf.high`).
#' @param conf.level Confidence level.
#' @param exponentiate For a `btd` fit: report exp(estimate) and its limits,
#'   the adjusted win ratio of a one-unit difference (the adjusted win odds
#'   for a fit with `ties = FALSE`, where a tie counts as half a win and half
#'   a loss), and \eqn{\delta} for the tie parameter; `std.error` stays on the
#'   log scale; `NA` for an estimate that does not exist (see the section
#'   Estimates that do not exist of [btd()]). The tie parameter's row carries
#'   no `statistic` or `p.value`:
#'   \eqn{\delta} is a nuisance parameter with no null value to test.
#' @param type Covariance of a `btd` fit: `"sandwich"`, `"jackknife"` or `"model"`; see
#'   [vcov.btd()].
#' @param by_level For win statistics: every level's cumulative statistics
#'   rather than those of the whole hierarchy only.
#' @param strata For stratified win statistics: also the rows of each stratum.
#' @param row.names,optional Unused; for compatibility with the generic.
#' @param ... Unused.
#' @return A data frame.
#' @name tidy-korvat
#' @examples
#' h <- gpc_hierarchy(gpc_tte("death_time", "death"), gpc_numeric("qol_change"))
#' d <- korvat_trial[1:200, ]
#' tidy(btd(~ arm + age, data = d, hierarchy = h), exponentiate = TRUE)
#' ws <- win_statistics(h, d, group = "arm")
#' tidy(ws)
#' glance(ws)
#' tidy(gpc_counts(h, d, group = "arm"))
NULL

#' @importFrom generics tidy
#' @export
generics::tidy

#' @importFrom generics glance
#' @export
generics::glance

#' @rdname tidy-korvat
#' @export
tidy.btd <- function(x, conf.int = TRUE, conf.level = 0.95, exponentiate = FALSE,
                     type = c("sandwich", "model", "jackknife"), ...) {
  type <- match_arg(type)
  check_flag(conf.int, "conf.int")
  check_flag(exponentiate, "exponentiate")
  cf <- coef(x)
  # NA where the variance is not positive or the estimate does not exist, as
  # summary() and confint() report them
  se <- reported_se(x, type)
  warn_infinite_z((cf / se)[seq_along(x$aliased)], "tidy()")
  out <- data.frame(term = names(cf), estimate = unname(cf), std.error = unname(se),
                    statistic = unname(cf / se), p.value = unname(2 * stats::pnorm(-abs(cf / se))),
                    stringsAsFactors = FALSE)
  # the tie parameter is an estimate with an interval, not a hypothesis:
  # log(delta) = 0 is no null value of interest, so it gets no test
  if (x$ties) out[nrow(out), c("statistic", "p.value")] <- NA_real_
  if (conf.int) {
    ci <- confint(x, level = conf.level, type = type)
    out$conf.low <- unname(ci[, 1]); out$conf.high <- unname(ci[, 2])
  }
  if (exponentiate) {
    cols <- intersect(c("estimate", "conf.low", "conf.high"), names(out))
    out[cols] <- lapply(out[cols], exp)
    # as summary() and btd_contrast(): exp() of an estimate that does not
    # exist is no ratio
    out$estimate[out$term %in% x$not_estimable] <- NA_real_
    if (x$ties) out$term[nrow(out)] <- "delta"
  }
  out
}

#' @rdname tidy-korvat
#' @param data For `augment()` of a `btd` fit: the data frame the model was
#'   fitted to (all its rows, those `na.action` removed included), or `NULL`
#'   for the fit's model frame.
#' @param newdata For `augment()` of a `btd` fit: new subjects, whose linear
#'   predictors are added instead.
#' @return `augment()` of a `btd` fit: `data` (or `newdata`) with `.fitted`,
#'   the linear predictor (meaningful in differences between subjects: the
#'   intercept cancels in every pair; `NA` for rows the fit did not use).
#'   Pairs, not subjects, have outcomes, so there is no residual column; pair
#'   probabilities come from [predict.btd()].
#' @export
augment.btd <- function(x, data = NULL, newdata = NULL, ...) {
  if (!is.null(newdata)) {
    check_data_frame(newdata, "newdata")
    out <- newdata
    eta <- linear_predictor(x, newdata)
  } else if (!is.null(data)) {
    check_data_frame(data)
    used <- nrow(x$x) + length(x$na.action)
    if (nrow(data) != used)
      abort(class = "korvat_error_argument", sprintf(paste0(
        "`data` has %d rows but the fit was made on %d: give the data frame the model was ",
        "fitted to, or `newdata` for other subjects"), nrow(data), used))
    out <- data
    eta <- rep(NA_real_, nrow(data))
    kept <- seq_len(nrow(data))
    if (length(x$na.action)) kept <- kept[-as.integer(x$na.action)]
    eta[kept] <- linear_predictor(x, NULL)
  } else {
    out <- model.frame.btd(x)
    attr(out, "terms") <- NULL
    eta <- linear_predictor(x, NULL)
  }
  out$.fitted <- unname(eta)
  out
}

#' @importFrom generics augment
#' @export
generics::augment

#' @rdname tidy-korvat
#' @export
glance.btd <- function(x, ...) {
  data.frame(nobs = x$n, n_pairs = x$n_pairs, logLik = x$loglik, converged = x$converged,
             iterations = x$optimizer$n_iter, path = x$path, ties = x$ties,
             delta = if (x$ties) exp(x$log_delta) else NA_real_, stringsAsFactors = FALSE)
}

#' @rdname tidy-korvat
#' @export
tidy.gpc_win_statistics <- function(x, by_level = FALSE, strata = FALSE, ...) {
  check_flag(by_level, "by_level")
  check_flag(strata, "strata")
  cu <- x$cumulative
  if (!by_level) cu <- cu[cu$level == x$levels[length(x$levels)], ]
  if (!strata) cu <- cu[cu$stratum %in% c("all", "combined"), ]
  out <- data.frame(comparison = cu$comparison, stratum = cu$stratum, level = cu$level,
                    term = cu$statistic, estimate = cu$estimate, std.error = cu$std.error,
                    statistic = cu$z, p.value = cu$p.value, conf.low = cu$conf.low,
                    conf.high = cu$conf.high, scale = cu$scale, stringsAsFactors = FALSE)
  if (!identical(x$adjust %||% "none", "none")) {
    # the whole hierarchy's rows carry the adjustment over the comparisons,
    # the per-level rows the adjustment over every level and comparison
    if (by_level) {
      out$p.adjusted <- cu$p.adjusted
      out$conf.low.simultaneous <- cu$conf.low.simultaneous
      out$conf.high.simultaneous <- cu$conf.high.simultaneous
    } else {
      e <- x$estimates[match(paste(cu$comparison, cu$statistic),
                             paste(x$estimates$comparison, x$estimates$statistic)), ]
      keep <- cu$stratum %in% c("all", "combined")
      out$p.adjusted <- ifelse(keep, e$p.adjusted, NA_real_)
      out$conf.low.simultaneous <- ifelse(keep, e$lower.simultaneous, NA_real_)
      out$conf.high.simultaneous <- ifelse(keep, e$upper.simultaneous, NA_real_)
    }
  }
  if (!strata) out$stratum <- NULL
  if (!by_level) out$level <- NULL
  rownames(out) <- NULL
  out
}

#' @rdname tidy-korvat
#' @export
glance.gpc_win_statistics <- function(x, ...) {
  rows <- lapply(seq_along(x$comparisons), function(i) {
    label <- x$comparisons[i]; pr <- x$comparison_pairs[[i]]
    bl <- x$by_level[x$by_level$comparison == label & x$by_level$stratum %in% c("all", "combined"), ]
    data.frame(comparison = label, reference = pr[1], n_ref = x$n[[pr[1]]], n = x$n[[pr[2]]],
               strata = if (is.null(x$strata)) 1L else sum(x$strata$comparison == label),
               wins = sum(bl$wins), losses = sum(bl$losses),
               ties = 1 - sum(bl$wins) - sum(bl$losses), inference = x$inference,
               p.value.permutation = if (is.null(x$permutation)) NA_real_
                                     else x$permutation[[label]]$p.value,
               heterogeneity.Q = het_value(x, label, "Q"), heterogeneity.df = het_value(x, label, "df"),
               heterogeneity.p.value = het_value(x, label, "p.value"),
               I2 = het_value(x, label, "I2"), evaluation = evaluation_label(x$evaluation),
               stringsAsFactors = FALSE)
  })
  do.call(rbind, rows)
}

het_value <- function(x, label, col) {
  h <- x$heterogeneity
  if (is.null(h)) return(NA_real_)
  as.numeric(h[[col]][match(label, h$comparison)])
}

#' @rdname tidy-korvat
#' @export
as.data.frame.gpc_win_statistics <- function(x, row.names = NULL, optional = FALSE, ...) {
  bl <- x$by_level
  wide <- bl
  for (st in c("net benefit", "win ratio", "win odds")) {
    key <- gsub(" ", "_", st)
    cu <- x$cumulative[x$cumulative$statistic == st, ]
    at <- match(paste(bl$comparison, bl$stratum, bl$level),
                paste(cu$comparison, cu$stratum, cu$level))
    wide[[key]] <- cu$estimate[at]
    wide[[paste0(key, ".se")]] <- cu$std.error[at]
    wide[[paste0(key, ".low")]] <- cu$conf.low[at]
    wide[[paste0(key, ".high")]] <- cu$conf.high[at]
    if (!identical(x$adjust %||% "none", "none")) {
      wide[[paste0(key, ".p.adjusted")]] <- cu$p.adjusted[at]
      wide[[paste0(key, ".low.simultaneous")]] <- cu$conf.low.simultaneous[at]
      wide[[paste0(key, ".high.simultaneous")]] <- cu$conf.high.simultaneous[at]
    }
  }
  wide
}

#' @rdname tidy-korvat
#' @export
tidy.gpc_counts <- function(x, ...) as.data.frame(x)

#' @rdname tidy-korvat
#' @export
glance.gpc_counts <- function(x, ...) {
  data.frame(n = x$n, n_pairs = x$n_pairs, uninformative = x$uninformative,
             censored_ties = x$censored_ties,
             strata = if (is.null(x$strata)) 1L else nrow(x$strata),
             evaluation = x$evaluation %||% NA_character_)
}

#' @rdname tidy-korvat
#' @export
as.data.frame.gpc_counts <- function(x, row.names = NULL, optional = FALSE, ...) {
  out <- x$levels
  if (!is.null(x$by_group)) {
    # cross-group pairs seen from the second level of the grouping
    out$wins <- x$by_group[[2]]
    out$losses <- x$by_group[[3]]
    out$ties <- x$by_group[[4]]
  }
  out
}

#' @rdname tidy-korvat
#' @export
tidy.gpc_power <- function(x, ...) {
  p <- x$power
  data.frame(statistic = x$statistic, p, method = x$method %||% "simulation",
             stringsAsFactors = FALSE, check.names = FALSE)
}

#' @rdname tidy-korvat
#' @export
as.data.frame.gpc_power <- function(x, row.names = NULL, optional = FALSE, ...) tidy.gpc_power(x)

#' @rdname tidy-korvat
#' @export
glance.gpc_power <- function(x, ...) {
  formula <- identical(x$method, "formula")
  data.frame(statistic = x$statistic, method = if (formula) "formula" else "simulation",
             alpha = x$alpha, target = x$target %||% NA_real_,
             n_required = x$n_required %||% NA_integer_,
             n_sim = if (formula) NA_integer_ else as.integer(x$n_sim),
             ratio = x$ratio %||% 1, stringsAsFactors = FALSE)
}

#' @rdname tidy-korvat
#' @export
tidy.gpc_sensitivity <- function(x, ...) {
  g <- x$grid
  out <- data.frame(g[x$varying], term = g$statistic, estimate = g$estimate,
                    std.error = g$std.error, p.value = g$p.value, conf.low = g$conf.low,
                    conf.high = g$conf.high, scale = g$scale, check.names = FALSE,
                    stringsAsFactors = FALSE)
  rownames(out) <- NULL
  out
}

#' @rdname tidy-korvat
#' @export
as.data.frame.gpc_sensitivity <- function(x, row.names = NULL, optional = FALSE, ...) x$grid
