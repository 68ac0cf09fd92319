# tidy(), glance() and as.data.frame() shapes and their agreement with the objects.

test_that("tidy and glance give the usual columns for fits, win statistics and counts", {
  d <- make_cohort(30, seed = 4)
  df <- data.frame(d$data, d$X, arm3 = rep(c("p", "q", "r"), 10), st = rep(c("s", "t"), 15))
  h <- gpc_hierarchy(gpc_tte("os", "os_ev"), gpc_numeric("qol"))
  fit <- btd(~ arm + age, data = df, hierarchy = h, quiet = TRUE)
  td <- tidy(fit)
  expect_named(td, c("term", "estimate", "std.error", "statistic", "p.value", "conf.low",
                     "conf.high"))
  expect_equal(td$term, c("arm", "age", "log(delta)"))
  expect_equal(td$estimate, unname(coef(fit)))
  expect_equal(td$conf.low, unname(confint(fit)[, 1]))
  ex <- tidy(fit, exponentiate = TRUE, type = "model", conf.level = 0.9)
  expect_equal(ex$estimate, unname(exp(coef(fit))))
  expect_equal(ex$conf.high, unname(exp(confint(fit, level = 0.9, type = "model")[, 2])))
  expect_equal(ex$term[3], "delta")
  for (bad in list(list(conf.int = matrix(1:4, 2)), list(exponentiate = -Inf),
                   list(conf.int = NA), list(exponentiate = c(TRUE, FALSE)))) {
    arg <- names(bad)
    expect_error(do.call(tidy, c(list(fit), bad)), sprintf("`%s` must be TRUE or FALSE", arg),
                 class = "korvat_error")
  }
  # a sandwich variance that is not positive: NA, as summary() reports it,
  # and no warning from sqrt()
  neg <- fit
  neg$vcov_sandwich[1, 1] <- -1e-3
  expect_warning(tn <- tidy(neg), NA)
  expect_equal(tn$std.error[1:2], unname(summary(neg)$coefficients[, 2]))
  expect_true(is.na(tn$std.error[1]) && is.na(tn$conf.low[1]))
  gl <- glance(fit)
  expect_equal(nrow(gl), 1L)
  expect_equal(gl$nobs, 30)

  ws <- win_statistics(h, df, group = "arm3", strata = "st")
  t1 <- tidy(ws)
  expect_named(t1, c("comparison", "term", "estimate", "std.error", "statistic", "p.value",
                     "conf.low", "conf.high", "scale"))
  expect_equal(nrow(t1), 2 * 3)
  expect_equal(t1$estimate, ws$estimates$estimate)
  for (bad in list(list(strata = NULL), list(by_level = 1:3), list(by_level = NA),
                   list(strata = Sys.Date())))
    expect_error(do.call(tidy, c(list(ws), bad)), sprintf("`%s` must be TRUE or FALSE", names(bad)),
                 class = "korvat_error")
  t2 <- tidy(ws, by_level = TRUE, strata = TRUE)
  expect_equal(nrow(t2), 2 * 3 * 2 * 3)  # comparisons x (2 strata + combined) x levels x statistics
  expect_true(all(c("stratum", "level") %in% names(t2)))
  g <- glance(ws)
  expect_equal(g$comparison, c("q vs p", "r vs p"))
  expect_equal(g$wins - g$losses, ws$estimates$estimate[ws$estimates$statistic == "net benefit"])
  wide <- as.data.frame(ws)
  expect_equal(nrow(wide), 2 * 3 * 2)
  # cumulative net benefit = running sum of the level contributions
  for (key in split(wide, paste(wide$comparison, wide$stratum)))
    expect_equal(key$net_benefit, cumsum(key$contribution))
  last <- wide[wide$level == "2. qol" & wide$stratum == "combined", ]
  expect_equal(last$win_ratio, ws$estimates$estimate[ws$estimates$statistic == "win ratio"])
  expect_equal(last$net_benefit.low, ws$estimates$lower[ws$estimates$statistic == "net benefit"])

  cnt <- gpc_counts(h, df, group = "arm")
  tc <- tidy(cnt)
  expect_named(tc, c("level", "pairs", "proportion", "wins", "losses", "ties"))
  expect_equal(sum(tc$wins + tc$losses + tc$ties), sum(df$arm == 1) * sum(df$arm == 0))
  expect_identical(as.data.frame(cnt), tc)
  expect_equal(glance(cnt)$n_pairs, choose(30, 2))
})
