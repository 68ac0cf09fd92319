co <- make_cohort(50, seed = 9)
ap <- kv("cpp_all_pairs", co$n)
sc <- kv("cpp_score_segment", co$h, co$data, ap$i, ap$j, integer())

test_that("stream cross sums equal cross sums of scored pairs and a plain tally by level", {
  g <- ifelse(co$X[, "arm"] == 1, 1L, 2L)
  res <- kv("cpp_stream_cross", co$h, co$data, g, 4L, 2L)
  expect_equal(res$cross_sums, kv("cpp_cross_sums", ap$i, ap$j, sc$W, g))
  L <- length(co$h)
  cross <- g[ap$i] != g[ap$j]
  won_by_1 <- cross & ((sc$W == 1 & g[ap$i] == 1) | (sc$W == -1 & g[ap$j] == 1))
  won_by_2 <- cross & sc$W != 0 & !won_by_1
  ref <- matrix(0, L + 1, 3)
  ref[1:L, 1] <- tabulate(sc$level[won_by_1], L)
  ref[1:L, 2] <- tabulate(sc$level[won_by_2], L)
  ref[L + 1, 3] <- sum(cross & sc$W == 0)
  expect_equal(res$by_level, ref)
  # invariants: rows add to the other group's size; wins and losses balance
  cs <- res$cross_sums
  expect_equal(rowSums(cs), as.numeric(ifelse(g == 1, sum(g == 2), sum(g == 1))))
  expect_equal(sum(cs[, 1]), sum(cs[, 2]))
  expect_equal(sum(cs[, 1]), sum(res$by_level[, 1:2]))
  expect_equal(sum(cs[, 3]), 2 * res$by_level[L + 1, 3])
})

test_that("stream cross sums: one group, tiny cohorts, empty hierarchy, ordered groups", {
  expect_equal(kv("cpp_stream_cross", co$h, co$data, rep(3L, co$n), 3L, 2L),
               list(cross_sums = matrix(0, co$n, 3), by_level = matrix(0, 4, 3)))
  one <- co$data[1, , drop = FALSE]
  expect_equal(kv("cpp_stream_cross", co$h, one, 1L, 3L, 2L),
               list(cross_sums = matrix(0, 1, 3), by_level = matrix(0, 4, 3)))
  g <- rep(1:2, 25)
  e <- kv("cpp_stream_cross", list(), co$data, g, 3L, 2L)
  expect_equal(e$by_level, matrix(c(0, 0, 625), 1, 3))
  # group 1 always larger: every cross pair lands in level 1, column 1
  d <- matrix(c(10, 1, 11, 2, 12, 3), ncol = 1)
  g <- c(1L, 2L, 1L, 2L, 1L, 2L)
  res <- kv("cpp_stream_cross", list(rule(1)), d, g, 2L, 2L)
  expect_equal(res$by_level, matrix(c(9, 0, 0, 0, 0, 0), 2, 3))
})

test_that("stream cross sums reject short group vectors and foreign columns", {
  expect_error(kv("cpp_stream_cross", co$h, co$data, 1:49, 3L, 2L),
               "group must have at least 50 elements")
  expect_error(kv("cpp_stream_cross", list(rule(1, elig = 9)), co$data, 1:50, 3L, 2L),
               "elig 9 lies outside data")
})

# Plain R calibration over all pairs.
r_calib <- function(h, data, eta, delta, nbins) {
  n <- nrow(data); L <- length(h)
  lo <- min(eta[seq_len(n)]); hi <- max(eta[seq_len(n)])
  dmax <- (hi - lo) / 2
  width <- if (dmax > 0) 2 * dmax / nbins else 1
  lev <- matrix(0, L, 3); fine <- matrix(0, nbins, 7)
  for (a in 1:(n - 1)) for (b in (a + 1):n) {
    dcs <- r_decide(h, data, a, b)
    f <- (eta[a] - eta[b]) / 2
    s <- exp(f) + exp(-f) + delta
    pA <- exp(f) / s; pB <- exp(-f) / s; pT <- delta / s
    if (dcs["level"] > 0) {
      k <- dcs["level"]
      lev[k, 1] <- lev[k, 1] + 1
      if (abs(f) <= 1e-12) lev[k, 2:3] <- lev[k, 2:3] + 0.5
      else if (f > 0) lev[k, 2:3] <- lev[k, 2:3] + c(dcs["W"] == 1, pA / (pA + pB))
      else lev[k, 2:3] <- lev[k, 2:3] + c(dcs["W"] == -1, pB / (pA + pB))
    }
    j <- min(max(floor((f + dmax) / width), 0), nbins - 1) + 1
    fine[j, ] <- fine[j, ] + c(1, dcs["W"] == 1, dcs["W"] == 0, dcs["W"] == -1, pA, pT, pB)
  }
  list(by_level = lev, fine = fine, dmax = dmax, width = width)
}

