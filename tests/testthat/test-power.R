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

# The Wald test of one trial from a plain loop over its pairs: projections,
# their covariance, the delta method on the log win ratio, and half a pair
# added to the wins and the losses when none is lost (or none won).
loop_p_value <- function(y, g, statistic) {
  ref <- y[g == levels(g)[1]]; trt <- y[g == levels(g)[2]]
  n1 <- length(ref); n2 <- length(trt)
  win <- outer(trt, ref, ">") + 0; loss <- outer(trt, ref, "<") + 0
  wt <- rowMeans(win); lt <- rowMeans(loss); wr <- colMeans(win); lr <- colMeans(loss)
  pw <- mean(wt); pl <- mean(lt)
  vw <- var(wt) / n2 + var(wr) / n1; vl <- var(lt) / n2 + var(lr) / n1
  cwl <- cov(wt, lt) / n2 + cov(wr, lr) / n1
  se_nb <- sqrt(max(vw + vl - 2 * cwl, 0))
  nb <- pw - pl
  if (se_nb == 0 && nb != 0) return(0)   # one group wins every pair
  if (statistic == "net benefit") return(2 * pnorm(-abs(nb / se_nb)))
  if (pw == 0 || pl == 0) { pw <- pw + 0.5 / (n1 * n2); pl <- pl + 0.5 / (n1 * n2) }
  se <- sqrt(max(vw / pw^2 + vl / pl^2 - 2 * cwl / (pw * pl), 0))
  2 * pnorm(-abs(log(pw / pl) / se))
}

test_that("trials with no pair lost count as the tests they are", {
  h <- gpc_hierarchy(gpc_numeric("y"))
  n_sim <- 150
  gen <- function(n) gen_shift(n, delta = 2.5)
  pw <- gpc_power(h, gen, n = 6, n_sim = n_sim, seed = 5, statistic = "win ratio", progress = FALSE)
  # the same trials, from the same streams, tested by the loop above
  p <- korvat:::with_rng(function() { RNGkind("L'Ecuyer-CMRG"); set.seed(5) }, {
    s <- .Random.seed
    vapply(seq_len(n_sim), function(b) {
      if (b > 1) s <<- parallel::nextRNGStream(s)
      assign(".Random.seed", s, envir = globalenv())
      d <- gen(6)
      loop_p_value(d$y, d$arm, "win ratio")
    }, numeric(1))
  })
  expect_equal(pw$power$power, mean(p < 0.05))
  expect_equal(pw$power$n_sim, n_sim)
  expect_gt(pw$extreme[[1]], 0)   # the fixture has trials without a lost pair
  expect_match(paste(capture.output(print(pw)), collapse = "\n"), "continuity-corrected")
  # the mean estimate is that of the finite win ratios
  expect_true(is.finite(pw$power$mean_estimate))
})

test_that("strata reach every trial as in win_statistics", {
  h <- gpc_hierarchy(gpc_numeric("y", threshold = 0.2))
  set.seed(12)
  fixed <- data.frame(arm = factor(rep(c("c", "t"), each = 20), c("c", "t")),
                      site = rep(c("s1", "s2"), 20), y = round(rnorm(40, rep(c(0, 0.4), each = 20)), 1))
  # every trial is the same data: the power is 0 or 1 and the mean estimate
  # that of the one analysis
  same <- function(n) fixed
  for (w in c("size", "inverse variance")) {
    ws <- win_statistics(h, fixed, group = "arm", strata = "site", weights = w)
    for (st in c("net benefit", "win ratio")) {
      pw <- gpc_power(h, same, n = 20, n_sim = 3, seed = 1, statistic = st, strata = "site",
                      weights = w, progress = FALSE)
      e <- ws$estimates[ws$estimates$statistic == st, ]
      expect_equal(pw$power$mean_estimate, e$estimate)
      expect_equal(pw$power$power, as.numeric(e$p.value < 0.05))
    }
  }
  # a stratum without two subjects of a group gives no test, with the usual warning
  lopsided <- function(n) transform(fixed, site = ifelse(seq_len(40) == 1, "s3", site))
  expect_warning(gpc_power(h, lopsided, n = 20, n_sim = 2, seed = 1, strata = "site",
                           progress = FALSE), class = "korvat_warning_simulation")
})

