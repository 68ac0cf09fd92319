# calibration() by counting with continuous linear predictors (runs of
# ranks in eta, R/calibration-count.R) must give the pair scan's observed
# sums to the integer and its expected sums to rounding of the expansion.

calib_cohort <- function(n, seed, x = c("normal", "t2", "grid")) {
  x <- match.arg(x)
  set.seed(seed)
  data.frame(time = round(rexp(n) * 10, 1), status = rbinom(n, 1, 0.7),
             y = ifelse(runif(n) < 0.05, NA, round(rnorm(n), 1)),
             w = sample(0:3, n, TRUE), arm = rbinom(n, 1, 0.5), sex = rbinom(n, 1, 0.5),
             x = switch(x, normal = rnorm(n), t2 = rt(n, 2), grid = sample(0:4, n, TRUE)),
             site = sample(c("a", "b", "c"), n, TRUE))
}

# The counted calibration of `fit` against the pair scan: observed sums
# (proportions times pairs) identical, expected sums within `tol` relative.
expect_calibration_counts <- function(fit, nbins, bins, arrangement = "ranks", tol = 1e-10) {
  cc <- withr::with_options(list(korvat.calibration_counting = arrangement),
                            calibration(fit, nbins = nbins, bins = bins, evaluation = "counting"))
  cp <- calibration(fit, nbins = nbins, bins = bins, evaluation = "pairs")
  expect_identical(c(cc$evaluation, cp$evaluation), c("counting", "pairs"))
  expect_identical(cc$bins$pairs, cp$bins$pairs)
  expect_identical(cc$bins[, c("f", "f_low", "f_high")], cp$bins[, c("f", "f_low", "f_high")])
  obs <- c("observed_win", "observed_tie", "observed_loss")
  expect_identical(as.matrix(cc$bins[, obs]) * cc$bins$pairs,
                   as.matrix(cp$bins[, obs]) * cp$bins$pairs)
  ex <- c("expected_win", "expected_tie", "expected_loss")
  expect_lt(rel_gap(as.matrix(cc$bins[, ex]), as.matrix(cp$bins[, ex])), tol)
  expect_identical(cc$by_level[, c("level", "decided", "observed")],
                   cp$by_level[, c("level", "decided", "observed")])
  expect_lt(rel_gap(cc$by_level$expected, cp$by_level$expected), tol)
  invisible(cc)
}

# the largest relative gap, each element against its own size (0 against 0
# is no gap, NaN of an empty bin against NaN too)
rel_gap <- function(a, b) {
  a <- as.vector(a)
  b <- as.vector(b)
  both_nan <- is.nan(a) & is.nan(b)
  if (any(xor(is.nan(a), is.nan(b)))) return(Inf)
  a <- a[!both_nan]
  b <- b[!both_nan]
  g <- abs(a - b) / pmax(abs(b), .Machine$double.xmin)
  g[a == b] <- 0
  max(0, g)
}

