#' Calibration of a fitted btd model
#'
#' Compares the model's pair probabilities with the observed outcomes over all
#' pairs of the fitted subjects, without storing any pair. Per level of the
#' hierarchy it reports the observed and expected concordance (how often the
#' subject with the larger linear predictor wins the pairs decided there); per
#' bin of the predicted half-difference \eqn{f} it reports the observed and
#' expected proportions of wins, ties and losses of the first subject.
#'
#' @param object A fitted model from [btd()].
#' @param nbins Number of bins of \eqn{f}, over its whole range.
#' @param threads,blocks As in [btd()]; by default those of the fit.
#' @return An object of class `btd_calibration`: `by_level` (data frame:
#'   level, decided pairs, observed and expected concordance) and `bins`
#'   (data frame: bin centre, pairs, observed and expected proportions of
#'   wins, ties and losses), with `plot()` and `print()` methods.
#' @examples
#' h <- gpc_hierarchy(gpc_tte("death_time", "death"), gpc_numeric("qol_change"))
#' fit <- btd(~ arm + age, data = korvat_trial[1:200, ], hierarchy = h)
#' cal <- calibration(fit, nbins = 5)
#' cal
#' plot(cal)
#' @export
calibration <- function(object, nbins = 10, threads = NULL, blocks = NULL) {
  if (!inherits(object, "btd")) abort("`object` must be a model fitted by btd()")
  check_number(nbins, "nbins", lower = 1, upper = 1e6, integer = TRUE)
  threads <- if (is.null(threads)) object$threads else resolve_threads(threads)
  blocks <- if (is.null(blocks)) object$blocks else resolve_blocks(blocks, threads)
  hd <- object$hierarchy
  # more bins than pairs cannot be filled: a careless nbins would only cost memory
  n_pairs <- nrow(hd$data) * (nrow(hd$data) - 1) / 2
  if (nbins > max(1, n_pairs))
    abort(sprintf("`nbins` must be at most the number of pairs (%s), not %s",
                  format(max(1, n_pairs), big.mark = ","), format(nbins)))
  check_calibration_memory(nrow(hd$data), nbins, length(hd$rules), blocks)
  eta <- drop(object$x %*% object$beta)
  delta <- if (object$ties) exp(object$log_delta) else 0
  res <- call_native(`_korvat_cpp_stream_calib`, hd$rules, hd$data, eta, delta, as.integer(nbins),
               blocks, threads)
  lv <- res$by_level
  by_level <- data.frame(level = paste0(seq_along(hd$labels), ". ", hd$labels),
                         decided = lv[, 1], observed = lv[, 2] / lv[, 1],
                         expected = lv[, 3] / lv[, 1], stringsAsFactors = FALSE)
  fine <- res$fine
  pairs <- fine[, 1]
  centre <- -res$dmax + (seq_len(nbins) - 0.5) * res$width
  bins <- data.frame(f = centre, pairs = pairs,
                     observed_win = fine[, 2] / pairs, observed_tie = fine[, 3] / pairs,
                     observed_loss = fine[, 4] / pairs,
                     expected_win = fine[, 5] / pairs, expected_tie = fine[, 6] / pairs,
                     expected_loss = fine[, 7] / pairs)
  structure(list(by_level = by_level, bins = bins, dmax = res$dmax, width = res$width),
            class = "btd_calibration")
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
  print(b, digits = digits, row.names = FALSE)
  invisible(x)
}

#' @rdname calibration
#' @export
plot.btd_calibration <- function(x, ...) {
  b <- x$bins[x$bins$pairs > 0, , drop = FALSE]
  cols <- c(win = "#1b9e77", tie = "#7570b3", loss = "#d95f02")
  graphics::plot(c(0, 1), c(0, 1), type = "n", xlab = "Expected proportion",
                 ylab = "Observed proportion", main = "Calibration of pair outcomes", ...)
  graphics::abline(0, 1, lty = 2, col = "grey40")
  cex <- 0.6 + 2 * sqrt(b$pairs / max(b$pairs))
  for (k in names(cols)) {
    e <- b[[paste0("expected_", k)]]; o <- b[[paste0("observed_", k)]]
    graphics::lines(e, o, col = cols[[k]])
    graphics::points(e, o, pch = 19, col = cols[[k]], cex = cex)
  }
  graphics::legend("topleft", legend = c("win", "tie", "loss"), col = cols, pch = 19, bty = "n")
  invisible(x)
}
