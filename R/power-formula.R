#' Power and sample size from closed forms
#'
#' `gpc_power(method = "formula")` and `gpc_sample_size(method = "formula")`
#' plan a two-group comparison from the probabilities that a pair of a
#' subject of the compared group and one of the reference group is won
#' (`p_win`), lost (`p_loss`) or tied (`p_tie`), without simulating: they take
#' a fraction of a second and give the numbers a protocol quotes. The test is
#' the two-sided Wald test that [win_statistics()] reports, on the net
#' benefit, the log win ratio or the log win odds.
#'
#' @section The variance:
#' The net benefit estimate is a two-sample U-statistic. With \eqn{n_1}
#' subjects in the compared group and \eqn{n_0} in the reference group its
#' variance is, to first order, \eqn{\sigma_1^2 / n_1 + \sigma_0^2 / n_0},
#' where \eqn{\sigma_g^2} is the variance of a subject's projection in group
#' \eqn{g}: the share of the other group it beats minus the share it loses
#' to. The pair probabilities alone do not fix these variances; the closed
#' form takes them from two working assumptions, both exact in simple cases.
#' Among the decided pairs, the compared group wins with probability
#' \eqn{\theta = p_{win} / (p_{win} + p_{loss})}; under Lehmann's alternative
#' (the compared group's distribution function is the reference's raised to
#' the power \eqn{k = \theta / (1 - \theta)}) the projections have variances
#' \deqn{\sigma_1^2 = \frac{4k}{(k+1)^2 (k+2)}, \qquad
#'       \sigma_0^2 = 4\left(\frac{1}{2k+1} - \frac{1}{(k+1)^2}\right),}
#' both 1/3 under no difference (Noether's value for the Mann-Whitney
#' statistic). The ties scale both by \eqn{1 - p_{tie}^{3/2}}: for an outcome
#' with atoms of probabilities \eqn{q_j} the projection's variance under no
#' difference is \eqn{(1 - \sum_j q_j^3) / 3}, and a single tied state
#' (subjects alike on every level, such as event-free subjects) with
#' \eqn{q^2 = p_{tie}} gives the factor. With ties spread over many small
#' atoms the factor is nearer 1, so the formula is then slightly optimistic;
#' a `pilot` avoids both assumptions. bench/power-formula.R compares the
#' formula with the simulation on three designs.
#'
#' The ratio and the odds follow by the delta method. The log win odds is
#' \eqn{\log((1 + NB) / (1 - NB))}, so its variance is the net benefit's times
#' \eqn{4 / (1 - NB^2)^2}. The log win ratio's is the net benefit's times
#' \eqn{((p_{win} + p_{loss}) / (2 p_{win} p_{loss}))^2}, leaving out the
#' term of the estimated share of ties, which vanishes under no difference
#' and is small for the effects trials plan for; under no difference this is
#' \eqn{4 / (1 - p_{tie})^2}, the factor of Yu and Ganju (2022).
#'
#' With the standard error \eqn{s} of the statistic \eqn{\theta} (0 for the
#' net benefit, 0 for the log ratio or odds under no difference), the power
#' of the Wald test is \eqn{\Phi(|\theta| / s - z_{1-\alpha/2}) +
#' \Phi(-|\theta| / s - z_{1-\alpha/2})}, and the sample size is the
#' smallest reference group size \eqn{n_0} (with \eqn{n_1 = r n_0} rounded
#' up, \eqn{r} the allocation `ratio`) whose power reaches the target.
#'
#' @section A pilot study:
#' With `pilot`, a [win_statistics()] result of two groups, the pair
#' probabilities are the pilot's (its whole hierarchy, combined over strata)
#' and \eqn{\sigma^2} is the pilot's own: its squared standard error of the
#' chosen statistic divided by \eqn{1/n_1 + 1/n_0}. That makes no assumption
#' about the ties, but carries the pilot's sampling error into the plan.
#'
#' @references
#' Noether GE (1987). Sample size determination for some common
#' nonparametric tests. *Journal of the American Statistical Association*
#' 82, 645-647.
#'
#' Yu RX, Ganju J (2022). Sample size formula for a win ratio endpoint.
#' *Statistics in Medicine* 41, 950-963.
#' @name power_formula
#' @keywords internal
NULL

