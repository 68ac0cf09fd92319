# Explicit-pair model routines against a likelihood written in R.

small_pairs <- function(n = 30, m = 200, p = 2, seed = 11) {
  set.seed(seed)
  X <- matrix(round(rnorm(n * p), 2), n, p)
  i <- sample(n, m, replace = TRUE)
  j <- sample(n, m, replace = TRUE)
  keep <- i != j
  W <- sample(c(-1L, 0L, 1L), m, replace = TRUE, prob = c(0.4, 0.2, 0.4))
  list(X = X, i = i[keep], j = j[keep], W = W[keep])
}

test_that("cpp_btd_eval matches the R likelihood and its numerical derivatives", {
  d <- small_pairs()
  for (use_delta in c(TRUE, FALSE)) {
    for (theta in list(c(0.3, -0.2, -0.5), c(-1.1, 0.7, 0.8), c(0, 0, 0))) {
      if (!use_delta) theta <- theta[1:2]
      ev <- kv("cpp_btd_eval", d$X, d$i, d$j, d$W, theta[1:2],
               if (use_delta) theta[3] else 0, use_delta, TRUE)
      # centring does not change the likelihood, so the uncentred X serves here
      fn <- function(th) r_loglik(th, d$X, d$i, d$j, d$W, use_delta)
      expect_equal(ev$loglik, fn(theta), tolerance = 1e-12)
      expect_equal(ev$grad, num_grad(fn, theta), tolerance = 1e-7)
      expect_equal(ev$neg_hessian, -num_hessian(fn, theta), tolerance = 1e-5)
      expect_identical(ev$neg_hessian, t(ev$neg_hessian))
    }
  }
  ev <- kv("cpp_btd_eval", d$X, d$i, d$j, d$W, c(0.1, 0.2), 5, FALSE, FALSE)
  expect_length(ev$grad, 2)
  expect_equal(dim(ev$neg_hessian), c(0L, 0L))
  expect_identical(ev, kv("cpp_btd_eval", d$X, d$i, d$j, d$W, c(0.1, 0.2), -3, FALSE, FALSE))
})

test_that("the guarded branches agree with the direct formulas around |f| and |log_delta| of 40", {
  X <- matrix(c(0, 1), 2, 1)  # centred: -0.5, 0.5; f = -beta / 2 for the pair (1, 2)
  # reversed pair (2, 1): f = beta / 2
  for (f in c(39.999, 40, 40.001, 100)) {
    for (ld in c(-40.001, -40, -39.9, 0, 39.9, 40, f, 45)) {
      for (W in -1:1) {
        theta <- c(2 * f, ld)
        ev <- kv("cpp_btd_eval", X, 2L, 1L, W, theta[1], ld, TRUE, TRUE)
        fn <- function(th) {
          ff <- th[1] / 2; l <- th[2]
          M <- max(ff, l)
          L <- M + log(exp(ff - M) + exp(-ff - M) + exp(l - M))
          (if (W == 1) ff else if (W == -1) -ff else l) - L
        }
        expect_equal(ev$loglik, fn(theta), tolerance = 1e-12, info = paste(f, ld, W))
        expect_equal(ev$grad, num_grad(fn, theta, 1e-4), tolerance = 1e-6, info = paste(f, ld, W))
      }
    }
  }
  # no tie parameter: f = 100 and 800 stay finite
  ev <- kv("cpp_btd_eval", X, 2L, 1L, -1L, 200, 0, FALSE, TRUE)
  expect_equal(ev$loglik, -200)
  expect_equal(ev$grad, -1)  # (W - (pA - pB)) / 2 * (x2 - x1) with pA - pB = 1
  ev <- kv("cpp_btd_eval", X, 2L, 1L, 1L, 1600, 0, FALSE, TRUE)
  expect_equal(ev$loglik, 0)
  expect_equal(c(ev$grad, ev$neg_hessian), c(0, 0))
  ev <- kv("cpp_btd_eval", X, 2L, 1L, -1L, 1600, 0, FALSE, TRUE)
  expect_true(is.finite(ev$loglik))
  expect_equal(ev$loglik, -1600)
})

