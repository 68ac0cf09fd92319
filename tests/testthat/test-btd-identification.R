# Coefficients the pairs cannot identify. A covariate enters the likelihood
# only through the differences x_a - x_b over the pairs the fit uses, so one
# that does not vary within any stratum, or within any listed pair, has no
# estimate however much it varies in the data. Such a coefficient is NA in
# every method, with a warning naming it, and the other terms are the fit
# without it (checked against optim on the pair likelihood).

# The pairs within each set of `sets` (all pairs of each stratum).
pairs_within <- function(sets) {
  do.call(rbind, lapply(split(seq_along(sets), sets), function(r)
    if (length(r) > 1L) t(utils::combn(r, 2L))))
}

# Maximum of the pair likelihood over the columns of X by optim, from the
# plain R log-likelihood of the helper (no korvat code).
optim_fit <- function(X, pr, W) {
  nll <- function(th) -r_loglik(th, X, pr[, 1], pr[, 2], W, TRUE)
  o <- stats::optim(rep(0, ncol(X) + 1), nll, method = "BFGS",
                    control = list(reltol = 1e-14, maxit = 1000))
  stats::setNames(o$par, c(colnames(X), "log(delta)"))
}

# Every method reports the aliased columns as NA and the rest as the fit
# without them.
expect_aliased_as_dropped <- function(fit, ref, lost) {
  kept <- setdiff(names(coef(fit)), lost)
  expect_true(all(is.na(coef(fit)[lost])))
  expect_equal(coef(fit)[kept], coef(ref)[kept], tolerance = 1e-10)
  V <- vcov(fit)
  expect_true(all(is.na(V[lost, ])) && all(is.na(V[, lost])))
  expect_equal(V[kept, kept], vcov(ref)[kept, kept], tolerance = 1e-8)
  expect_true(all(is.na(confint(fit)[lost, ])))
  expect_true(all(is.na(summary(fit)$coefficients[lost, ])))
  expect_true(all(is.na(summary(fit)$win_ratio[lost, ])))
  td <- tidy(fit)
  expect_true(all(is.na(td[td$term %in% lost, c("estimate", "std.error", "p.value", "conf.low")])))
  av <- anova(fit)
  labels <- attr(fit$terms, "term.labels")
  gone <- labels[vapply(seq_along(labels), function(k)
    all(names(fit$aliased)[fit$assign == k] %in% lost), logical(1))]
  expect_true(all(is.na(av[gone, "Chisq"])))
  expect_equal(av[setdiff(rownames(av), gone), "Chisq"],
               anova(ref)[setdiff(rownames(av), gone), "Chisq"], tolerance = 1e-8)
  expect_false(isTRUE(fit$singular))
}

test_that("a covariate constant within every stratum is NA, on Gehan and Kaplan-Meier scoring", {
  skip_if_not_installed("survival")
  d <- survival::mgus2[seq(1, 1384, by = 4), ]
  for (scoring in c("gehan", "km")) {
    h <- gpc_hierarchy(gpc_tte("futime", "death", scoring = scoring),
                       gpc_tte("ptime", "pstat", scoring = scoring))
    expect_warning(fit <- btd(~ sex + age, data = d, hierarchy = h, strata = "sex", threads = 2),
                   "sexM does not vary within any stratum.*within strata only",
                   class = "korvat_warning_aliased")
    ref <- btd(~ age, data = d, hierarchy = h, strata = "sex", threads = 2)
    expect_aliased_as_dropped(fit, ref, "sexM")
    expect_true(fit$converged)
  }
})