test_that("the calibration scan matches a plain R computation", {
  set.seed(2)
  eta <- round(rnorm(co$n), 1)
  for (delta in c(0.6, 0)) {
    res <- kv("cpp_stream_calib", co$h, co$data, eta, delta, 5L, 3L, 2L)
    expect_equal(res, r_calib(co$h, co$data, eta, delta, 5L), tolerance = 1e-12)
    expect_equal(rowSums(res$fine[, 2:4]), res$fine[, 1])
    expect_equal(rowSums(res$fine[, 5:7]), res$fine[, 1])
  }
  expect_equal(res$fine[, 6], rep(0, 5))
})

test_that("calibration bins and probability forms at the edges", {
  d <- matrix(c(4, 3, 2, 1), ncol = 1)
  h <- list(rule(1))
  res <- kv("cpp_stream_calib", h, d, c(0, 1, 2, 3), 1, 3L, 1L, 1L)
  expect_equal(c(res$dmax, res$width), c(1.5, 1))
  # pair (1,4): f = -1.5 in bin 1; pair (3,4): f = -0.5 in bin 2
  expect_equal(res$fine[, 1], c(3, 3, 0))  # f = -0.5 x3, -1 x2, -1.5
  flat <- kv("cpp_stream_calib", h, d, rep(2, 4), 1, 3L, 1L, 1L)
  expect_equal(c(flat$dmax, flat$width), c(0, 1))
  expect_equal(flat$fine[, 1], c(6, 0, 0))
  expect_equal(flat$by_level, matrix(c(6, 3, 3), 1, 3))
  e <- kv("cpp_stream_calib", list(), d, c(0, 1, 2, 3), 1, 2L, 1L, 1L)
  expect_equal(dim(e$by_level), c(0L, 3L))
  expect_equal(sum(e$fine[, 3]), 6)
  # f = 50: logarithmic forms without overflow
  two <- matrix(c(2, 1), ncol = 1)
  big <- kv("cpp_stream_calib", h, two, c(100, 0), 1, 1L, 1L, 1L)
  expect_equal(big$fine[1, 5:7], c(1 / (1 + exp(-100) + exp(-50)), exp(-50), exp(-100)) /
                 1, tolerance = 1e-15)
  big0 <- kv("cpp_stream_calib", h, two, c(100, 0), 0, 1L, 1L, 1L)
  expect_identical(big0$fine[1, 6], 0)
  expect_equal(big0$fine[1, 5], 1)
})

test_that("the calibration scan rejects arguments outside its domain", {
  expect_error(kv("cpp_stream_calib", co$h, co$data, rep(0, 49), 1, 5L, 2L, 1L),
               "eta must have at least 50 elements")
  expect_error(kv("cpp_stream_calib", co$h, co$data[0, , drop = FALSE], numeric(), 1, 5L, 2L, 1L),
               "eta must have at least 1 elements")
  expect_error(kv("cpp_stream_calib", co$h, co$data, rep(0, 50), 1, 0L, 2L, 1L),
               "nbins must be at least 1")
  expect_error(kv("cpp_stream_calib", co$h, co$data, rep(0, 50), -1, 5L, 2L, 1L),
               "delta must be a non-negative number")
  expect_error(kv("cpp_stream_calib", co$h, co$data, rep(0, 50), NA_real_, 5L, 2L, 1L),
               "delta must be a non-negative number")
  expect_error(kv("cpp_stream_calib", list(rule(2, col2 = 7)), co$data, rep(0, 50), 1, 5L, 2L, 1L),
               "col2 7 lies outside data")
})
