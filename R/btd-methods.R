#' Methods for fitted btd models
#'
#' @param object,x A fitted model from [btd()].
#' @param type Which covariance: `"sandwich"` (default; robust to the
#'   dependence between pairs sharing a subject), `"jackknife"` (delete one
#'   subject at a time; better calibrated with a few dozen subjects, needs
#'   `control = btd_control(jackknife = TRUE)` in the fit) or `"model"` (the
#'   inverse information: it treats the pairs as independent, ignoring that
#'   pairs sharing a subject are dependent, so its standard errors are far too
#'   small and it is not for inference; under the null, its 5 % Wald tests
#'   reject more than half of the time).
#' @param parm Parameters, by name or position (default all).
#' @param level Confidence level.
#' @param digits Significant digits to print.
#' @param ... Unused.
#' @name btd-methods
#' @importFrom stats AIC BIC anova fitted residuals model.frame model.matrix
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
vcov.btd <- function(object, type = c("sandwich", "model", "jackknife"), ...) {
  type <- match_arg(type)
  switch(type, sandwich = object$vcov_sandwich, model = object$vcov_model,
         jackknife = object$vcov_jackknife %||% abort(class = "korvat_error_jackknife", paste0(
           "this fit has no jackknife covariance: refit with ",
           "control = btd_control(jackknife = TRUE)")))
}

covariance_label <- function(type) {
  switch(type, sandwich = "sandwich", model = "model-based", jackknife = "jackknife")
}

#' @rdname btd-methods
#' @export
confint.btd <- function(object, parm, level = 0.95, type = c("sandwich", "model", "jackknife"), ...) {
  type <- match_arg(type)
  check_number(level, "level", lower = 0, upper = 1)
  cf <- coef(object)
  if (missing(parm)) parm <- names(cf)
  else if (is.numeric(parm)) parm <- names(cf)[parm]
  if (anyNA(parm) || !all(parm %in% names(cf)))
    abort("`parm` must name or number coefficients of the model")
  se <- reported_se(object, type)[parm]
  a <- (1 - level) / 2
  z <- stats::qnorm(1 - a)
  ci <- cbind(cf[parm] - z * se, cf[parm] + z * se)
  dimnames(ci) <- list(parm, sprintf("%s %%", format(100 * c(a, 1 - a), trim = TRUE, digits = 3)))
  ci
}

#' @rdname btd-methods
#' @return `logLik()`: the log-likelihood of the pair outcomes, with `nobs`
#'   the number of subjects. It is a pseudo-likelihood: pairs that share a
#'   subject are not independent, so likelihood-ratio tests and information
#'   criteria (AIC, BIC) built on it are not valid, and `AIC()` and `BIC()`
#'   stop with an error. Wald tests with the sandwich covariance are valid:
#'   see `anova()`.
#' @export
logLik.btd <- function(object, ...) {
  structure(object$loglik, df = sum(!is.na(object$coefficients)), nobs = object$n,
            class = "logLik")
}

#' @rdname btd-methods
#' @param k Unused: information criteria are not defined for a btd fit.
#' @export
AIC.btd <- function(object, ..., k = 2) no_information_criterion("AIC")

#' @rdname btd-methods
#' @export
BIC.btd <- function(object, ...) no_information_criterion("BIC")

no_information_criterion <- function(what) {
  abort(sprintf(paste0("%s is not defined for a btd fit: its log-likelihood sums over pairs that ",
                       "share subjects, a pseudo-likelihood, so information criteria and ",
                       "likelihood-ratio tests are not valid. Compare models by Wald tests ",
                       "with the sandwich covariance: anova(fit)."), what),
        class = "korvat_error_pseudo_likelihood")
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
  if (isTRUE(x$separation))
    cat("Separation: the covariates predict the outcomes perfectly; the coefficients are not finite.\n")
  if (!identical(x$boundary %||% "none", "none"))
    cat(sprintf("The tie parameter is at its boundary (%s).\n",
                if (x$boundary == "no ties") "no pair ties" else "every pair ties"))
  if (!isTRUE(x$ties))
    cat("No tie parameter: a tie counts as half a win and half a loss, so exp(coefficient) is an",
        "adjusted win odds.\n")
  if (!is.null(x$hierarchy) && uses_km(x$hierarchy)) cat(btd_km_note(), "\n", sep = "")
  line <- covariance_line(x$covariance_evaluation, x$covariance_note)
  if (length(line)) cat(line, "\n", sep = "")
  invisible(x)
}

