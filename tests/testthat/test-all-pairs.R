# All-pairs routines: against the explicit path, across paths and thread counts.

co <- make_cohort(60, seed = 21)
ap <- kv("cpp_all_pairs", co$n)
sc <- kv("cpp_score_segment", co$h, co$data, ap$i, ap$j, integer())

test_that("stream counts equal compact counts and a plain R tally of scored pairs", {
  cnt <- kv("cpp_stream_counts", co$h, co$data, 5L, 2L)
  cb <- kv("cpp_compact_build", co$h, co$data, 3L, 1L)
  L <- length(co$h)
  lev <- ifelse(sc$level == 0L, L + 1L, sc$level)
  expect_equal(cnt$counts, as.numeric(tabulate(lev, L + 1)))
  expect_equal(cnt$uninf, sum(sc$uninf))
  expect_equal(cnt$cens_tie, sum(sc$uninf == 1L & sc$level == 0L))
  expect_equal(cnt$n_pairs, choose(co$n, 2))
  expect_equal(cb[c("counts", "uninf", "cens_tie")], cnt[c("counts", "uninf", "cens_tie")])
  expect_named(cb, c("codes", "counts", "uninf", "cens_tie"))
  # codes decode to the scored outcomes and levels
  codes <- as.integer(cb$codes)
  expect_equal(codes %% 3L - 1L, sc$W)
  expect_equal(codes %/% 3L, ifelse(sc$level == 0L, L, sc$level - 1L))
})

test_that("small cohorts and empty hierarchies", {
  h1 <- list(rule(1))
  for (n in 0:1) {
    d <- matrix(as.numeric(seq_len(n)), n, 1)
    expect_equal(kv("cpp_stream_counts", h1, d, 4L, 2L),
                 list(counts = c(0, 0), uninf = 0, cens_tie = 0, n_pairs = 0))
    expect_equal(kv("cpp_compact_build", h1, d, 4L, 2L),
                 list(codes = raw(0), counts = c(0, 0), uninf = 0, cens_tie = 0))
  }
  d3 <- matrix(c(1, 2, 3), 3, 1)
  expect_equal(as.integer(kv("cpp_compact_build", h1, d3, 2L, 2L)$codes), c(0L, 0L, 0L))
  expect_equal(as.integer(kv("cpp_compact_build", h1, d3[3:1, , drop = FALSE], 2L, 2L)$codes), c(2L, 2L, 2L))
  expect_equal(as.integer(kv("cpp_compact_build", h1, matrix(1, 3, 1), 2L, 2L)$codes), c(4L, 4L, 4L))
  e <- kv("cpp_compact_build", list(), d3, 2L, 2L)
  expect_equal(as.integer(e$codes), c(1L, 1L, 1L))
  expect_equal(e$counts, 3)
  # both censored on a single time-to-event rule: a censored tie
  tt <- list(rule(2, col = 0, col2 = 1))
  expect_equal(kv("cpp_stream_counts", tt, rbind(c(3, 0), c(5, 0)), 1L, 1L),
               list(counts = c(0, 1), uninf = 1, cens_tie = 1, n_pairs = 1))
})

test_that("the compact store holds at most 84 rules", {
  d <- matrix(c(1, 2, 3), 3, 1)
  ok <- kv("cpp_compact_build", rep(list(rule(1, sign = 0)), 84), d, 1L, 1L)
  expect_equal(as.integer(ok$codes), rep(253L, 3))
  expect_error(kv("cpp_compact_build", rep(list(rule(1)), 85), d, 1L, 1L),
               "compact storage supports at most 84 comparisons in a hierarchy")
})

