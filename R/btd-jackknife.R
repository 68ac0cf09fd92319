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
  p <- length(opt$beta)
  q <- p + ties
  est <- matrix(NA_real_, n, q)
  # refits in which a coefficient has no estimate, subject by coefficient
  lost <- matrix(FALSE, n, q)
  converged <- rep(FALSE, n)
  for (i in seq_len(n)) {
    sub <- hd_subset(hd, rows = -i)
    without <- run
    without$quiet <- TRUE
    without$session <- NULL
    without$strata <- run$strata[-i]
    if (!is.null(run$pairs))
      without$pairs <- explicit_pairs(cbind(run$pairs$i, run$pairs$j), seq_len(n)[-i], n)
    Xi <- X[-i, , drop = FALSE]
    al <- refit_aliasing(Xi, without$strata, without$pairs)
    lost[i, seq_len(p)] <- al$unidentified
    keep <- !al$aliased
    if (!any(keep) && !ties) {
      converged[i] <- TRUE
      next
    }
    if (!all(keep)) {
      Xi <- Xi[, keep, drop = FALSE]
      start_i <- list(beta = start$beta[keep], log_delta = start$log_delta)
    } else start_i <- start
    refit <- tryCatch(
      fitter(Xi, sub, ties, ctl, without, start = start_i, vcov = FALSE)$opt,
      korvat_error = function(e) NULL)
    if (!is.null(refit) && isTRUE(refit$converged)) {
      converged[i] <- TRUE
      est[i, c(keep, if (ties) TRUE)] <- c(refit$beta, if (ties) refit$log_delta)
    }
  }
  failed <- which(!converged)
  if (length(failed)) {
    warn(class = "korvat_warning_jackknife", sprintf(paste0(
      "btd: the fit without subject%s %s did not converge, so the jackknife covariance is NA; ",
      "use the sandwich covariance, or drop or merge the covariate levels that only a few ",
      "subjects carry"), if (length(failed) == 1L) "" else "s",
      paste(utils::head(failed, 5L), collapse = ", ")))
    return(matrix(NA_real_, q, q))
  }
  # A coefficient that some refit cannot estimate has no jackknife variance:
  # its spread over the refits is not defined. The refit's other
  # coefficients are estimated whatever value the lost one would take, so
  # their covariances stand.
  out <- matrix(NA_real_, q, q)
  ok <- !colSums(lost)
  if (any(!ok)) {
    pnames <- c(colnames(X), if (ties) "log(delta)")
    who <- which(rowSums(lost) > 0)
    one <- length(who) == 1L
    warn(class = "korvat_warning_jackknife", sprintf(paste0(
      "btd: without subject%s %s, no pair difference of the fit carries %s: %s the only ",
      "variation left within the strata or sets of linked pairs that tells %s apart. The ",
      "jackknife covariance of %s is NA and the other coefficients' are kept; use the sandwich ",
      "covariance for %s"),
      if (one) "" else "s", paste(utils::head(who, 5L), collapse = ", "),
      paste(pnames[!ok], collapse = ", "),
      if (one) "that subject holds" else "each of them holds",
      if (sum(!ok) == 1L) "it" else "them",
      if (sum(!ok) == 1L) "that coefficient" else "those coefficients",
      if (sum(!ok) == 1L) "it" else "them"))
  }
  if (any(ok)) {
    centred <- sweep(est[, ok, drop = FALSE], 2L, colMeans(est[, ok, drop = FALSE]))
    out[ok, ok] <- (n - 1) / n * crossprod(centred)
  }
  out
}

# Aliasing of a refit's design on the pairs it uses, as btd.fit() decides it
# for the full fit (design_aliasing()): `aliased`, the columns the refit
# leaves out; `unidentified`, the columns whose coefficient the refit's
# likelihood does not fix. A column constant within every set of the refit
# loses only its own coefficient; one that is a linear combination of the
# others within the sets makes the likelihood flat along a direction that
# also moves the coefficients of the columns it combines, so those have no
# estimate either (the fit without the aliased column reports their sum
# with it).
refit_aliasing <- function(X, strata = NULL, pairs = NULL) {
  sets <- if (!is.null(pairs)) pair_components(pairs$i, pairs$j, nrow(X)) else strata
  aliased <- aliased_columns(X) | (if (!is.null(sets)) aliased_columns(X, sets) else FALSE)
  unidentified <- aliased
  if (!any(aliased) || all(aliased)) return(list(aliased = aliased, unidentified = unidentified))
  codes <- if (is.null(sets)) rep(1L, nrow(X)) else match(sets, unique(sets))
  means <- rowsum(X, codes, reorder = TRUE) / tabulate(codes)
  Xc <- X - means[codes, , drop = FALSE]
  size <- sqrt(colSums(Xc^2))
  qk <- qr(Xc[, !aliased, drop = FALSE])
  for (k in which(aliased)) {
    if (size[k] <= 1e-12 * sqrt(sum(X[, k]^2))) next
    b <- qr.coef(qk, Xc[, k])
    b[is.na(b)] <- 0
    moved <- abs(b) * size[!aliased] > 1e-7 * size[k]
    unidentified[which(!aliased)[moved]] <- TRUE
  }
  list(aliased = aliased, unidentified = unidentified)
}
