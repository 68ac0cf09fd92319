# How a fit ends: at the optimum to the precision of the arithmetic (large
# cohorts, where no step can change the log-likelihood beyond rounding), by a
# failed line search, or at the iteration limit; and what the user is told.

test_that("a large fit at the optimum to rounding precision ends converged, without wasted trials", {
  # 2,000 subjects, about 2 million pairs. With tol = 0 the gradient test can
  # never end the run: it must end because the Newton step's predicted gain is
  # below what the log-likelihood's rounding resolves, not after ten failed
  # trials.
  set.seed(3)
  n <- 2000
  d <- data.frame(arm = rbinom(n, 1, 0.5), age = round(rnorm(n, 60, 10)))
  d$score <- round(0.5 * d$arm - 0.03 * d$age + rnorm(n), 1)
  h <- gpc_numeric("score")
  expect_no_warning(fit <- btd(~ arm + age, data = d, hierarchy = h, path = "compact",
                               quiet = TRUE, control = btd_control(tol = 0)))
  expect_true(fit$converged)
  expect_equal(fit$optimizer$stop, "converged")
  tr <- fit$optimizer$trials_per_iter
  expect_false(10L %in% tr)
  expect_equal(fit$optimizer$n_full_evals, length(tr) + 1L)
  ref <- btd(~ arm + age, data = d, hierarchy = h, path = "compact", quiet = TRUE)
  expect_equal(coef(fit), coef(ref), tolerance = 1e-9)
})

test_that("the warning says whether the line search failed or the iteration limit was hit", {
  X <- matrix(c(0, 1, 2), 3, 1, dimnames = list(NULL, "x"))
  opt <- list(converged = FALSE, n_iter = 8L, grad_norm = 1e-4, trials_per_iter = c(1L, 2L, 10L),
              neg_hessian = diag(2), beta = 0.1, log_delta = 0)
  dx <- korvat:::diagnose_fit(opt, X, TRUE, 100L)
  expect_equal(dx$stop, "stalled")
  expect_warning(korvat:::report_fit_problems(dx, opt, list(singular = FALSE)),
                 "stopped at iteration 8 because no damped Newton step improved.*will not help",
                 class = "korvat_warning_convergence")
  opt$trials_per_iter <- c(1L, 1L)
  opt$n_iter <- 2L
  dx <- korvat:::diagnose_fit(opt, X, TRUE, 2L)
  expect_equal(dx$stop, "limit")
  expect_warning(korvat:::report_fit_problems(dx, opt, list(singular = FALSE)),
                 "did not converge after 2 iterations, the limit set by `max_iter`.*larger `max_iter`",
                 class = "korvat_warning_convergence")
  # end to end: the iteration limit
  d <- make_cohort(40, seed = 7)
  df <- data.frame(d$data, d$X)
  expect_warning(f1 <- btd(~ arm + age, data = df, hierarchy = gpc_tte("os", "os_ev"),
                           control = btd_control(max_iter = 1)), "the limit set by `max_iter`")
  expect_equal(f1$optimizer$stop, "limit")
  expect_false(f1$converged)
})
