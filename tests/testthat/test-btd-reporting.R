# What a btd fit reports and how: exp(coefficient) as the win ratio or, with
# no tie parameter, the win odds; the tie parameter as an estimate without a
# test; outputs per subject padded under na.exclude; model.matrix(),
# augment() and format() as R's model fits have them.

test_that("exp(coefficient) is the win odds without a tie parameter and the win ratio with one", {
  skip_if_not_installed("survival")
  cgd1 <- survival::cgd[survival::cgd$enum == 1, ]
  h <- gpc_tte("tstop", "status")
  with_ties <- btd(~ treat, cgd1, h)
  no_ties <- btd(~ treat, cgd1, h, ties = FALSE)
  # with one binary covariate and a tie counted as half a win and half a
  # loss, the estimate is the unadjusted win odds across the arms exactly
  ws <- win_statistics(h, cgd1, group = "treat")
  wo <- tidy(ws)$estimate[tidy(ws)$term == "win odds"]
  expect_equal(exp(coef(no_ties)[["treatrIFN-g"]]), wo, tolerance = 1e-6)
  cases <- list(list(fit = with_ties, label = "Win ratio", heading = "Adjusted win ratios"),
                list(fit = no_ties, label = "Win odds", heading = "Adjusted win odds"))
  for (cs in cases) {
    s <- summary(cs$fit)
    expect_equal(colnames(s$win_ratio)[1], cs$label)
    expect_output(print(s), cs$heading)
  }
  expect_output(print(no_ties), "exp\\(coefficient\\) is an adjusted win odds")
  expect_output(print(summary(no_ties)), "P\\(tie\\)/2")
  # no win ratio from a model without ties; the win odds is exp(coefficient)
  ct <- btd_contrast(no_ties, data.frame(treat = "rIFN-g"), data.frame(treat = "placebo"))
  expect_equal(ct$statistic, c("net benefit", "win odds"))
  expect_equal(ct$estimate[2], exp(coef(no_ties)[["treatrIFN-g"]]))
  expect_equal(ct$estimate[1], tanh(coef(no_ties)[["treatrIFN-g"]] / 2))
  ct2 <- btd_contrast(with_ties, data.frame(treat = "rIFN-g"), data.frame(treat = "placebo"))
  expect_equal(ct2$statistic, c("net benefit", "win ratio", "win odds"))
})

test_that("the tie parameter is an estimate with its interval, not a test", {
  d <- make_cohort(60, seed = 4)
  df <- data.frame(d$data, d$X)
  fit <- btd(~ arm + age, df, gpc_hierarchy(gpc_tte("os", "os_ev"), gpc_numeric("qol")))
  s <- summary(fit)
  expect_true(all(is.na(s$tie[, c("z value", "Pr(>|z|)")])))
  expect_equal(unname(s$delta[1, ]),
               exp(fit$log_delta + c(0, -1, 1) * qnorm(0.975) * s$tie[1, "Std. Error"]))
  expect_output(print(s), "delta = [0-9.]+ \\(95% CI [0-9.]+ to [0-9.]+\\)")
  td <- tidy(fit, exponentiate = TRUE)
  row <- td[td$term == "delta", ]
  expect_true(is.na(row$statistic) && is.na(row$p.value))
  expect_equal(c(row$estimate, row$conf.low, row$conf.high), unname(s$delta[1, ]))
  expect_false(anyNA(td[td$term != "delta", "p.value"]))
})

test_that("outputs per subject are padded under na.exclude, and the design is there again", {
  d <- make_cohort(50, seed = 2)
  df <- data.frame(d$data, d$X)
  df$arm <- factor(c("ctl", "trt")[df$arm + 1])
  df$age[c(3, 17)] <- NA
  h <- gpc_hierarchy(gpc_tte("os", "os_ev"), gpc_numeric("qol"))
  fo <- btd(~ arm + age, df, h, na.action = na.omit)
  fe <- btd(~ arm + age, df, h, na.action = na.exclude)
  expect_equal(coef(fe), coef(fo))
  expect_length(fitted(fo), 48L)
  eta <- fitted(fe)
  expect_length(eta, 50L)
  expect_true(all(is.na(eta[c(3, 17)])))
  expect_equal(eta[-c(3, 17)], fitted(fo))
  expect_equal(predict(fe, type = "link"), eta)
  # the linear predictor from the design written out
  X <- cbind(armtrt = as.numeric(df$arm == "trt"), age = df$age)[-c(3, 17), ]
  expect_equal(unname(fitted(fo)), unname(drop(X %*% coef(fo)[1:2])))
  mm <- model.matrix(fe)
  expect_equal(unname(mm), unname(X), ignore_attr = TRUE)
  expect_equal(colnames(mm), c("armtrt", "age"))
  expect_equal(attr(mm, "assign"), 1:2)
  expect_equal(attr(mm, "contrasts"), list(arm = "contr.treatment"))
  expect_equal(nrow(model.frame(fe)), 48L)
  # augment(): the model frame, the data (padded) or new subjects
  a0 <- augment(fe)
  expect_equal(a0$.fitted, unname(fitted(fo)))
  a1 <- augment(fe, data = df)
  expect_equal(nrow(a1), 50L)
  expect_equal(a1$.fitted, unname(eta))
  expect_equal(augment(fe, newdata = df[1:4, ])$.fitted,
               unname(predict(fe, newdata = df[1:4, ], type = "link")))
  expect_error(augment(fe, data = df[1:10, ]), "has 10 rows but the fit was made on 50",
               class = "korvat_error_argument")
  # an aliased column stays in the design, as in lm()
  df$age2 <- 2 * df$age
  fa <- suppressMessages(btd(~ arm + age + age2, df, h))
  expect_equal(colnames(model.matrix(fa)), c("armtrt", "age", "age2"))
  # format(): one short line
  txt <- format(fe)
  expect_length(txt, 1L)
  expect_match(txt, "^<btd ~arm \\+ age: 3 coefficients, 48 subjects, 1,128 pairs, converged>$")
  expect_lt(nchar(txt), 100)
})