# One line on how the sandwich's score sums were taken.
covariance_line <- function(how, note = NULL) {
  if (is.null(how)) return(character())
  if (identical(how, "counting"))
    return("Sandwich score sums counted against each covariate row (no pair visited).")
  if (identical(how, "range sums"))
    return(paste0("Sandwich score sums from range sums of the outcomes and an expansion of\n",
                  "the pair kernels in the linear predictor (no pair visited)."))
  sprintf("Sandwich score sums from a pass over every pair%s.",
          if (length(note)) sprintf(" (counting not used: %s)", note) else "")
}

#' @rdname btd-methods
#' @return `summary()`: the coefficient table with Wald tests, and the
#'   adjusted win ratios: exp(coefficient) with its confidence interval (at
#'   `level`). Under the model a subject wins against another with
#'   probability proportional to \eqn{e^{f}} and loses with probability
#'   proportional to \eqn{e^{-f}}, so P(win)/P(loss) = \eqn{e^{2f} =
#'   e^{\eta_a - \eta_b}}: exp(coefficient) is the ratio of the probabilities
#'   of winning and of losing for a subject one unit higher on that covariate
#'   (or in that factor level rather than the reference), all else equal. It
#'   does not depend on the tie parameter. That holds for a fit with a tie
#'   parameter; with `ties = FALSE` a tie counts as half a win and half a
#'   loss, the model's P(win) is P(win) + P(tie)/2, and exp(coefficient) is
#'   the adjusted win odds, (P(win) + P(tie)/2)/(P(loss) + P(tie)/2): the
#'   table is then headed "Win odds". Estimates that do not exist
#'   (separation, the tie parameter at its boundary) and aliased coefficients
#'   get `NA` standard errors, tests, intervals and ratios (the estimate
#'   itself is where the optimiser stopped, as [stats::glm()] shows it). The
#'   tie parameter is
#'   reported as log(delta) with its standard error and as delta with its
#'   confidence interval (`delta`), without a z statistic or p-value: no one
#'   tests log(delta) = 0.
#' @export
summary.btd <- function(object, type = c("sandwich", "model", "jackknife"), level = 0.95, ...) {
  type <- match_arg(type)
  check_number(level, "level", lower = 0, upper = 1)
  cf <- coef(object)
  se <- reported_se(object, type)
  z <- cf / se
  warn_infinite_z(z[seq_along(object$aliased)], "summary()")
  tab <- cbind(Estimate = cf, `Std. Error` = se, `z value` = z,
               `Pr(>|z|)` = 2 * stats::pnorm(-abs(z)))
  p <- length(object$aliased)
  beta <- seq_len(p)
  q <- stats::qnorm(1 - (1 - level) / 2)
  limits <- sprintf("%s %%", format(100 * c((1 - level) / 2, 1 - (1 - level) / 2), trim = TRUE,
                                    digits = 3))
  # no ratio for an estimate that does not exist: exp() of where the
  # optimiser stopped (3e8, say) is no effect size
  ecf <- replace(cf[beta], names(cf)[beta] %in% object$not_estimable, NA_real_)
  wr <- cbind(exp(ecf), exp(cf[beta] - q * se[beta]), exp(cf[beta] + q * se[beta]))
  dimnames(wr) <- list(names(cf)[beta], c(sub("^w", "W", btd_exp_label(object)), limits))
  tie <- NULL
  if (object$ties) {
    # delta is a nuisance parameter with no null value: log(delta) = 0 (a tie
    # as likely as a win between equal subjects) is no hypothesis anyone
    # tests, so it is reported with its interval and no z or p.
    tie <- tab[p + 1L, , drop = FALSE]
    tie[, c("z value", "Pr(>|z|)")] <- NA_real_
    delta <- matrix(exp(tie[1, 1] + c(0, -q, q) * tie[1, 2]), 1L,
                    dimnames = list("delta", c("Estimate", limits)))
  }
  structure(list(call = object$call, coefficients = tab[beta, , drop = FALSE],
                 win_ratio = wr, level = level, ties = object$ties,
                 tie = tie, delta = if (object$ties) delta,
                 type = type, n = object$n, n_pairs = object$n_pairs, path = object$path,
                 loglik = object$loglik, converged = object$converged,
                 n_iter = object$optimizer$n_iter, singular = object$singular,
                 aliased = object$aliased, separation = object$separation,
                 boundary = object$boundary, not_estimable = object$not_estimable,
                 km = !is.null(object$hierarchy) && uses_km(object$hierarchy)),
            class = "summary.btd")
}

