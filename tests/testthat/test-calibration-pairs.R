# calibration() on the pairs the model was fitted on, each pair seen from the
# subject the model favours, with the fit's scoring: against a plain R loop
# over those pairs, and unchanged when the rows are shuffled.

# The oriented bins of a list of pairs (rows i, j of the fit) with pair
# weights win/loss/tie seen from i, in plain R.
r_oriented_bins <- function(eta, i, j, win, loss, tie, delta, nbins) {
  f <- (eta[i] - eta[j]) / 2
  even <- abs(f) <= 1e-12
  turn <- f < 0 & !even
  w <- ifelse(turn, loss, win); l <- ifelse(turn, win, loss)
  w[even] <- l[even] <- ((win + loss) / 2)[even]
  m <- abs(f)
  dmax <- max(m)
  width <- if (dmax > 0) dmax / nbins else 1
  bin <- pmin(floor(m / width), nbins - 1) + 1
  s <- exp(m) + exp(-m) + delta
  agg <- function(v) as.vector(tapply(v, factor(bin, levels = seq_len(nbins)), sum, default = 0))
  pairs <- agg(rep(1, length(f)))
  data.frame(pairs = pairs, observed_win = agg(w) / pairs, observed_tie = agg(tie) / pairs,
             observed_loss = agg(l) / pairs, expected_win = agg(exp(m) / s) / pairs,
             expected_tie = agg(delta / s) / pairs, expected_loss = agg(exp(-m) / s) / pairs)
}

cal_cohort <- function(n = 40, seed = 21) {
  d <- make_cohort(n, seed = seed)
  df <- data.frame(d$data, d$X)
  df$site <- rep(c("a", "b", "c"), length.out = n)
  df
}
h_cal <- gpc_hierarchy(gpc_tte("os", "os_ev", threshold = 0.5), gpc_numeric("qol"))
cols <- c("pairs", "observed_win", "observed_tie", "observed_loss", "expected_win",
          "expected_tie", "expected_loss")

expect_calibration_matches <- function(fit, i, j, w, nbins = 4) {
  cal <- calibration(fit, nbins = nbins)
  eta <- drop(fit$x %*% fit$beta)
  ref <- r_oriented_bins(eta, i, j, w$win, w$loss, w$tie, exp(fit$log_delta), nbins)
  ok <- ref$pairs > 0
  expect_equal(cal$bins[ok, cols], ref[ok, ], ignore_attr = TRUE, tolerance = 1e-12)
  expect_equal(sum(cal$bins$pairs), length(i))
  invisible(cal)
}

gehan_weights <- function(hd, i, j) {
  W <- kv("cpp_score_segment", hd$rules, hd$data, i, j, integer())$W
  list(win = as.numeric(W == 1), loss = as.numeric(W == -1), tie = as.numeric(W == 0))
}

test_that("calibration is the same for any row order; a cohort sorted by outcome is not all wins", {
  df <- cal_cohort()
  fit <- btd(~ arm + age, data = df, hierarchy = h_cal, quiet = TRUE)
  # rows sorted so that earlier rows win: the first subject used to win always
  score <- rowSums(outer(seq_len(nrow(df)), seq_len(nrow(df)), Vectorize(function(a, b)
    if (a == b) 0 else r_decide(fit$hierarchy$rules, fit$hierarchy$data, a, b)[["W"]])))
  sorted <- df[order(-score), ]
  shuffled <- df[sample(nrow(df)), ]
  # the same coefficients for every order, so that only the scan can differ
  cals <- lapply(list(df, sorted, shuffled), function(d) {
    f <- btd(~ arm + age, data = d, hierarchy = h_cal, quiet = TRUE)
    f$beta <- fit$beta
    f$log_delta <- fit$log_delta
    calibration(f, nbins = 4)
  })
  for (k in 2:3) {
    expect_equal(cals[[k]]$bins, cals[[1]]$bins, tolerance = 1e-10)
    expect_equal(cals[[k]]$by_level, cals[[1]]$by_level, tolerance = 1e-10)
  }
  b <- cals[[2]]$bins
  expect_false(all(b$observed_win[b$pairs > 0] == 1))
  expect_true(all(b$f >= 0))
  ap <- kv("cpp_all_pairs", nrow(df))
  expect_calibration_matches(fit, ap$i, ap$j, gehan_weights(fit$hierarchy, ap$i, ap$j))
})

test_that("calibration uses the fit's pairs: within strata, or the explicit list", {
  df <- cal_cohort()
  fit_s <- btd(~ arm + age, data = df, hierarchy = h_cal, strata = "site", quiet = TRUE)
  ap <- kv("cpp_all_pairs", nrow(df))
  same <- df$site[ap$i] == df$site[ap$j]
  i <- ap$i[same]; j <- ap$j[same]
  cal <- expect_calibration_matches(fit_s, i, j, gehan_weights(fit_s$hierarchy, i, j))
  expect_equal(sum(cal$bins$pairs), fit_s$n_pairs)

  set.seed(3)
  pr <- cbind(sample(40, 150, replace = TRUE), sample(40, 150, replace = TRUE))
  pr <- pr[pr[, 1] != pr[, 2], ]
  pr <- rbind(pr, pr[1, ])  # a pair listed twice counts twice, as in the fit
  fit_p <- btd(~ arm + age, data = df, hierarchy = h_cal, pairs = pr, quiet = TRUE)
  expect_calibration_matches(fit_p, pr[, 1], pr[, 2], gehan_weights(fit_p$hierarchy, pr[, 1], pr[, 2]))
  # the same bits for any number of threads, with the same blocks
  for (f in list(fit_s, fit_p))
    expect_identical(calibration(f, nbins = 5, threads = 1, blocks = 7),
                     calibration(f, nbins = 5, threads = 2, blocks = 7))
  # the by-level table counts the same pairs
  cal <- calibration(fit_p, nbins = 3)
  W <- kv("cpp_score_segment", fit_p$hierarchy$rules, fit_p$hierarchy$data, pr[, 1], pr[, 2],
          integer())
  expect_equal(cal$by_level$decided, as.numeric(tabulate(W$level, 2)))
})

test_that("calibration of a Kaplan-Meier fit scores pairs with the fit's fractional outcomes", {
  df <- cal_cohort()
  hk <- gpc_hierarchy(gpc_tte("os", "os_ev", threshold = 0.5, scoring = "km"), gpc_numeric("qol"))
  fit <- btd(~ arm + age, data = df, hierarchy = hk, quiet = TRUE)
  ap <- kv("cpp_all_pairs", nrow(df))
  w <- kv("cpp_km_score", fit$hierarchy$rules, fit$hierarchy$data, integer(nrow(df)), ap$i, ap$j)
  expect_true(any(w$win %% 1 != 0))
  cal <- expect_calibration_matches(fit, ap$i, ap$j, w)
  # fractional outcomes are not those of the Gehan rule
  gehan <- gehan_weights(fit$hierarchy, ap$i, ap$j)
  expect_false(isTRUE(all.equal(sum(cal$bins$pairs * cal$bins$observed_tie), sum(gehan$tie))))
  expect_equal(sum(cal$by_level$decided), sum(w$win + w$loss), tolerance = 1e-12)
})
