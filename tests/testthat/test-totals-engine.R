# The totals engine: fits from per-subject outcome totals and linear
# predictors, against the pair-by-pair reference routines and independent R
# computations.

# A cohort with a group of identical covariate rows (subjects 1-8).
totals_cohort <- function(n = 50, seed = 3, dup = TRUE) {
  co <- make_cohort(n, seed = seed)
  if (dup) co$X[2:8, ] <- matrix(co$X[1, ], 7, 3, byrow = TRUE)
  co
}

# Evaluation by the engine at (beta, ld): design, totals, records, merge.
totals_eval <- function(co, beta, ld, use_delta, collapse = TRUE, blocks = 3L, threads = 1L) {
  hd <- list(rules = co$h, data = co$data)
  tot <- korvat:::outcome_totals(hd, 4L, 1L)
  des <- kv("cpp_totals_design", co$X, integer(), collapse)
  wk <- korvat:::group_sums(tot$w, des$group, length(des$m))
  rec <- kv("cpp_totals_blocks", des$X, des$m, des$stratum_end, beta, ld, use_delta, TRUE, blocks,
            0L, block_count(des, blocks), threads)
  c(kv("cpp_totals_merge", rec, des$X, des$m, des$stratum_end, wk, tot$T, beta, ld, use_delta,
       TRUE), list(des = des, wk = wk, T = tot$T, rec = rec))
}

# Number of row blocks of a design: ask for a range past the end and read the
# bound from the error.
block_count <- function(des, blocks) {
  msg <- tryCatch(kv("cpp_totals_blocks", des$X, des$m, des$stratum_end, rep(0, ncol(des$X)), 0,
                     TRUE, FALSE, blocks, 0L, .Machine$integer.max, 1L),
                  error = function(e) conditionMessage(e))
  as.integer(sub(".*<= ([0-9]+) \\(the number.*", "\\1", msg))
}

test_that("the eta-only evaluation equals the pair-by-pair evaluation, guarded rows included", {
  co <- totals_cohort()
  n <- co$n
  ap <- kv("cpp_all_pairs", n)
  W <- kv("cpp_score_segment", co$h, co$data, ap$i, ap$j, integer())$W
  # the last beta puts some |f| beyond 40: those rows take the guarded formula
  for (beta in list(c(0.3, -0.2, 0.1), c(60, 1, -2))) {
    for (use_delta in c(TRUE, FALSE)) {
      for (collapse in c(TRUE, FALSE)) {
        ev <- totals_eval(co, beta, -0.4, use_delta, collapse)
        ref <- kv("cpp_btd_eval", co$X, ap$i, ap$j, W, beta, -0.4, use_delta, TRUE)
        expect_equal(ev$loglik, ref$loglik, tolerance = 1e-12)
        expect_equal(ev$grad, ref$grad, tolerance = 1e-10)
        expect_equal(ev$neg_hessian, ref$neg_hessian, tolerance = 1e-10)
        expect_equal(nrow(ev$des$X), if (collapse) nrow(unique(co$X)) else n)
      }
    }
  }
  expect_error(kv("cpp_totals_blocks", ev$des$X, ev$des$m, ev$des$stratum_end, rep(0, 3), 0, TRUE,
                  TRUE, 3L, 2L, 1L, 1L), "block_from and block_to must satisfy")
  expect_error(kv("cpp_totals_blocks", ev$des$X, ev$des$m[-1], ev$des$stratum_end, rep(0, 3), 0,
                  TRUE, TRUE, 3L, 0L, 1L, 1L), "m must have one multiplicity per row")
  expect_error(kv("cpp_totals_design", co$X, rep(1L, 3), TRUE), "strata must have one value")
  expect_error(kv("cpp_totals_design", co$X, c(NA, rep(1L, n - 1)), TRUE), "strata must not be missing")
})