test_that("kernel edge cases: ties without delta, self pairs, no pairs", {
  X <- matrix(c(0, 1, 3), 3, 1)
  ev <- kv("cpp_btd_eval", X, 1L, 2L, 0L, 0.4, 0, FALSE, TRUE)
  f <- -0.2
  expect_equal(ev$loglik, -log(exp(f) + exp(-f)))
  # a pair of a subject with itself adds only to the likelihood and the tie terms
  ev <- kv("cpp_btd_eval", X, 2L, 2L, 0L, 0.4, log(0.5), TRUE, TRUE)
  expect_equal(ev$loglik, -log(2.5) + log(0.5))
  expect_equal(ev$grad, c(0, 1 - 0.5 / 2.5))
  expect_equal(ev$neg_hessian, matrix(c(0, 0, 0, (2 / 2.5) * (0.5 / 2.5)), 2))
  ev <- kv("cpp_btd_eval", X, integer(), integer(), integer(), 0.4, 0, TRUE, TRUE)
  expect_equal(ev, list(loglik = 0, grad = c(0, 0), neg_hessian = matrix(0, 2, 2)))
  # a covariate with no columns and the tie parameter alone
  ev <- kv("cpp_btd_eval", matrix(0, 3, 0), 1L, 2L, 0L, numeric(), 0, TRUE, TRUE)
  expect_equal(ev$loglik, log(1) - log(3))
})

test_that("shifting a covariate column or reversing pairs changes nothing", {
  d <- small_pairs()
  a <- kv("cpp_btd_eval", d$X, d$i, d$j, d$W, c(0.3, -0.2), -0.5, TRUE, TRUE)
  b <- kv("cpp_btd_eval", d$X + rep(c(100, -7), each = nrow(d$X)), d$i, d$j, d$W,
          c(0.3, -0.2), -0.5, TRUE, TRUE)
  r <- kv("cpp_btd_eval", d$X, d$j, d$i, -d$W, c(0.3, -0.2), -0.5, TRUE, TRUE)
  expect_equal(b, a, tolerance = 1e-10)
  expect_equal(r, a, tolerance = 1e-12)
})

test_that("a pair list longer than one run between interrupt checks counts every pair once", {
  # 70000 pairs: the routines take them in runs of 65536
  d <- small_pairs(n = 300, m = 70500)
  m <- length(d$i)
  s1 <- seq_len(40000)
  s2 <- seq.int(40001, m)
  dat <- cbind(round(rnorm(300), 1), rbinom(300, 1, 0.5))
  h <- list(rule(col = 0L), rule(col = 1L))
  score <- function(s) kv("cpp_score_segment", h, dat, d$i[s], d$j[s], integer())
  whole <- score(seq_len(m))
  expect_identical(whole, Map(c, score(s1), score(s2)))
  # the likelihood is a sum over pairs
  ev <- function(s) kv("cpp_btd_eval", d$X, d$i[s], d$j[s], d$W[s], c(0.3, -0.2), -0.5, TRUE, TRUE)
  expect_equal(ev(seq_len(m)), Map(`+`, ev(s1), ev(s2)), tolerance = 1e-12)
  # the sandwich does not depend on the order of the list
  o <- c(s2, s1)
  vc <- function(o) kv("cpp_vcov_btd", d$X, d$i[o], d$j[o], d$W[o], c(0.3, -0.2), -0.5, TRUE)
  expect_equal(vc(o), vc(seq_len(m)), tolerance = 1e-12)
})

test_that("cpp_fit_btd finds the maximum that optim finds", {
  set.seed(5)
  n <- 120
  X <- cbind(rnorm(n), rbinom(n, 1, 0.5), runif(n))
  ap <- kv("cpp_all_pairs", n)
  sel <- sample(length(ap$i), 3000)
  i <- ap$i[sel]; j <- ap$j[sel]
  eta <- drop(X %*% c(0.8, -0.5, 0.3))
  f <- (eta[i] - eta[j]) / 2
  u <- runif(length(i)); s <- exp(f) + exp(-f) + 0.6
  W <- ifelse(u < exp(f) / s, 1L, ifelse(u < (exp(f) + 0.6) / s, 0L, -1L))
  for (use_delta in c(TRUE, FALSE)) {
    q <- 3 + use_delta
    fit <- kv("cpp_fit_btd", X, i, j, W, use_delta, rep(0, 3), 0, 100L, 1e-10, 1e-3, FALSE)
    expect_true(fit$converged)
    ref <- optim(rep(0, q), function(th) -r_loglik(th, X, i, j, W, use_delta),
                 function(th) -num_grad(function(t) r_loglik(t, X, i, j, W, use_delta), th),
                 method = "BFGS", control = list(reltol = 1e-15, maxit = 1000))
    expect_equal(c(fit$beta, if (use_delta) fit$log_delta), ref$par, tolerance = 1e-6)
    expect_equal(fit$loglik, -ref$value, tolerance = 1e-10)
    expect_named(fit, c("beta", "log_delta", "loglik", "converged", "n_iter", "grad_norm",
                        "lambda_end", "neg_hessian", "trials_per_iter", "n_full_evals",
                        "n_grad_evals"))
    ev <- kv("cpp_btd_eval", X, i, j, W, fit$beta, if (use_delta) fit$log_delta else 0,
             use_delta, TRUE)
    expect_equal(fit$loglik, ev$loglik)
    expect_equal(fit$neg_hessian, ev$neg_hessian)
    if (!use_delta) expect_true(is.na(fit$log_delta))
  }
})

