# Delete-one-subject jackknife of the btd estimates. The sandwich treats the
# per-subject score sums as if the estimates were known: with a few dozen
# subjects it is too small (Wald tests at 5 % reject 7-10 % of the time under
# the null). Refitting without each subject in turn measures the spread of the
# estimates directly, including the curvature of the likelihood that a
# linearisation misses and, under Kaplan-Meier scoring, the re-estimation of
# the curves; it is the U-statistic analogue of the CR3 (jackknife) cluster
# covariance. It costs one fit per subject, each started at the full fit's
# estimates, so it is meant for the small samples that need it.
#
# Every refit runs on the same standardised design as the full fit, so the
# result is mapped back to the covariates' units with the other covariances.
#
# `fitter` is the fit of the engine and path in the process (btd_fitter()),
# `run` the full fit's setting: each refit leaves the subject out of the
# strata and of the explicit pairs (the pairs it is in go with it).
jackknife_vcov <- function(fitter, X, hd, ties, ctl, run, opt) {
  n <- nrow(X)
  if (!run$quiet && n > 500)
    inform(sprintf("btd: jackknife covariance: refitting without each of %s subjects",
                   format(n, big.mark = ",")), class = "korvat_message_jackknife")
  start <- list(beta = opt$beta, log_delta = ld_or0(opt))
  q <- length(opt$beta) + ties
  est <- matrix(NA_real_, n, q)
  for (i in seq_len(n)) {
    sub <- hd_subset(hd, rows = -i)
    without <- run
    without$quiet <- TRUE
    without$session <- NULL
    without$strata <- run$strata[-i]
    if (!is.null(run$pairs))
      without$pairs <- explicit_pairs(cbind(run$pairs$i, run$pairs$j), seq_len(n)[-i], n)
    refit <- tryCatch(
      fitter(X[-i, , drop = FALSE], sub, ties, ctl, without, start = start, vcov = FALSE)$opt,
      korvat_error = function(e) NULL)
    if (!is.null(refit) && isTRUE(refit$converged))
      est[i, ] <- c(refit$beta, if (ties) refit$log_delta)
  }
  failed <- which(!stats::complete.cases(est))
  if (length(failed)) {
    warn(class = "korvat_warning_jackknife", sprintf(paste0(
      "btd: the fit without subject%s %s did not converge, so the jackknife covariance is NA; ",
      "use the sandwich covariance, or drop or merge the covariate levels that only a few ",
      "subjects carry"), if (length(failed) == 1L) "" else "s",
      paste(utils::head(failed, 5L), collapse = ", ")))
    return(matrix(NA_real_, q, q))
  }
  centred <- sweep(est, 2L, colMeans(est))
  (n - 1) / n * crossprod(centred)
}