test_that("block records computed in ranges, or by an R evaluator, merge to the same bits", {
  co <- totals_cohort(60, seed = 5)
  ev <- totals_eval(co, c(0.2, 0.1, -0.3), -0.2, TRUE, blocks = 5L)
  d <- ev$des
  nb <- ncol(ev$rec)
  expect_gt(nb, 2)
  parts <- cbind(
    kv("cpp_totals_blocks", d$X, d$m, d$stratum_end, c(0.2, 0.1, -0.3), -0.2, TRUE, TRUE, 5L,
       0L, 2L, 2L),
    kv("cpp_totals_blocks", d$X, d$m, d$stratum_end, c(0.2, 0.1, -0.3), -0.2, TRUE, TRUE, 5L,
       2L, nb, 1L))
  expect_identical(parts, ev$rec)
  fit_with <- function(evaluator, threads = 1L)
    kv("cpp_totals_fit", d$X, d$m, d$stratum_end, ev$wk, ev$T, TRUE, rep(0, 3), 0, 100L, 1e-10,
       1e-3, FALSE, 5L, threads, evaluator, 1L)
  local <- fit_with(NULL)
  calls <- 0L
  remote <- fit_with(function(beta, log_delta, need_info) {
    calls <<- calls + 1L
    kv("cpp_totals_blocks", d$X, d$m, d$stratum_end, beta, log_delta, TRUE, need_info, 5L, 0L,
       nb, 2L)
  })
  expect_identical(remote, local)
  expect_equal(calls, local$n_full_evals)
  expect_error(fit_with(function(...) matrix(0, 2, 2)), "must return a 21 x [0-9]+ matrix")
  expect_error(fit_with("f"), "evaluator must be NULL or a function")
})

test_that("btd's totals engine agrees with the reference routines, with and without ties", {
  for (dup in c(TRUE, FALSE)) {
    co <- totals_cohort(70, seed = 11, dup = dup)
    df <- data.frame(co$data, co$X)
    hh <- gpc_hierarchy(gpc_tte("os", "os_ev", threshold = 0.5), gpc_tte("pfs", "pfs_ev"),
                        gpc_numeric("qol", threshold = 0.2))
    for (ties in c(TRUE, FALSE)) {
      ctl <- btd_control(tol = 1e-12)
      new <- btd(~ arm + age + sex, df, hh, ties = ties, control = ctl, threads = 2)
      old <- btd(~ arm + age + sex, df, hh, ties = ties, control = ctl, threads = 2,
                 engine = "reference", path = "stream")
      expect_equal(coef(new), coef(old), tolerance = 1e-9)
      expect_equal(new$loglik, old$loglik, tolerance = 1e-12)
      expect_equal(vcov(new), vcov(old), tolerance = 1e-9)
      expect_equal(vcov(new, type = "model"), vcov(old, type = "model"), tolerance = 1e-9)
      expect_true(new$converged)
      # the covariance pass from a compact store gives the same
      cmp <- btd(~ arm + age + sex, df, hh, ties = ties, control = ctl, path = "compact")
      expect_equal(vcov(cmp), vcov(new), tolerance = 1e-12)
    }
  }
})

test_that("collapsed and uncollapsed designs agree; threads 1, 2 and 8 give identical bits", {
  co <- totals_cohort(80, seed = 2)
  co$X[, "age"] <- round(co$X[, "age"])  # few distinct rows
  hd <- list(rules = co$h, data = co$data)
  tot <- korvat:::outcome_totals(hd, 4L, 1L)
  fits <- lapply(c(TRUE, FALSE), function(collapse) {
    des <- kv("cpp_totals_design", co$X, integer(), collapse)
    wk <- korvat:::group_sums(tot$w, des$group, length(des$m))
    kv("cpp_totals_fit", des$X, des$m, des$stratum_end, wk, tot$T, TRUE, rep(0, 3), 0, 100L,
       1e-12, 1e-3, FALSE, 4L, 1L, NULL, 1L)
  })
  expect_lt(length(unique(apply(co$X, 1, paste, collapse = " "))), 30)
  # the optimiser may stop at slightly different points; evaluations at one
  # point agree to rounding
  expect_equal(fits[[1]]$beta, fits[[2]]$beta, tolerance = 1e-6)
  expect_equal(fits[[1]]$log_delta, fits[[2]]$log_delta, tolerance = 1e-6)
  for (use_delta in c(TRUE, FALSE)) {
    evs <- lapply(c(TRUE, FALSE), function(collapse)
      totals_eval(co, fits[[1]]$beta, fits[[1]]$log_delta, use_delta, collapse))
    expect_equal(evs[[1]]$loglik, evs[[2]]$loglik, tolerance = 1e-12)
    # near the optimum the gradient is itself close to 0: compare on the
    # scale of the log-likelihood, whose rounding it inherits
    expect_lt(max(abs(evs[[1]]$grad - evs[[2]]$grad)), 1e-10 * abs(evs[[2]]$loglik))
    expect_equal(evs[[1]]$neg_hessian, evs[[2]]$neg_hessian, tolerance = 1e-10)
  }

  df <- data.frame(co$data, co$X)
  hh <- gpc_hierarchy(gpc_tte("os", "os_ev"), gpc_numeric("qol"))
  by_threads <- lapply(c(1, 2, 8), function(th)
    btd(~ arm + age + sex, df, hh, threads = th, blocks = 8))
  for (f in by_threads[-1]) {
    expect_identical(coef(f), coef(by_threads[[1]]))
    expect_identical(vcov(f), vcov(by_threads[[1]]))
    expect_identical(f$loglik, by_threads[[1]]$loglik)
  }
})