test_that("a covariate constant within every listed pair is NA, on both engines", {
  skip_if_not_installed("survival")
  r <- survival::retinopathy
  pr <- pairs_within(r$id)
  h <- gpc_tte("futime", "status")
  # the pair outcomes by Gehan's rule, written out
  W <- vapply(seq_len(nrow(pr)), function(k) {
    p <- bf_gehan_probs(r$futime[pr[k, 1]], r$status[pr[k, 1]], r$futime[pr[k, 2]],
                        r$status[pr[k, 2]], 0)
    p[1] - p[2]
  }, numeric(1))
  X <- cbind(trt = r$trt, risk = r$risk)
  by_optim <- optim_fit(X, pr, W)
  for (engine in c("totals", "reference")) {
    expect_warning(fit <- btd(~ trt + age + risk, data = r, hierarchy = h, pairs = pr,
                              engine = engine),
                   "age does not vary within any listed pair", class = "korvat_warning_aliased")
    ref <- btd(~ trt + risk, data = r, hierarchy = h, pairs = pr, engine = engine)
    expect_aliased_as_dropped(fit, ref, "age")
    expect_equal(coef(fit)[c("trt", "risk", "log(delta)")], by_optim, tolerance = 1e-5)
  }
  # a list of pairs chained through shared subjects joins them into one set:
  # age then varies between subjects linked by a path of pairs, and is kept
  chain <- rbind(pr, cbind(pr[-nrow(pr), 2], pr[-1, 1]))
  expect_no_warning(fc <- btd(~ trt + age + risk, data = r, hierarchy = h, pairs = chain))
  expect_false(anyNA(coef(fc)))
})

test_that("aliasing on the pairs is found by a scale-free rank test, and the rest matches optim", {
  set.seed(3)
  n <- 60
  s <- rep(1:4, each = 15)
  d <- data.frame(s = s, x = round(rnorm(n), 2), site_size = c(10, 25, 40, 55)[s])
  # a combination of x and a stratum effect; a stratum-level column in other
  # units; a column that varies a little within strata, which must be kept
  d$x_shift <- 3 * d$x + c(0, 1, -2, 5)[s]
  d$site_km <- c(3, 1, 4, 1)[s] * 1e6
  d$near <- d$site_size + rnorm(n, sd = 0.05)
  d$y <- round(d$x + rnorm(n), 1)
  h <- gpc_numeric("y")
  w <- character()
  fit <- withCallingHandlers(
    btd(~ x + site_size + x_shift + near + site_km, data = d, hierarchy = h, strata = "s"),
    korvat_warning_aliased = function(cnd) {
      w <<- c(w, conditionMessage(cnd))
      invokeRestart("muffleWarning")
    })
  expect_length(w, 1L)
  expect_match(w, "site_size, site_km do not vary within any stratum")
  expect_match(w, "x_shift is a linear combination of the other covariates within every stratum")
  lost <- c("site_size", "x_shift", "site_km")
  # `near` spans 10 to 55 between strata but only 0.05 within them: the
  # linear predictors' spread across strata is no pair's, and no separation
  expect_no_warning(ref <- btd(~ x + near, data = d, hierarchy = h, strata = "s"))
  expect_false(ref$separation)
  expect_aliased_as_dropped(fit, ref, lost)
  pr <- pairs_within(s)
  by_optim <- optim_fit(cbind(x = d$x, near = d$near), pr, sign(d$y[pr[, 1]] - d$y[pr[, 2]]))
  expect_equal(coef(fit)[c("x", "near", "log(delta)")], by_optim, tolerance = 1e-5)
  # without strata the same columns are estimable (only the design's own
  # aliasing, a message, would apply)
  expect_no_warning(fu <- btd(~ x + site_size + x_shift, data = d, hierarchy = h))
  expect_false(anyNA(coef(fu)))
  # a factor that is one stratum level: its whole term is NA in anova()
  d$region <- factor(c("n", "n", "s", "w")[s])
  expect_warning(fr <- btd(~ x + region, data = d, hierarchy = h, strata = "s"),
                 "regions, regionw do not vary", class = "korvat_warning_aliased")
  expect_true(is.na(anova(fr)["region", "Chisq"]))
  # nothing left that the pairs can estimate
  expect_error(suppressWarnings(btd(~ site_size, data = d, hierarchy = h, strata = "s",
                                    ties = FALSE)),
               "no covariate that varies", class = "korvat_error")
})