#' @rdname btd-methods
#' @export
print.summary.btd <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  check_digits(digits)
  cat("Bradley-Terry-Davidson model on pairwise comparisons\n")
  cat("Call:  ", paste(deparse(x$call), collapse = "\n"), "\n\n", sep = "")
  n_alias <- sum(x$aliased)
  cat(sprintf("Coefficients (%s standard errors)%s:\n",
              covariance_label(x$type),
              if (n_alias) sprintf(" (%d not defined because of aliasing)", n_alias) else ""))
  if (nrow(x$coefficients)) {
    stats::printCoefmat(x$coefficients, digits = digits, has.Pvalue = TRUE, na.print = "NA")
    if (isTRUE(x$separation))
      cat("Separation: the covariates predict the outcomes perfectly; the coefficients have no",
          "finite estimate, so no standard errors or tests are shown.\n")
    cat(sprintf("\nAdjusted %s, exp(coefficient), with %s confidence intervals:\n",
                btd_exp_label(x, plural = TRUE), paste0(format(100 * x$level, digits = 3), "%")))
    cat(if (isFALSE(x$ties))
          "(the model's (P(win) + P(tie)/2)/(P(loss) + P(tie)/2) for one unit more of a covariate,\n all else equal: without a tie parameter a tie counts as half a win and half a loss)\n"
        else "(the model's P(win)/P(loss) for one unit more of a covariate, all else equal)\n")
    print.default(format(x$win_ratio, digits = digits), print.gap = 2L, quote = FALSE)
  } else {
    cat("  (no covariates)\n")
  }
  if (!is.null(x$tie)) {
    ld <- x$tie[1, 1]; se <- x$tie[1, 2]
    # two lines, so that the interval is never cut at 80 columns
    cat(sprintf("\nTie parameter: log(delta) = %s (SE %s),\n  delta = %s (%s CI %s to %s)\n",
                format(ld, digits = digits), format(se, digits = digits),
                format(exp(ld), digits = digits), paste0(format(100 * x$level, digits = 3), "%"),
                format(x$delta[1, 2], digits = digits), format(x$delta[1, 3], digits = digits)))
    if (!identical(x$boundary, "none"))
      cat(sprintf("  at its boundary (%s): no finite estimate, no standard error.\n",
                  if (x$boundary == "no ties") "no pair ties" else "every pair ties"))
  } else {
    cat("\nNo tie parameter: a tie counts as half a win and half a loss.\n")
  }
  cat(sprintf("\n%d subjects, %s pairs (%s path)\n", x$n,
              format(x$n_pairs, big.mark = ",", scientific = FALSE), x$path))
  cat_wrapped(sprintf("Log-likelihood (of the pairs; not for likelihood-ratio tests): %s; %s after %d iteration%s",
              format(x$loglik, digits = digits + 3),
              if (x$converged) "converged" else "did NOT converge", x$n_iter,
              if (x$n_iter == 1) "" else "s"))
  if (isTRUE(x$singular) && !length(x$not_estimable))
    cat("Warning: singular information matrix; pseudo-inverse used.\n")
  if (isTRUE(x$km)) cat(btd_km_note(), "\n", sep = "")
  invisible(x)
}

