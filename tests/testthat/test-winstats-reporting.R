# What a trial report needs beyond the estimates: the undecided pairs split
# into neutral and uninformative ones, the atanh interval, stratum weights and
# heterogeneity, influence terms and multiplicity, each against an independent
# computation.

rep_fixture <- function(n = 40, seed = 3, missing = "tie") {
  d <- make_cohort(n, seed = seed)
  df <- data.frame(d$data, arm = rep(c("a", "b", "c"), length.out = n),
                   centre = rep(c("x", "y", "z", "w"), length.out = n)[sample(n)])
  h <- gpc_hierarchy(gpc_tte("os", "os_ev", threshold = 0.5), gpc_tte("pfs", "pfs_ev"),
                     gpc_numeric("qol", threshold = 0.2, missing = missing, eligible = "elig"))
  list(df = df, h = h)
}

# Per level and cross pair (trt, ref): does the pair reach the level and stay
# undecided, and is the level's comparison missing or censored there?
r_split <- function(hd, trt, ref) {
  K <- length(hd$rules)
  out <- matrix(0, K, 2, dimnames = list(NULL, c("neutral", "uninformative")))
  for (a in trt) for (b in ref) {
    for (k in seq_len(K)) {
      r <- hd$rules[[k]]
      res <- r_compare(r, hd$data, a, b)
      if (res$out != 0L) break
      elig <- r$elig < 0 || all(!is.na(hd$data[c(a, b), r$elig + 1]) & hd$data[c(a, b), r$elig + 1] != 0)
      unknown <- elig && (res$flag == 1L || anyNA(hd$data[c(a, b), r$col + 1]))
      out[k, 1 + unknown] <- out[k, 1 + unknown] + 1
    }
  }
  out
}

test_that("neutral and uninformative pairs match a loop over the pairs and add up to the ties", {
  for (missing in c("tie", "present wins")) {
    fx <- rep_fixture(missing = missing)
    df <- fx$df[fx$df$arm != "c", ]
    hd <- korvat:::hierarchy_for_data(fx$h, df)
    ws <- win_statistics(fx$h, df, group = "arm")
    trt <- which(df$arm == "b"); ref <- which(df$arm == "a")
    expected <- r_split(hd, trt, ref)
    bl <- ws$by_level
    expect_equal(bl$neutral.pairs, unname(expected[, "neutral"]))
    expect_equal(bl$uninformative.pairs, unname(expected[, "uninformative"]))
    expect_equal(bl$neutral + bl$uninformative, bl$ties)
    expect_equal(bl$uninformative, bl$uninformative.pairs / (length(trt) * length(ref)))
    expect_true(all(bl$uninformative.pairs[1:2] > 0))  # censoring on both time rules
  }
  # the counts do not depend on the threads
  expect_identical(korvat:::undecided_split(hd, ref, trt, threads = 2L),
                   korvat:::undecided_split(hd, ref, trt, threads = 1L))
  out <- capture.output(print(ws))
  expect_true(any(grepl("Uninf\\.", out)))
})

test_that("the split adds up within strata and is weighted like the wins when combined", {
  fx <- rep_fixture(n = 60)
  df <- fx$df[fx$df$arm != "c", ]
  ws <- win_statistics(fx$h, df, group = "arm", strata = "centre")
  bl <- ws$by_level
  expect_equal(bl$neutral + bl$uninformative, bl$ties)
  per <- bl[bl$stratum != "combined", ]
  comb <- bl[bl$stratum == "combined", ]
  expect_equal(comb$uninformative.pairs,
               as.vector(tapply(per$uninformative.pairs, factor(per$level, unique(per$level)), sum)))
  # past the pair limit the scan leaves the split out rather than slow a large
  # analysis; counting gives it at no extra cost
  withr::local_options(korvat.split_max_pairs = 10)
  expect_true(all(is.na(win_statistics(fx$h, df, group = "arm",
                                       evaluation = "pairs")$by_level$uninformative)))
  withr::local_options(korvat.split_max_pairs = NULL)
  full <- win_statistics(fx$h, df, group = "arm", evaluation = "pairs")$by_level
  withr::local_options(korvat.split_max_pairs = 10)
  expect_identical(win_statistics(fx$h, df, group = "arm")$by_level, full)
  withr::local_options(korvat.split_max_pairs = NULL)
  # Kaplan-Meier scoring splits the weights it leaves undecided, as the pairs
  hkm <- gpc_hierarchy(gpc_tte("os", "os_ev", scoring = "km"), gpc_numeric("qol"))
  wk <- win_statistics(hkm, df, group = "arm")
  expect_equal(wk$by_level$neutral + wk$by_level$uninformative, wk$by_level$ties)
  # rules over the shared follow-up window: the split still adds up to the ties
  hr <- gpc_hierarchy(gpc_tte("death_time", "death"), gpc_recurrent("hosp_times", "followup"))
  br <- win_statistics(hr, korvat_hf, group = "arm")$by_level
  expect_equal(br$neutral + br$uninformative, br$ties)
})