test_that("every all-pairs routine gives identical bits for 1, 2 and 8 threads", {
  X <- co$X; h <- co$h; d <- co$data
  cb <- kv("cpp_compact_build", h, d, 7L, 1L)
  g <- as.integer(X[, "arm"]) + 1L
  eta <- drop(X %*% c(0.3, -0.2, 0.1))
  runs <- lapply(c(1L, 2L, 8L), function(th) list(
    kv("cpp_stream_counts", h, d, 7L, th),
    kv("cpp_compact_build", h, d, 7L, th),
    kv("cpp_stream_cross", h, d, g, 7L, th),
    kv("cpp_stream_calib", h, d, eta, 0.7, 6L, 7L, th),
    kv("cpp_stream_fit", X, h, d, TRUE, c(0, 0, 0), 0, 30L, 1e-10, 1e-3, FALSE, 7L, th),
    kv("cpp_compact_fit", X, cb$codes, TRUE, c(0, 0, 0), 0, 30L, 1e-10, 1e-3, FALSE, 7L, th),
    kv("cpp_stream_vcov", X, h, d, c(0.3, -0.2, 0.1), -0.4, TRUE, 7L, th, 5L),
    kv("cpp_compact_vcov", X, cb$codes, c(0.3, -0.2, 0.1), -0.4, TRUE, 7L, th, 5L)
  ))
  expect_identical(runs[[2]], runs[[1]])
  expect_identical(runs[[3]], runs[[1]])
})

test_that("streamed and compact paths agree exactly, and with the explicit path up to rounding", {
  X <- co$X
  cb <- kv("cpp_compact_build", co$h, co$data, 4L, 2L)
  for (use_delta in c(TRUE, FALSE)) {
    fs <- kv("cpp_stream_fit", X, co$h, co$data, use_delta, c(0, 0, 0), 0, 50L, 1e-10, 1e-3,
             FALSE, 4L, 2L)
    fc <- kv("cpp_compact_fit", X, cb$codes, use_delta, c(0, 0, 0), 0, 50L, 1e-10, 1e-3, FALSE,
             4L, 2L)
    fe <- kv("cpp_fit_btd", X, ap$i, ap$j, sc$W, use_delta, c(0, 0, 0), 0, 50L, 1e-10, 1e-3, FALSE)
    expect_identical(fc, fs)
    expect_true(fs$converged)
    expect_equal(fs$beta, fe$beta, tolerance = 1e-8)
    expect_equal(fs$loglik, fe$loglik, tolerance = 1e-12)
    ld <- if (use_delta) fs$log_delta else 0
    vs <- kv("cpp_stream_vcov", X, co$h, co$data, fs$beta, ld, use_delta, 4L, 2L, 8L)
    vc <- kv("cpp_compact_vcov", X, cb$codes, fs$beta, ld, use_delta, 4L, 2L, 8L)
    ve <- kv("cpp_vcov_btd", X, ap$i, ap$j, sc$W, fs$beta, ld, use_delta)
    expect_identical(vc, vs)
    expect_equal(vs, ve, tolerance = 1e-10)
    # the tile only regroups sums
    expect_equal(kv("cpp_stream_vcov", X, co$h, co$data, fs$beta, ld, use_delta, 4L, 2L, 1L), vs,
                 tolerance = 1e-12)
    expect_equal(kv("cpp_stream_vcov", X, co$h, co$data, fs$beta, ld, use_delta, 1L, 1L, 1000L),
                 vs, tolerance = 1e-12)
  }
})

test_that("two subjects: one pair; undecided pairs are ties on both paths", {
  X <- matrix(c(0, 1), 2, 1)
  d <- rbind(c(3, 0), c(5, 0))   # both censored: undecided
  h <- list(rule(2, col = 0, col2 = 1))
  fs <- kv("cpp_stream_fit", X, h, d, TRUE, 0, 0, 0L, 1e-8, 1e-3, FALSE, 4L, 4L)
  ev <- kv("cpp_btd_eval", X, 1L, 2L, 0L, 0, 0, TRUE, TRUE)
  expect_equal(fs$loglik, ev$loglik)
  expect_equal(fs$neg_hessian, ev$neg_hessian)
  vs <- kv("cpp_stream_vcov", X, h, d, 0.5, 0.1, TRUE, 1L, 1L, 1L)
  expect_equal(vs, kv("cpp_vcov_btd", X, 1L, 2L, 0L, 0.5, 0.1, TRUE))
  cb <- kv("cpp_compact_build", h, d, 1L, 1L)
  expect_identical(kv("cpp_compact_vcov", X, cb$codes, 0.5, 0.1, TRUE, 1L, 1L, 1L), vs)
})

