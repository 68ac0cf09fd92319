# The covariate formula of btd(): one-sided, `.` without the outcome columns,
# aliased columns reported as NA, covariates with one level named.

cohort <- data.frame(
  arm = factor(rep(c("ctl", "trt"), 6)),
  age = c(50, 61, 58, 44, 70, 66, 53, 49, 62, 57, 60, 45),
  t = c(5, 8, 3, 9, 4, 7, 6, 2, 10, 5, 7, 8),
  ev = c(1, 0, 1, 1, 0, 1, 1, 1, 0, 0, 1, 0),
  score = c(1, 2, 0, 2, 3, 1, 2, 2, 1, 0, 1, 3),
  ok = c(1, 1, 0, 1, 1, 1, 1, 0, 1, 1, 1, 1)
)
hh <- gpc_hierarchy(gpc_tte("t", "ev"), gpc_numeric("score", eligible = "ok"))

test_that("a two-sided formula stops: the outcome comes from the hierarchy", {
  for (f in list(t ~ arm + age, Surv(t, ev) ~ arm)) {
    expect_error(btd(f, data = cohort, hierarchy = hh),
                 "must be one-sided.*comes from `hierarchy`.*left-hand side `",
                 class = "korvat_error_formula")
  }
})

test_that("`~ .` leaves out the columns the hierarchy reads", {
  fit <- btd(~ ., data = cohort, hierarchy = hh)
  ref <- btd(~ arm + age, data = cohort, hierarchy = hh)
  expect_equal(names(coef(fit)), c("armtrt", "age", "log(delta)"))
  expect_equal(coef(fit), coef(ref))
  expect_equal(names(coef(btd(~ . - age, data = cohort, hierarchy = hh))),
               c("armtrt", "log(delta)"))
})

test_that("aliased columns are dropped, reported as NA, and every method stays coherent", {
  d <- transform(cohort, age2 = 2 * age + 1, const = 3)
  ref <- btd(~ arm + age, data = d, hierarchy = hh)
  expect_message(fit <- btd(~ arm + age + age2 + const, data = d, hierarchy = hh),
                 "2 coefficients not defined because of aliasing.*age2, const",
                 class = "korvat_message_aliased")
  expect_no_warning(suppressMessages(btd(~ arm + age + age2 + const, data = d, hierarchy = hh)))
  cf <- coef(fit)
  expect_equal(names(cf), c("armtrt", "age", "age2", "const", "log(delta)"))
  expect_equal(unname(is.na(cf)), c(FALSE, FALSE, TRUE, TRUE, FALSE))
  expect_equal(cf[!is.na(cf)], coef(ref))
  V <- vcov(fit)
  expect_true(all(is.na(V[c("age2", "const"), ])) && all(is.na(V[, "const"])))
  expect_equal(V[c(1, 2, 5), c(1, 2, 5)], vcov(ref))
  expect_true(all(is.na(confint(fit)[c("age2", "const"), ])))
  expect_equal(confint(fit)[c(1, 2, 5), ], confint(ref))
  s <- summary(fit)
  expect_true(all(is.na(s$coefficients[c("age2", "const"), ])))
  expect_output(print(s), "2 not defined because of aliasing")
  expect_equal(predict(fit, d[1:3, ], d[4, ]), predict(ref, d[1:3, ], d[4, ]))
  expect_equal(fitted(fit), fitted(ref))
  expect_equal(attr(logLik(fit), "df"), 3L)
  # a factor repeating a numeric column: the repeated column goes
  d$stage <- rep(c(1, 2, 2), 4)
  expect_message(fs <- btd(~ stage + factor(stage), data = d, hierarchy = hh), "factor\\(stage\\)2")
  expect_true(is.na(coef(fs)[["factor(stage)2"]]))
  expect_false(is.na(coef(fs)[["stage"]]))
  # nothing left to estimate
  expect_error(suppressMessages(btd(~ const, data = d, hierarchy = hh, ties = FALSE)),
               "no covariate that varies")
})

test_that("a covariate with a single level is named", {
  d <- transform(cohort, site = "A", flag = TRUE,
                 grp = factor(rep("x", 12), levels = c("x", "y")))
  expect_error(btd(~ arm + site, data = d, hierarchy = hh),
               "covariate `site` has only one level \\(\"A\"\\)", class = "korvat_error_formula")
  expect_error(btd(~ flag, data = d, hierarchy = hh), "covariate `flag` has only one level")
  expect_error(btd(~ age + grp, data = d, hierarchy = hh), "covariate `grp` has only one level")
  # one level left after na.action removes the rows of the other
  d$arm2 <- d$arm
  d$arm2[d$arm == "trt"] <- NA
  expect_error(btd(~ arm2 + age, data = d, hierarchy = hh), "`arm2` has only one level \\(\"ctl\"\\)")
  # the columns `.` brings in are checked the same way
  expect_error(btd(~ age + ., data = transform(cohort, flag = TRUE), hierarchy = hh),
               "covariate `flag` has only one level", class = "korvat_error_formula")
  # a column of missing values under `.` leaves no row: the rows are counted
  # before any covariate's levels
  for (na in c("na.omit", "na.exclude"))
    expect_error(btd(~ age + ., data = transform(cohort, flag = TRUE, gone = NA_real_),
                     hierarchy = hh, na.action = na),
                 "at least 2 complete rows.*0 remain", class = "korvat_error_formula")
})

test_that("a covariate model.matrix() cannot code stops as korvat's formula error", {
  d <- transform(cohort, z = complex(real = age, imaginary = 1))
  expect_error(btd(~ arm + z, data = d, hierarchy = hh), "`formula`: its design cannot be built",
               class = "korvat_error_formula")
})

test_that("`~ .` with a variable that is not a column expands without R's warning", {
  z <- seq_len(nrow(cohort))
  # (the sandwich warnings of so small a cohort are korvat's, not R's)
  expect_no_warning(fit <- suppressWarnings(btd(~ . + z, data = cohort, hierarchy = hh),
                                            classes = "korvat_warning"), class = "simpleWarning")
  expect_identical(names(coef(fit)), c("armtrt", "age", "z", "log(delta)"))
  expect_no_warning(expect_error(btd(~ . + no_such_column, data = cohort, hierarchy = hh),
                                 "`formula` cannot be evaluated on `data`",
                                 class = "korvat_error_formula"), class = "simpleWarning")
})
