#' Calibration of a fitted btd model
#'
#' Compares the model's pair probabilities with the observed outcomes over the
#' pairs the model was fitted on (all pairs of the fitted subjects, the pairs
#' within each stratum of a fit with `strata`, or the explicit `pairs` of the
#' fit), without storing any pair, and with the fit's scoring (Kaplan-Meier
#' fractional outcomes from the pooled curve when the hierarchy asks for
#' them). Per level of the hierarchy it reports the observed and expected
#' concordance (how often the subject with the larger linear predictor wins
#' the pairs decided there); per bin of the predicted half-difference it
#' reports the observed and expected proportions of wins, ties and losses.
#'
#' Each pair is seen from the subject the model favours, the one with the
#' larger linear predictor, so \eqn{f = |\eta_a - \eta_b| / 2 \ge 0}{f =
#' |eta_a - eta_b| / 2 >= 0} and the result does not depend on the order of
#' the rows of the data; a pair with equal linear predictors counts half as a
#' win and half as a loss. With fractional outcomes the observed columns are
#' sums of weights.
#'
#' @param object A fitted model from [btd()].
#' @param nbins Number of bins of \eqn{f} (at most 1000 and at most the
#'   number of pairs).
#' @param bins `"equal"`: bins of equal width over the whole range of
#'   \eqn{f}; `"quantile"`: bins holding near-equal numbers of pairs, so that
#'   the extreme bins are not near-empty (built by merging a fine grid of
#'   equal-width bins, so the counts are equal only up to that grid).
#' @param threads,blocks As in [btd()]; by default those of the fit.
#' @param evaluation `"counting"`: every sum counted, without visiting the
#'   pairs (see [evaluation]). With few distinct linear predictors per stratum
#'   (factor covariates) the pairs of two subjects with equal linear
#'   predictors share their probabilities and their bin, so each sum is a
#'   count of the wins, losses and ties between two groups of them. Otherwise
#'   (continuous covariates) the subjects are sorted by linear predictor: a
#'   bin of \eqn{f} is then a run of ranks below each subject, found with the
#'   pair scan's own arithmetic, so the observed outcomes per bin and level
#'   are counts over ranges of ranks, and the expected ones sums of the pair
#'   probabilities over those ranges through a Chebyshev expansion of the
#'   probabilities in the partner's linear predictor (a few 1e-14 relative);
#'   about a minute for 10^6 subjects on 2 threads, where the pair scan takes
#'   over an hour and a half. `"pairs"`: a scan of every pair; `"auto"` (the
#'   default, from the option `korvat.evaluation`): counting where it covers
#'   the rules and costs less than the pairs (few distinct linear
#'   predictors, or more than about 3,200 subjects). The observed sums of
#'   both are equal, the expected ones agree to rounding; `$evaluation` of
#'   the result says which ran. Fits on explicit `pairs` take the pair scan.
#' @return An object of class `btd_calibration`: `by_level` (data frame:
#'   level, decided pairs, observed and expected concordance) and `bins`
#'   (data frame: bin centre `f` between 0 and the largest half-difference
#'   (the pair-weighted mean of the fine grid for quantile bins), its limits,
#'   pairs, observed and expected proportions of wins, ties and losses of the
#'   favoured subject), with `plot()` and `print()` methods.
#' @examples
#' h <- gpc_hierarchy(gpc_tte("death_time", "death"), gpc_numeric("qol_change"))
#' fit <- btd(~ arm + age, data = korvat_trial[1:200, ], hierarchy = h)
#' cal <- calibration(fit, nbins = 5)
#' cal
#' plot(cal)
#' @export
calibration <- function(object, nbins = 10, bins = c("equal", "quantile"), threads = NULL,
                        blocks = NULL, evaluation = getOption("korvat.evaluation", "auto")) {
  if (!inherits(object, "btd")) abort("`object` must be a model fitted by btd()")
  bins <- match_arg(bins)
  evaluation <- match_arg(evaluation, c("auto", "counting", "pairs"))
  check_number(nbins, "nbins", lower = 1, upper = Inf, integer = TRUE)
  if (nbins > max_calibration_bins)
    abort(sprintf("`nbins` must be at most %d: a plot cannot show more bins and most of them would hold too few pairs to compare (got %s)",
                  max_calibration_bins, format(nbins)), class = "korvat_error_nbins")
  ex <- execution_options(threads %||% object$threads, blocks %||% object$blocks)
  threads <- ex$threads
  blocks <- ex$blocks
  hd <- object$hierarchy
  eta <- drop(object$x %*% object$beta)
  fp <- fitted_pairs(object, hd, eta)
  if (nbins > fp$n_pairs)
    abort(sprintf("`nbins` (%s) must not exceed the number of pairs (%s)", format(nbins),
                  format(fp$n_pairs)), class = "korvat_error_nbins")
  check_calibration_memory(nrow(hd$data), nbins, length(hd$rules), blocks)
  if (uses_km(hd) && length(fp$stratum_end) && !length(fp$i))
    check_km_strata_memory(hd, nrow(hd$data), fp$stratum_end)
  delta <- if (object$ties) exp(object$log_delta) else 0
  # quantile bins merge a fine equal-width grid into bins of near-equal pairs
  n_scan <- if (bins == "quantile") as.integer(min(50 * nbins, 20000)) else as.integer(nbins)
  res <- count_calibration(object, hd, fp, evaluation, n_scan,
                           groups = if (bins == "quantile") as.integer(nbins), threads = threads) %||%
    c(native_calibration(hd$rules, fp$data, fp$eta, delta, n_scan, fp$dmax, fp$stratum_end,
                         fp$i, fp$j, blocks, threads),
      list(evaluation = "pairs"))
  lv <- res$by_level
  by_level <- data.frame(level = paste0(seq_along(hd$labels), ". ", hd$labels),
                         decided = lv[, 1], observed = lv[, 2] / lv[, 1],
                         expected = lv[, 3] / lv[, 1], stringsAsFactors = FALSE)
  fine <- res$fine
  # without spread in f every pair sits at f = 0
  centre <- if (res$dmax > 0) (seq_len(n_scan) - 0.5) * res$width else rep(0, n_scan)
  lower <- if (res$dmax > 0) (seq_len(n_scan) - 1) * res$width else rep(0, n_scan)
  upper <- if (res$dmax > 0) lower + res$width else rep(0, n_scan)
  if (bins == "quantile") {
    grp <- quantile_groups(fine[, 1], nbins)
    keep <- !is.na(grp)
    f_sum <- rowsum(centre[keep] * fine[keep, 1], grp[keep])
    lower <- as.vector(tapply(lower[keep], grp[keep], min))
    upper <- as.vector(tapply(upper[keep], grp[keep], max))
    fine <- rowsum(fine[keep, , drop = FALSE], grp[keep])
    centre <- as.vector(f_sum / fine[, 1])
  }
  pairs <- fine[, 1]
  out <- data.frame(f = centre, f_low = lower, f_high = upper, pairs = pairs,
                    observed_win = fine[, 2] / pairs, observed_tie = fine[, 3] / pairs,
                    observed_loss = fine[, 4] / pairs,
                    expected_win = fine[, 5] / pairs, expected_tie = fine[, 6] / pairs,
                    expected_loss = fine[, 7] / pairs)
  rownames(out) <- NULL
  structure(list(by_level = by_level, bins = out, dmax = res$dmax, width = res$width,
                 binning = bins, evaluation = res$evaluation),
            class = "btd_calibration")
}

