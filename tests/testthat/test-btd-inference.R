# What a btd fit reports for inference: Wald tests per term, adjusted win
# ratios, a pseudo-likelihood that refuses information criteria, and the
# methods R users reach for (fitted, residuals, plot).

d <- make_cohort(60, seed = 11)
df <- data.frame(d$data, d$X, stage = factor(rep(c("I", "II", "III"), 20)))
hh <- gpc_hierarchy(gpc_tte("os", "os_ev"), gpc_numeric("qol"))
fit <- btd(~ arm + age + stage, data = df, hierarchy = hh)

test_that("anova gives one joint Wald test per term with the sandwich covariance", {
  a <- anova(fit)
  expect_s3_class(a, "anova")
  expect_equal(rownames(a), c("arm", "age", "stage"))
  expect_equal(a$Df, c(1, 1, 2))
  V <- vcov(fit)
  b <- coef(fit)[c("stageII", "stageIII")]
  w <- drop(t(b) %*% solve(V[names(b), names(b)]) %*% b)
  expect_equal(a["stage", "Chisq"], w)
  expect_equal(a["stage", "Pr(>Chisq)"], pchisq(w, 2, lower.tail = FALSE))
  expect_equal(a["age", "Chisq"], unname(coef(fit)["age"]^2 / V["age", "age"]))
  # the single-coefficient test is the square of summary's z
  expect_equal(a["arm", "Chisq"], summary(fit)$coefficients["arm", "z value"]^2)
  am <- anova(fit, type = "model")
  Vm <- vcov(fit, type = "model")
  expect_equal(am["age", "Chisq"], unname(coef(fit)["age"]^2 / Vm["age", "age"]))
  expect_output(print(a), "Wald tests of the model terms \\(sandwich covariance\\)")
  expect_error(anova(fit, fit), "does not compare fits", class = "korvat_error_pseudo_likelihood")
})

test_that("the pair log-likelihood counts subjects and refuses information criteria", {
  ll <- logLik(fit)
  expect_equal(attr(ll, "nobs"), nobs(fit))
  expect_equal(nobs(fit), 60L)
  expect_equal(attr(ll, "df"), 5L)
  expect_error(AIC(fit), "AIC is not defined .* pseudo-likelihood", class = "korvat_error_pseudo_likelihood")
  expect_error(BIC(fit), "BIC is not defined", class = "korvat_error_pseudo_likelihood")
})

test_that("summary shows exp(coefficient) as the adjusted win ratio with its interval", {
  s <- summary(fit, level = 0.9)
  ci <- confint(fit, level = 0.9)
  expect_equal(unname(s$win_ratio[, 1]), unname(exp(coef(fit)[1:4])))
  expect_equal(unname(s$win_ratio[, 2:3]), unname(exp(ci[1:4, ])))
  expect_equal(colnames(s$win_ratio), c("Win ratio", "5 %", "95 %"))
  # it is the model's P(win) / P(loss) for one unit more of the covariate
  p <- predict(fit, transform(df[1, ], age = age + 1), df[1, ])
  expect_equal(p$win / p$loss, unname(exp(coef(fit)["age"])))
  expect_output(print(s), "Adjusted win ratios, exp\\(coefficient\\)")
})

test_that("fitted gives the linear predictors, residuals says what to use, plot draws the calibration", {
  expect_equal(fitted(fit), predict(fit, type = "link"), ignore_attr = TRUE)
  expect_length(fitted(fit), 60L)
  expect_error(residuals(fit), "calibration\\(fit\\)", class = "korvat_error_residuals")
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  cal <- plot(fit, nbins = 4)
  expect_s3_class(cal, "btd_calibration")
  expect_equal(cal, calibration(fit, nbins = 4))
})

