# The eta-only evaluation by a separable expansion of the pair kernels,
# against the exact pair sums.

# Pair parts only (w = 0, T = 0), so that no outcome term hides an error.
expansion_case <- function(X, beta, ld, use_delta, strata = integer(), collapse = FALSE,
                           threads = 1L) {
  des <- kv("cpp_totals_design", X, strata, collapse)
  w0 <- numeric(length(des$m))
  ev <- function(how) kv("cpp_totals_evaluate", des$X, des$m, des$stratum_end, w0, 0, beta, ld,
                         use_delta, TRUE, how, 4L, threads)
  list(exact = ev(1L), fast = ev(2L), des = des)
}

# Sum over the pairs of |x_ak - x_bk| per column: the scale of a gradient entry.
abs_scale <- function(X, strata) {
  if (!length(strata)) strata <- rep(1L, nrow(X))
  vapply(seq_len(ncol(X)), function(k)
    sum(vapply(split(X[, k], strata), function(v) sum(stats::dist(v, "manhattan")), 0)), 0)
}

test_that("the expansion matches the exact pair sums to 1e-10 on hard designs", {
  set.seed(11)
  n <- 900
  X <- cbind(rnorm(n), runif(n, -2, 2), rbinom(n, 1, 0.4))
  tail <- X
  tail[1:4, 1] <- c(40, 55, -70, 120)          # a few subjects far out
  strata <- sample(1:3, n, replace = TRUE)
  cases <- list(
    list(X = X, beta = c(0.8, -0.5, 0.3), ld = -0.7, s = integer()),
    list(X = X, beta = c(12, -9, 4), ld = 0.4, s = integer()),        # eta over tens of units
    list(X = tail, beta = c(0.8, -0.5, 0.3), ld = -0.2, s = integer()),
    list(X = X, beta = c(1.5, 0.2, -1), ld = -1.5, s = strata),
    list(X = X, beta = c(0, 0, 0), ld = 0, s = integer()))            # every eta equal
  for (cs in cases) for (use_delta in c(TRUE, FALSE)) {
    r <- expansion_case(cs$X, cs$beta, cs$ld, use_delta, cs$s)
    expect_identical(r$fast$evaluation, "expansion")
    expect_lt(abs(r$fast$loglik - r$exact$loglik), 1e-10 * abs(r$exact$loglik))
    scale <- c(abs_scale(r$des$X, cs$s), if (use_delta) abs(r$exact$loglik))
    expect_true(all(abs(r$fast$grad - r$exact$grad) <= 1e-10 * scale))
    H <- r$exact$neg_hessian
    expect_lt(max(abs(r$fast$neg_hessian - H)), 1e-10 * max(abs(H)))
  }
})

test_that("collapsed rows, thread counts and the automatic choice", {
  set.seed(5)
  n <- 700
  X <- cbind(round(rnorm(n), 1), rbinom(n, 1, 0.5))
  r <- expansion_case(X, c(1.1, -0.6), -0.3, TRUE, collapse = TRUE)
  expect_lt(nrow(r$des$X), n)
  expect_equal(r$fast$loglik, r$exact$loglik, tolerance = 1e-12)
  expect_equal(r$fast$neg_hessian, r$exact$neg_hessian, tolerance = 1e-10)
  # Chunks are fixed by the design, so the thread count changes no bit.
  big <- cbind(rnorm(5000), rnorm(5000))
  one <- expansion_case(big, c(0.7, 2), -0.5, TRUE, threads = 1L)$fast
  two <- expansion_case(big, c(0.7, 2), -0.5, TRUE, threads = 2L)$fast
  expect_identical(one, two)
  des <- kv("cpp_totals_design", X[1:40, ], integer(), TRUE)
  auto <- kv("cpp_totals_evaluate", des$X, des$m, des$stratum_end, numeric(length(des$m)), 0,
             c(1, 1), 0, TRUE, TRUE, 0L, 2L, 1L)
  expect_identical(auto$evaluation, "exact")
  expect_error(kv("cpp_totals_evaluate", des$X, des$m, des$stratum_end, numeric(length(des$m)), 0,
                  c(1, 1), 0, TRUE, TRUE, 3L, 2L, 1L), "evaluation must be 0")
  # linear predictors over 1e300 units: no expansion, the exact sums
  far <- kv("cpp_totals_evaluate", des$X, des$m, des$stratum_end, numeric(length(des$m)), 0,
            c(1e300, -1e300), 0, TRUE, TRUE, 2L, 2L, 1L)
  expect_identical(far$evaluation, "exact")
})

test_that("fits with the expansion and with the exact sums agree", {
  set.seed(21)
  n <- 500
  d <- data.frame(x1 = rnorm(n), x2 = runif(n), x3 = rnorm(n, 50, 10))
  d$time <- rexp(n, exp(0.6 * d$x1 - 0.8 * d$x2 + 0.02 * (d$x3 - 50)))
  d$event <- rbinom(n, 1, 0.8)
  d$score <- round(rnorm(n, d$x1), 1)
  h <- gpc_hierarchy(gpc_tte("time", "event"), gpc_numeric("score", threshold = 0.5))
  fit <- function(how) btd(~ x1 + x2 + x3, d, h, quiet = TRUE,
                           control = btd_control(evaluation = how))
  ex <- fit("exact")
  fa <- fit("expansion")
  expect_identical(ex$evaluation, "exact")
  expect_identical(fa$evaluation, "expansion")
  expect_equal(coef(fa), coef(ex), tolerance = 1e-8)
  expect_equal(sqrt(diag(vcov(fa))), sqrt(diag(vcov(ex))), tolerance = 1e-8)
  expect_identical(fit("auto")$evaluation, "expansion")
  expect_error(btd_control(evaluation = "fast"), class = "korvat_error_argument")
})
