#' Win statistics within subgroups, and over follow-up time
#'
#' `win_statistics_subgroups()` computes the win statistics of two groups
#' within each level of a subgroup column (sex, region, baseline risk) and
#' tests whether they differ between the subgroups: Cochran's Q of the
#' subgroup estimates (the net benefit, or the log win ratio or log win odds)
#' with inverse-variance weights, on \eqn{S - 1} degrees of freedom, the
#' usual interaction test of a subgroup forest plot. The subgroups are
#' disjoint sets of subjects, so their estimates are independent.
#'
#' `win_statistics_over_time()` computes the win statistics of the whole
#' hierarchy with every time-to-event rule restricted to each of a series of
#' horizons (follow-up beyond the horizon censored there, as `horizon` of
#' [gpc_tte()] does), so that a plot shows how the effect builds up with
#' follow-up.
#'
#' @inheritParams win_statistics
#' @param group The grouping (column name or vector) of exactly two levels.
#' @param subgroup The subgroup: a column name of `data` or a vector with one
#'   value per row.
#' @param times Horizons (positive numbers) for `win_statistics_over_time()`.
#' @param ... Further arguments of [win_statistics()] (`subgroups`) or unused.
#' @return `win_statistics_subgroups()`: an object of class
#'   `gpc_subgroups`, a list with `estimates` (one row per subgroup and
#'   statistic: subgroup, n, statistic, estimate, std.error, conf.low,
#'   conf.high, p.value, scale, and the overall analysis as subgroup
#'   `"all"`), `interaction` (per statistic Cochran's Q, df and p value) and
#'   the settings. `win_statistics_over_time()`: an object of class
#'   `gpc_over_time` with `estimates` (one row per horizon and statistic).
#'   Both have `print()`, `tidy()`, `plot()` and `autoplot()` methods.
#' @examples
#' h <- gpc_hierarchy(gpc_tte("death_time", "death", label = "death"),
#'                    gpc_numeric("qol_change", threshold = 5, label = "QoL"))
#' sg <- win_statistics_subgroups(h, korvat_trial[1:400, ], group = "arm",
#'                                subgroup = "sex")
#' sg
#' ot <- win_statistics_over_time(h, korvat_trial[1:400, ], group = "arm",
#'                                times = c(180, 365, 540, 730))
#' ot
#' @export
win_statistics_subgroups <- function(hierarchy, data, group, subgroup, ref = NULL,
                                     conf.level = 0.95, threads = NULL, ...) {
  if (missing(group)) abort("`group` is required: a column name or a vector of two levels",
                            class = "korvat_error_argument")
  if (missing(subgroup)) abort("`subgroup` is required: a column name or a vector",
                               class = "korvat_error_argument")
  check_data_frame(data)
  sgv <- resolve_column(subgroup, data, "subgroup")
  gv <- resolve_column(group, data, "group")
  if (length(unique(gv)) != 2L)
    abort("`group` must have exactly two levels for a subgroup analysis",
          class = "korvat_error_group")
  sgf <- as.factor(sgv)
  if (nlevels(sgf) < 2L)
    abort("`subgroup` must have at least two levels", class = "korvat_error_argument")
  one <- function(rows, name) {
    ws <- win_statistics(hierarchy, data[rows, , drop = FALSE], group = gv[rows], ref = ref,
                         conf.level = conf.level, threads = threads, ...)
    e <- ws$estimates
    data.frame(subgroup = name, n = length(rows), statistic = e$statistic, estimate = e$estimate,
               std.error = e$std.error, conf.low = e$lower, conf.high = e$upper,
               p.value = e$p.value, scale = e$scale, comparison = e$comparison,
               stringsAsFactors = FALSE)
  }
  all <- one(seq_len(nrow(data)), "all")
  parts <- lapply(levels(sgf), function(l) {
    rows <- which(sgf == l)
    tryCatch(one(rows, l), korvat_error = function(e)
      abort(sprintf("`subgroup`: the win statistics of subgroup \"%s\" cannot be computed: %s",
                    l, conditionMessage(e)), class = "korvat_error_argument"))
  })
  est <- do.call(rbind, parts)
  inter <- do.call(rbind, lapply(c("net benefit", "win ratio", "win odds"), function(st) {
    d <- est[est$statistic == st & is.finite(est$std.error) & est$std.error > 0, ]
    y <- working_scale(d$scale[1] %||% "identity")$to(d$estimate)
    w <- 1 / d$std.error^2
    ok <- is.finite(y)
    y <- y[ok]; w <- w[ok]
    Q <- if (length(y) >= 2L) sum(w * (y - sum(w * y) / sum(w))^2) else NA_real_
    df <- length(y) - 1L
    data.frame(statistic = st, Q = Q, df = df,
               p.value = if (is.na(Q)) NA_real_ else stats::pchisq(Q, df, lower.tail = FALSE),
               stringsAsFactors = FALSE)
  }))
  out <- rbind(all, est)
  rownames(out) <- NULL
  structure(list(estimates = out, interaction = inter, comparison = all$comparison[1],
                 subgroup = if (is.character(subgroup) && length(subgroup) == 1L) subgroup
                            else "subgroup",
                 conf.level = conf.level), class = "gpc_subgroups")
}

