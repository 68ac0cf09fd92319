# Power by simulation against the closed form of a normal shift, and its
# reproducibility.

# One normal endpoint shifted by delta: the probabilistic index is
# Phi(delta / sqrt(2)), and each subject's projection is Phi of its value
# against the other group, whose variance is an integral.
closed_form_power <- function(n, delta, alpha = 0.05) {
  p <- pnorm(delta / sqrt(2))
  e2 <- integrate(function(x) pnorm(x)^2 * dnorm(x - delta), -Inf, Inf)$value
  v <- e2 - p^2
  se <- sqrt(8 * v / n)   # net benefit = 2 p - 1, both groups alike
  nb <- 2 * p - 1
  z <- qnorm(1 - alpha / 2)
  pnorm(nb / se - z) + pnorm(-nb / se - z)
}

gen_shift <- function(n, delta = 0.5) {
  data.frame(arm = factor(rep(c("control", "active"), each = n), c("control", "active")),
             y = rnorm(2 * n, mean = rep(c(0, delta), each = n)))
}

test_that("simulated power agrees with the closed form within Monte Carlo error", {
  h <- gpc_hierarchy(gpc_numeric("y"))
  pw <- gpc_power(h, gen_shift, n = c(30, 60), n_sim = 400, seed = 42, progress = FALSE)
  expect_named(pw$power, c("n", "power", "mc_se", "mean_estimate", "mean_estimate_se", "n_sim"))
  cf <- vapply(c(30, 60), closed_form_power, numeric(1), delta = 0.5)
  expect_true(all(abs(pw$power$power - cf) < 3.5 * pw$power$mc_se))
  expect_true(all(abs(pw$power$mean_estimate - (2 * pnorm(0.5 / sqrt(2)) - 1)) <
                    4 * pw$power$mean_estimate_se))
  # under no difference the power is the size of the test
  null <- gpc_power(h, gen_shift, n = 40, n_sim = 400, seed = 1, progress = FALSE, delta = 0)
  expect_true(abs(null$power$power - 0.05) < 3.5 * sqrt(0.05 * 0.95 / 400))
})

test_that("a seed reproduces the simulations, with or without a cluster", {
  h <- gpc_hierarchy(gpc_numeric("y"))
  a <- gpc_power(h, gen_shift, n = 20, n_sim = 30, seed = 7, statistic = "win_ratio",
                 progress = FALSE)
  set.seed(3); before <- runif(1)
  set.seed(3)
  b <- gpc_power(h, gen_shift, n = 20, n_sim = 30, seed = 7, statistic = "win ratio",
                 progress = FALSE)
  expect_identical(runif(1), before)  # the session's stream is left alone
  expect_identical(a$power, b$power)
  cl <- suite_cluster()
  c2 <- gpc_power(h, gen_shift, n = 20, n_sim = 30, seed = 7, statistic = "win ratio",
                  cluster = cl, progress = FALSE)
  expect_equal(c2$power, a$power)
})

test_that("the permutation test and the sample size search", {
  h <- gpc_hierarchy(gpc_numeric("y"))
  pp <- gpc_power(h, gen_shift, n = 15, n_sim = 20, inference = "permutation", n_perm = 99,
                  seed = 2, progress = FALSE, delta = 1.5)
  expect_gt(pp$power$power, 0.5)
  ss <- gpc_sample_size(h, gen_shift, power = 0.8, n_range = c(10, 120), n_sim = 60, seed = 4,
                        progress = FALSE)
  tried <- ss$power
  expect_true(ss$n_required %in% tried$n)
  expect_gte(tried$power[tried$n == ss$n_required], 0.8)
  below <- tried$n < ss$n_required
  expect_true(all(tried$power[below] < 0.8))
  expect_true(any(tried$n == ss$n_required - 1L) || ss$n_required == 10L)
  out <- capture.output(print(ss))
  expect_true(any(grepl("Smallest size", out)))
  expect_warning(gpc_sample_size(h, gen_shift, power = 0.99, n_range = c(8, 9), n_sim = 20,
                                 seed = 1, progress = FALSE), class = "korvat_warning_simulation")
})

test_that("power arguments are checked with classed errors", {
  h <- gpc_hierarchy(gpc_numeric("y"))
  expect_error(gpc_power(h, "gen", n = 10), class = "korvat_error_argument")
  expect_error(gpc_power(h, gen_shift, n = 1), class = "korvat_error_argument")
  expect_error(gpc_power(h, gen_shift, n = 10, statistic = "odds"), class = "korvat_error_argument")
  expect_error(gpc_power(h, gen_shift, n = 10, statistic = "win ratio", inference = "permutation"),
               class = "korvat_error_argument")
  expect_error(gpc_power(h, function(n) data.frame(y = 1:n), n = 10, n_sim = 2, progress = FALSE),
               class = "korvat_error_argument")
  expect_error(gpc_sample_size(h, gen_shift, n_range = c(50, 10)), class = "korvat_error_argument")
})
