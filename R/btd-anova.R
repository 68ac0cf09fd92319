#' Wald tests of the terms of a btd fit
#'
#' Tests each term of the model formula with all its coefficients together (a
#' factor's levels, an interaction's columns) by a Wald statistic
#' \eqn{b' V^{-1} b}, referred to a chi-squared distribution with as many
#' degrees of freedom as the term has estimated coefficients. The default
#' covariance is the sandwich, which accounts for the dependence between
#' pairs sharing a subject. Likelihood-ratio tests between fits are not
#' offered: the pair log-likelihood is a pseudo-likelihood, whose differences
#' do not follow a chi-squared distribution.
#'
#' @param object A fitted model from [btd()].
#' @param ... Not used; giving another fit is an error.
#' @param type `"sandwich"` (default), `"jackknife"` or `"model"` covariance; see
#'   [vcov.btd()].
#' @return An `anova` data frame with one row per term: `Df`, `Chisq` and
#'   `Pr(>Chisq)`. A term whose coefficients are all aliased, or have no
#'   finite estimate, gets `NA`.
#' @examples
#' h <- gpc_hierarchy(gpc_tte("death_time", "death"), gpc_numeric("qol_change"))
#' fit <- btd(~ arm + age + sex, data = korvat_trial[1:200, ], hierarchy = h)
#' anova(fit)
#' @export
anova.btd <- function(object, ..., type = c("sandwich", "model", "jackknife")) {
  if (length(list(...)))
    abort(paste0("anova() on btd fits tests the terms of one fit by Wald tests; it does not ",
                 "compare fits, since likelihood-ratio tests on the pair pseudo-likelihood are ",
                 "not valid"), class = "korvat_error_pseudo_likelihood")
  type <- match_arg(type)
  check_formula_fit(object, "anova()")
  labels <- attr(object$terms, "term.labels")
  cf <- coef(object)
  V <- vcov(object, type = type)
  rows <- lapply(seq_along(labels), function(j) {
    cols <- names(object$aliased)[object$assign == j & !object$aliased]
    if (!length(cols) || any(cols %in% object$not_estimable)) return(c(length(cols), NA, NA))
    b <- cf[cols]
    stat <- tryCatch(drop(crossprod(b, solve(V[cols, cols, drop = FALSE], b))),
                     error = function(e) NA_real_)
    c(length(cols), stat, stats::pchisq(stat, length(cols), lower.tail = FALSE))
  })
  tab <- as.data.frame(do.call(rbind, rows))
  if (!nrow(tab)) tab <- data.frame(numeric(), numeric(), numeric())
  dimnames(tab) <- list(labels, c("Df", "Chisq", "Pr(>Chisq)"))
  structure(tab, class = c("anova", "data.frame"),
            heading = sprintf("Wald tests of the model terms (%s covariance)\n",
                              covariance_label(type)))
}
