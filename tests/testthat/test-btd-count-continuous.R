# With continuous covariates the covariance pass takes range sums of the
# outcomes weighted by the covariate rows and an expansion of the pair
# kernels in the linear predictor: its sandwich must be the pair pass's to
# 1e-10, on the options a totals fit has.

continuous_cohort <- function(n, seed, eta = c("plain", "heavy", "separated")) {
  eta <- match.arg(eta)
  set.seed(seed)
  x <- switch(eta, plain = rnorm(n), heavy = rt(n, df = 1.2),
              separated = sample(c(-40, -1, 0, 1, 40), n, TRUE) + rnorm(n, sd = 0.3))
  # the value follows x closely where the linear predictors are to spread
  y <- switch(eta, plain = round(rnorm(n) + x / 2, 1),
              heavy = round(pmax(pmin(x, 30), -30) + rnorm(n), 1),
              separated = round(x + rnorm(n, sd = 0.3), 1))
  if (eta == "plain") y[runif(n) < 0.05] <- NA
  data.frame(time = round(rexp(n) * 10), status = rbinom(n, 1, 0.7), y = y, x = x,
             arm = rbinom(n, 1, 0.5), age = round(runif(n, 40, 80), 1),
             site = sample(c("a", "b", "c"), n, TRUE))
}

rel_gap_cont <- function(a, b) {
  testthat::expect_identical(is.na(a), is.na(b))
  ok <- !is.na(b)
  if (!any(ok)) return(0)
  max(abs(a[ok] - b[ok]) / pmax(abs(b[ok]), 1e-300))
}

test_that("range sums weighted by the partners' rows equal a loop over the pairs", {
  d <- continuous_cohort(120, 1)
  # one to three rules, with and without a time to event: the sweeps of
  # two dimensions and of three, with and without the open pairs' boxes
  hs <- list(
    tte_value = gpc_hierarchy(gpc_tte("time", "status", threshold = 1),
                              gpc_numeric("y", threshold = 0.5, missing = "present wins")),
    one_value = gpc_hierarchy(gpc_numeric("y", threshold = 0.5, missing = "present wins")),
    two_values = gpc_hierarchy(gpc_numeric("y", threshold = 0.5, missing = "present wins"),
                               gpc_numeric("age", threshold = 10)),
    three_rules = gpc_hierarchy(gpc_tte("time", "status", threshold = 1),
                                gpc_numeric("y", threshold = 0.5, missing = "present wins"),
                                gpc_numeric("age", threshold = 10)))
  # a stratum that is not every row, in an order of its own
  rows <- sort(sample(nrow(d), 90))[sample(90)]
  W <- cbind(1, d$x[rows], d$age[rows], rnorm(90), seq_len(90) / 7, 0, -2, 3, d$x[rows]^2)
  for (nm in names(hs)) {
    h <- hs[[nm]]
    hd <- korvat:::hierarchy_for_data(h, d)
    ps <- pair_scores(h, d)
    r <- korvat:::native_count("channels", hd$rules, hd$data, rows = as.integer(rows), W = W)
    won <- lost <- matrix(0, 90, ncol(W))
    at <- match(seq_len(nrow(d)), rows)
    for (k in seq_len(nrow(ps))) {
      a <- at[ps$i[k]]
      b <- at[ps$j[k]]
      y <- ps$win[k] - ps$loss[k]
      if (is.na(a) || is.na(b) || y == 0) next
      # each unordered pair once in pair_scores: both subjects' sides
      if (y > 0) {
        won[a, ] <- won[a, ] + W[b, ]
        lost[b, ] <- lost[b, ] + W[a, ]
      } else {
        lost[a, ] <- lost[a, ] + W[b, ]
        won[b, ] <- won[b, ] + W[a, ]
      }
    }
    expect_equal(r$won, won, tolerance = 1e-13, label = paste(nm, "won"))
    expect_equal(r$lost, lost, tolerance = 1e-13, label = paste(nm, "lost"))
  }
})

