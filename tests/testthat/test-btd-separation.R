# Estimates that do not exist: covariates that predict the pair outcomes
# perfectly, and a tie parameter at its boundary. The fit says so, flags it,
# and reports no standard error or p-value for those estimates.

cohort <- data.frame(
  arm = rep(c(0, 1), 8),
  age = c(50, 61, 58, 44, 70, 66, 53, 49, 62, 57, 60, 45, 52, 68, 47, 55),
  y = c(1.3, 2.2, 0.4, 2.5, 3.1, 0.9, 1.8, 2.0, 0.7, 0.3, 1.1, 2.9, 1.6, 2.7, 0.2, 1.4)
)

test_that("a covariate that decides every pair is reported as separation", {
  d <- transform(cohort, resp = arm)
  expect_warning(fit <- btd(~ arm + age, data = d, hierarchy = gpc_numeric("resp")),
                 "predict the outcomes of the pairs perfectly \\(separation\\)",
                 class = "korvat_warning_separation")
  expect_true(fit$separation)
  expect_false(fit$converged)
  expect_equal(fit$boundary, "none")
  s <- summary(fit)
  expect_true(all(is.na(s$coefficients[, c("Std. Error", "z value", "Pr(>|z|)")])))
  expect_true(all(is.na(confint(fit)[c("arm", "age"), ])))
  expect_output(print(s), "Separation: the covariates predict the outcomes perfectly")
  expect_true(all(is.na(anova(fit)$Chisq)))
  # the outcome that is also a covariate (a fit that used to stop by a failed
  # line search and advise a larger max_iter)
  expect_warning(btd(~ age + arm, data = d, hierarchy = gpc_numeric("age")),
                 class = "korvat_warning_separation")
  # on wider ranges the optimiser stops on the way out: every step refused
  # while the gradient is large, or stuck at its bound on the linear
  # predictors; both are the same finding
  for (seed in 1:4) {
    set.seed(seed)
    da <- data.frame(age = round(rnorm(40, 60, 10)), sex = rbinom(40, 1, 0.5))
    expect_warning(fa <- btd(~ age + sex, data = da, hierarchy = gpc_numeric("age")),
                   class = "korvat_warning_separation")
    expect_true(fa$separation)
  }
})

test_that("one pair gives no p-value at all", {
  d <- cohort[1:2, ]
  w <- character()
  fit <- withCallingHandlers(btd(~ age, data = d, hierarchy = gpc_numeric("y")),
                             warning = function(cnd) {
                               w <<- c(w, class(cnd)[1])
                               invokeRestart("muffleWarning")
                             })
  # the tie parameter has lost its information too, but the cause is one
  expect_equal(w, "korvat_warning_separation")
  s <- summary(fit)
  expect_true(all(is.na(rbind(s$coefficients, s$tie)[, "Pr(>|z|)"])))
})

test_that("the tie parameter at its boundary: no pair ties, or every pair ties", {
  # distinct values: no pair ties; the coefficients are those of the model
  # without ties, and only log(delta) has no estimate
  expect_warning(fit <- btd(~ age, data = cohort, hierarchy = gpc_numeric("y")),
                 "no pair ties.*`ties = FALSE`", class = "korvat_warning_boundary")
  expect_equal(fit$boundary, "no ties")
  expect_false(fit$separation)
  expect_false(fit$converged)
  no_ties <- btd(~ age, data = cohort, hierarchy = gpc_numeric("y"), ties = FALSE)
  expect_true(no_ties$converged)
  expect_equal(coef(fit)[["age"]], coef(no_ties)[["age"]], tolerance = 1e-5)
  s <- summary(fit)
  expect_false(is.na(s$coefficients["age", "Pr(>|z|)"]))
  expect_true(is.na(s$tie[1, "Pr(>|z|)"]))
  expect_output(print(s), "at its boundary \\(no pair ties\\)")
  # everything censored: every pair ties, nothing is estimable
  d <- transform(cohort, t = y, ev = 0)
  expect_warning(fa <- btd(~ age, data = d, hierarchy = gpc_tte("t", "ev")), "every pair ties",
                 class = "korvat_warning_boundary")
  expect_equal(fa$boundary, "all ties")
  expect_true(all(is.na(summary(fa)$coefficients[, "Std. Error"])))
  expect_true(all(is.na(confint(fa))))
})