test_that("calibration counted by ranks equals the pair scan on a table of fits", {
  h2 <- gpc_hierarchy(gpc_tte("time", "status", threshold = 1), gpc_numeric("y", threshold = 0.5))
  # three rules: the rank rule in front makes four, past the two-rule sweep
  # and the merge of the third, into the general dominance counting
  h3 <- gpc_hierarchy(gpc_tte("time", "status", threshold = 1), gpc_numeric("y", threshold = 0.5),
                      gpc_numeric("w"))
  cases <- list(
    list(x = "normal", h = h2, f = ~ arm + sex + x, ties = TRUE, strata = NULL, nbins = 7),
    list(x = "normal", h = h2, f = ~ arm + sex + x, ties = FALSE, strata = NULL, nbins = 10),
    list(x = "normal", h = h2, f = ~ arm + x, ties = TRUE, strata = "site", nbins = 6),
    # a stratum of one subject, first in the rows: no pair, and no part of
    # the next stratum's ranks
    list(x = "normal", h = h2, f = ~ arm + x, ties = TRUE, strata = "site", nbins = 4,
         solo = TRUE),
    list(x = "t2", h = h2, f = ~ arm + x, ties = TRUE, strata = NULL, nbins = 12),
    list(x = "normal", h = h3, f = ~ arm + sex + x, ties = TRUE, strata = "site", nbins = 5),
    # repeated linear predictors: runs of equal eta, pairs within them even
    list(x = "grid", h = h2, f = ~ arm + x, ties = TRUE, strata = NULL, nbins = 8),
    list(x = "grid", h = h3, f = ~ arm + sex + x, ties = FALSE, strata = "site", nbins = 9)
  )
  for (k in seq_along(cases)) {
    cs <- cases[[k]]
    d <- calib_cohort(260, 40 + k, cs$x)
    if (isTRUE(cs$solo)) d$site[1] <- "0 alone"
    fit <- btd(cs$f, d, cs$h, ties = cs$ties, strata = cs$strata, quiet = TRUE)
    for (bins in c("equal", "quantile")) {
      expect_calibration_counts(fit, cs$nbins, bins)
    }
  }
  # repeated linear predictors by both arrangements
  d <- calib_cohort(240, 3, "grid")
  fit <- btd(~ arm + sex + x, d, h2, quiet = TRUE)
  a <- expect_calibration_counts(fit, 6, "equal", "groups")
  b <- expect_calibration_counts(fit, 6, "equal", "ranks")
  expect_identical(a$bins$pairs, b$bins$pairs)
})

test_that("pairs on the bins' edges and within 1e-12 of each other go where the scan puts them", {
  d <- calib_cohort(300, 7, "grid")
  h <- gpc_hierarchy(gpc_tte("time", "status", threshold = 1), gpc_numeric("y", threshold = 0.5))
  fit <- btd(~ arm + x, d, h, quiet = TRUE)
  # eta on a grid of tenths (not exact in binary): many differences fall on
  # an edge of the bins, some just below or above it by rounding; then a
  # spread of 1e-13 within each value, so the pairs of a value are even
  # (|f| <= 1e-12) without being equal
  grid <- function(fit, b, jitter = 0) {
    fit$beta[] <- b
    fit$x[, "arm"] <- fit$x[, "arm"] + jitter * ((seq_len(nrow(fit$x)) %% 7) - 3)
    fit
  }
  for (nbins in c(2, 4, 5, 8, 10)) {
    expect_calibration_counts(grid(fit, c(0.1, 0.1)), nbins, "equal")
    expect_calibration_counts(grid(fit, c(0.1, 0.3), 1e-13), nbins, "equal")
  }
  expect_calibration_counts(grid(fit, c(0.1, 0.1)), 4, "quantile")
  # every linear predictor equal: every pair even, in the first bin
  cc <- expect_calibration_counts(grid(fit, c(0, 0)), 3, "equal")
  expect_identical(cc$bins$pairs[-1], c(0, 0))
})

test_that("the counted calibration does not depend on the threads, and auto counts at scale", {
  d <- calib_cohort(400, 11, "normal")
  h <- gpc_hierarchy(gpc_tte("time", "status", threshold = 1), gpc_numeric("y", threshold = 0.5))
  fit <- btd(~ arm + sex + x, d, h, strata = "site", quiet = TRUE)
  one <- calibration(fit, nbins = 8, bins = "quantile", evaluation = "counting", threads = 1)
  two <- calibration(fit, nbins = 8, bins = "quantile", evaluation = "counting", threads = 2)
  expect_identical(one, two)
  # the queries in many pieces, on two forked workers
  withr::with_options(list(korvat.calibration_piece = 37), {
    p1 <- calibration(fit, nbins = 8, bins = "quantile", evaluation = "counting", threads = 1)
    p2 <- calibration(fit, nbins = 8, bins = "quantile", evaluation = "counting", threads = 2)
  })
  expect_identical(p1, p2)
  expect_identical(p1$bins[, 1:7], one$bins[, 1:7])
  expect_equal(p1, one, tolerance = 1e-13)
  # below the pairs where counting pays, auto scans them
  expect_identical(calibration(fit)$evaluation, "pairs")
  withr::local_options(korvat.evaluation = "auto")
  big <- calib_cohort(3300, 12, "normal")
  fb <- btd(~ arm + x, big, h, quiet = TRUE)
  expect_identical(calibration(fb, nbins = 5)$evaluation, "counting")
})