test_that("with disjoint pairs the sandwich is the robust covariance of independent pairs", {
  co <- make_cohort(400, seed = 9)
  df <- data.frame(co$data, co$X)
  hh <- gpc_hierarchy(gpc_tte("os", "os_ev"), gpc_numeric("qol", threshold = 0.5))
  pairs <- cbind(seq(1, 399, 2), seq(2, 400, 2))
  for (ties in c(TRUE, FALSE)) {
    fit <- btd(~ arm + age, df, hh, pairs = pairs, ties = ties)
    hd <- korvat:::hierarchy_for_data(hh, df)
    W <- kv("cpp_score_segment", hd$rules, hd$data, pairs[, 1], pairs[, 2], integer())$W
    # independent-pairs robust covariance: A^-1 (sum of s s') A^-1, scores by hand
    X <- scale(as.matrix(df[, c("arm", "age")]), scale = FALSE)
    eta <- drop(X %*% fit$beta)
    f <- (eta[pairs[, 1]] - eta[pairs[, 2]]) / 2
    delta <- if (ties) exp(fit$log_delta) else 0
    s <- exp(f) + exp(-f) + delta
    pA <- exp(f) / s; pB <- exp(-f) / s; pT <- delta / s
    S <- ((W - (pA - pB)) / 2) * (X[pairs[, 1], ] - X[pairs[, 2], ])
    if (ties) S <- cbind(S, (W == 0) - pT)
    Ainv <- vcov(fit, type = "model")
    expect_equal(unname(vcov(fit)), unname(Ainv %*% crossprod(S) %*% Ainv), tolerance = 1e-10)
  }
  expect_error(btd(~ arm, df, hh, pairs = rbind(c(1, 2), c(3, 3))),
               class = "korvat_error_pairs")
  expect_error(kv("cpp_vcov_btd", co$X, c(1L, 3L), c(2L, 3L), c(1L, 0L), c(0, 0, 0), 0, TRUE),
               "compares subject 3 with itself")
})

test_that("on all pairs without ties the sandwich is the probabilistic index model's", {
  set.seed(4)
  n <- 30
  df <- data.frame(y = rnorm(n), x1 = rnorm(n), x2 = rbinom(n, 1, 0.5))
  df$y <- df$y + df$x1
  fit <- btd(~ x1 + x2, df, gpc_numeric("y"), ties = FALSE, control = btd_control(tol = 1e-12))
  # PIM with logit link: P(y_a > y_b) = expit((x_a - x_b)' beta); estimating
  # equations over all pairs; the middle term sums U_p U_r' over every two
  # pairs p, r sharing a subject (a pair with itself once).
  X <- as.matrix(df[, c("x1", "x2")])
  prs <- t(combn(n, 2))
  Z <- X[prs[, 1], ] - X[prs[, 2], ]
  I <- as.numeric(df$y[prs[, 1]] > df$y[prs[, 2]])
  mu <- plogis(drop(Z %*% fit$beta))
  U <- (I - mu) * Z
  A <- crossprod(Z * sqrt(mu * (1 - mu)))
  M <- matrix(0, 2, 2)
  for (p in seq_len(nrow(prs))) {
    share <- prs[, 1] %in% prs[p, ] | prs[, 2] %in% prs[p, ]
    M <- M + tcrossprod(U[p, ], colSums(U[share, , drop = FALSE]))
  }
  # without ties the model's pair score t (x_a - x_b) is exactly (I - mu) Z
  V <- solve(A) %*% M %*% solve(A)
  expect_equal(unname(vcov(fit)), unname(V), tolerance = 1e-8)
  ref <- btd(~ x1 + x2, df, gpc_numeric("y"), ties = FALSE, control = btd_control(tol = 1e-12),
             engine = "reference")
  expect_equal(vcov(ref), vcov(fit), tolerance = 1e-9)
})

