#' Win statistics for two groups
#'
#' Compares every subject of one group with every subject of the other on the
#' hierarchy and reports the net benefit (proportion of wins minus proportion
#' of losses), the win ratio (wins over losses) and the win odds (wins plus half
#' the ties, over losses plus half the ties), each seen from the second group
#' against the first (the reference).
#'
#' Standard errors come from the first-order (Hoeffding) decomposition of the
#' two-sample U-statistics: each subject's proportions of wins and losses
#' against the other group are its projection, and the variance of the
#' proportions is the sum of the two groups' projection variances divided by
#' their sizes. The win ratio and win odds use the delta method on the log
#' scale; their confidence intervals are symmetric on that scale.
#'
#' @inheritParams gpc_counts
#' @param group The two-level grouping (column name or vector); the first level
#'   of `factor(group)` is the reference.
#' @param conf.level Confidence level of the intervals.
#' @return An object of class `gpc_win_statistics`: a list with `estimates` (a
#'   data frame: statistic, estimate, standard error (of the log for the ratio
#'   and odds), lower and upper limits, z and p value for no difference),
#'   `proportions` (wins, losses, ties of the second group), `n` (group sizes),
#'   `counts` (the [gpc_counts()] result) and `conf.level`.
#' @examples
#' h <- gpc_hierarchy(gpc_tte("death_time", "death"),
#'                    gpc_numeric("qol_change", threshold = 5))
#' win_statistics(h, korvat_trial[1:300, ], group = "arm")
#' @export
win_statistics <- function(hierarchy, data, group, conf.level = 0.95, threads = NULL,
                           blocks = NULL) {
  if (missing(group)) abort("`group` is required: a column name or a vector of two levels")
  check_number(conf.level, "conf.level", lower = 0, upper = 1)
  if (conf.level <= 0 || conf.level >= 1)
    abort("`conf.level` must lie strictly between 0 and 1")
  counts <- gpc_counts(hierarchy, data, group = group, threads = threads, blocks = blocks)
  g <- counts$group
  cs <- counts$cross_sums
  second <- as.integer(g) == 2L
  n1 <- sum(!second); n2 <- sum(second)
  if (n1 < 2L || n2 < 2L)
    abort("`group`: each group needs at least two subjects for standard errors")
  # Each subject's proportions of wins and losses of the second group against
  # the other group, seen from the second group.
  w2 <- cs[second, "wins"] / n1;   l2 <- cs[second, "losses"] / n1
  w1 <- cs[!second, "losses"] / n2; l1 <- cs[!second, "wins"] / n2
  pw <- mean(w2); pl <- mean(l2)
  pt <- 1 - pw - pl
  S <- stats::cov(cbind(w2, l2)) / n2 + stats::cov(cbind(w1, l1)) / n1
  nb <- pw - pl
  se_nb <- sqrt(S[1, 1] + S[2, 2] - 2 * S[1, 2])
  grad_wr <- c(1 / pw, -1 / pl)
  se_log_wr <- sqrt(drop(t(grad_wr) %*% S %*% grad_wr))
  wo <- (pw + pt / 2) / (pl + pt / 2)
  se_log_wo <- 2 * se_nb / (1 - nb^2)
  z <- stats::qnorm(1 - (1 - conf.level) / 2)
  est <- data.frame(
    statistic = c("net benefit", "win ratio", "win odds"),
    estimate = c(nb, pw / pl, wo),
    std.error = c(se_nb, se_log_wr, se_log_wo),
    lower = c(nb - z * se_nb, exp(log(pw / pl) - z * se_log_wr), exp(log(wo) - z * se_log_wo)),
    upper = c(nb + z * se_nb, exp(log(pw / pl) + z * se_log_wr), exp(log(wo) + z * se_log_wo)),
    stringsAsFactors = FALSE)
  est$z <- c(nb / se_nb, log(pw / pl) / se_log_wr, log(wo) / se_log_wo)
  est$p.value <- 2 * stats::pnorm(-abs(est$z))
  structure(list(estimates = est, proportions = c(wins = pw, losses = pl, ties = pt),
                 n = stats::setNames(c(n1, n2), levels(g)), groups = levels(g),
                 counts = counts, conf.level = conf.level),
            class = "gpc_win_statistics")
}

#' @rdname win_statistics
#' @param x A `gpc_win_statistics` object.
#' @param digits Digits to print.
#' @param ... Unused.
#' @export
print.gpc_win_statistics <- function(x, digits = 3, ...) {
  check_digits(digits)
  g <- x$groups
  cat(sprintf("Win statistics: %s (n = %d) versus %s (n = %d)\n", g[2], x$n[2], g[1], x$n[1]))
  p <- x$proportions
  cat(sprintf("Pairs across groups: wins %.1f%%, losses %.1f%%, ties %.1f%%\n\n",
              100 * p[["wins"]], 100 * p[["losses"]], 100 * p[["ties"]]))
  e <- x$estimates
  pct <- format(100 * x$conf.level)
  tab <- data.frame(
    Estimate = formatC(e$estimate, digits = digits, format = "f"),
    CI = sprintf("(%s, %s)", formatC(e$lower, digits = digits, format = "f"),
                 formatC(e$upper, digits = digits, format = "f")),
    `p value` = format.pval(e$p.value, digits = digits, eps = 1e-4),
    check.names = FALSE, row.names = c("Net benefit", "Win ratio", "Win odds"))
  names(tab)[2] <- paste0(pct, "% CI")
  print(tab)
  cat("\nStandard errors from the U-statistic (Hoeffding) decomposition; ratio and odds\nintervals on the log scale.\n")
  invisible(x)
}
