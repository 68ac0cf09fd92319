# With continuous covariates the covariance pass takes range sums of the
# outcomes weighted by the covariate rows and an expansion of the pair
# kernels in the linear predictor: its sandwich must be the pair pass's to
# 1e-10, on the options a totals fit has.

continuous_cohort <- function(n, seed, eta = c("plain", "heavy", "separated")) {
  eta <- match.arg(eta)
  set.seed(seed)
  x <- switch(eta, plain = rnorm(n), heavy = rt(n, df = 1.2),
              separated = sample(c(-40, -1, 0, 1, 40), n, TRUE) + rnorm(n, sd = 0.3))
  # the value follows x closely where the linear predictors are to spread
  y <- switch(eta, plain = round(rnorm(n) + x / 2, 1),
              heavy = round(pmax(pmin(x, 30), -30) + rnorm(n), 1),
              separated = round(x + rnorm(n, sd = 0.3), 1))
  if (eta == "plain") y[runif(n) < 0.05] <- NA
  data.frame(time = round(rexp(n) * 10), status = rbinom(n, 1, 0.7), y = y, x = x,
             arm = rbinom(n, 1, 0.5), age = round(runif(n, 40, 80), 1),
             site = sample(c("a", "b", "c"), n, TRUE))
}

rel_gap_cont <- function(a, b) {
  testthat::expect_identical(is.na(a), is.na(b))
  ok <- !is.na(b)
  if (!any(ok)) return(0)
  max(abs(a[ok] - b[ok]) / pmax(abs(b[ok]), 1e-300))
}

test_that("range sums weighted by the partners' rows equal a loop over the pairs", {
  d <- continuous_cohort(120, 1)
  # one to three rules, with and without a time to event: the sweeps of
  # two dimensions and of three, with and without the open pairs' boxes
  hs <- list(
    tte_value = gpc_hierarchy(gpc_tte("time", "status", threshold = 1),
                              gpc_numeric("y", threshold = 0.5, missing = "present wins")),
    one_value = gpc_hierarchy(gpc_numeric("y", threshold = 0.5, missing = "present wins")),
    two_values = gpc_hierarchy(gpc_numeric("y", threshold = 0.5, missing = "present wins"),
                               gpc_numeric("age", threshold = 10)),
    three_rules = gpc_hierarchy(gpc_tte("time", "status", threshold = 1),
                                gpc_numeric("y", threshold = 0.5, missing = "present wins"),
                                gpc_numeric("age", threshold = 10)))
  # a stratum that is not every row, in an order of its own
  rows <- sort(sample(nrow(d), 90))[sample(90)]
  W <- cbind(1, d$x[rows], d$age[rows], rnorm(90), seq_len(90) / 7, 0, -2, 3, d$x[rows]^2)
  for (nm in names(hs)) {
    h <- hs[[nm]]
    hd <- korvat:::hierarchy_for_data(h, d)
    ps <- pair_scores(h, d)
    r <- korvat:::native_count("channels", hd$rules, hd$data, rows = as.integer(rows), W = W)
    won <- lost <- matrix(0, 90, ncol(W))
    at <- match(seq_len(nrow(d)), rows)
    for (k in seq_len(nrow(ps))) {
      a <- at[ps$i[k]]
      b <- at[ps$j[k]]
      y <- ps$win[k] - ps$loss[k]
      if (is.na(a) || is.na(b) || y == 0) next
      # each unordered pair once in pair_scores: both subjects' sides
      if (y > 0) {
        won[a, ] <- won[a, ] + W[b, ]
        lost[b, ] <- lost[b, ] + W[a, ]
      } else {
        lost[a, ] <- lost[a, ] + W[b, ]
        won[b, ] <- won[b, ] + W[a, ]
      }
    }
    expect_equal(r$won, won, tolerance = 1e-13, label = paste(nm, "won"))
    expect_equal(r$lost, lost, tolerance = 1e-13, label = paste(nm, "lost"))
  }
})