# The pairs a fit used, for the calibration scan: explicit pairs (positions
# among the fitted rows), or the rows sorted by stratum with the end of each
# row's stratum, or all pairs. dmax is the largest |f| among them.
fitted_pairs <- function(object, hd, eta) {
  n <- length(eta)
  out <- list(data = hd$data, eta = eta, stratum_end = integer(), i = integer(), j = integer())
  if (!is.null(object$pairs)) {
    out$i <- as.integer(object$pairs$i)
    out$j <- as.integer(object$pairs$j)
    out$n_pairs <- length(out$i)
    out$dmax <- max(abs(eta[out$i] - eta[out$j])) / 2
  } else if (!is.null(object$strata)) {
    s <- strata_codes(object$strata, n)
    o <- order(s)
    s <- s[o]
    out$data <- hd_subset(hd, rows = o)$data
    out$eta <- eta[o]
    sizes <- tabulate(s)
    out$stratum_end <- as.integer(cumsum(sizes)[s])
    out$n_pairs <- sum(sizes * (sizes - 1) / 2)
    spread <- vapply(split(out$eta, s), function(e) diff(range(e)), numeric(1))
    out$dmax <- max(spread) / 2
  } else {
    out$n_pairs <- n * (n - 1) / 2
    out$dmax <- diff(range(eta)) / 2
  }
  out
}

# The most bins calibration() draws: beyond this a plot cannot show them.
max_calibration_bins <- 1000L

# Groups consecutive fine bins into `nbins` groups of near-equal pairs; empty
# fine bins belong to no group.
quantile_groups <- function(pairs, nbins) {
  cum <- cumsum(pairs)
  total <- cum[length(cum)]
  grp <- pmin(nbins, floor((cum - pairs / 2) / total * nbins) + 1)
  grp[pairs == 0] <- NA
  match(grp, sort(unique(grp[!is.na(grp)])))
}