test_that("strata restrict the pairs to within strata, as an explicit pair list does", {
  co <- totals_cohort(60, seed = 6)
  df <- data.frame(co$data, co$X, site = rep(c("a", "b", "c"), length.out = 60))
  df$site[c(5, 9)] <- "d"  # a stratum of two
  hh <- gpc_hierarchy(gpc_tte("os", "os_ev", threshold = 0.5), gpc_numeric("qol"))
  within <- do.call(rbind, lapply(split(seq_len(60), df$site), function(r) t(combn(r, 2))))
  for (ties in c(TRUE, FALSE)) {
    ctl <- btd_control(tol = 1e-12)
    fs <- btd(~ arm + age, df, hh, strata = "site", ties = ties, control = ctl)
    fp <- btd(~ arm + age, df, hh, pairs = within, ties = ties, control = ctl)
    expect_equal(fs$n_pairs, nrow(within))
    expect_equal(coef(fs), coef(fp), tolerance = 1e-9)
    expect_equal(fs$loglik, fp$loglik, tolerance = 1e-12)
    expect_equal(vcov(fs), vcov(fp), tolerance = 1e-9)
    expect_equal(vcov(fs, type = "model"), vcov(fp, type = "model"), tolerance = 1e-9)
  }
  expect_identical(coef(btd(~ arm + age, df, hh, strata = df$site, ties = FALSE, control = ctl)),
                   coef(fs))
  bad <- df$site
  bad[3] <- NA
  expect_error(btd(~ arm, df, hh, strata = bad), class = "korvat_error_strata")
  expect_error(btd(~ arm, df, hh, strata = bad), "missing values \\(rows 3\\)")
  expect_error(btd(~ arm, df, hh, strata = "nope"), "column \"nope\" is not in `data`")
  expect_error(btd(~ arm, df, hh, strata = 1:3), "one value per row of `data` \\(60\\), not 3")
  expect_error(btd(~ arm, df, hh, strata = "site", engine = "reference"),
               "`strata` needs the totals engine")
  expect_error(btd(~ arm, df, hh, strata = seq_len(60)), "no stratum holds two subjects")
})

test_that("every vector variant of the evaluation gives the same sums to rounding", {
  co <- make_cohort(90, seed = 8)  # 90 rows: vector loops end with a remainder
  ap <- kv("cpp_all_pairs", 90L)
  W <- kv("cpp_score_segment", co$h, co$data, ap$i, ap$j, integer())$W
  old <- Sys.getenv("KORVAT_KERNEL", NA)
  on.exit(if (is.na(old)) Sys.unsetenv("KORVAT_KERNEL") else Sys.setenv(KORVAT_KERNEL = old))
  for (k in c("portable", "avx2", "avx512")) {
    Sys.setenv(KORVAT_KERNEL = k)
    expect_true(kv("cpp_totals_kernel") %in% c(k, "portable", "avx2"))
    for (use_delta in c(TRUE, FALSE)) {
      ev <- totals_eval(co, c(0.4, -0.3, 0.2), 0.3, use_delta, collapse = FALSE)
      ref <- kv("cpp_btd_eval", co$X, ap$i, ap$j, W, c(0.4, -0.3, 0.2), 0.3, use_delta, TRUE)
      expect_equal(ev$loglik, ref$loglik, tolerance = 1e-13)
      expect_equal(ev$grad, ref$grad, tolerance = 1e-11)
      expect_equal(ev$neg_hessian, ref$neg_hessian, tolerance = 1e-11)
    }
  }
})