test_that("the counted sandwich with continuous covariates equals the pair pass", {
  gehan <- gpc_hierarchy(gpc_tte("time", "status", threshold = 1),
                         gpc_numeric("y", threshold = 0.5))
  numeric_only <- gpc_hierarchy(gpc_numeric("y", threshold = 0, missing = "present wins"))
  separating <- gpc_hierarchy(gpc_numeric("y", threshold = 0.2))
  cases <- list(
    list(f = ~ arm + x + age, h = gehan, n = 500, ties = TRUE),
    list(f = ~ arm + x + age, h = gehan, n = 500, ties = FALSE),
    list(f = ~ arm + x, h = gehan, n = 600, ties = TRUE, strata = "site"),
    list(f = ~ x + age, h = numeric_only, n = 400, ties = FALSE, strata = "site"),
    # heavy-tailed linear predictors: a few subjects far out
    list(f = ~ arm + x, h = separating, n = 400, ties = TRUE, eta = "heavy"),
    list(f = ~ x, h = separating, n = 400, ties = FALSE, eta = "heavy", strata = "site"),
    # linear predictors of separation scale
    list(f = ~ arm + x, h = separating, n = 300, ties = TRUE, eta = "separated"),
    list(f = ~ x, h = separating, n = 300, ties = FALSE, eta = "separated"),
    # the largest cohort: two strata of 1,500
    list(f = ~ arm + x + age, h = gehan, n = 3000, ties = TRUE, strata = "site2")
  )
  # counting against each row would be cheaper for the smaller cohorts: the
  # range sums asked for (an option of the tests)
  old <- options(korvat.covariance_counting = "range sums")
  on.exit(options(old))
  for (i in seq_along(cases)) {
    cs <- cases[[i]]
    d <- continuous_cohort(cs$n, 60 + i, cs$eta %||% "plain")
    d$site2 <- rep(1:2, length.out = cs$n)
    fit <- function(how) withCallingHandlers(
      btd(cs$f, d, cs$h, ties = cs$ties, strata = cs$strata, quiet = TRUE, threads = 1,
          control = btd_control(covariance = how)),
      korvat_warning_separation = function(w) invokeRestart("muffleWarning"))
    counted <- fit("counting")
    visited <- fit("pairs")
    label <- sprintf("case %d", i)
    expect_identical(counted$covariance_evaluation, "range sums", label = label)
    expect_identical(coef(counted), coef(visited), label = label)
    expect_identical(counted$loglik, visited$loglik, label = label)
    for (type in c("sandwich", "model"))
      expect_lt(rel_gap_cont(vcov(counted, type = type), vcov(visited, type = type)), 1e-10,
                label = paste(label, type))
    expect_lt(rel_gap_cont(counted$se, visited$se), 1e-10, label = paste(label, "SE"))
    eta <- drop(counted$x %*% counted$beta)
    if (identical(cs$eta, "separated"))
      expect_gt(diff(range(eta)), 40, label = paste(label, "range of eta"))
    if (identical(cs$eta, "heavy"))
      expect_gt(diff(range(eta)) / stats::IQR(eta), 20, label = paste(label, "tails of eta"))
  }
})

test_that("the counted sandwich with continuous covariates is the same bits on 1 and 2 threads", {
  old <- options(korvat.covariance_counting = "range sums")
  on.exit(options(old))
  d <- continuous_cohort(700, 5)
  h <- gpc_hierarchy(gpc_tte("time", "status", threshold = 1), gpc_numeric("y", threshold = 0.5))
  fit <- function(threads) btd(~ arm + x + age, d, h, quiet = TRUE, threads = threads,
                               strata = "site", control = btd_control(covariance = "counting"))
  f1 <- fit(1)
  f2 <- fit(2)
  expect_identical(f1$covariance_evaluation, "range sums")
  expect_identical(f1$vcov_sandwich, f2$vcov_sandwich)
  expect_identical(coef(f1), coef(f2))
})

test_that("the fit says how its sandwich was taken with continuous covariates", {
  d <- continuous_cohort(300, 9)
  h <- gpc_hierarchy(gpc_tte("time", "status", threshold = 1))
  f <- withr::with_options(list(korvat.covariance_counting = "range sums"),
    btd(~ arm + x, d, h, quiet = TRUE, control = btd_control(covariance = "counting")))
  expect_output(print(f), "range sums of the outcomes and an expansion")
  expect_null(f$covariance_note)
  # small cohorts: the pair pass is cheaper, and the fit says why it ran
  f <- btd(~ arm + x, d, h, quiet = TRUE)
  expect_identical(f$covariance_evaluation, "pairs")
  expect_match(f$covariance_note, "expansion points: counting costs more than the pairs")
})