test_that("every code byte decodes: 254 is a win and 255 a loss for the lower row", {
  X <- matrix(c(0, 1, 2), 3, 1)
  codes <- as.raw(c(254, 255, 1))
  a <- kv("cpp_compact_fit", X, codes, TRUE, 0.1, 0, 0L, 1e-8, 1e-3, FALSE, 1L, 1L)
  e <- kv("cpp_fit_btd", X, c(1L, 1L, 2L), c(2L, 3L, 3L), c(1L, -1L, 0L), TRUE, 0.1, 0, 0L, 1e-8,
          1e-3, FALSE)
  expect_equal(a, e)
})

test_that("all-pairs routines reject shapes that do not match", {
  X <- co$X; h <- co$h; d <- co$data
  cb <- kv("cpp_compact_build", h, d, 2L, 1L)
  b0 <- c(0, 0, 0)
  expect_error(kv("cpp_stream_fit", X, h, d[-1, ], TRUE, b0, 0, 5L, 1e-8, 1e-3, FALSE, 2L, 1L),
               "data must have one row per row of X \\(60\\), not 59")
  expect_error(kv("cpp_stream_vcov", X, h, d[-1, ], b0, 0, TRUE, 2L, 1L, 4L), "data must have one row")
  expect_error(kv("cpp_compact_fit", X, cb$codes[-1], TRUE, b0, 0, 5L, 1e-8, 1e-3, FALSE, 2L, 1L),
               "codes must hold n\\(n-1\\)/2 = 1770 bytes for the 60 rows of X, not 1769")
  expect_error(kv("cpp_compact_vcov", X[-1, ], cb$codes, b0, 0, TRUE, 2L, 1L, 4L),
               "codes must hold")
  expect_error(kv("cpp_stream_fit", X[1, , drop = FALSE], h, d[1, , drop = FALSE], TRUE, b0, 0,
                  5L, 1e-8, 1e-3, FALSE, 2L, 1L), "need at least 2 subjects")
  expect_error(kv("cpp_compact_vcov", X[1, , drop = FALSE], raw(0), b0, 0, TRUE, 2L, 1L, 4L),
               "need at least 2 subjects")
  expect_error(kv("cpp_stream_fit", X, h, d, TRUE, c(0, 0), 0, 5L, 1e-8, 1e-3, FALSE, 2L, 1L),
               "beta_start must have one element per column of X")
  expect_error(kv("cpp_compact_vcov", X, cb$codes, 0, 0, TRUE, 2L, 1L, 4L),
               "beta must have one element per column of X")
  expect_error(kv("cpp_stream_vcov", X, h, d, b0, 0, TRUE, 2L, 1L, 0L), "tile must be at least 1")
  expect_error(kv("cpp_compact_vcov", X, cb$codes, b0, 0, TRUE, 2L, 1L, -2L), "tile must be at least 1")
  bad <- list(rule(1, col = 6))
  for (f in list(function() kv("cpp_stream_counts", bad, d, 2L, 1L),
                 function() kv("cpp_compact_build", bad, d, 2L, 1L),
                 function() kv("cpp_stream_fit", X, bad, d, TRUE, b0, 0, 5L, 1e-8, 1e-3, FALSE, 2L, 1L),
                 function() kv("cpp_stream_vcov", X, bad, d, b0, 0, TRUE, 2L, 1L, 4L)))
    expect_error(f(), "hierarchy level 1: col 6 lies outside data")
})
