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

# A grid point against win_statistics() with the rules set by hand.
expect_grid_point <- function(se, where, hh, df, ...) {
  ws <- win_statistics(hh, df, group = "arm", ...)
  got <- se$grid[where, ]
  expect_equal(got$estimate, ws$estimates$estimate)
  expect_equal(got$std.error, ws$estimates$std.error)
  expect_equal(got$p.value, ws$estimates$p.value)
}

test_that("a label names every rule it carries, and the horizon reaches recurrent rules", {
  d <- make_cohort(60, seed = 8)
  df <- data.frame(d$data, arm = rep(c("a", "b"), 30))
  # a repeated endpoint: death first with a margin, then again at the end
  h <- gpc_hierarchy(gpc_tte("os", "os_ev", threshold = 1, label = "death"),
                     gpc_numeric("qol", threshold = 0.2, label = "QoL"),
                     gpc_tte("os", "os_ev", label = "death"))
  se <- gpc_sensitivity(h, df, "arm", thresholds = list(death = c(0.5, 2)), horizon = list(death = 4))
  for (thr in c(0.5, 2)) {
    hh <- gpc_hierarchy(gpc_tte("os", "os_ev", threshold = thr, horizon = 4, label = "death"),
                        gpc_numeric("qol", threshold = 0.2, label = "QoL"),
                        gpc_tte("os", "os_ev", threshold = thr, horizon = 4, label = "death"))
    expect_grid_point(se, se$grid$`threshold: death` == thr, hh, df)
  }
  # death over the shared follow-up, then hospitalisations counted over it
  hf <- korvat_hf[seq(1, 800, by = 3), ]
  h <- gpc_hierarchy(gpc_tte("death_time", "death", window = "shared", label = "death"),
                     gpc_recurrent("hosp_times", "followup", label = "hosp"),
                     gpc_numeric("kccq_change", threshold = 5))
  se <- gpc_sensitivity(h, hf, "arm", horizon = c(200, 365))
  for (hz in c(200, 365)) {
    hh <- gpc_hierarchy(gpc_tte("death_time", "death", window = "shared", label = "death",
                                horizon = hz),
                        gpc_recurrent("hosp_times", "followup", label = "hosp", horizon = hz),
                        gpc_numeric("kccq_change", threshold = 5))
    expect_grid_point(se, se$grid$horizon == hz, hh, hf)
  }
  # the recurrent rule alone, by its label
  se1 <- gpc_sensitivity(h, hf, "arm", horizon = list(hosp = 200))
  expect_grid_point(se1, TRUE, gpc_hierarchy(
    gpc_tte("death_time", "death", window = "shared", label = "death"),
    gpc_recurrent("hosp_times", "followup", label = "hosp", horizon = 200),
    gpc_numeric("kccq_change", threshold = 5)), hf)
  expect_error(gpc_sensitivity(h, hf, "arm", horizon = list(kccq_change = 3)),
               "not a time rule", class = "korvat_error_argument")
})

test_that("strata, stratum weights and inclusive thresholds are those of win_statistics", {
  d <- make_cohort(80, seed = 11)
  df <- data.frame(d$data, arm = rep(c("a", "b"), 40), centre = rep(c("c1", "c2", "c3", "c4"), each = 20))
  h <- gpc_hierarchy(gpc_tte("os", "os_ev", label = "death"),
                     gpc_numeric("qol", threshold = 0.2, inclusive = TRUE, label = "QoL"))
  for (w in c("size", "inverse variance")) {
    se <- gpc_sensitivity(h, df, "arm", thresholds = list(QoL = c(0.3, 0.5)), strata = "centre",
                          weights = w)
    for (thr in c(0.3, 0.5)) {
      hh <- gpc_hierarchy(gpc_tte("os", "os_ev", label = "death"),
                          gpc_numeric("qol", threshold = thr, inclusive = TRUE, label = "QoL"))
      expect_grid_point(se, se$grid$`threshold: QoL` == thr, hh, df, strata = "centre",
                        weights = w)
    }
  }
  expect_match(paste(capture.output(print(se)), collapse = "\n"), "within 4 strata")
  one <- df[-which(df$centre == "c2" & df$arm == "a")[-1], ]
  expect_error(gpc_sensitivity(h, one, "arm", thresholds = list(QoL = 0.3), strata = "centre"),
               "stratum \"c2\"", class = "korvat_error_strata")
})