test_that("an ordinary fit carries no flag and no warning", {
  set.seed(5)
  d <- data.frame(arm = rep(c(0, 1), 30), age = round(rnorm(60, 58, 8)))
  d$z <- round(d$arm + rnorm(60) + (d$age - 58) / 10)
  expect_no_warning(fit <- btd(~ arm + age, data = d, hierarchy = gpc_numeric("z")))
  expect_true(fit$converged)
  expect_false(fit$separation)
  expect_equal(fit$boundary, "none")
  expect_equal(fit$not_estimable, character())
  expect_false(anyNA(summary(fit)$coefficients))
})

test_that("a sandwich variance below 0 in a small sample is reported as NA, with the reason", {
  # 16 subjects: the terms of pairs sharing a subject sum below 0 for log(delta)
  d <- transform(cohort, z = round(y))
  expect_warning(fit <- btd(~ arm + age, data = d, hierarchy = gpc_numeric("z")),
                 "sandwich variance of log\\(delta\\) is not positive",
                 class = "korvat_warning_sandwich")
  expect_lt(vcov(fit)["log(delta)", "log(delta)"], 0)
  s <- summary(fit)
  expect_true(is.na(s$tie[1, "Std. Error"]))
  expect_false(anyNA(s$coefficients))
  expect_false(anyNA(summary(fit, type = "model")$tie[, c("Estimate", "Std. Error")]))
})

test_that("no method reports a variance or a contrast for estimates that do not exist", {
  d <- transform(cohort, resp = arm)
  fit <- suppressWarnings(btd(~ arm + age, data = d, hierarchy = gpc_numeric("resp"),
                              control = btd_control(jackknife = TRUE)))
  expect_true(fit$separation)
  # the sandwich was finite and the jackknife exact zeros: every refit stops
  # at the same boundary
  for (type in c("sandwich", "model", "jackknife"))
    expect_true(all(is.na(vcov(fit, type = type)[c("arm", "age"), ])), info = type)
  a <- data.frame(arm = 1, age = 60)
  b <- data.frame(arm = 0, age = 60)
  for (type in c("sandwich", "jackknife")) {
    expect_warning(ct <- btd_contrast(fit, a, b, type = type),
                   "no estimate of the net benefit, win ratio, win odds for contrast 1",
                   class = "korvat_warning_separation")
    expect_true(all(is.na(ct[, c("estimate", "std.error", "conf.low", "p.value")])))
  }
  expect_true(all(is.na(tidy(fit, type = "jackknife")[, c("std.error", "p.value")])))
  # nor a ratio: exp() of where the optimiser stopped is no effect size
  expect_true(all(is.na(summary(fit)$win_ratio)))
  expect_true(all(is.na(tidy(fit, exponentiate = TRUE)$estimate)))
  expect_false(anyNA(coef(fit)))
  # the tie parameter at its boundary takes only what depends on it: the win
  # ratio of two ages stands, the net benefit and the win odds do not
  fb <- suppressWarnings(btd(~ age, data = cohort, hierarchy = gpc_numeric("y")))
  expect_equal(fb$boundary, "no ties")
  expect_true(all(is.na(vcov(fb)["log(delta)", ])))
  expect_warning(ct <- btd_contrast(fb, data.frame(age = 60), data.frame(age = 50)),
                 "net benefit, win odds.*`ties = FALSE`", class = "korvat_warning_boundary")
  wr <- ct[ct$statistic == "win ratio", ]
  expect_equal(wr$estimate, exp(10 * coef(fb)[["age"]]))
  expect_equal(wr$std.error, 10 * sqrt(vcov(fb)["age", "age"]))
  expect_true(all(is.na(ct[ct$statistic != "win ratio", "estimate"])))
})
