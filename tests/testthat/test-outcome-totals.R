# Per-subject outcome totals against a plain R loop over the pairs.

r_totals <- function(h, data) {
  n <- nrow(data)
  w <- ties <- numeric(n)
  T <- 0
  for (a in seq_len(max(n - 1, 0))) for (b in (a + 1):n) {
    g <- r_decide(h, data, a, b)[["W"]]
    w[a] <- w[a] + g
    w[b] <- w[b] - g
    if (g == 0) {
      ties[a] <- ties[a] + 1
      ties[b] <- ties[b] + 1
      T <- T + 1
    }
  }
  list(w = w, ties = ties, T = T)
}

test_that("totals from the hierarchy and from the codes match an R loop over the pairs", {
  co <- make_cohort(41, seed = 3)
  ref <- r_totals(co$h, co$data)
  for (blocks in c(1L, 5L)) for (threads in 1:2) {
    expect_identical(kv("cpp_outcome_totals", co$h, co$data, blocks, threads), ref)
    codes <- kv("cpp_compact_build", co$h, co$data, 3L, 1L)$codes
    expect_identical(kv("cpp_compact_totals", codes, 41L, blocks, threads), ref)
  }
  expect_identical(sum(ref$w), 0)
  expect_identical(sum(ref$ties), 2 * ref$T)
})

test_that("totals of tiny cohorts and an empty hierarchy", {
  for (n in 0:3) {
    dat <- matrix(as.double(seq_len(n)), ncol = 1)
    res <- kv("cpp_outcome_totals", list(rule()), dat, 4L, 2L)
    expect_identical(res, r_totals(list(rule()), dat))
    res0 <- kv("cpp_outcome_totals", list(), dat, 4L, 2L)
    expect_identical(res0, list(w = numeric(n), ties = rep(max(n - 1, 0), n),
                                T = n * (n - 1) / 2))
  }
})

test_that("bad input to the totals routines is rejected", {
  co <- make_cohort(6)
  expect_error(kv("cpp_outcome_totals", list(rule(col = 9L)), co$data, 1L, 1L),
               "col 9 lies outside data")
  codes <- kv("cpp_compact_build", co$h, co$data, 1L, 1L)$codes
  expect_error(kv("cpp_compact_totals", codes, 7L, 1L, 1L),
               "codes must hold n(n-1)/2 = 21 bytes for n = 7 subjects, not 15", fixed = TRUE)
  expect_error(kv("cpp_compact_totals", codes, NA_integer_, 1L, 1L), "n must be")
  expect_error(kv("cpp_compact_totals", codes, -1L, 1L, 1L), "n must be")
})

test_that("outcome_totals() hands a user hierarchy to the native totals", {
  trial <- data.frame(t = c(5, 8, 3, 9, 4, 7, 6, 2), ev = c(1, 0, 1, 1, 0, 1, 1, 1),
                      score = c(1.2, NA, 0.4, 2.5, 3.1, 0.9, 1.8, 2.2))
  h <- gpc_hierarchy(gpc_tte("t", "ev", threshold = 1),
                     gpc_numeric("score", direction = "lower", missing = "present wins"))
  hd <- korvat:::hierarchy_for_data(h, trial)
  res <- korvat:::outcome_totals(hd, 3L, 2L)
  expect_identical(res, r_totals(hd$rules, hd$data))
  expect_named(res, c("w", "ties", "T"))
})
