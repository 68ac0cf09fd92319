test_that("cpp_all_pairs lists pairs in row order", {
  expect_equal(kv("cpp_all_pairs", 2L), list(i = 1L, j = 2L))
  expect_equal(kv("cpp_all_pairs", 4L), list(i = c(1L, 1L, 1L, 2L, 2L, 3L),
                                              j = c(2L, 3L, 4L, 3L, 4L, 4L)))
  for (n in c(1L, 0L, -3L)) expect_error(kv("cpp_all_pairs", n), "need at least 2 subjects")
  expect_error(kv("cpp_all_pairs", 94868331L), "too many pairs")
})

test_that("cpp_index_to_pair inverts the pair index", {
  ap <- kv("cpp_all_pairs", 4L)
  expect_equal(kv("cpp_index_to_pair", as.numeric(1:6), 4L), ap)
  expect_equal(kv("cpp_index_to_pair", c(1.9, 6.99), 4L), list(i = c(1L, 3L), j = c(2L, 4L)))
  expect_equal(kv("cpp_index_to_pair", c(5, 4), 5L), list(i = c(2L, 1L), j = c(3L, 5L)))
  expect_equal(kv("cpp_index_to_pair", numeric(), 7L), list(i = integer(), j = integer()))
  for (bad in list(7, 0, -3, NA_real_, Inf, -Inf, NaN, 0.5, 1e300))
    expect_error(kv("cpp_index_to_pair", bad, 4L), "pair index out of range")
  expect_error(kv("cpp_index_to_pair", 1, 1L), "pair index out of range")
  expect_error(kv("cpp_index_to_pair", 1, -5L), "n must not be negative")
  # round trip for every pair of a few cohorts
  for (n in c(2L, 3L, 17L, 64L)) {
    ap <- kv("cpp_all_pairs", n)
    N <- length(ap$i)
    expect_equal(kv("cpp_index_to_pair", as.numeric(seq_len(N)), n), ap)
    k <- (ap$i - 1) * (n - 1) - (ap$i - 1) * (ap$i - 2) / 2 + (ap$j - ap$i)
    expect_equal(k, seq_len(N))
  }
})

# Exact 1-based pair index of (i, j) among n subjects, as c(high, low) words of
# 2^32, computed from pieces below 2^53 so no double rounds.
exact_pair_index <- function(i, j, n) {
  r <- i - 1
  m <- 2 * n - 1 - r                     # k = r * m / 2 + (j - i)
  r1 <- r %/% 2^16; r0 <- r %% 2^16
  m1 <- m %/% 2^16; m0 <- m %% 2^16
  mid <- r1 * m0 + r0 * m1
  hi <- r1 * m1 + mid %/% 2^16
  lo <- (mid %% 2^16) * 2^16 + r0 * m0
  hi <- hi + lo %/% 2^32; lo <- lo %% 2^32
  lo <- (hi %% 2) * 2^31 + lo / 2; hi <- hi %/% 2   # halve (the product is even)
  lo <- lo + (j - i)
  c(hi + lo %/% 2^32, lo %% 2^32)
}

test_that("cpp_index_to_pair is exact at the largest n, around row boundaries", {
  n <- 2147483647L
  expect_equal(kv("cpp_index_to_pair", c(1, n - 1, n, 2 * n - 3), n),
               list(i = c(1L, 1L, 2L, 2L), j = c(2L, n, 3L, n)))
  # the exact pair count is 2305843005992468481; the largest double below it
  # lies in the second-to-last row, where the closed form alone is off
  expect_equal(kv("cpp_index_to_pair", 2305843005992468480, n),
               list(i = 2147483645L, j = 2147483647L))
  expect_error(kv("cpp_index_to_pair", 2305843005992468480 + 512, n), "pair index out of range")
  # an index between the exact count and its double-precision rounding
  expect_error(kv("cpp_index_to_pair", 2305841618718241536, 2147483001L),
               "pair index out of range")
  # doubles near 2^61 are multiples of 512: walk back from the end and across
  # the range; every answer must map back to the same index exactly
  idx <- c(2305843005992468480 - 512 * 0:300, 2^60 + 512 * 0:5,
           2^40 + 0:5, 2^33 - 1:5)
  set.seed(3)
  idx <- c(idx, 512 * floor(runif(200, 1, 2305843005992468480 / 512)))
  got <- kv("cpp_index_to_pair", idx, n)
  expect_true(all(got$i >= 1L & got$i < got$j & got$j <= n))
  back <- vapply(seq_along(idx), function(k) exact_pair_index(got$i[k], got$j[k], n), numeric(2))
  expect_equal(back, rbind(idx %/% 2^32, idx %% 2^32))
})

test_that("cpp_cross_sums tallies cross-group pairs only", {
  res <- kv("cpp_cross_sums", c(1L, 2L, 1L), c(3L, 3L, 2L), c(1L, 0L, -1L), c(1L, 1L, 2L))
  expect_equal(res, matrix(c(1, 0, 0, 0, 0, 1, 0, 1, 1), 3, byrow = TRUE))
  # ties for anything but +-1, reversed pairs credit the listed first subject
  res <- kv("cpp_cross_sums", c(3L, 1L, 1L), c(1L, 2L, 2L), c(1L, 2L, NA), c(1L, 2L, 3L))
  expect_equal(res, matrix(c(0, 1, 2, 0, 0, 2, 1, 0, 0), 3, byrow = TRUE))
  expect_equal(kv("cpp_cross_sums", integer(), integer(), integer(), 1:4), matrix(0, 4, 3))
  expect_equal(kv("cpp_cross_sums", integer(), integer(), integer(), integer()), matrix(0, 0, 3))
})

test_that("cpp_cross_sums rejects input that would read outside its vectors", {
  g <- c(1L, 2L, 1L)
  expect_error(kv("cpp_cross_sums", c(1L, 2L), 3L, c(1L, 1L), g), "j must have at least 2")
  expect_error(kv("cpp_cross_sums", c(1L, 2L), c(3L, 3L), 1L, g), "W must have at least 2")
  expect_error(kv("cpp_cross_sums", 4L, 1L, 1L, g), "i must hold subject numbers between 1 and 3")
  expect_error(kv("cpp_cross_sums", 1L, 0L, 1L, g), "j must hold subject numbers")
  expect_error(kv("cpp_cross_sums", NA_integer_, 1L, 1L, g), "element 1 is NA")
})
