# The plots draw for every comparison and statistic, and say clearly what they cannot draw.

test_that("per-level bars and forest plots draw and check their arguments", {
  d <- make_cohort(30, seed = 2)
  df <- data.frame(d$data, g = rep(c("p", "q", "r"), 10))
  h <- gpc_hierarchy(gpc_tte("os", "os_ev"), gpc_tte("pfs", "pfs_ev"), gpc_numeric("qol"))
  ws <- win_statistics(h, df, group = "g")
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  expect_identical(plot(ws), ws)
  for (st in c("net benefit", "win ratio", "win odds"))
    expect_identical(plot(ws, type = "forest", statistic = st, comparison = "r vs p"), ws)
  # graphical parameters through `...` reach plot() and never the helpers'
  # own arguments (col = once partially matched `cols`)
  for (dots in list(list(col = "red"), list(cex = 2)))
    for (type in c("levels", "forest"))
      expect_identical(do.call(plot, c(list(ws, type = type, cols = "#1b9e77"), dots)), ws)
  expect_error(plot(ws, comparison = 3), "`comparison` must be a number from 1 to 2")
  expect_error(plot(ws, comparison = quote(x)), "`comparison` must be a number from 1 to 2",
               class = "korvat_error")
  expect_error(plot(ws, comparison = "p vs q"), "`comparison` must be one of \"q vs p\", \"r vs p\"")
})

test_that("a stratum is drawn on its own without a graphical-parameter warning", {
  d <- make_cohort(40, seed = 3)
  df <- data.frame(d$data, g = rep(c("p", "q"), 20), s = rep(c("s1", "s2"), each = 20))
  h <- gpc_hierarchy(gpc_tte("os", "os_ev"), gpc_numeric("qol"))
  ws <- win_statistics(h, df, group = "g", strata = "s")
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  for (type in c("levels", "forest"))
    for (st in list(NULL, "s1", "combined"))
      expect_no_warning(expect_identical(plot(ws, type = type, stratum = st), ws))
  expect_error(plot(ws, stratum = "s3"), "`stratum` must be one of", class = "korvat_error_argument")
  expect_error(plot(win_statistics(h, df, group = "g"), stratum = "s1"), class = "korvat_error_argument")
})