# The planning inputs: pair probabilities and, per group, the variance of a
# subject's projection on the scale the test uses (log for the ratio and the
# odds): `s2` = c(compared, reference), so that the estimate's variance is
# s2[1] / n1 + s2[2] / n0.
formula_design <- function(p_win, p_loss, p_tie, ratio, pilot, statistic) {
  check_number(ratio, "ratio", lower = 0)
  if (ratio <= 0) abort("`ratio` must be positive", class = "korvat_error_argument")
  if (!is.null(pilot)) {
    if (!inherits(pilot, "gpc_win_statistics") || length(pilot$comparisons) != 1L)
      abort("`pilot` must be a win_statistics() result of two groups",
            class = "korvat_error_argument")
    if (!is.null(p_win) || !is.null(p_loss) || !is.null(p_tie))
      abort("give either `pilot` or `p_win`, `p_loss` and `p_tie`, not both",
            class = "korvat_error_argument")
    pr <- pilot$proportions
    p <- c(win = pr[["wins"]], loss = pr[["losses"]], tie = pr[["ties"]])
    pp <- pilot$comparison_pairs[[1]]
    # each group's share of the variance, from the subjects' influence terms
    # (whose squares add up to the reported variance)
    inf <- influence(pilot)
    col <- c("net benefit" = "net_benefit", "win ratio" = "log_win_ratio",
             "win odds" = "log_win_odds")[[statistic]]
    s2 <- vapply(rev(pp), function(g) pilot$n[[g]] * sum(inf[[col]][inf$group == g]^2), numeric(1))
    if (!all(is.finite(s2)) || all(s2 == 0))
      abort("`pilot` has no standard error of the ", statistic, class = "korvat_error_argument")
    return(list(p = p, s2 = unname(s2), source = "pilot"))
  }
  given <- list(p_win = p_win, p_loss = p_loss, p_tie = p_tie)
  for (nm in names(given)) if (!is.null(given[[nm]]))
    check_number(given[[nm]], nm, lower = 0, upper = 1)
  if (sum(!vapply(given, is.null, logical(1))) < 2L)
    abort("give two of `p_win`, `p_loss` and `p_tie` (or all three), or a `pilot`",
          class = "korvat_error_argument")
  if (is.null(p_tie)) p_tie <- 1 - p_win - p_loss
  if (is.null(p_win)) p_win <- 1 - p_loss - p_tie
  if (is.null(p_loss)) p_loss <- 1 - p_win - p_tie
  p <- c(win = p_win, loss = p_loss, tie = p_tie)
  # two given probabilities leave the third to rounding: -1e-17 is 0
  p[abs(p) < 1e-12] <- 0
  if (any(p < 0) || abs(sum(p) - 1) > 1e-8)
    abort(sprintf("`p_win`, `p_loss` and `p_tie` must be probabilities adding up to 1 (%s)",
                  paste(format(p), collapse = " + ")), class = "korvat_error_argument")
  if (p[["win"]] <= 0 || p[["loss"]] <= 0)
    abort("`p_win` and `p_loss` must be positive: a statistic without losses (or wins) has no variance",
          class = "korvat_error_argument")
  s2_nb <- projection_variances(p)
  nb <- p[["win"]] - p[["loss"]]
  s2 <- s2_nb * switch(statistic,
                       "net benefit" = 1,
                       "win odds" = 4 / (1 - nb^2)^2,
                       "win ratio" = ((p[["win"]] + p[["loss"]]) / (2 * p[["win"]] * p[["loss"]]))^2)
  list(p = p, s2 = s2, source = "formula")
}

