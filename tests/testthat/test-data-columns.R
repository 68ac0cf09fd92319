# What the hierarchy reads from `data`: only the columns it names, one value
# per row, with unknown event indicators kept unknown and impossible times
# refused.

cohort <- data.frame(
  t = c(5, 8, 3, 9, 4, 7, 6, 2),
  ev = c(1, 0, 1, 1, 0, 1, 1, 1),
  x = c(1.2, 0.5, 0.4, 2.5, 3.1, 0.9, 1.8, 2.2)
)

# Pairs decided per level, and overall ties, by a plain loop over the pairs.
r_level_counts <- function(h, d) {
  hd <- korvat:::hierarchy_for_data(h, d)
  lev <- integer()
  n <- nrow(d)
  for (a in 1:(n - 1)) for (b in (a + 1):n) lev <- c(lev, r_decide(hd$rules, hd$data, a, b)[["level"]])
  tabulate(lev + 1L, length(h) + 1L)[c(seq_along(h) + 1L, 1L)]
}

test_that("a matrix column is refused instead of shifting the columns after it", {
  d <- cohort
  d$m <- cbind(d$t, d$ev)
  h <- gpc_hierarchy(gpc_numeric("m"), gpc_numeric("x"))
  expect_error(gpc_counts(h, d), class = "korvat_error_data")
  expect_error(gpc_counts(h, d), "column \"m\" is a matrix column .* with 2 columns")
  # a matrix column the hierarchy does not name is left alone
  h2 <- gpc_hierarchy(gpc_tte("t", "ev"), gpc_numeric("x"))
  expect_equal(gpc_counts(h2, d)$levels, gpc_counts(h2, cohort)$levels)
  # a Surv object is such a matrix (built here as survival builds it)
  d$S <- structure(cbind(time = d$t, status = d$ev), type = "right", class = "Surv")
  expect_error(gpc_counts(gpc_hierarchy(gpc_numeric("S"), gpc_numeric("x")), d),
               "column \"S\" is a matrix column \\(Surv\\)")
})

test_that("a missing event indicator makes the rule undecided, never a censoring", {
  h <- gpc_hierarchy(gpc_tte("t", "ev"), gpc_numeric("x"))
  d <- cohort
  d$ev[c(1, 4)] <- NA
  got <- gpc_counts(h, d)
  # the same as a missing time for those subjects
  dt <- cohort
  dt$t[c(1, 4)] <- NA
  expect_equal(got$levels, gpc_counts(h, dt)$levels)
  expect_equal(got$uninformative, gpc_counts(h, dt)$uninformative)
  expect_equal(got$levels$pairs, r_level_counts(h, dt))
  # and not what reading them as censored gives
  dc <- cohort
  dc$ev[c(1, 4)] <- 0
  expect_false(identical(got$levels$pairs, gpc_counts(h, dc)$levels$pairs))
  # a second rule on the same times with a complete indicator still sees them
  d$ev2 <- cohort$ev
  h2 <- gpc_hierarchy(gpc_tte("t", "ev"), gpc_tte("t", "ev2"))
  hd <- korvat:::hierarchy_for_data(h2, d)
  expect_equal(sum(is.na(hd$data[, hd$rules[[1]]$col + 1])), 2L)
  expect_equal(hd$data[, hd$rules[[2]]$col + 1], cohort$t)
  # past a horizon the subject is known to be event-free, whatever the indicator
  dh <- cohort
  dh$ev[4] <- NA
  hdh <- korvat:::hierarchy_for_data(gpc_tte("t", "ev", horizon = 8), dh)
  expect_equal(hdh$data[4, ], c(8, 0), ignore_attr = TRUE)
})

test_that("negative times and infinite event times are refused, naming the column and rows", {
  h <- gpc_hierarchy(gpc_tte("t", "ev"))
  cases <- list(
    list(rows = 3, t = -1, ev = 1, msg = "time column \"t\" has negative times \\(1 row: 3\\)"),
    list(rows = 1:7, t = -2, ev = 0, msg = "negative times \\(7 rows: 1, 2, 3, 4, 5, \\.\\.\\.\\)"),
    list(rows = 2, t = Inf, ev = 1, msg = "infinite times with an event observed \\(1 row: 2\\)")
  )
  for (cs in cases) {
    d <- cohort
    d$t[cs$rows] <- cs$t
    d$ev[cs$rows] <- cs$ev
    expect_error(gpc_counts(h, d), cs$msg, class = "korvat_error_data")
  }
  # row names of a subset are those of the user's data
  d <- cohort
  d$t[6] <- -1
  expect_error(gpc_counts(h, d[4:8, ]), "\\(1 row: 6\\)")
  # an infinite censoring time is a subject followed for ever: accepted
  d <- cohort
  d$t[2] <- Inf
  expect_equal(gpc_counts(h, d)$levels$pairs, r_level_counts(h, d))
})
