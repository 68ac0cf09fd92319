# The optimiser works on the design with every column centred and divided by
# its standard deviation. The intercept cancels in every pair, so centring
# changes no pair; dividing by the spread makes the fit blind to a covariate's
# units: a column in metres or in nanometres gives the same Newton steps, the
# same convergence decision and the same log-likelihood, and only the
# reported coefficient and its standard error carry the units.

standardise_columns <- function(X) {
  if (!ncol(X)) return(list(X = X, scale = numeric()))
  centre <- colMeans(X)
  scale <- sqrt(colSums(sweep(X, 2L, centre)^2) / max(1, nrow(X) - 1))
  Xs <- sweep(sweep(X, 2L, centre), 2L, scale, "/")
  dimnames(Xs) <- dimnames(X)
  list(X = Xs, scale = scale)
}

# beta on the original scale is the standardised one divided by the columns'
# scales; log(delta) is not scaled.
unstandardise_opt <- function(opt, scale) {
  opt$beta <- opt$beta / scale
  p <- length(scale)
  if (!is.null(opt$neg_hessian) && p) {
    d <- c(scale, rep(1, nrow(opt$neg_hessian) - p))
    opt$neg_hessian <- opt$neg_hessian * outer(d, d)
  }
  opt
}

unstandardise_cov <- function(cov, scale, ties) {
  d <- c(1 / scale, if (ties) 1)
  for (v in intersect(c("V_sandwich", "V_model", "V_jackknife"), names(cov)))
    if (!is.null(cov[[v]])) cov[[v]] <- cov[[v]] * outer(d, d)
  cov
}
