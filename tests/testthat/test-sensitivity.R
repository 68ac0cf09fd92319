# Sensitivity grids against separate analyses at each grid point.

test_that("each grid point equals a separate win_statistics call", {
  d <- make_cohort(60, seed = 4)
  df <- data.frame(d$data, arm = rep(c("a", "b"), 30))
  h <- gpc_hierarchy(gpc_tte("os", "os_ev", label = "death"), gpc_tte("pfs", "pfs_ev"),
                     gpc_numeric("qol", threshold = 0.2, label = "QoL"))
  se <- gpc_sensitivity(h, df, group = "arm", thresholds = list(death = c(0, 0.5, 1), QoL = c(0, 0.5)),
                        horizon = c(4, 8), nb_interval = "atanh")
  expect_equal(nrow(se$grid), 3 * 2 * 2 * 3)
  for (r in c(1, 7, 12)) {
    g <- se$grid[se$grid$statistic == "net benefit", ][r, ]
    hh <- gpc_hierarchy(gpc_tte("os", "os_ev", label = "death", threshold = g$`threshold: death`,
                                horizon = g$horizon),
                        gpc_tte("pfs", "pfs_ev", horizon = g$horizon),
                        gpc_numeric("qol", threshold = g$`threshold: QoL`, label = "QoL"))
    ws <- win_statistics(hh, df, group = "arm", nb_interval = "atanh")
    got <- se$grid[se$grid$`threshold: death` == g$`threshold: death` &
                     se$grid$`threshold: QoL` == g$`threshold: QoL` & se$grid$horizon == g$horizon, ]
    expect_equal(got$estimate, ws$estimates$estimate)
    expect_equal(got$std.error, ws$estimates$std.error)
    expect_equal(got$conf.low, ws$estimates$lower)
    expect_equal(got$p.value, ws$estimates$p.value)
  }
  out <- capture.output(print(se))
  expect_true(any(grepl("Sensitivity", out)))
})

test_that("sensitivity arguments are checked with classed errors", {
  d <- make_cohort(20, seed = 4)
  df <- data.frame(d$data, arm = rep(c("a", "b"), 10))
  h <- gpc_hierarchy(gpc_tte("os", "os_ev", label = "death"), gpc_numeric("qol", label = "QoL"))
  expect_error(gpc_sensitivity(h, df, "arm"), class = "korvat_error_argument")
  expect_error(gpc_sensitivity(h, df, "arm", thresholds = list(life = 1)),
               class = "korvat_error_argument")
  expect_error(gpc_sensitivity(h, df, "arm", thresholds = list(death = -1)),
               class = "korvat_error_argument")
  expect_error(gpc_sensitivity(h, df, "arm", thresholds = list(c(1, 2))),
               class = "korvat_error_argument")
  expect_error(gpc_sensitivity(h, df, "arm", horizon = list(QoL = 3)),
               class = "korvat_error_argument")
  expect_error(gpc_sensitivity(h, df, "arm", horizon = 0), class = "korvat_error_argument")
})
