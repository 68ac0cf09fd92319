#' Methods for fitted btd models
#'
#' @param object,x A fitted model from [btd()].
#' @param type Which covariance: `"sandwich"` (default; robust to the
#'   dependence between pairs sharing a subject) or `"model"` (inverse
#'   information).
#' @param parm Parameters, by name or position (default all).
#' @param level Confidence level.
#' @param digits Significant digits to print.
#' @param ... Unused.
#' @name btd-methods
#' @examples
#' h <- gpc_hierarchy(gpc_tte("death_time", "death"), gpc_numeric("qol_change"))
#' fit <- btd(~ arm + age, data = korvat_trial[1:200, ], hierarchy = h)
#' coef(fit)
#' vcov(fit, type = "model")
#' confint(fit)
#' logLik(fit)
#' nobs(fit)
NULL

#' @rdname btd-methods
#' @export
coef.btd <- function(object, ...) object$coefficients

#' @rdname btd-methods
#' @export
vcov.btd <- function(object, type = c("sandwich", "model"), ...) {
  type <- match_arg(type)
  if (type == "sandwich") object$vcov_sandwich else object$vcov_model
}

#' @rdname btd-methods
#' @export
confint.btd <- function(object, parm, level = 0.95, type = c("sandwich", "model"), ...) {
  type <- match_arg(type)
  check_number(level, "level", lower = 0, upper = 1)
  cf <- coef(object)
  if (missing(parm)) parm <- names(cf)
  else if (is.numeric(parm)) parm <- names(cf)[parm]
  if (anyNA(parm) || !all(parm %in% names(cf)))
    abort("`parm` must name or number coefficients of the model")
  se <- std_errors(object, type)[parm]
  a <- (1 - level) / 2
  z <- stats::qnorm(1 - a)
  ci <- cbind(cf[parm] - z * se, cf[parm] + z * se)
  dimnames(ci) <- list(parm, sprintf("%s %%", format(100 * c(a, 1 - a), trim = TRUE, digits = 3)))
  ci
}

#' @rdname btd-methods
#' @export
logLik.btd <- function(object, ...) {
  structure(object$loglik, df = length(object$coefficients), nobs = object$n_pairs,
            class = "logLik")
}

#' @rdname btd-methods
#' @return `nobs()`: the number of subjects (the pairs are not independent).
#' @export
nobs.btd <- function(object, ...) object$n

#' @rdname btd-methods
#' @export
print.btd <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  check_digits(digits)
  cat("Bradley-Terry-Davidson model on pairwise comparisons\n")
  cat("Call:  ", paste(deparse(x$call), collapse = "\n"), "\n\n", sep = "")
  cat("Coefficients:\n")
  print.default(format(coef(x), digits = digits), print.gap = 2L, quote = FALSE)
  cat(sprintf("\n%d subjects, %s pairs (%s); log-likelihood %s%s\n", x$n,
              format(x$n_pairs, big.mark = ",", scientific = FALSE), x$path,
              format(x$loglik, digits = digits + 3),
              if (x$converged) "" else "; NOT CONVERGED"))
  invisible(x)
}

#' @rdname btd-methods
#' @export
summary.btd <- function(object, type = c("sandwich", "model"), ...) {
  type <- match_arg(type)
  cf <- coef(object)
  se <- std_errors(object, type)
  z <- cf / se
  tab <- cbind(Estimate = cf, `Std. Error` = se, `z value` = z,
               `Pr(>|z|)` = 2 * stats::pnorm(-abs(z)))
  p <- length(object$beta)
  structure(list(call = object$call, coefficients = tab[seq_len(p), , drop = FALSE],
                 tie = if (object$ties) tab[p + 1L, , drop = FALSE] else NULL,
                 type = type, n = object$n, n_pairs = object$n_pairs, path = object$path,
                 loglik = object$loglik, converged = object$converged,
                 n_iter = object$optimizer$n_iter, singular = object$singular),
            class = "summary.btd")
}