test_that("optimiser bookkeeping: no iterations, starting at the optimum, stalls, trace", {
  d <- small_pairs()
  fit <- kv("cpp_fit_btd", d$X, d$i, d$j, d$W, TRUE, c(0, 0), 0, 0L, 1e-8, 1e-3, FALSE)
  expect_equal(fit$n_iter, 0L)
  expect_equal(fit$n_full_evals, 1L)
  expect_equal(fit$trials_per_iter, integer())
  expect_equal(fit$n_grad_evals, 0L)
  expect_false(fit$converged)
  best <- kv("cpp_fit_btd", d$X, d$i, d$j, d$W, TRUE, c(0, 0), 0, 100L, 1e-8, 1e-3, FALSE)
  again <- kv("cpp_fit_btd", d$X, d$i, d$j, d$W, TRUE, best$beta, best$log_delta, 100L, 1e-8,
              1e-3, FALSE)
  expect_equal(again[c("n_iter", "n_full_evals", "trials_per_iter")],
               list(n_iter = 1L, n_full_evals = 1L, trials_per_iter = integer()))
  expect_true(again$converged)
  # a gradient tolerance nothing can reach: at the optimum the Newton step
  # predicts a gain below the log-likelihood's rounding, so the run ends
  # converged before spending an evaluation on a trial
  prec <- kv("cpp_fit_btd", d$X, d$i, d$j, d$W, TRUE, best$beta, best$log_delta, 100L, -1,
             1e-3, FALSE)
  expect_equal(prec[c("n_iter", "n_full_evals", "trials_per_iter", "converged")],
               list(n_iter = 1L, n_full_evals = 1L, trials_per_iter = integer(), converged = TRUE))
  expect_equal(prec$beta, best$beta)
  # iteration limit
  lim <- kv("cpp_fit_btd", d$X, d$i, d$j, d$W, TRUE, c(3, 3), 0, 2L, 1e-12, 1e-3, FALSE)
  expect_equal(lim$n_iter, 2L)
  expect_false(lim$converged)
  # trace lines: iterations 1 to 3, then every tenth
  out <- capture.output(res <- kv("cpp_fit_btd", d$X, d$i, d$j, d$W, TRUE, c(0, 0), 0, 2L,
                                  1e-12, 1e-3, TRUE))
  expect_length(out, 2)
  expect_match(out[1], "^  iter 1: loglik = -[0-9.]+  \\|g\\| = [0-9.e+-]+  lambda = 0.001$")
  expect_match(out[2], "lambda = 0.000333333$|lambda = 0.00[0-9]+$")
})

test_that("candidates spanning more than 200 are refused without an evaluation", {
  # every pair won by the larger x: the likelihood rises without bound in beta;
  # from a start at the edge of the allowed range every step is screened out
  X <- matrix(as.numeric(1:20), 20, 1)
  ap <- kv("cpp_all_pairs", 20L)
  fit <- kv("cpp_fit_btd", X, ap$i, ap$j, rep(-1L, length(ap$i)), FALSE, 200 / 19 - 1e-9, 0,
            50L, 1e-10, 1e-3, FALSE)
  expect_equal(fit$trials_per_iter, 10L)
  expect_equal(fit$n_full_evals, 1L)
  expect_equal(fit$lambda_end, 1e-3 * 5^10)
  expect_equal(fit$n_iter, 1L)
})

test_that("complete separation keeps the coefficients bounded", {
  X <- matrix(as.numeric(1:20), 20, 1)
  ap <- kv("cpp_all_pairs", 20L)
  fit <- kv("cpp_fit_btd", X, ap$i, ap$j, rep(-1L, length(ap$i)), FALSE, 0, 0, 200L, 1e-10,
            1e-3, FALSE)
  expect_true(is.finite(fit$beta))
  expect_lte(abs(fit$beta) * 19 / 2, 100 + 1e-8)
})