test_that("the counted sandwich with continuous covariates equals the pair pass", {
  gehan <- gpc_hierarchy(gpc_tte("time", "status", threshold = 1),
                         gpc_numeric("y", threshold = 0.5))
  numeric_only <- gpc_hierarchy(gpc_numeric("y", threshold = 0, missing = "present wins"))
  separating <- gpc_hierarchy(gpc_numeric("y", threshold = 0.2))
  cases <- list(
    list(f = ~ arm + x + age, h = gehan, n = 500, ties = TRUE),
    list(f = ~ arm + x + age, h = gehan, n = 500, ties = FALSE),
    list(f = ~ arm + x, h = gehan, n = 600, ties = TRUE, strata = "site"),
    list(f = ~ x + age, h = numeric_only, n = 400, ties = FALSE, strata = "site"),
    # heavy-tailed linear predictors: a few subjects far out
    list(f = ~ arm + x, h = separating, n = 400, ties = TRUE, eta = "heavy"),
    list(f = ~ x, h = separating, n = 400, ties = FALSE, eta = "heavy", strata = "site"),
    # linear predictors of separation scale
    list(f = ~ arm + x, h = separating, n = 300, ties = TRUE, eta = "separated"),
    list(f = ~ x, h = separating, n = 300, ties = FALSE, eta = "separated"),
    # the largest cohort: two strata of 1,500
    list(f = ~ arm + x + age, h = gehan, n = 3000, ties = TRUE, strata = "site2")
  )
  # counting against each row would be cheaper for the smaller cohorts: the
  # range sums asked for (an option of the tests)
  old <- options(korvat.covariance_counting = "range sums")
  on.exit(options(old))
  for (i in seq_along(cases)) {
    cs <- cases[[i]]
    d <- continuous_cohort(cs$n, 60 + i, cs$eta %||% "plain")
    d$site2 <- rep(1:2, length.out = cs$n)
    fit <- function(how) withCallingHandlers(
      btd(cs$f, d, cs$h, ties = cs$ties, strata = cs$strata, quiet = TRUE, threads = 1,
          control = btd_control(covariance = how)),
      korvat_warning_separation = function(w) invokeRestart("muffleWarning"))
    counted <- fit("counting")
    visited <- fit("pairs")
    label <- sprintf("case %d", i)
    expect_identical(counted$covariance_evaluation, "range sums", label = label)
    expect_identical(coef(counted), coef(visited), label = label)
    expect_identical(counted$loglik, visited$loglik, label = label)
    for (type in c("sandwich", "model"))
      expect_lt(rel_gap_cont(vcov(counted, type = type), vcov(visited, type = type)), 1e-10,
                label = paste(label, type))
    expect_lt(rel_gap_cont(counted$se, visited$se), 1e-10, label = paste(label, "SE"))
    eta <- drop(counted$x %*% counted$beta)
    if (identical(cs$eta, "separated"))
      expect_gt(diff(range(eta)), 40, label = paste(label, "range of eta"))
    if (identical(cs$eta, "heavy"))
      expect_gt(diff(range(eta)) / stats::IQR(eta), 20, label = paste(label, "tails of eta"))
  }
})

test_that("the counted sandwich with continuous covariates is the same bits on 1 and 2 threads", {
  old <- options(korvat.covariance_counting = "range sums")
  on.exit(options(old))
  d <- continuous_cohort(700, 5)
  h <- gpc_hierarchy(gpc_tte("time", "status", threshold = 1), gpc_numeric("y", threshold = 0.5))
  fit <- function(threads) btd(~ arm + x + age, d, h, quiet = TRUE, threads = threads,
                               strata = "site", control = btd_control(covariance = "counting"))
  f1 <- fit(1)
  f2 <- fit(2)
  expect_identical(f1$covariance_evaluation, "range sums")
  expect_identical(f1$vcov_sandwich, f2$vcov_sandwich)
  expect_identical(coef(f1), coef(f2))
})

test_that("the fit says how its sandwich was taken with continuous covariates", {
  d <- continuous_cohort(300, 9)
  h <- gpc_hierarchy(gpc_tte("time", "status", threshold = 1))
  f <- withr::with_options(list(korvat.covariance_counting = "range sums"),
    btd(~ arm + x, d, h, quiet = TRUE, control = btd_control(covariance = "counting")))
  expect_output(print(f), "range sums of the outcomes and an expansion")
  expect_null(f$covariance_note)
  # small cohorts: the pair pass is cheaper, and the fit says why it ran
  f <- btd(~ arm + x, d, h, quiet = TRUE)
  expect_identical(f$covariance_evaluation, "pairs")
  expect_match(f$covariance_note, "expansion points: counting costs more than the pairs")
})

# The channels of an expansion on a small stratum: points of the Chebyshev
# interpolant over the subjects' e, the partners' weights (1, x), every
# channel in one worker's order.
channel_fixture <- function(n = 60, r = 5L, seed = 3) {
  set.seed(seed)
  d <- data.frame(time = round(rexp(n) * 10), status = rbinom(n, 1, 0.7),
                  y = round(rnorm(n), 1), x = rnorm(n))
  rows <- sample(n)[seq_len(n - 7)]  # a stratum that is not every row, in its own order
  na <- length(rows)
  e <- d$x[rows] * 0.8
  e[5] <- e[9]  # two subjects with the same linear predictor
  nd <- korvat:::cheb_nodes(min(e), max(e), r)
  e[3] <- nd$t[2]  # a subject on a point
  den <- korvat:::cheb_denominator(e, nd)
  G <- cbind(1, d$x[rows], round(rnorm(na), 1))
  ng <- ncol(G)
  list(d = d, rows = rows, e = e, nd = nd, den = den, G = G,
       chan_j = rep(seq_len(length(nd$t)), each = ng), chan_g = rep(seq_len(ng), length(nd$t)))
}

