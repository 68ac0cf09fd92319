# The model's win statistics for covariate profiles, and the calibration scan's
# bins and bounds.

contrast_fit <- function() {
  d <- make_cohort(50, seed = 9)
  df <- data.frame(d$data, d$X)
  df$grp <- factor(rep(c("u", "v", "w"), length.out = 50))
  h <- gpc_hierarchy(gpc_tte("os", "os_ev"), gpc_numeric("qol"))
  list(df = df, fit = btd(~ arm + age + grp, data = df, hierarchy = h, quiet = TRUE))
}

test_that("btd_contrast gives the model's statistics with delta-method errors", {
  cf <- contrast_fit()
  fit <- cf$fit
  a <- data.frame(arm = c(1, 0), age = c(0.5, 1), grp = c("v", "u"))
  b <- data.frame(arm = 0, age = 0, grp = "u")
  ct <- btd_contrast(fit, a, b)
  expect_equal(nrow(ct), 6L)
  pr <- predict(fit, a, b[c(1, 1), ])
  stats_of <- function(theta, k) {
    beta <- theta[seq_along(fit$beta)]; dl <- exp(theta[length(theta)])
    xa <- c(a$arm[k], a$age[k], a$grp[k] == "v", a$grp[k] == "w")
    f <- sum(xa * beta) / 2
    s <- exp(f) + exp(-f) + dl
    pw <- exp(f) / s; pl <- exp(-f) / s; pt <- dl / s
    c(pw - pl, log(pw / pl), log((pw + pt / 2) / (pl + pt / 2)))
  }
  theta <- coef(fit)
  for (k in 1:2) {
    got <- ct[ct$contrast == k, ]
    expect_equal(got$estimate, c(pr$win[k] - pr$loss[k], pr$win[k] / pr$loss[k],
                                 (pr$win[k] + pr$tie[k] / 2) / (pr$loss[k] + pr$tie[k] / 2)))
    J <- t(sapply(seq_along(theta), function(j) {
      e <- replace(numeric(length(theta)), j, 1e-6)
      (stats_of(theta + e, k) - stats_of(theta - e, k)) / 2e-6
    }))
    expect_equal(got$std.error, unname(sqrt(diag(t(J) %*% vcov(fit) %*% J))), tolerance = 1e-6)
  }
  # a one-unit difference in one covariate: the win ratio is exp(coefficient)
  one <- btd_contrast(fit, data.frame(arm = 1, age = 0, grp = "u"), b, type = "model")
  wr <- one[one$statistic == "win ratio", ]
  expect_equal(wr$estimate, exp(coef(fit)[["arm"]]))
  expect_equal(wr$std.error, sqrt(vcov(fit, type = "model")["arm", "arm"]))
  expect_equal(wr$conf.low, exp(confint(fit, "arm", type = "model")[1]))
  # an aliased column (NA coefficient) takes no part in the contrast
  df2 <- transform(cf$df, arm2 = 2 * arm)
  expect_message(fa <- btd(~ arm + age + grp + arm2, data = df2, hierarchy = fit$hierarchy$hierarchy,
                           quiet = TRUE), "arm2")
  expect_equal(btd_contrast(fa, transform(a, arm2 = 2 * arm), transform(b, arm2 = 0)), ct)
  expect_error(btd_contrast(fit, a), "`newdata` and `newdata2` are required")
  expect_error(btd_contrast(fit, a, a[c(1, 2, 1), ]), "one row per row of `newdata`")
  expect_error(btd_contrast(fit, data.frame(arm = NA, age = 1, grp = "u"), b),
               "`newdata` must have no missing covariates")
  # a covariate column missing, as predict() reports it
  expect_error(btd_contrast(fit, a[c("arm", "grp")], b),
               "`newdata` does not hold the model's covariates.*age", class = "korvat_error_formula")
  expect_error(btd_contrast(fit, a, b["arm"]),
               "`newdata2` does not hold the model's covariates", class = "korvat_error_formula")
})

test_that("calibration bounds its bins, centres a flat model at 0 and offers quantile bins", {
  cf <- contrast_fit()
  expect_error(calibration(cf$fit, nbins = 1e6), "`nbins` must be at most 1000",
               class = "korvat_error_nbins")
  small <- btd(~ arm, data = cf$df[1:5, ], hierarchy = gpc_numeric("qol"), quiet = TRUE)
  expect_error(calibration(small, nbins = 11), "must not exceed the number of pairs \\(10\\)")
  flat <- btd(~ 1, data = cf$df, hierarchy = gpc_tte("os", "os_ev"), quiet = TRUE)
  cal0 <- calibration(flat, nbins = 3)
  expect_equal(cal0$bins$f, c(0, 0, 0))
  q <- calibration(cf$fit, nbins = 5, bins = "quantile")
  e <- calibration(cf$fit, nbins = 5)
  expect_equal(nrow(q$bins), 5L)
  expect_equal(sum(q$bins$pairs), choose(50, 2))
  # near-equal pairs per bin, where equal widths leave the ends thin
  expect_lt(max(q$bins$pairs) / min(q$bins$pairs), max(e$bins$pairs) / max(1, min(e$bins$pairs)))
  expect_lt(max(abs(q$bins$pairs - choose(50, 2) / 5)), 0.05 * choose(50, 2))
  expect_true(all(diff(q$bins$f) > 0))
  expect_equal(sum(q$bins$pairs * q$bins$observed_win), sum(e$bins$pairs * e$bins$observed_win))
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  expect_identical(plot(q), q)
  notie <- calibration(btd(~ arm, data = cf$df, hierarchy = gpc_numeric("qol"), ties = FALSE,
                                  quiet = TRUE), nbins = 4)
  expect_identical(plot(notie), notie)
  # graphical parameters through `...`, including ones the panels set themselves
  for (dots in list(list(cex = 2), list(col = "red"), list(main = "Fit", las = 0)))
    expect_identical(do.call(plot, c(list(q), dots)), q)
  # no decided pair in any bin: the panel is drawn empty rather than failing
  tied <- q
  tied$bins[c("observed_win", "observed_loss", "observed_tie")] <- list(0, 0, 1)
  expect_identical(plot(tied, cex = 2), tied)
  tied$bins$expected_tie <- 0
  expect_identical(plot(tied), tied)
  expect_error(plot(q, level = "0.9"), "`level` must be a finite number between 0 and 1",
               class = "korvat_error")
})