test_that("cpp_vcov_btd gives the inverse information and the sandwich computed in R", {
  d <- small_pairs()
  for (use_delta in c(TRUE, FALSE)) {
    beta <- c(0.2, -0.1); ld <- -0.7
    v <- kv("cpp_vcov_btd", d$X, d$i, d$j, d$W, beta, ld, use_delta)
    ev <- kv("cpp_btd_eval", d$X, d$i, d$j, d$W, beta, ld, use_delta, TRUE)
    expect_equal(v$V_model, solve(ev$neg_hessian), tolerance = 1e-12)
    expect_false(v$singular)
    m <- length(d$i); n <- nrow(d$X)
    expect_equal(v$A * m, ev$neg_hessian)
    # scores in R: per pair gradient, added to both subjects; each pair's own
    # outer product, counted twice in U'U, is taken out once
    Xc <- scale(d$X, scale = FALSE)
    eta <- drop(Xc %*% beta); f <- (eta[d$i] - eta[d$j]) / 2
    delta <- if (use_delta) exp(ld) else 0
    s <- exp(f) + exp(-f) + delta
    pA <- exp(f) / s; pB <- exp(-f) / s; pT <- delta / s
    sc <- ((d$W - (pA - pB)) / 2) * (Xc[d$i, ] - Xc[d$j, ])
    if (use_delta) sc <- cbind(sc, (d$W == 0) - pT)
    U <- matrix(0, n, ncol(sc))
    for (k in seq_len(m)) {
      U[d$i[k], ] <- U[d$i[k], ] + sc[k, ]
      U[d$j[k], ] <- U[d$j[k], ] + sc[k, ]
    }
    B <- (n / m)^2 * (crossprod(U) - crossprod(sc)) / n
    Ainv <- solve(ev$neg_hessian / m)
    expect_equal(v$B, B, tolerance = 1e-12)
    expect_equal(v$V_sandwich, Ainv %*% B %*% t(Ainv) / n, tolerance = 1e-10)
    r <- kv("cpp_vcov_btd", d$X, d$j, d$i, -d$W, beta, ld, use_delta)
    expect_equal(r, v, tolerance = 1e-10)
  }
})

test_that("a constant covariate makes the information singular and falls back to the pseudo-inverse", {
  d <- small_pairs()
  X <- cbind(d$X, 5)
  v <- kv("cpp_vcov_btd", X, d$i, d$j, d$W, c(0.2, -0.1, 1), -0.7, TRUE)
  expect_true(v$singular)
  expect_equal(unname(v$V_model[3, ]), rep(0, 4), tolerance = 1e-10)
  expect_equal(unname(v$V_sandwich[, 3]), rep(0, 4), tolerance = 1e-10)
  ok <- kv("cpp_vcov_btd", d$X, d$i, d$j, d$W, c(0.2, -0.1), -0.7, TRUE)
  expect_equal(v$V_model[-3, -3], ok$V_model, tolerance = 1e-8)
})

test_that("model routines reject input they cannot use, before any work", {
  d <- small_pairs(n = 5, m = 10)
  X <- d$X; i <- d$i; j <- d$j; W <- d$W
  for (r in c("cpp_btd_eval", "cpp_vcov_btd")) {
    call <- function(X = d$X, i = d$i, j = d$j, W = d$W, beta = c(0, 0), ud = TRUE) {
      if (r == "cpp_btd_eval") kv(r, X, i, j, W, beta, 0, ud, TRUE) else kv(r, X, i, j, W, beta, 0, ud)
    }
    expect_error(call(i = replace(i, 1, 6L)), "i must hold subject numbers between 1 and 5")
    expect_error(call(j = replace(j, 2, 0L)), "j must hold subject numbers")
    expect_error(call(i = replace(i, 1, NA)), "element 1 is NA")
    expect_error(call(j = j[-1]), "j must have at least")
    expect_error(call(W = W[-1]), "W must have at least")
    expect_error(call(W = replace(W, 3, 2L)), "W must hold outcomes -1, 0 or 1")
    expect_error(call(W = replace(W, 3, NA)), "W must hold outcomes -1, 0 or 1 \\(element 3 is NA\\)")
    expect_error(call(beta = 0), "beta must have one element per column of X \\(2\\), not 1")
    expect_error(call(X = matrix(0, 0, 2), i = integer(), j = integer(), W = integer()),
                 "X must have at least one row")
    expect_error(call(X = matrix(0, 5, 0), beta = numeric(), ud = FALSE),
                 "the model has no parameter")
  }
  expect_error(kv("cpp_fit_btd", X, i, j, W, TRUE, 0, 0, 10L, 1e-8, 1e-3, FALSE),
               "beta_start must have one element per column of X")
  expect_error(kv("cpp_fit_btd", X, i, j, replace(W, 1, 5L), TRUE, c(0, 0), 0, 10L, 1e-8, 1e-3,
                  FALSE), "W must hold outcomes")
  expect_error(kv("cpp_vcov_btd", X, integer(), integer(), integer(), c(0, 0), 0, TRUE),
               "i is empty: the covariance needs at least one pair")
})