test_that("the covariance pass gives each pair's scores once, the same for any split of its blocks", {
  co <- totals_cohort(1100, seed = 12)  # three row groups of the pass
  beta <- c(0.1, 0.2, -0.3)
  ld <- -0.5
  ap <- kv("cpp_all_pairs", 1100L)
  W <- kv("cpp_score_segment", co$h, co$data, ap$i, ap$j, integer())$W
  for (strata in list(integer(), rep(1:2, c(500L, 600L)))) {
    d <- kv("cpp_totals_design", co$X, strata, TRUE)
    sc <- function(from, to, threads = 1L, blocks = 3L)
      kv("cpp_totals_scores", d$X, d$m, d$stratum_end, d$group, co$h, co$data, raw(0), beta, ld,
         TRUE, blocks, from, to, threads)$sums
    merge <- function(parts)
      kv("cpp_totals_score_merge", d$X, d$m, d$stratum_end, d$group, TRUE, parts)
    all <- merge(list(sc(0L, 3L)))
    expect_identical(merge(list(sc(2L, 3L), sc(0L, 1L, 2L), sc(1L, 2L))), all)
    expect_identical(merge(list(sc(0L, 1L, blocks = 1L))), all)
    expect_identical(merge(list(sc(0L, 3L, threads = 2L))), all)
    # every pair of a stratum once: U_a sums the scores of a's pairs (a pair's
    # score is the same seen from either end), C their outer products
    X <- d$X[d$group, ]
    keep <- if (length(strata)) strata[ap$i] == strata[ap$j] else TRUE
    i <- ap$i[keep]
    j <- ap$j[keep]
    f <- drop(X[i, ] - X[j, ]) %*% beta / 2
    den <- exp(f) + exp(-f) + exp(ld)
    tt <- (W[keep] - (exp(f) - exp(-f)) / den) / 2
    S <- cbind(drop(tt) * (X[i, ] - X[j, ]), (W[keep] == 0) - exp(ld) / den)
    U <- matrix(0, 1100, 4)
    U[sort(unique(i)), ] <- rowsum(S, i, reorder = TRUE)
    U[sort(unique(j)), ] <- U[sort(unique(j)), ] + rowsum(S, j, reorder = TRUE)
    expect_equal(unname(all$U), unname(U), tolerance = 1e-12)
    C <- matrix(all$C, 4)
    expect_equal(C[upper.tri(C, diag = TRUE)], crossprod(S)[upper.tri(C, diag = TRUE)],
                 tolerance = 1e-12)
    # the narrower vector builds of the score kernel: the same sums to rounding
    withr::with_envvar(c(KORVAT_KERNEL = "portable"),
                       expect_equal(merge(list(sc(0L, 3L))), all, tolerance = 1e-13))
    withr::with_envvar(c(KORVAT_KERNEL = "avx2"),
                       expect_equal(merge(list(sc(0L, 3L))), all, tolerance = 1e-13))
  }
  d <- kv("cpp_totals_design", co$X, integer(), TRUE)
  sc <- function(from, to, beta)
    kv("cpp_totals_scores", d$X, d$m, d$stratum_end, d$group, co$h, co$data, raw(0), beta, ld,
       TRUE, 3L, from, to, 1L)
  expect_error(sc(2L, 4L, beta), "block_from and block_to must satisfy")
  expect_error(kv("cpp_totals_scores", d$X, d$m, d$stratum_end, d$group[-1], co$h, co$data[-1, ],
                  raw(0), c(0, 0, 0), 0, TRUE, 6L, 0L, 1L, 1L), "does not match the multiplicities")
  expect_error(kv("cpp_totals_score_merge", d$X, d$m, d$stratum_end, d$group, TRUE, list(raw(3))),
               "must be the sums of a score pass")
  # linear predictors beyond the doubles: refused, never summed as garbage
  expect_error(sc(0L, 3L, beta = c(1e308, 1e308, 1e308)), "not finite at these estimates")
  expect_error(sc(0L, 3L, beta = c(NaN, 0, 0)), "must be finite")
})