test_that("the contracted channel sums equal a loop over the pairs", {
  fx <- channel_fixture()
  h <- gpc_hierarchy(gpc_tte("time", "status", threshold = 1), gpc_numeric("y", threshold = 0.5))
  hd <- korvat:::hierarchy_for_data(h, fx$d)
  ps <- pair_scores(h, fx$d)
  na <- length(fx$rows)
  at <- match(seq_len(nrow(fx$d)), fx$rows)
  B <- korvat:::cheb_basis(fx$e, fx$nd, seq_along(fx$nd$t), fx$den)
  # y[a, b]: the outcome of a against b within the stratum
  y <- matrix(0, na, na)
  for (k in seq_len(nrow(ps))) {
    a <- at[ps$i[k]]
    b <- at[ps$j[k]]
    if (is.na(a) || is.na(b)) next
    y[a, b] <- ps$win[k] - ps$loss[k]
    y[b, a] <- -y[a, b]
  }
  for (cs in list(list(ties = TRUE, ld = -0.4, gs = 1:2), list(ties = FALSE, ld = 0, gs = 2:3),
                  list(ties = TRUE, ld = 0.3, gs = 3L))) {
    sel <- which(fx$chan_g %in% cs$gs)
    bt <- ((seq_along(fx$chan_g) - 1L) %/% 16L)[sel]
    chan_args <- list(e = fx$e, den = fx$den, G = fx$G, t = fx$nd$t, lam = fx$nd$lam,
                 use_delta = cs$ties, log_delta = cs$ld, j = fx$chan_j[sel], g = fx$chan_g[sel],
                 slot = match(fx$chan_g[sel], cs$gs), batch_end = c(bt[-1L] != bt[-length(bt)], TRUE),
                 k = length(cs$gs), tie_slot = if (cs$ties && 1L %in% cs$gs) 1L else 0L)
    want <- list(won0 = matrix(0, na, length(cs$gs)), Sy = matrix(0, na, length(cs$gs)))
    Sd <- Sp <- numeric(na)
    for (c in sel) {
      w <- B[, fx$chan_j[c]] * fx$G[, fx$chan_g[c]]
      kern <- korvat:::kernels_at_point(fx$e, fx$nd$t[fx$chan_j[c]], cs$ties, cs$ld)
      s <- match(fx$chan_g[c], cs$gs)
      won <- drop((y > 0) %*% w)
      yw <- drop(y %*% w)
      want$won0[, s] <- want$won0[, s] + won
      want$Sy[, s] <- want$Sy[, s] + kern$m * yw
      if (fx$chan_g[c] == 1L && cs$ties) {
        Sd <- Sd + kern$m * drop((y != 0) %*% w)
        Sp <- Sp + kern$pT * yw
      }
    }
    label <- sprintf("ties %s, columns %s", cs$ties, paste(cs$gs, collapse = " "))
    # calls of every width, and query chunks of 7 subjects (the path of
    # strata larger than a chunk)
    count <- function(lanes, chunk) withr::with_envvar(c(KORVAT_COUNTING_CHUNK = chunk),
      korvat:::native_count("channel_scores", hd$rules, hd$data, rows = as.integer(fx$rows),
                            channels = c(chan_args, list(lanes = lanes))))
    first <- count(16L, "")
    for (lanes in c(4L, 8L, 16L)) for (chunk in c("", "7"))
      expect_identical(count(lanes, chunk), first, label = paste(label, "lanes", lanes, "chunk", chunk))
    expect_equal(do.call(cbind, first$won0), want$won0, tolerance = 1e-12, label = label)
    expect_equal(do.call(cbind, first$Sy), want$Sy, tolerance = 1e-12, label = label)
    if (chan_args$tie_slot > 0) {
      expect_equal(first$Sd, Sd, tolerance = 1e-12, label = label)
      expect_equal(first$Sp, Sp, tolerance = 1e-12, label = label)
    } else expect_length(first$Sd, 0)
  }
})

