# The sandwich's score sums by counting against each covariate row must be
# the pair pass's to rounding: coefficients, log-likelihood and every
# covariance, on the options a totals fit has.

count_scores_cohort <- function(n, seed, eta_scale = 1) {
  set.seed(seed)
  # eta_scale > 1: a few far values among unit steps that y follows closely
  # (no missing value, whose ties would hold the slope down), so that the
  # fitted linear predictors spread to separation scale
  z <- sample(c(-3 * eta_scale, -1, 0, 1, 3 * eta_scale), n, TRUE)
  data.frame(time = round(rexp(n) * 10 + abs(z) * (z > 0)), status = rbinom(n, 1, 0.7),
             y = if (eta_scale > 1) round(z + rnorm(n, sd = 0.4), 1)
                 else ifelse(runif(n) < 0.05, NA, round(rnorm(n) + z / 2, 1)),
             arm = rbinom(n, 1, 0.5), sex = rbinom(n, 1, 0.5),
             age = sample(c(45, 60, 75), n, TRUE), z = z,
             site = sample(c("a", "b", "c"), n, TRUE))
}

both_covariances <- function(formula, data, hierarchy, ...) {
  fit <- function(how) btd(formula, data, hierarchy, quiet = TRUE, threads = 1,
                           control = btd_control(covariance = how), ...)
  list(count = fit("counting"), pairs = fit("pairs"))
}

# Largest relative difference; entries not reported (NA) must be the same.
rel_gap <- function(a, b) {
  testthat::expect_identical(is.na(a), is.na(b))
  ok <- !is.na(b)
  if (!any(ok)) return(0)
  max(abs(a[ok] - b[ok]) / pmax(abs(b[ok]), 1e-300))
}

test_that("counted score sums equal the pair pass on every option of a totals fit", {
  gehan <- gpc_hierarchy(gpc_tte("time", "status", threshold = 1),
                         gpc_numeric("y", threshold = 0.5))
  numeric_only <- gpc_hierarchy(gpc_numeric("y", threshold = 0, missing = "present wins"))
  separating <- gpc_hierarchy(gpc_numeric("y", threshold = 0.2))
  cases <- list(
    # repeated covariate rows, ties on and off, strata on and off
    list(f = ~ arm + sex + age, h = gehan, n = 600, ties = TRUE, strata = NULL),
    list(f = ~ arm + sex + age, h = gehan, n = 600, ties = FALSE, strata = NULL),
    list(f = ~ arm + sex, h = gehan, n = 600, ties = TRUE, strata = "site"),
    list(f = ~ arm + age, h = numeric_only, n = 500, ties = FALSE, strata = "site"),
    # linear predictors of separation scale and heavy tails
    list(f = ~ arm + z, h = separating, n = 500, ties = TRUE, strata = NULL, eta_scale = 20),
    list(f = ~ z, h = separating, n = 400, ties = FALSE, strata = "site", eta_scale = 200),
    # every subject its own covariate row (counting then costs more, but agrees)
    list(f = ~ arm + x, h = gehan, n = 250, ties = TRUE, strata = NULL, continuous = TRUE),
    # the largest cohort: two strata of 1,500
    list(f = ~ arm + sex + age, h = gehan, n = 3000, ties = TRUE, strata = "site2")
  )
  for (i in seq_along(cases)) {
    cs <- cases[[i]]
    d <- count_scores_cohort(cs$n, 40 + i, cs$eta_scale %||% 1)
    if (isTRUE(cs$continuous)) d$x <- rnorm(cs$n)
    d$site2 <- rep(1:2, length.out = cs$n)
    # the separation-scale fits warn that the linear predictors reach it
    r <- withCallingHandlers(
      both_covariances(cs$f, d, cs$h, ties = cs$ties, strata = cs$strata),
      korvat_warning_separation = function(w)
        if (isTRUE(cs$eta_scale > 1)) invokeRestart("muffleWarning"))
    label <- sprintf("case %d", i)
    expect_identical(r$count$covariance_evaluation, "counting", label = label)
    expect_identical(r$pairs$covariance_evaluation, "pairs", label = label)
    expect_identical(coef(r$count), coef(r$pairs), label = label)
    expect_identical(r$count$loglik, r$pairs$loglik, label = label)
    for (type in c("sandwich", "model"))
      expect_lt(rel_gap(vcov(r$count, type = type), vcov(r$pairs, type = type)), 1e-10,
                label = paste(label, type))
    if (isTRUE(cs$eta_scale > 1)) {
      eta <- drop(r$count$x %*% r$count$beta)
      expect_gt(diff(range(eta)), 80, label = paste(label, "range of eta"))
    }
  }
})