#' @rdname win_statistics_subgroups
#' @export
win_statistics_over_time <- function(hierarchy, data, group, times, ref = NULL,
                                     conf.level = 0.95, threads = NULL) {
  if (missing(times) || !is.numeric(times) || !length(times) || anyNA(times) || any(times <= 0))
    abort("`times` must be positive horizons", class = "korvat_error_argument")
  se <- gpc_sensitivity(hierarchy, data, group, horizon = sort(unique(times)), ref = ref,
                        conf.level = conf.level, threads = threads)
  g <- se$grid
  names(g)[names(g) == se$varying[1]] <- "time"
  structure(list(estimates = g, comparison = se$comparison, conf.level = conf.level),
            class = "gpc_over_time")
}

#' @export
print.gpc_subgroups <- function(x, digits = 3, ...) {
  check_digits(digits)
  cat_wrapped(sprintf("Win statistics (%s) within the subgroups of %s (%s%% CI):",
                      x$comparison, x$subgroup, format(100 * x$conf.level)))
  cat("\n")
  e <- x$estimates
  ci <- function(st) estimate_with_ci(e[e$statistic == st, ], digits)
  nb <- e[e$statistic == "net benefit", ]
  tab <- data.frame(Subgroup = abbreviate_labels(ifelse(nb$subgroup == "all", "All", nb$subgroup),
                                                 16),
                    n = nb$n,
                    `Net benefit` = ci("net benefit"), `Win ratio` = ci("win ratio"),
                    `Win odds` = ci("win odds"), check.names = FALSE, stringsAsFactors = FALSE)
  print_fitted(tab, left = 1L)
  cat("\nInteraction (Cochran's Q of the subgroup estimates):\n")
  it <- x$interaction
  print_fitted(data.frame(Statistic = cap(it$statistic), Q = fmt_num(it$Q, 2), df = it$df,
                          `p value` = format.pval(it$p.value, digits = digits, eps = 1e-4),
                          check.names = FALSE), left = 1L)
  invisible(x)
}

#' @export
print.gpc_over_time <- function(x, digits = 3, ...) {
  check_digits(digits)
  cat_wrapped(sprintf("Win statistics (%s) by horizon of follow-up (%s%% CI):", x$comparison,
                      format(100 * x$conf.level)))
  cat("\n")
  e <- x$estimates
  ci <- function(st) estimate_with_ci(e[e$statistic == st, ], digits)
  nb <- e[e$statistic == "net benefit", ]
  print_fitted(data.frame(Horizon = format(nb$time), `Net benefit` = ci("net benefit"),
                          `Win ratio` = ci("win ratio"), `Win odds` = ci("win odds"),
                          check.names = FALSE, stringsAsFactors = FALSE))
  invisible(x)
}

#' @export
tidy.gpc_subgroups <- function(x, ...) x$estimates

#' @export
glance.gpc_subgroups <- function(x, ...) {
  it <- x$interaction
  data.frame(subgroups = sum(x$estimates$subgroup != "all" &
                               x$estimates$statistic == "net benefit"),
             interaction.Q = it$Q[1], interaction.df = it$df[1], interaction.p.value = it$p.value[1])
}

#' @export
tidy.gpc_over_time <- function(x, ...) x$estimates

#' @export
plot.gpc_subgroups <- function(x, statistic = "net benefit", ...) {
  print(ggplot2_plot(autoplot_subgroups(x, resolve_statistic(statistic))))
  invisible(x)
}

#' @export
plot.gpc_over_time <- function(x, ...) {
  print(ggplot2_plot(autoplot_over_time(x)))
  invisible(x)
}