test_that("the jackknife covariance is the spread of the delete-one-subject refits", {
  small <- df[1:30, ]
  jfit <- btd(~ arm + age, data = small, hierarchy = hh, control = btd_control(jackknife = TRUE))
  est <- t(vapply(seq_len(30), function(i) coef(btd(~ arm + age, small[-i, ], hh)), numeric(3)))
  ref <- 29 / 30 * crossprod(sweep(est, 2, colMeans(est)))
  expect_equal(vcov(jfit, type = "jackknife"), ref, tolerance = 1e-6, ignore_attr = TRUE)
  # carried through summary, confint and anova; units map back like the others
  s <- summary(jfit, type = "jackknife")$coefficients
  expect_equal(s[, "Std. Error"], sqrt(diag(ref))[1:2], tolerance = 1e-6, ignore_attr = TRUE)
  expect_output(print(anova(jfit, type = "jackknife")), "jackknife covariance")
  jk <- btd(~ arm + age, data = transform(small, age = age * 1e6), hierarchy = hh,
            control = btd_control(jackknife = TRUE))
  expect_equal(sqrt(vcov(jk, type = "jackknife")["age", "age"]) * 1e6,
               sqrt(ref[2, 2]), tolerance = 1e-6)
  # the same with explicit pairs: a refit drops the pairs of the subject left out
  pr <- t(combn(30, 2))[c(TRUE, FALSE, FALSE), ]
  pfit <- btd(~ arm + age, data = small, hierarchy = hh, pairs = pr,
              control = btd_control(jackknife = TRUE))
  est <- t(vapply(seq_len(30), function(i) {
    keep <- pr[pr[, 1] != i & pr[, 2] != i, ]
    coef(btd(~ arm + age, small, hh, pairs = keep))
  }, numeric(3)))
  expect_equal(vcov(pfit, type = "jackknife"), 29 / 30 * crossprod(sweep(est, 2, colMeans(est))),
               tolerance = 1e-6, ignore_attr = TRUE)
  expect_error(vcov(fit, type = "jackknife"), "btd_control\\(jackknife = TRUE\\)",
               class = "korvat_error_jackknife")
})

test_that("a jackknife refit that loses a covariate's only variation leaves that covariance NA", {
  # two strata of 12; in the first, subject 5 alone differs on z, and in the
  # second z is constant: without subject 5 no pair difference carries z.
  # w equals x except at subject 5, so without it w is x within every
  # stratum and the refit fixes neither coefficient, only their sum.
  set.seed(3)
  d <- data.frame(y = round(rnorm(24), 1), x = rnorm(24), s = rep(1:2, each = 12), z = 0)
  d$z[5] <- 1
  d$w <- d$x + (seq_len(24) == 5)
  h <- gpc_hierarchy(gpc_numeric("y", threshold = 0.5))
  within_halves <- rbind(t(combn(12, 2)), t(combn(12, 2)) + 12L)[c(TRUE, FALSE), ]
  cases <- list(
    list(formula = ~ x + z, strata = "s", pairs = NULL, lost = "z"),
    list(formula = ~ x + z, strata = NULL, pairs = within_halves, lost = "z"),
    list(formula = ~ x + w, strata = "s", pairs = NULL, lost = c("x", "w")))
  for (cs in cases) {
    refit <- function(i) {
      args <- list(cs$formula, data = if (is.null(cs$pairs)) d[-i, ] else d, hierarchy = h,
                   strata = cs$strata, threads = 1)
      if (!is.null(cs$pairs)) args$pairs <- cs$pairs[cs$pairs[, 1] != i & cs$pairs[, 2] != i, ]
      coef(suppressWarnings(suppressMessages(do.call(btd, args))))
    }
    args <- list(cs$formula, data = d, hierarchy = h, strata = cs$strata, threads = 1,
                 control = btd_control(jackknife = TRUE))
    if (!is.null(cs$pairs)) args$pairs <- cs$pairs
    # (z, carried by one subject's pairs, may have a sandwich variance below 0)
    expect_warning(jfit <- suppressWarnings(do.call(btd, args), classes = "korvat_warning_sandwich"),
                   class = "korvat_warning_jackknife",
                   regexp = paste0("without subject 5, .*carries ", paste(cs$lost, collapse = ", ")))
    V <- vcov(jfit, type = "jackknife")
    kept <- setdiff(rownames(V), cs$lost)
    est <- matrix(vapply(seq_len(24), function(i) refit(i)[kept], numeric(length(kept))),
                  ncol = length(kept), byrow = TRUE)
    expect_equal(V[kept, kept], 23 / 24 * crossprod(sweep(est, 2, colMeans(est))),
                 tolerance = 1e-6, ignore_attr = TRUE)
    expect_true(all(is.na(V[cs$lost, ])) && all(is.na(V[, cs$lost])))
    # the full fit estimates every coefficient
    expect_true(all(is.finite(vcov(jfit, type = "model"))))
    se <- summary(jfit, type = "jackknife")$coefficients[, "Std. Error"]
    expect_true(all(is.na(se[cs$lost])) && all(is.finite(se[setdiff(names(se), cs$lost)])))
  }
})