test_that("the atanh interval of the net benefit is the Wald interval moved to Fisher's scale", {
  fx <- rep_fixture(n = 24)
  df <- fx$df[fx$df$arm != "c", ]
  wald <- win_statistics(fx$h, df, group = "arm")
  fisher <- win_statistics(fx$h, df, group = "arm", nb_interval = "atanh")
  w <- wald$estimates[1, ]; f <- fisher$estimates[1, ]
  se_z <- w$std.error / (1 - w$estimate^2)
  expect_equal(f$estimate, w$estimate)
  expect_equal(f$std.error, se_z)
  expect_equal(c(f$lower, f$upper), tanh(atanh(w$estimate) + c(-1, 1) * qnorm(0.975) * se_z))
  expect_equal(f$p.value, 2 * pnorm(-abs(atanh(w$estimate) / se_z)))
  expect_identical(c(w$scale, f$scale), c("identity", "atanh"))
  # ratio and odds do not change
  expect_equal(fisher$estimates[-1, 1:8], wald$estimates[-1, 1:8])
  # on a tiny, lopsided sample the Wald interval leaves (-1, 1), the atanh one does not
  tiny <- data.frame(y = c(1:4, 3:6 + 0.5), arm = rep(c("a", "b"), each = 4))
  h1 <- gpc_hierarchy(gpc_numeric("y"))
  cu_w <- win_statistics(h1, tiny, group = "arm")$estimates[1, ]
  cu_f <- win_statistics(h1, tiny, group = "arm", nb_interval = "atanh")$estimates[1, ]
  expect_gt(cu_w$upper, 1)
  expect_true(cu_f$lower > -1 && cu_f$upper < 1)
  out <- capture.output(print(fisher))
  expect_true(any(grepl("atanh", out)))
  expect_true(any(grepl("log scale", out)))
  expect_error(win_statistics(fx$h, df, group = "arm", nb_interval = "logit"),
               class = "korvat_error")
})

test_that("stratum weights by pairs and equal weights, and Cochran's Q by hand", {
  fx <- rep_fixture(n = 80)
  df <- fx$df[fx$df$arm != "c", ]
  one <- function(st) win_statistics(fx$h, df[df$centre == st, ], group = "arm")$estimates
  strata <- sort(unique(df$centre))
  est <- vapply(strata, function(st) one(st)$estimate[1], numeric(1))
  se <- vapply(strata, function(st) one(st)$std.error[1], numeric(1))
  n <- table(df$centre, df$arm)[strata, ]
  for (weights in c("pairs", "equal")) {
    ws <- win_statistics(fx$h, df, group = "arm", strata = "centre", weights = weights)
    w <- if (weights == "pairs") n[, 1] * n[, 2] else rep(1, length(strata))
    w <- w / sum(w)
    expect_equal(ws$strata$weight, unname(w))
    expect_equal(ws$estimates$estimate[1], sum(w * est))
    expect_equal(ws$estimates$std.error[1], sqrt(sum(w^2 * se^2)))
    het <- ws$heterogeneity
    iv <- 1 / se^2
    Q <- sum(iv * (est - sum(iv * est) / sum(iv))^2)
    expect_equal(het$Q, Q)
    expect_equal(het$df, length(strata) - 1)
    expect_equal(het$p.value, pchisq(Q, length(strata) - 1, lower.tail = FALSE))
    expect_equal(het$I2, max(0, (Q - 3) / Q))
  }
  expect_equal(glance(ws)$heterogeneity.Q, Q)
  out <- capture.output(print(ws))
  expect_true(any(grepl("Cochran's Q", out)))
  expect_true(any(grepl("equal weights", out)))
  expect_null(win_statistics(fx$h, df, group = "arm")$heterogeneity)
})

test_that("the influence terms' sums of squares are the reported variances", {
  fx <- rep_fixture(n = 60)
  ws <- win_statistics(fx$h, fx$df, group = "arm", strata = "centre", weights = "inverse variance")
  for (k in 1:3) {
    inf <- influence(ws, level = k)
    cu <- ws$cumulative[ws$cumulative$level == ws$levels[k] & ws$cumulative$stratum == "combined", ]
    for (cmp in ws$comparisons) {
      d <- inf[inf$comparison == cmp, ]
      se <- cu$std.error[cu$comparison == cmp]
      expect_equal(sqrt(colSums(d[c("net_benefit", "log_win_ratio", "log_win_odds")]^2)),
                   se, ignore_attr = TRUE)
      # terms are centred within each group of each stratum
      expect_equal(as.vector(tapply(d$net_benefit, paste(d$group, d$stratum), sum)),
                   rep(0, 8), tolerance = 1e-12)
    }
  }
  # one stratum's terms give that stratum's variance
  inf <- influence(ws, stratum = "x")
  cu <- ws$cumulative
  se <- cu$std.error[cu$stratum == "x" & cu$level == ws$levels[3] & cu$comparison == "b vs a" &
                       cu$statistic == "net benefit"]
  expect_equal(sqrt(sum(inf$net_benefit[inf$comparison == "b vs a"]^2)), se)
  # with Kaplan-Meier scoring the terms carry the curves' influence, as the variance does
  hkm <- gpc_hierarchy(gpc_tte("os", "os_ev", scoring = "km"), gpc_numeric("qol"))
  wk <- win_statistics(hkm, fx$df[fx$df$arm != "c", ], group = "arm")
  ik <- influence(wk)
  expect_equal(sqrt(colSums(ik[c("net_benefit", "log_win_ratio", "log_win_odds")]^2)),
               wk$estimates$std.error, ignore_attr = TRUE)
  expect_error(influence(ws, level = 4), class = "korvat_error_argument")
  expect_error(influence(ws, stratum = "nowhere"), class = "korvat_error_argument")
})