test_that("pair_components() finds the sets a pair list links", {
  cases <- list(
    list(i = integer(), j = integer(), n = 3, sets = 1:3),
    list(i = c(1, 3), j = c(2, 4), n = 5, sets = c(1, 1, 3, 3, 5)),
    # a chain given in the worst order for hooking, and a cycle
    list(i = 6:2, j = 5:1, n = 6, sets = rep(1, 6)),
    list(i = c(4, 5, 6), j = c(5, 6, 4), n = 6, sets = c(1, 2, 3, 4, 4, 4)),
    # a pair listed twice, both directions
    list(i = c(2, 3, 2), j = c(3, 2, 3), n = 3, sets = c(1, 2, 2))
  )
  for (cs in cases)
    expect_equal(korvat:::pair_components(as.integer(cs$i), as.integer(cs$j), cs$n), cs$sets)
  # against a plain breadth-first search on a random sparse graph
  set.seed(9)
  n <- 300
  i <- sample.int(n, 200, TRUE); j <- sample.int(n, 200, TRUE)
  ok <- i != j
  i <- i[ok]; j <- j[ok]
  bfs <- integer(n)
  for (v in seq_len(n)) {
    if (bfs[v]) next
    queue <- v
    bfs[v] <- v
    while (length(queue)) {
      u <- queue[1]; queue <- queue[-1]
      nb <- c(j[i == u], i[j == u])
      nb <- nb[!bfs[nb]]
      bfs[nb] <- v
      queue <- c(queue, nb)
    }
  }
  expect_equal(korvat:::pair_components(i, j, n), bfs)
})

test_that("every engine, path and a cluster drop the same columns and agree on the rest", {
  d <- korvat_trial[1:120, ]
  d$age_months <- 12 * d$age + 6
  h <- gpc_hierarchy(gpc_tte("death_time", "death"), gpc_numeric("qol_change", threshold = 5))
  ref <- btd(~ arm + age, d, h)
  runs <- list(list(engine = "totals", path = "stream"), list(engine = "totals", path = "compact"),
               list(engine = "reference", path = "compact"),
               list(engine = "reference", path = "stream"))
  cl <- tryCatch(suite_cluster(), skip = function(e) NULL)
  if (!is.null(cl)) runs <- c(runs, list(list(engine = "totals", path = "auto", cluster = cl)))
  for (r in runs) {
    expect_message(fit <- btd(~ arm + age + age_months, d, h, engine = r$engine, path = r$path,
                              cluster = r$cluster),
                   "age_months", class = "korvat_message_aliased")
    expect_equal(coef(fit)[c("armtreatment", "age", "log(delta)")], coef(ref), tolerance = 1e-8,
                 info = paste(r$engine, r$path))
    expect_true(all(is.na(vcov(fit)["age_months", ])))
  }
})

test_that("variation left by rounding alone is no variation", {
  set.seed(2)
  s <- rep(1:5, each = 8)
  level <- c(0.1, 0.7, 1.3, 2.9, 4.1)[s]
  # a stratum-level value reached by different sums: equal to the last bits
  # or not, it is one value per stratum
  noisy <- level + c(0.2, 0.1)[1 + (seq_along(s) %% 2)] - c(0.2, 0.1)[1 + (seq_along(s) %% 2)]
  expect_false(all(noisy == level))
  # a large offset with a small spread is variation, as lm() sees it
  X <- cbind(x = rnorm(40), noisy = noisy, spread = 1e9 + rnorm(40))
  expect_equal(korvat:::aliased_columns(X, s), c(x = FALSE, noisy = TRUE, spread = FALSE))
  expect_equal(korvat:::aliased_columns(X), c(x = FALSE, noisy = FALSE, spread = FALSE))
})
