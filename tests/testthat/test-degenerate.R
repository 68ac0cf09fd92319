# Results that cannot be estimated are said plainly: NA standard errors and a
# classed warning, an infinite win ratio with a note, never a silent SE of 0.

test_that("no informative pair: NA standard errors and a warning, not an interval (0, 0)", {
  d <- data.frame(t = c(5, 6, 7, 5, 6, 7), ev = 0, arm = rep(c("a", "b"), each = 3))
  h <- gpc_hierarchy(gpc_tte("t", "ev"))
  expect_warning(ws <- win_statistics(h, d, group = "arm"),
                 "no pair across the groups is decided", class = "korvat_warning_no_information")
  nb <- ws$estimates[ws$estimates$statistic == "net benefit", ]
  expect_equal(nb$estimate, 0)
  expect_true(is.na(nb$std.error) && is.na(nb$lower) && is.na(nb$upper) && is.na(nb$p.value))
  expect_false(any(is.nan(ws$estimates$estimate)))
  expect_output(print(ws), "Note: No pair decided")
  expect_true(is.na(ws$by_level$contribution.se) && is.na(ws$by_level$contribution.low))
})

test_that("no pair lost: win ratio Inf with NA standard error and a note; infinite z warns", {
  # b beats a in every pair but one tie (5 against 5): the win ratio is infinite
  d <- data.frame(x = c(1, 2, 5, 5, 6, 7), arm = rep(c("a", "b"), each = 3))
  h <- gpc_hierarchy(gpc_numeric("x"))
  ws <- win_statistics(h, d, group = "arm")
  wr <- ws$estimates[ws$estimates$statistic == "win ratio", ]
  expect_equal(wr$estimate, Inf)
  expect_true(is.na(wr$std.error) && is.na(wr$lower) && is.na(wr$upper))
  expect_false(any(is.nan(unlist(ws$estimates[-(1:2)]))))
  expect_output(print(ws), "no pair was lost, so the win ratio is infinite")
  # every pair won alike: standard error 0, so z is infinite
  d$x <- c(1, 2, 3, 5, 6, 7)
  expect_warning(ws <- win_statistics(h, d, group = "arm"), "z is infinite",
                 class = "korvat_warning_infinite_z")
  expect_true(any(is.infinite(ws$cumulative$z)))
})