# What exp(coefficient) of a fit is. With a tie parameter, P(win)/P(loss)
# between subjects one unit apart: the win ratio (delta cancels). Without
# one, a tie counts as half a win and half a loss, so the model's P(win) is
# P(win) + P(tie)/2 and exp(coefficient) is the win odds. `x` is a fit or its
# summary.
btd_exp_label <- function(x, plural = FALSE) {
  if (isFALSE(x$ties)) "win odds" else if (plural) "win ratios" else "win ratio"
}

# Standard errors as reported: NA for aliased coefficients and for estimates
# that do not exist, whatever the covariance matrix holds for them.
reported_se <- function(object, type) {
  v <- diag(vcov(object, type = type))
  se <- sqrt(pmax(v, 0))
  se[!is.na(v) & v <= 0] <- NA_real_
  se[names(se) %in% object$not_estimable] <- NA_real_
  se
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
  if (type == "link")
    return(if (is.null(newdata)) stats::napredict(object$na.action, eta) else eta)
  if (is.null(newdata2))
    abort("`newdata2` is required for probabilities: the second subject of each pair")
  eta2 <- linear_predictor(object, newdata2, "newdata2")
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

linear_predictor <- function(object, newdata, arg = "newdata") {
  if (is.null(newdata)) return(drop(object$x %*% object$beta))
  check_formula_fit(object, sprintf("`%s`", arg))
  check_data_frame(newdata, arg)
  # A row with a covariate missing has no linear predictor: NA, as
  # predict.lm() gives under na.pass. The other rows are predicted as usual.
  vars <- all.vars(stats::delete.response(object$terms))
  if (!all(vars %in% names(newdata))) newdata_design(object, newdata, arg)  # its error
  ok <- stats::complete.cases(newdata[vars])
  eta <- rep(NA_real_, nrow(newdata))
  if (!any(ok) && nrow(newdata)) return(eta)
  # aliased columns have no coefficient and add nothing, as in predict.lm()
  X <- newdata_design(object, newdata[ok, , drop = FALSE], arg)[, names(object$beta), drop = FALSE]
  eta[ok] <- drop(X %*% object$beta)
  eta
}

# The design of `newdata` under the fit's terms, levels and contrasts. A
# column missing from newdata, or of another type than in the fit (a factor
# where the fit had a number), would give predictions for another model.
newdata_design <- function(object, newdata, arg) {
  check_formula_fit(object, sprintf("`%s`", arg))
  tt <- stats::delete.response(object$terms)
  bad_newdata <- function(e) abort(sprintf("`%s` does not hold the model's covariates: ", arg),
                                   conditionMessage(e), class = "korvat_error_formula")
  tryCatch({
    mf <- plain_covariates(stats::model.frame(tt, newdata, na.action = stats::na.pass,
                                              xlev = object$xlevels))
    # a column of NA alone (logical, whatever the fitted type) is a missing
    # covariate, which the callers report themselves
    classes <- attr(tt, "dataClasses")
    typed <- !vapply(mf, function(v) all(is.na(v)), logical(1))
    if (!is.null(classes)) stats::.checkMFClasses(classes, mf[typed])
    stats::model.matrix(tt, mf, contrasts.arg = object$contrasts)
  }, error = bad_newdata, warning = bad_newdata)
}

#' @rdname btd-methods
#' @return `fitted()`: the linear predictors \eqn{\eta} of the fitted
#'   subjects, one per subject (their differences, not their level, carry the
#'   model: the intercept cancels in every pair); with `na.action =
#'   na.exclude`, padded with `NA` to the rows of the data, as [stats::lm()]
#'   does (so is `predict(fit, type = "link")` without `newdata`). Pair
#'   probabilities come from `predict()`.
#' @export
fitted.btd <- function(object, ...) {
  eta <- linear_predictor(object, NULL)
  names(eta) <- rownames(object$x)
  # padded with NA at the rows na.exclude set aside, as lm() does
  stats::napredict(object$na.action, eta)
}

#' @rdname btd-methods
#' @return `model.frame()`: the covariates' model frame of the fit (the rows
#'   used). `model.matrix()`: the design the fit uses, one column per
#'   coefficient other than log(delta) (no intercept: it cancels in every
#'   pair), with its `assign` and `contrasts` attributes; aliased columns
#'   are included, as in [stats::model.matrix.lm()].
#' @param formula For `model.frame()`: a fitted model from [btd()] (the
#'   generic's name for its first argument).
#' @export
model.frame.btd <- function(formula, ...) {
  check_formula_fit(formula, "model.frame()")
  formula$model %||% abort(class = "korvat_error_argument", paste0(
    "this btd fit holds no model frame (it was made by an older version of korvat): refit it"))
}

#' @rdname btd-methods
#' @export
model.matrix.btd <- function(object, ...) {
  check_formula_fit(object, "model.matrix()")
  mf <- model.frame.btd(object)
  tt <- object$terms
  attr(tt, "intercept") <- 1L
  X <- stats::model.matrix(tt, mf, contrasts.arg = object$contrasts)
  keep <- colnames(X) != "(Intercept)"
  out <- X[, keep, drop = FALSE]
  attr(out, "assign") <- attr(X, "assign")[keep]
  attr(out, "contrasts") <- attr(X, "contrasts")
  out
}

#' @rdname btd-methods
#' @return `format()`: one line naming the model, its subjects and pairs, and
#'   whether it converged.
#' @export
format.btd <- function(x, ...) {
  state <- if (isTRUE(x$separation)) "separation"
           else if (!identical(x$boundary %||% "none", "none")) sprintf("tie parameter at its boundary (%s)", x$boundary)
           else if (x$converged) "converged" else "not converged"
  sprintf("<btd %s: %d coefficient%s, %s subjects, %s pairs, %s>",
          if (is.null(x$formula)) "of a design matrix"
          else paste(deparse(x$formula, width.cutoff = 500L), collapse = " "),
          sum(!is.na(x$coefficients)), if (sum(!is.na(x$coefficients)) == 1L) "" else "s",
          format(x$n, big.mark = ","), format(x$n_pairs, big.mark = ",", scientific = FALSE), state)
}

#' @rdname btd-methods
#' @export
residuals.btd <- function(object, ...) {
  abort(paste0("residuals() is not defined for a btd fit: the outcomes belong to pairs, not to ",
               "subjects. Use calibration(fit) to compare observed and predicted outcomes by ",
               "level and by predicted probability, fitted(fit) for the linear predictors, or ",
               "predict(fit, newdata, newdata2) for pair probabilities."),
        class = "korvat_error_residuals")
}

#' @rdname btd-methods
#' @return `plot()`: draws the calibration plot of the fit,
#'   `plot(calibration(x, nbins))`, and returns the calibration invisibly.
#' @param nbins Number of bins of the calibration plot.
#' @export
plot.btd <- function(x, nbins = 10, ...) {
  cal <- calibration(x, nbins = nbins)
  graphics::plot(cal, ...)
  invisible(cal)
}

# What needs the formula's terms (new data, the model frame, the terms of
# anova()) stops on a fit of btd.fit(), which has only its design matrix.
check_formula_fit <- function(object, what) {
  if (is.null(object$terms) && !is.null(object$x))
    abort(sprintf(paste0("%s needs the formula of a btd() fit; this fit was made by btd.fit() ",
                         "from a design matrix (its design is `fit$x`): fit it with btd() for %s"),
                  what, what), class = "korvat_error_argument")
  invisible()
}