# The projection variances of the net benefit in the compared and the
# reference group. Among decided pairs the compared group wins with
# probability theta; under Lehmann's alternative (the compared group's
# distribution function the reference's raised to the power k, theta = k /
# (k + 1)) a compared subject's projection 2F(X) - 1 has variance
# 4k / ((k + 1)^2 (k + 2)) and a reference subject's 2F(Y)^k - 1 has
# 4 (1 / (2k + 1) - 1 / (k + 1)^2); both are 1/3 at k = 1. The ties scale
# both by 1 - p_tie^(3/2), the share a single tied state leaves under no
# difference.
projection_variances <- function(p) {
  theta <- p[["win"]] / (p[["win"]] + p[["loss"]])
  k <- theta / (1 - theta)
  c(4 * k / ((k + 1)^2 * (k + 2)), 4 * (1 / (2 * k + 1) - 1 / (k + 1)^2)) * (1 - p[["tie"]]^1.5)
}

# The statistic under the alternative, on the test's scale.
formula_effect <- function(p, statistic) {
  switch(statistic,
         "net benefit" = p[["win"]] - p[["loss"]],
         "win ratio" = log(p[["win"]] / p[["loss"]]),
         "win odds" = log((p[["win"]] + p[["tie"]] / 2) / (p[["loss"]] + p[["tie"]] / 2)))
}

formula_power_at <- function(n, design, statistic, ratio, alpha) {
  theta <- formula_effect(design$p, statistic)
  n1 <- ceiling(ratio * n - 1e-9)
  se <- sqrt(design$s2[1] / n1 + design$s2[2] / n)
  z <- stats::qnorm(1 - alpha / 2)
  stats::pnorm(abs(theta) / se - z) + stats::pnorm(-abs(theta) / se - z)
}

# gpc_power(method = "formula")
power_by_formula <- function(n, statistic, alpha, p_win, p_loss, p_tie, ratio, pilot) {
  check_sizes(n, "n")
  statistic <- resolve_statistic(statistic)
  check_number(alpha, "alpha", lower = 0, upper = 1)
  if (alpha <= 0 || alpha >= 1) abort("`alpha` must lie strictly between 0 and 1")
  design <- formula_design(p_win, p_loss, p_tie, ratio, pilot, statistic)
  n <- sort(unique(as.integer(n)))
  theta <- formula_effect(design$p, statistic)
  n1 <- as.integer(ceiling(ratio * n - 1e-9))
  power <- data.frame(n = n, n_compared = n1,
                      power = formula_power_at(n, design, statistic, ratio, alpha),
                      std.error = sqrt(design$s2[1] / n1 + design$s2[2] / n),
                      estimate = if (statistic == "net benefit") theta else exp(theta))
  structure(list(power = power, statistic = statistic, alpha = alpha, method = "formula",
                 p = design$p, sigma2 = design$s2, ratio = ratio, source = design$source),
            class = c("gpc_power_formula", "gpc_power"))
}