#' @rdname calibration
#' @param x A `btd_calibration` object.
#' @param digits Digits to print.
#' @param ... Further graphical parameters passed to [graphics::plot()]
#'   (`plot()`), or unused (`print()`).
#' @export
print.btd_calibration <- function(x, digits = 3, ...) {
  check_digits(digits)
  cat("Concordance by level (pairs decided there):\n")
  print(x$by_level, digits = digits, row.names = FALSE)
  cat("\nObserved against expected outcome proportions by bin of f:\n")
  b <- x$bins[x$bins$pairs > 0, ]
  # observed beside expected for each outcome, so the table fits 80 columns
  f <- function(v) formatC(v, digits = digits, format = "f")
  tab <- data.frame(`f from` = f(b$f_low), to = f(b$f_high),
                    pairs = format(b$pairs, big.mark = ",", scientific = FALSE),
                    `win obs` = f(b$observed_win), exp = f(b$expected_win),
                    `tie obs` = f(b$observed_tie), exp = f(b$expected_tie),
                    `loss obs` = f(b$observed_loss), exp = f(b$expected_loss),
                    check.names = FALSE, stringsAsFactors = FALSE)
  print_fitted(tab)
  invisible(x)
}

#' @rdname calibration
#' @param level Confidence level of the bin intervals (`plot()`).
#' @details `plot()` draws two panels. The first shows the decisive pairs: per
#'   bin, the observed share of the decided pairs won by the first subject
#'   against the model's (which is \eqn{e^{f} / (e^{f} + e^{-f})} whatever the
#'   tie parameter); wins and losses mirror each other there, so one curve says
#'   it all. The second shows the ties: observed against expected tie
#'   proportion, each bin placed at its expected value. Bars are Wilson intervals
#'   that treat the pairs of a bin as independent; pairs sharing a subject are
#'   not, so the bars are too narrow and only show which bins hold few pairs.
#'   Point areas grow with the number of pairs in the bin.
#' @export
plot.btd_calibration <- function(x, level = 0.95, ...) {
  check_number(level, "level", lower = 0, upper = 1)
  b <- x$bins[x$bins$pairs > 0, , drop = FALSE]
  z <- stats::qnorm(1 - (1 - level) / 2)
  ties <- any(b$expected_tie > 0)
  op <- graphics::par(mfrow = c(1, if (ties) 2 else 1), mar = c(4.5, 5, 3, 1), mgp = c(3.4, 0.8, 0))
  on.exit(graphics::par(op))
  cex <- 0.5 + 1.2 * sqrt(b$pairs / max(b$pairs))
  decided <- b$pairs * (b$observed_win + b$observed_loss)
  ok <- decided > 0
  e <- (b$expected_win / (b$expected_win + b$expected_loss))[ok]
  o <- (b$observed_win / (b$observed_win + b$observed_loss))[ok]
  ci <- wilson(o, decided[ok], z)
  calibration_panel(e, o, ci, cex[ok], "#1b9e77",
                    "Decided pairs: share won", "Expected proportion (model)",
                    "Observed proportion", dots = list(...))
  if (ties) {
    ord <- order(b$expected_tie)
    e <- b$expected_tie[ord]; o <- b$observed_tie[ord]
    calibration_panel(e, o, wilson(o, b$pairs[ord], z), cex[ord], "#7570b3", "All pairs: share tied",
                      "Expected proportion (model)", "Observed proportion", join = FALSE,
                      dots = list(...))
  }
  invisible(x)
}

# Wilson score interval for proportions p of n trials.
wilson <- function(p, n, z) {
  centre <- (p + z^2 / (2 * n)) / (1 + z^2 / n)
  half <- z * sqrt(p * (1 - p) / n + z^2 / (4 * n^2)) / (1 + z^2 / n)
  cbind(pmax(centre - half, 0), pmin(centre + half, 1))
}

# The user's graphical parameters come as a list rather than through `...`, so
# that a cex = or col = given to plot() cannot bind to this helper's own
# arguments; they override the frame's defaults (titles, axis style).
calibration_panel <- function(e, o, ci, size, colour, title, xlab, ylab, join = TRUE,
                              dots = list()) {
  # a panel with no point (every pair tied, so none decided) is drawn empty
  # over the whole unit square and says so
  empty <- !any(is.finite(c(e, ci)))
  lim <- if (empty) c(0, 1) else range(c(e, ci), finite = TRUE)
  # a margin in proportion to the points' spread, so that a tight cluster
  # (tie shares all near 6%) fills the panel rather than a sliver of it
  lim <- lim + c(-1, 1) * max(0.002, 0.08 * diff(lim))
  lim <- c(max(0, lim[1]), min(1, lim[2]))
  frame <- list(xlab = xlab, ylab = ylab, main = title, las = 1)
  frame <- frame[setdiff(names(frame), names(dots))]
  do.call(graphics::plot, c(list(lim, lim, type = "n"), frame, dots))
  graphics::abline(0, 1, lty = 2, col = "grey50")
  if (empty) graphics::text(0.5, 0.5, "no pairs to show", col = "grey30")
  graphics::segments(e, ci[, 1], e, ci[, 2], col = grDevices::adjustcolor(colour, 0.6), lwd = 1.5)
  if (join) graphics::lines(e, o, col = colour)
  graphics::points(e, o, pch = 19, col = colour, cex = size)
}