test_that("counted U and C equal the pair pass's far out on the probabilities' guards", {
  # linear predictors spanning hundreds (a fit would report separation there):
  # the guarded probabilities of both passes, pair by pair against counted
  d <- count_scores_cohort(400, 3, 50)
  h <- gpc_hierarchy(gpc_numeric("y", threshold = 0.2), gpc_tte("time", "status"))
  hd <- korvat:::with_evaluation(korvat:::hierarchy_for_data(h, d), "counting")
  X <- stats::model.matrix(~ arm + z, d)[, -1]
  des <- korvat:::native_totals_model("design", X = X, strata = integer(), collapse = TRUE)
  tot <- korvat:::strata_totals(hd, NULL, 1L, 1L)
  for (ties in c(TRUE, FALSE)) {
    opt <- list(beta = c(0.4, 2), log_delta = if (ties) -1.5 else NA_real_)
    counted <- korvat:::count_scores(des, hd, opt, ties, tot)
    visited <- korvat:::totals_scores(des, hd, raw(0), opt, ties, nrow(X), 2L + ties, 1L, 1L)
    scale_u <- apply(abs(visited$U), 2, max)
    expect_lt(max(sweep(abs(counted$U - visited$U), 2, scale_u, "/")), 1e-12)
    # the pair pass forms 1 - (pA - pB) where counting takes pT + 2 pB: near
    # pA = 1 the pass's residuals carry its rounding, a few 1e-11 of C here
    expect_lt(max(abs(counted$C - visited$C)) / max(abs(visited$C)), 1e-10)
  }
  expect_gt(diff(range(des$X %*% c(0.4, 2))), 500)
})

test_that("counted score sums are the same bits on 1 and 2 threads", {
  d <- count_scores_cohort(800, 7)
  h <- gpc_hierarchy(gpc_tte("time", "status", threshold = 1), gpc_numeric("y", threshold = 0.5))
  fit <- function(threads) btd(~ arm + sex + age, d, h, quiet = TRUE, threads = threads,
                               strata = "site", control = btd_control(covariance = "counting"))
  f1 <- fit(1)
  f2 <- fit(2)
  expect_identical(f1$vcov_sandwich, f2$vcov_sandwich)
  expect_identical(coef(f1), coef(f2))
})

test_that("the fit says where the covariance pass visited the pairs, and refuses what it cannot count", {
  d <- count_scores_cohort(300, 9)
  d$x <- rnorm(300)
  h <- gpc_hierarchy(gpc_tte("time", "status", threshold = 1))
  # continuous covariate: every subject its own row, so "auto" visits the pairs
  f <- btd(~ arm + x, d, h, quiet = TRUE)
  expect_identical(f$covariance_evaluation, "pairs")
  expect_match(f$covariance_note, "distinct covariate rows")
  expect_output(print(f), "counting not used: .*distinct covariate rows")
  km <- gpc_hierarchy(gpc_tte("time", "status", scoring = "km"))
  expect_error(btd(~ arm, d, km, quiet = TRUE, control = btd_control(covariance = "counting")),
               class = "korvat_error_evaluation")
  expect_error(btd_control(covariance = "sorting"), class = "korvat_error_argument")
  # a refit with the jackknife keeps the counted sandwich and its own jackknife
  fj <- btd(~ arm + sex, d, h, quiet = TRUE,
            control = btd_control(covariance = "counting", jackknife = TRUE))
  fp <- btd(~ arm + sex, d, h, quiet = TRUE,
            control = btd_control(covariance = "pairs", jackknife = TRUE))
  expect_identical(fj$vcov_jackknife, fp$vcov_jackknife)
  expect_lt(rel_gap(fj$vcov_sandwich, fp$vcov_sandwich), 1e-10)
})

test_that("calibration by counting equals the pair scan, with strata and both binnings", {
  d <- count_scores_cohort(700, 11)
  h <- gpc_hierarchy(gpc_tte("time", "status", threshold = 1), gpc_numeric("y", threshold = 0.5))
  for (st in list(NULL, "site")) {
    fit <- btd(~ arm + sex + age, d, h, quiet = TRUE, strata = st)
    for (bins in c("equal", "quantile")) {
      cc <- calibration(fit, nbins = 7, bins = bins, evaluation = "counting")
      cp <- calibration(fit, nbins = 7, bins = bins, evaluation = "pairs")
      expect_identical(c(cc$evaluation, cp$evaluation), c("counting", "pairs"))
      expect_identical(cc$bins$pairs, cp$bins$pairs)
      expect_equal(cc$bins, cp$bins, tolerance = 1e-12)
      expect_equal(cc$by_level, cp$by_level, tolerance = 1e-12)
    }
  }
  km <- btd(~ arm, d, gpc_hierarchy(gpc_tte("time", "status", scoring = "km")), quiet = TRUE)
  expect_error(calibration(km, evaluation = "counting"), class = "korvat_error_evaluation")
  expect_identical(calibration(km)$evaluation, "pairs")
})
