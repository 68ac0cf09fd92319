#' Win statistics implied by a btd model for two covariate profiles
#'
#' For a subject with the covariates of `newdata` compared with a subject with
#' those of `newdata2`, the model gives the probabilities of a win, a tie and a
#' loss, and from them the net benefit (P(win) - P(loss)), the win ratio
#' (P(win) / P(loss), which is \eqn{\exp(\eta_a - \eta_b)} whatever the tie
#' parameter: for a one-unit difference in one covariate, all else equal, the
#' exponentiated coefficient) and the win odds ((P(win) + P(tie)/2) /
#' (P(loss) + P(tie)/2)). These are the adjusted counterparts of the
#' statistics of [win_statistics()] for two individual profiles, not averages
#' over a population.
#'
#' Standard errors use the delta method with the model's sandwich covariance
#' (or the model-based one), on the log scale for the ratio and the odds.
#'
#' A fit with `ties = FALSE` has no model of the ties: a tie counts as half a
#' win and half a loss, so the model's P(win) is P(win) + P(tie)/2 and
#' exp(\eqn{\eta_a - \eta_b}) is the win odds. Such a fit gives the net
#' benefit and the win odds only; a win ratio needs the tie parameter.
#'
#' A statistic that depends on a parameter with no finite estimate (under
#' separation, or with the tie parameter at its boundary: see [btd()]) has no
#' estimate either: its row is `NA` throughout, with a warning of class
#' `korvat_warning_separation` or `korvat_warning_boundary`, instead of the
#' huge ratio and zero p-value that the optimiser's stopping point would
#' give. A contrast that does not move such a parameter (a win ratio between
#' profiles that differ only in estimable covariates, say) is reported as
#' usual.
#'
#' @param object A fitted model from [btd()].
#' @param newdata,newdata2 Data frames of covariate profiles: row r of
#'   `newdata` is compared with row r of `newdata2` (a single row is recycled).
#' @param conf.level Confidence level of the intervals.
#' @param type Covariance: `"sandwich"`, `"jackknife"` or `"model"`; see [vcov.btd()].
#' @return A data frame with one row per profile pair and statistic (net
#'   benefit, win ratio and win odds; no win ratio for a fit with `ties =
#'   FALSE`):
#'   `contrast` (row number), `statistic`, `estimate`, `std.error` (of the log
#'   for the ratio and odds), `conf.low`, `conf.high` and `p.value` for no
#'   difference.
#' @examples
#' h <- gpc_hierarchy(gpc_tte("death_time", "death"), gpc_numeric("qol_change"))
#' fit <- btd(~ arm + age, data = korvat_trial[1:200, ], hierarchy = h)
#' profiles <- data.frame(arm = c("treatment", "control"), age = 60)
#' btd_contrast(fit, profiles[1, ], profiles[2, ])
#' @export
btd_contrast <- function(object, newdata, newdata2, conf.level = 0.95,
                         type = c("sandwich", "model", "jackknife")) {
  if (!inherits(object, "btd")) abort("`object` must be a model fitted by btd()")
  if (missing(newdata) || missing(newdata2))
    abort("`newdata` and `newdata2` are required: the two covariate profiles to compare")
  type <- match_arg(type)
  check_number(conf.level, "conf.level", lower = 0, upper = 1)
  if (conf.level <= 0 || conf.level >= 1) abort("`conf.level` must lie strictly between 0 and 1")
  Xa <- profile_matrix(object, newdata, "newdata")
  Xb <- profile_matrix(object, newdata2, "newdata2")
  if (nrow(Xa) == 1L && nrow(Xb) > 1L) Xa <- Xa[rep(1L, nrow(Xb)), , drop = FALSE]
  if (nrow(Xb) == 1L && nrow(Xa) > 1L) Xb <- Xb[rep(1L, nrow(Xa)), , drop = FALSE]
  if (nrow(Xa) != nrow(Xb))
    abort("`newdata2` must have one row per row of `newdata`, or a single row")
  V <- vcov(object, type = type)
  # aliased coefficients are NA and take no part in a contrast
  estimated <- c(names(object$beta), if (object$ties) "log(delta)")
  V <- V[estimated, estimated, drop = FALSE]
  # parameters with no finite estimate (separation, a tie parameter at its
  # boundary): a statistic that moves with one of them has no estimate either
  lost <- estimated %in% object$not_estimable
  D <- (Xa - Xb) / 2
  f <- drop(D %*% object$beta)
  dl <- if (object$ties) exp(object$log_delta) else 0
  E <- exp(f); F <- exp(-f); Z <- E + F + dl
  # derivatives of each statistic with respect to f and to log(delta)
  nb <- (E - F) / Z
  d_nb <- cbind(((E + F) * Z - (E - F)^2) / Z^2, -(E - F) * dl / Z^2)
  lwr <- 2 * f
  d_lwr <- cbind(2, 0 * f)
  lwo <- log(E + dl / 2) - log(F + dl / 2)
  d_lwo <- cbind(E / (E + dl / 2) + F / (F + dl / 2), (dl / 2) / (E + dl / 2) - (dl / 2) / (F + dl / 2))
  gradient <- function(d) {
    G <- d[, 1] * D
    if (object$ties) G <- cbind(G, d[, 2])
    G
  }
  se <- function(G) {
    ok <- !lost
    out <- sqrt(rowSums((G[, ok, drop = FALSE] %*% V[ok, ok, drop = FALSE]) * G[, ok, drop = FALSE]))
    out[rowSums(G[, lost, drop = FALSE] != 0) > 0] <- NA_real_
    out
  }
  z <- stats::qnorm(1 - (1 - conf.level) / 2)
  k <- seq_along(f)
  dropped <- character(); rows <- integer(); touched <- rep(FALSE, length(estimated))
  one <- function(name, centre, d, log_scale) {
    G <- gradient(d)
    moves <- G != 0 & rep(lost, each = nrow(G))
    gone <- rowSums(moves) > 0
    if (any(gone)) {
      dropped <<- c(dropped, name)
      rows <<- union(rows, k[gone])
      touched <<- touched | colSums(moves) > 0
    }
    centre[gone] <- NA_real_
    s <- se(G)
    est <- if (log_scale) exp(centre) else centre
    lo <- centre - z * s; hi <- centre + z * s
    data.frame(contrast = k, statistic = name, estimate = est, std.error = s,
               conf.low = if (log_scale) exp(lo) else lo, conf.high = if (log_scale) exp(hi) else hi,
               p.value = ifelse(!is.na(s) & s > 0, 2 * stats::pnorm(-abs(centre / s)), NA_real_),
               stringsAsFactors = FALSE)
  }
  # Without a tie parameter a tie counts as half a win and half a loss: the
  # model's P(win) is P(win) + P(tie)/2, so exp(2f) is the win odds and the
  # net benefit P(win) - P(loss) is tanh(f); P(win)/P(loss) itself needs a
  # model of the ties, so no win ratio is reported.
  out <- rbind(one("net benefit", nb, d_nb, FALSE),
               if (object$ties) one("win ratio", lwr, d_lwr, TRUE),
               one("win odds", lwo, d_lwo, TRUE))
  if (length(dropped))
    warn(class = if (isTRUE(object$separation)) "korvat_warning_separation" else "korvat_warning_boundary",
         sprintf(paste0(
           "btd_contrast(): no estimate of the %s for contrast%s %s: %s on %s, which this fit ",
           "cannot estimate (%s), so %s reported as NA.%s"),
           paste(dropped, collapse = ", "), if (length(rows) == 1L) "" else "s",
           paste(utils::head(sort(rows), 5L), collapse = ", "),
           if (length(dropped) == 1L) "it depends" else "they depend",
           paste(estimated[touched], collapse = ", "),
           if (isTRUE(object$separation)) "separation: the coefficients run off to infinity"
           else sprintf("the tie parameter is at its boundary: %s",
                        if (identical(object$boundary, "no ties")) "no pair ties" else "every pair ties"),
           if (length(dropped) == 1L) "it is" else "they are",
           if (identical(object$boundary, "no ties"))
             " Refit with `ties = FALSE` for the net benefit and the win odds." else ""))
  out <- out[order(out$contrast), ]
  rownames(out) <- NULL
  out
}

# The model's covariate rows for new profiles, intercept dropped.
profile_matrix <- function(object, newdata, arg) {
  check_data_frame(newdata, arg)
  if (nrow(newdata) == 0L) abort(sprintf("`%s` must have at least one row", arg))
  X <- newdata_design(object, newdata, arg)
  X <- X[, colnames(X) != "(Intercept)", drop = FALSE]
  if (anyNA(X)) abort(sprintf("`%s` must have no missing covariates", arg))
  X[, names(object$beta), drop = FALSE]
}