test_that("the eta-only sums of the expansion equal a loop over the points and partners", {
  fx <- channel_fixture(r = 6L)
  B <- korvat:::cheb_basis(fx$e, fx$nd, seq_along(fx$nd$t), fx$den)
  for (ties in c(TRUE, FALSE)) {
    got <- korvat:::native_count("channel_eta_sums", NULL,
      channels = list(e = fx$e, den = fx$den, G = fx$G, t = fx$nd$t, lam = fx$nd$lam,
                      use_delta = ties, log_delta = 0.2, ties = ties))
    Em <- Em2 <- matrix(0, length(fx$e), ncol(fx$G))
    Ep <- numeric(length(fx$e))
    for (j in seq_along(fx$nd$t)) {
      kern <- korvat:::kernels_at_point(fx$e, fx$nd$t[j], ties, 0.2)
      for (b in seq_along(fx$e)) {
        Em <- Em + outer(kern$m, B[b, j] * fx$G[b, ])
        Em2 <- Em2 + outer(kern$m^2, B[b, j] * fx$G[b, ])
        Ep <- Ep + kern$pT * B[b, j]
      }
    }
    expect_equal(do.call(cbind, got$Em), Em, tolerance = 1e-12)
    expect_equal(do.call(cbind, got$Em2), Em2, tolerance = 1e-12)
    if (ties) expect_equal(got$Ep, Ep, tolerance = 1e-12) else expect_length(got$Ep, 0)
  }
})

test_that("strata over one chunk of query subjects give the same sandwich bits", {
  # KORVAT_COUNTING_CHUNK shrinks the chunk, so that a stratum of a few
  # hundred takes the path of a large one: calls of half the lanes, query
  # chunks, the collection after the stratum
  old <- options(korvat.covariance_counting = "range sums")
  on.exit(options(old))
  d <- continuous_cohort(500, 12)
  h <- gpc_hierarchy(gpc_tte("time", "status", threshold = 1), gpc_numeric("y", threshold = 0.5))
  fit <- function(threads, chunk) withr::with_envvar(c(KORVAT_COUNTING_CHUNK = chunk),
    btd(~ arm + x + age, d, h, quiet = TRUE, threads = threads, strata = "site",
        control = btd_control(covariance = "counting")))
  ref <- fit(1, "")
  expect_identical(ref$covariance_evaluation, "range sums")
  for (k in list(list(1, "60"), list(2, "60"), list(2, "1000"))) {
    f <- fit(k[[1]], k[[2]])
    expect_identical(f$vcov_sandwich, ref$vcov_sandwich,
                     label = sprintf("%d threads, chunk %s", k[[1]], k[[2]]))
  }
})

test_that("the channel sums refuse malformed channels with a classed error", {
  fx <- channel_fixture(n = 20, r = 3L)
  h <- gpc_hierarchy(gpc_numeric("y", threshold = 0.5))
  hd <- korvat:::hierarchy_for_data(h, fx$d)
  chan_args <- list(e = fx$e, den = fx$den, G = fx$G, t = fx$nd$t, lam = fx$nd$lam, use_delta = TRUE,
               log_delta = 0, j = fx$chan_j, g = fx$chan_g, slot = fx$chan_g,
               batch_end = rep(TRUE, length(fx$chan_g)), k = 3L, tie_slot = 1L, lanes = 8L)
  call <- function(...) {
    s <- utils::modifyList(chan_args, list(...))
    korvat:::native_count("channel_scores", hd$rules, hd$data, rows = as.integer(fx$rows),
                          channels = s)
  }
  expect_length(call()$won0, 3)
  cases <- list(
    list(args = list(lanes = 5L), msg = "lanes must be"),
    list(args = list(e = fx$e[-1]), msg = "one element \\(row\\) per subject"),
    list(args = list(j = replace(fx$chan_j, 1, 99L)), msg = "j must hold point numbers"),
    list(args = list(g = replace(fx$chan_g, 1, 4L)), msg = "g must hold column numbers"),
    list(args = list(slot = replace(fx$chan_g, 1, 0L)), msg = "slot must hold"),
    list(args = list(batch_end = TRUE), msg = "one element per channel"),
    list(args = list(tie_slot = 4L), msg = "tie_slot"),
    list(args = list(log_delta = Inf), msg = "log_delta must be finite"),
    list(args = list(lam = fx$nd$lam[-1]), msg = "t and lam"),
    list(args = list(G = replace(fx$G, 2, NaN)), msg = "G must hold finite"))
  for (cs in cases)
    expect_error(do.call(call, cs$args), cs$msg, class = "korvat_error_native", label = cs$msg)
  expect_error(korvat:::native_count("channel_eta_sums", NULL, channels = chan_args[c("e", "den")]),
               "\"G\"", class = "korvat_error_native")
})