test_that("a linear predictor too wide for the expansion is counted per group or scanned", {
  d <- calib_cohort(200, 5, "grid")
  h <- gpc_hierarchy(gpc_numeric("y", threshold = 0.5))
  fit <- btd(~ arm + x, d, h, quiet = TRUE)
  fit$beta[] <- c(1, 150)
  expect_calibration_counts(fit, 5, "equal")
  expect_identical(calibration(fit, nbins = 5)$evaluation, "pairs")
})

test_that("the per-rule channel sums contracted at the query equal a loop over the pairs", {
  d <- calib_cohort(90, 9, "normal")
  h <- gpc_hierarchy(gpc_tte("time", "status", threshold = 1), gpc_numeric("y", threshold = 0.5),
                     gpc_numeric("w"))
  hd <- korvat:::hierarchy_for_data(h, d)
  n <- nrow(d)
  rows <- sample(n, 30)
  members <- sample(setdiff(seq_len(n), rows), 45)
  W <- matrix(round(rnorm(n * 19), 2), n, 19)  # more channels than one batch of lanes
  r <- korvat:::native_count("channel_levels", hd$rules, hd$data, rows = rows,
                             members = members, W = W)
  ps <- pair_scores(h, d, pairs = as.matrix(expand.grid(rows, members)))
  won <- lost <- matrix(0, length(rows), 3)
  for (k in seq_len(nrow(ps))) {
    if (ps$win[k] + ps$loss[k] == 0) next
    a <- match(ps$i[k], rows)
    l <- as.integer(sub("^([0-9]+)\\..*", "\\1", ps$level[k]))
    v <- sum(W[ps$i[k], ] * W[ps$j[k], ])
    if (ps$win[k] == 1) won[a, l] <- won[a, l] + v
    if (ps$loss[k] == 1) lost[a, l] <- lost[a, l] + v
  }
  expect_equal(r$won, won, tolerance = 1e-13)
  expect_equal(r$lost, lost, tolerance = 1e-13)
  expect_error(korvat:::native_count("channel_levels", hd$rules, hd$data, rows = 1:3,
                                     members = 3:5, W = W), "share")
  expect_error(korvat:::native_count("channel_levels", hd$rules, hd$data, rows = 1:3,
                                     members = 4:5, W = W[1:5, ]), "one row per row")
  # the expected sums over runs of ranks refuse what would read out of bounds
  runs <- function(eta, bounds) korvat:::native_count("eta_runs", hd$rules, eta = eta,
                                                      bounds = bounds, delta = 0.3, points = 4L)
  expect_error(runs(c(2, 1, 3), matrix(0, 3, 2)), "sorted")
  expect_error(runs(c(1, 1, 3), matrix(0, 3, 2)), "one row per distinct value")
  expect_error(runs(c(1, 2, 3), matrix(c(0, 1, 4, 0, 0, 0), 3)), "ranks between 0 and 3")
  expect_error(runs(c(1, 2, 3), matrix(c(0, 1, 1, 0, 0, 2), 3)), "non-increasing")
  grid <- function(eta, width) korvat:::native_count("eta_grid", hd$rules, eta = eta,
                                                     width = width, bins = 3L)
  expect_error(grid(c(1, 2, 3), 1e-13), "width must be a number above 1e-12")
  expect_error(grid(c(1, NA, 3), 0.5), "finite")
  # one pair per difference: 1 and 2 apart (f = 0.5, 1) at width 0.5: bins 1, 2
  expect_identical(grid(c(1, 2, 3), 0.5), c(0, 2, 1))
})