# gpc_sample_size(method = "formula"): the smallest reference group size
# whose power reaches the target, found from the closed form and checked
# upwards (the rounding of the compared group can shift it by one).
sample_size_by_formula <- function(power, statistic, alpha, p_win, p_loss, p_tie, ratio, pilot,
                                   n_range) {
  check_number(power, "power", lower = 0, upper = 1)
  statistic <- resolve_statistic(statistic)
  check_number(alpha, "alpha", lower = 0, upper = 1)
  if (alpha <= 0 || alpha >= 1) abort("`alpha` must lie strictly between 0 and 1")
  if (power <= alpha / 2 || power >= 1)
    abort("`power` must lie between alpha / 2 and 1", class = "korvat_error_argument")
  design <- formula_design(p_win, p_loss, p_tie, ratio, pilot, statistic)
  theta <- formula_effect(design$p, statistic)
  if (abs(theta) < 1e-12)
    abort("the probabilities give no difference between the groups (p_win = p_loss), so no size reaches the power",
          class = "korvat_error_argument")
  z <- stats::qnorm(1 - alpha / 2) + stats::qnorm(power)
  n <- max(2L, as.integer(floor(z^2 * (design$s2[1] / ratio + design$s2[2]) / theta^2)))
  while (formula_power_at(n, design, statistic, ratio, alpha) < power) n <- n + 1L
  while (n > 2L && formula_power_at(n - 1L, design, statistic, ratio, alpha) >= power) n <- n - 1L
  out <- power_by_formula(n, statistic, alpha, if (is.null(pilot)) design$p[["win"]],
                          if (is.null(pilot)) design$p[["loss"]],
                          if (is.null(pilot)) design$p[["tie"]], ratio, pilot)
  if (!missing(n_range) && !is.null(n_range) && (n < n_range[1] || n > n_range[2]))
    warn(sprintf("`n_range`: the size the formula gives (%d) lies outside n_range", n),
         class = "korvat_warning_simulation")
  out$n_required <- n
  out$target <- power
  out
}

#' @export
print.gpc_power_formula <- function(x, digits = 3, ...) {
  check_digits(digits)
  cat_wrapped(sprintf("Power of the Wald test of the %s (two-sided alpha = %s), closed form%s",
                      x$statistic, format(x$alpha),
                      if (x$source == "pilot") ", variance from the pilot" else ""))
  cat_wrapped(sprintf("Pairs: won %s, lost %s, tied %s; allocation %s:1 (compared:reference)",
                      fmt_num(x$p[["win"]], digits), fmt_num(x$p[["loss"]], digits),
                      fmt_num(x$p[["tie"]], digits), format(x$ratio)))
  cat("\n")
  p <- x$power
  tab <- data.frame(`n reference` = p$n, `n compared` = p$n_compared,
                    Power = fmt_num(p$power, digits), SE = fmt_num(p$std.error, digits),
                    check.names = FALSE)
  names(tab)[4] <- if (x$statistic == "net benefit") "SE" else "SE (log)"
  print_fitted(tab)
  if (!is.null(x$target))
    cat(sprintf("\nSmallest size with power >= %s: %d reference, %d compared (%d in all)\n",
                format(x$target), x$n_required, p$n_compared[p$n == x$n_required],
                x$n_required + p$n_compared[p$n == x$n_required]))
  invisible(x)
}

#' @export
plot.gpc_power_formula <- function(x, ...) {
  p <- x$power
  if (nrow(p) < 2L) {
    n <- unique(round(seq(max(2, p$n[1] / 3), 2 * p$n[1], length.out = 40)))
    q <- power_by_formula(n, x$statistic, x$alpha, if (x$source == "pilot") NULL else x$p[["win"]],
                          if (x$source == "pilot") NULL else x$p[["loss"]],
                          if (x$source == "pilot") NULL else x$p[["tie"]], x$ratio, NULL)$power
    if (x$source == "pilot") q$power <- formula_power_at(n, list(p = x$p, s2 = x$sigma2),
                                                         x$statistic, x$ratio, x$alpha)
  } else q <- p
  op <- graphics::par(mar = c(4.5, 4.5, 2.5, 1), las = 1)
  on.exit(graphics::par(op))
  graphics::plot(q$n, q$power, type = "l", lwd = 2, ylim = c(0, 1),
                 xlab = "Subjects in the reference group", ylab = "Power",
                 main = sprintf("Power of the %s test (alpha = %s), closed form", x$statistic,
                                format(x$alpha)), ...)
  graphics::abline(h = seq(0, 1, 0.2), col = "grey92")
  if (!is.null(x$target)) {
    graphics::abline(h = x$target, lty = 2, col = "grey40")
    graphics::abline(v = x$n_required, lty = 3, col = "grey40")
  }
  invisible(x)
}