test_that("the influence terms are the projections of a plain loop over the pairs", {
  fx <- rep_fixture(n = 30)
  df <- fx$df[fx$df$arm != "c", ]
  hd <- korvat:::hierarchy_for_data(fx$h, df)
  trt <- which(df$arm == "b"); ref <- which(df$arm == "a")
  W <- outer(trt, ref, Vectorize(function(a, b) r_decide(hd$rules, hd$data, a, b)[["W"]]))
  u_trt <- rowMeans(W); u_ref <- colMeans(W)
  term <- c((u_trt - mean(u_trt)) / sqrt(length(trt) * (length(trt) - 1)),
            (u_ref - mean(u_ref)) / sqrt(length(ref) * (length(ref) - 1)))
  inf <- influence(win_statistics(fx$h, df, group = "arm"))
  expect_equal(inf$net_benefit[match(c(trt, ref), inf$row)], term)
})

test_that("max-z adjusted p values and critical values match a simulation of the joint normal", {
  fx <- rep_fixture(n = 90)
  ws <- win_statistics(fx$h, fx$df, group = "arm", comparisons = "pairwise", adjust = "max-z")
  # family of the per-level table: every level of every comparison, net benefit
  cu <- ws$cumulative[ws$cumulative$statistic == "net benefit", ]
  terms <- sapply(seq_along(ws$levels), function(k) {
    inf <- influence(ws, level = k)
    lapply(ws$comparisons, function(cmp) {
      v <- numeric(nrow(fx$df)); d <- inf[inf$comparison == cmp, ]; v[d$row] <- d$net_benefit; v
    })
  })
  # columns in the table's order: comparison by comparison, level by level
  Phi <- do.call(cbind, lapply(seq_along(ws$comparisons), function(ci)
    do.call(cbind, terms[ci, ])))
  S <- crossprod(Phi)
  expect_equal(sqrt(diag(S)), cu$std.error)
  set.seed(99)
  Z <- MASS::mvrnorm(2e5, rep(0, ncol(S)), cov2cor(S))
  M <- apply(abs(Z), 1, max)
  p_sim <- vapply(abs(cu$z), function(a) mean(M >= a), numeric(1))
  expect_equal(cu$p.adjusted, p_sim, tolerance = 0.005)
  crit <- quantile(M, 0.95, names = FALSE)
  expect_equal((cu$conf.high.simultaneous - cu$estimate) / cu$std.error, rep(crit, nrow(cu)),
               tolerance = 0.01)
  # the adjustment lies between none and Bonferroni's
  expect_true(all(cu$p.adjusted >= cu$p.value - 1e-12))
  expect_true(all(cu$p.adjusted <= pmin(1, nrow(cu) * cu$p.value) + 0.002))
  # the session's random numbers are untouched
  set.seed(5); a <- runif(1)
  set.seed(5); win_statistics(fx$h, fx$df, group = "arm", adjust = "max-z"); b <- runif(1)
  expect_identical(a, b)
})

test_that("Holm and Bonferroni adjust the family of comparisons, in print, tidy and the data frame", {
  fx <- rep_fixture(n = 90)
  for (method in c("holm", "bonferroni")) {
    ws <- win_statistics(fx$h, fx$df, group = "arm", comparisons = "pairwise", adjust = method)
    e <- ws$estimates[ws$estimates$statistic == "win ratio", ]
    expect_equal(e$p.adjusted, p.adjust(e$p.value, method))
    crit <- qnorm(1 - 0.05 / (2 * 3))
    expect_equal(e$upper.simultaneous, exp(log(e$estimate) + crit * e$std.error))
    td <- tidy(ws)
    expect_equal(td$p.adjusted[td$term == "win ratio"], e$p.adjusted)
    tl <- tidy(ws, by_level = TRUE)
    cu <- ws$cumulative[ws$cumulative$statistic == "win ratio", ]
    expect_equal(tl$p.adjusted[tl$term == "win ratio"], p.adjust(cu$p.value, method))
    expect_true("net_benefit.p.adjusted" %in% names(as.data.frame(ws)))
    out <- capture.output(print(ws))
    expect_true(any(grepl("adjusted p", out)))
  }
  expect_false("p.adjusted" %in% names(tidy(win_statistics(fx$h, fx$df, group = "arm"))))
  expect_error(win_statistics(fx$h, fx$df, group = "arm", adjust = "sidak"), class = "korvat_error")
})