#' @rdname btd-methods
#' @export
print.summary.btd <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  check_digits(digits)
  cat("Bradley-Terry-Davidson model on pairwise comparisons\n")
  cat("Call:  ", paste(deparse(x$call), collapse = "\n"), "\n\n", sep = "")
  cat(sprintf("Coefficients (%s standard errors):\n",
              if (x$type == "sandwich") "sandwich" else "model-based"))
  if (nrow(x$coefficients)) {
    stats::printCoefmat(x$coefficients, digits = digits, has.Pvalue = TRUE)
  } else {
    cat("  (no covariates)\n")
  }
  if (!is.null(x$tie)) {
    ld <- x$tie[1, 1]; se <- x$tie[1, 2]
    cat(sprintf("\nTie parameter: log(delta) = %s (SE %s), delta = %s\n", format(ld, digits = digits),
                format(se, digits = digits), format(exp(ld), digits = digits)))
  } else {
    cat("\nNo tie parameter: a tie counts as half a win and half a loss.\n")
  }
  cat(sprintf("\n%d subjects, %s pairs (%s path)\n", x$n,
              format(x$n_pairs, big.mark = ",", scientific = FALSE), x$path))
  cat(sprintf("Log-likelihood: %s; %s after %d iteration%s\n",
              format(x$loglik, digits = digits + 3),
              if (x$converged) "converged" else "did NOT converge", x$n_iter,
              if (x$n_iter == 1) "" else "s"))
  if (isTRUE(x$singular)) cat("Warning: singular information matrix; pseudo-inverse used.\n")
  invisible(x)
}

#' @rdname btd-methods
#' @param newdata A data frame of subjects with the model's covariates
#'   (default: the fitted subjects).
#' @param newdata2 For `type = "probabilities"`: a data frame of the second
#'   subjects of the pairs, one row per row of `newdata` (or a single row,
#'   compared with every row of `newdata`).
#' @return `predict()`: with `type = "link"`, the linear predictors of
#'   `newdata` (meaningful only in differences); with `type =
#'   "probabilities"`, a data frame with the probabilities that the subject of
#'   `newdata` wins, ties and loses against the subject of `newdata2`.
#' @export
predict.btd <- function(object, newdata = NULL, newdata2 = NULL,
                        type = c("probabilities", "link"), ...) {
  type <- match_arg(type)
  eta <- linear_predictor(object, newdata)
  if (type == "link") return(eta)
  if (is.null(newdata2))
    abort("`newdata2` is required for probabilities: the second subject of each pair")
  eta2 <- linear_predictor(object, newdata2)
  if (length(eta2) == 1L) eta2 <- rep(eta2, length(eta))
  if (length(eta) == 1L) eta <- rep(eta, length(eta2))
  if (length(eta) != length(eta2))
    abort("`newdata2` must have one row per row of `newdata`, or a single row")
  log_delta <- if (object$ties) object$log_delta else -Inf
  f <- (eta - eta2) / 2
  # log-sum-exp keeps large |f| or log(delta) finite
  M <- pmax(abs(f), log_delta)
  Z <- M + log(exp(f - M) + exp(-f - M) + exp(log_delta - M))
  data.frame(win = exp(f - Z), tie = exp(log_delta - Z), loss = exp(-f - Z))
}

linear_predictor <- function(object, newdata) {
  if (is.null(newdata)) return(drop(object$x %*% object$beta))
  check_data_frame(newdata, "newdata")
  tt <- stats::delete.response(object$terms)
  # a column missing from newdata, or of another type than in the fit, would
  # give predictions for another model
  bad_newdata <- function(e) abort("`newdata` does not hold the model's covariates: ",
                                   conditionMessage(e), class = "korvat_error_formula")
  X <- tryCatch({
    mf <- stats::model.frame(tt, newdata, na.action = stats::na.pass, xlev = object$xlevels)
    stats::model.matrix(tt, mf, contrasts.arg = object$contrasts)
  }, error = bad_newdata, warning = bad_newdata)
  X <- X[, colnames(X) != "(Intercept)", drop = FALSE]
  drop(X %*% object$beta)
}

# Standard errors; NA where a singular information matrix (the fit warned of
# it) leaves a negative variance on the diagonal.
std_errors <- function(object, type) {
  v <- diag(vcov(object, type = type))
  sqrt(ifelse(v >= 0, v, NA_real_))
}