test_that("what generate returns is checked, trial by trial", {
  h <- gpc_hierarchy(gpc_numeric("y"))
  cases <- list(
    list(gen = function(n) as.list(gen_shift(n)), msg = "trial 1 \\(n = 5 per group\\).*data frame"),
    list(gen = function(n) gen_shift(50), msg = "trial 1 \\(n = 5 per group\\).*must return n = 5"),
    list(gen = function(n) gen_shift(n + 3), msg = "returned 8 and 8 subjects"),
    list(gen = function(n) transform(gen_shift(n), y = NULL, z = 1), msg = "lack the column \"y\""),
    list(gen = function(n) {
      d <- gen_shift(n)
      if (runif(1) < 0.5) d$arm <- factor(rep(c("A", "B"), each = n))
      d
    }, msg = "trial [0-9]+ \\(n = 5.*the group column \"arm\" holds .* where the first trial had"),
    list(gen = function(n) transform(gen_shift(n), arm = "one"), msg = "has 1 levels"),
    list(gen = function(n) transform(gen_shift(n), y = as.character(y)),
         msg = "trial 1 .*must be numeric"))
  for (k in seq_along(cases)) {
    err <- tryCatch(gpc_power(h, cases[[k]]$gen, n = 5, n_sim = 10, seed = 3, progress = FALSE),
                    error = identity)
    expect_s3_class(err, "korvat_error_generate")
    expect_match(conditionMessage(err), "^`generate` in trial", info = k)
    expect_match(conditionMessage(err), cases[[k]]$msg, info = k)
  }
  # an error inside generate, re-raised with its trial and size
  fails <- function(n) if (n == 10) stop("no data for ", n) else gen_shift(n)
  err <- tryCatch(gpc_power(h, fails, n = c(5, 10), n_sim = 4, seed = 3, progress = FALSE),
                  error = identity)
  expect_s3_class(err, "korvat_error_generate")
  expect_match(conditionMessage(err), "trial 1 \\(n = 10 per group\\): it stopped with: no data for 10")
  expect_identical(c(err$trial, err$n), c(1L, 10L))
  expect_s3_class(err$parent, "simpleError")
  # the same from a cluster's workers
  cl <- suite_cluster()
  bad <- function(n) data.frame(arm = rep(c("control", "active"), each = n + 1), y = 0)
  expect_error(gpc_power(h, bad, n = 5, n_sim = 4, seed = 3, progress = FALSE, cluster = cl),
               "returned 6 and 6 subjects", class = "korvat_error_generate")
})

test_that("every argument error names its argument", {
  h <- gpc_hierarchy(gpc_numeric("y"))
  cases <- list(
    list(quote(gpc_power(h, gen_shift)), "`n` is required"),
    list(quote(gpc_power(h, gen_shift, n = 2.5)), "`n` must be group sizes"),
    list(quote(gpc_power(h, gen_shift, n = c(10, NA))), "`n` must be group sizes"),
    list(quote(gpc_power(h, gen_shift, n = 10, seed = 1e10)), "`seed` must be a whole number"),
    list(quote(gpc_power(h, gen_shift, n = 10, seed = 1.5)), "`seed` must be a whole number"),
    list(quote(gpc_power(h, gen_shift, n = 10, ref = "placebo", n_sim = 2)), "`ref` must be one of"),
    list(quote(gpc_power(h, gen_shift, n = 10, strata = 3)), "`strata` must be"),
    list(quote(gpc_sample_size(h, gen_shift)), "`n_range` is required"),
    list(quote(gpc_sample_size(h, gen_shift, n_range = c(1, 10))), "`n_range` must be group sizes"),
    list(quote(gpc_sample_size(h, gen_shift, n_range = c(10, 20), weights = "x")), "`weights` must be one of"))
  for (cs in cases) {
    err <- tryCatch(eval(cs[[1]]), error = identity)
    expect_s3_class(err, "korvat_error")
    expect_match(conditionMessage(err), cs[[2]], fixed = TRUE, info = deparse(cs[[1]]))
  }
})

test_that("the size found comes with the sizes within Monte Carlo error of the target", {
  h <- gpc_hierarchy(gpc_numeric("y"))
  ss <- gpc_sample_size(h, gen_shift, power = 0.8, n_range = c(10, 120), n_sim = 60, seed = 4,
                        progress = FALSE)
  iv <- ss$n_interval
  expect_named(iv, c("lower", "upper"))
  tried <- ss$power
  at <- function(n) tried[tried$n == n, ]
  z <- qnorm(0.975)
  expect_true(iv[["lower"]] <= ss$n_required && ss$n_required <= iv[["upper"]])
  # each end is where its Monte Carlo limit first reaches the target, the
  # size below it tried and short of it
  expect_gte(at(iv[["lower"]])$power + z * at(iv[["lower"]])$mc_se, 0.8)
  expect_gte(at(iv[["upper"]])$power - z * at(iv[["upper"]])$mc_se, 0.8)
  for (end in c("lower", "upper")) {
    below <- at(iv[[end]] - 1L)
    if (iv[[end]] > 10L) {
      expect_equal(nrow(below), 1L)
      sgn <- if (end == "lower") z else -z
      expect_lt(below$power + sgn * below$mc_se, 0.8)
    }
  }
  expect_match(paste(capture.output(print(ss)), collapse = "\n"),
               sprintf("within Monte Carlo error of the target \\(95%%\\): %d to %d per group",
                       iv[["lower"]], iv[["upper"]]))
})
