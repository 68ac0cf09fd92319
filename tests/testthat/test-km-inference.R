# Kaplan-Meier scoring where it meets other features: an endpoint repeated at
# a lower threshold, standard errors that account for the estimated curves,
# and the permutation test.

km_hand_data <- function()
  data.frame(time = c(2, 4, 6, 9, 12, 1, 3, 5, 8, 10),
             status = c(1, 0, 1, 0, 1, 1, 0, 1, 1, 0),
             arm = rep(c("trt", "ctl"), each = 5))

colon_death_recurrence <- function() {
  colon <- survival::colon
  death <- colon[colon$etype == 2, c("id", "rx", "time", "status")]
  recur <- colon[colon$etype == 1, c("id", "time", "status")]
  names(recur)[2:3] <- c("rtime", "rstatus")
  cc <- merge(death, recur, by = "id")
  cc <- cc[cc$rx != "Lev", ]
  cc$rx <- droplevels(cc$rx)
  cc
}

test_that("an endpoint repeated at a lower threshold scores only the differences between the thresholds", {
  d <- km_hand_data()
  tte <- function(thr, ...) gpc_tte("time", "status", threshold = thr, scoring = "km", ...)
  ws <- win_statistics(gpc_hierarchy(tte(2.5), tte(0)), d, group = "arm", ref = "ctl")
  # by hand from each arm's Kaplan-Meier curve
  expect_equal(ws$by_level$wins, c(0.4444, 0.1111), tolerance = 1e-3)
  expect_equal(ws$by_level$losses, c(0.2311, 0.0711), tolerance = 1e-3)
  single <- win_statistics(tte(0), d, group = "arm", ref = "ctl")
  expect_equal(ws$estimates$estimate, single$estimates$estimate, tolerance = 1e-12)
  expect_equal(ws$estimates$std.error, single$estimates$std.error, tolerance = 1e-10)
  # the level counts on the pooled curve add up the same way; direction
  # "shorter" and a repeat at a larger threshold (which decides nothing new)
  cases <- list(list(c(2.5, 0), "longer"), list(c(4, 1.5, 0), "shorter"), list(c(0, 3), "longer"))
  for (cs in cases) {
    rules <- lapply(cs[[1]], function(thr) tte(thr, direction = cs[[2]]))
    lowest <- min(cs[[1]])
    one <- gpc_counts(tte(lowest, direction = cs[[2]]), d)$levels$pairs
    many <- gpc_counts(do.call(gpc_hierarchy, rules), d)$levels$pairs
    K <- length(rules)
    upto <- seq_len(max(which(cs[[1]] == lowest)))
    expect_equal(sum(many[upto]), one[1], tolerance = 1e-12)
    expect_equal(many[K + 1], one[2], tolerance = 1e-12)
  }
})

test_that("colon: death beyond a year then death at all gives the net benefit of death alone", {
  skip_if_not_installed("survival")
  cc <- colon_death_recurrence()
  for (sc in c("gehan", "km")) {
    two <- gpc_hierarchy(gpc_tte("time", "status", threshold = 365.5, scoring = sc),
                         gpc_tte("time", "status", scoring = sc))
    a <- win_statistics(two, cc, group = "rx")$estimates
    b <- win_statistics(gpc_tte("time", "status", scoring = sc), cc, group = "rx")$estimates
    expect_equal(a$estimate, b$estimate, tolerance = 1e-12, info = sc)
  }
})

# A small two-arm cohort with a repeated endpoint between two censored ones.
km_se_fixture <- function(n = 60, seed = 5) {
  set.seed(seed)
  arm <- rep(c("a", "b"), each = n / 2)
  et <- rexp(n, ifelse(arm == "a", 0.1, 0.07))
  ct <- runif(n, 2, 20)
  d <- data.frame(time = round(pmin(et, ct), 1), status = as.numeric(et <= ct), arm = arm,
                  t2 = round(pmin(rexp(n, 0.1), ct), 1), region = rep(c("n", "s"), n / 2))
  d$s2 <- as.numeric(d$t2 < ct)
  h <- gpc_hierarchy(gpc_tte("time", "status", threshold = 3, scoring = "km"),
                     gpc_tte("t2", "s2", threshold = 1, scoring = "km"),
                     gpc_tte("time", "status", scoring = "km"))
  list(d = d, h = h)
}

test_that("the curves' influence matches the jackknife, which re-estimates the curves", {
  fx <- km_se_fixture()
  d <- fx$d
  set.seed(8)
  d$el <- rbinom(nrow(d), 1, 0.7)
  d$q <- round(rnorm(nrow(d)), 1)
  d$q[sample(nrow(d), 5)] <- NA
  cases <- list(
    repeated = fx$h,
    eligible = gpc_hierarchy(gpc_tte("t2", "s2", eligible = "el", scoring = "km"),
                             gpc_tte("time", "status", scoring = "km")),
    horizon_shorter = gpc_hierarchy(
      gpc_tte("time", "status", horizon = 12, direction = "shorter", threshold = 1, scoring = "km"),
      gpc_numeric("q", threshold = 0.5), gpc_tte("t2", "s2", scoring = "km")),
    after_gehan = gpc_hierarchy(gpc_tte("time", "status", threshold = 2),
                                gpc_tte("t2", "s2", scoring = "km", censored_tie = "uninformative")))
  code <- ifelse(d$arm == "b", 1L, 2L)
  is_trt <- code == 1L
  ng <- ifelse(is_trt, sum(is_trt), sum(!is_trt))
  v <- function(x) var(x[is_trt]) / sum(is_trt) + var(x[!is_trt]) / sum(!is_trt)
  for (nm in names(cases)) {
    hd <- korvat:::hierarchy_for_data(cases[[nm]], d)
    pr <- korvat:::cell_projections(hd, code, 1L, 1L, "curves")
    nb <- pr$pw - pr$pl
    # delete-one jackknife: subject i of a group of n_g moves the estimate by
    # about -(influence_i - mean) / (n_g - 1)
    jk <- vapply(seq_len(nrow(d)), function(i) {
      p <- korvat:::cell_projections(korvat:::hd_subset(hd, -i), code[-i], 1L, 1L, "fixed")
      p$pw - p$pl
    }, numeric(1))
    pseudo <- -(ng - 1) * (jk - nb)
    infl <- pr$w - pr$l
    for (g in c(TRUE, FALSE))
      expect_gt(cor(infl[is_trt == g], pseudo[is_trt == g]), 0.995, label = nm)
    expect_equal(sqrt(v(infl)), sqrt(v(pseudo)), tolerance = 0.03, info = nm)
  }
  # the fixed-curve variance misses a good part of it
  hd <- korvat:::hierarchy_for_data(fx$h, d)
  pr <- korvat:::cell_projections(hd, code, 1L, 1L, "curves")
  fixed <- korvat:::cell_projections(hd, code, 1L, 1L, "fixed")
  expect_lt(sqrt(v(fixed$w - fixed$l)), 0.9 * sqrt(v(pr$w - pr$l)))
  # the public result is that variance plus the part of the curves' ends (the
  # "curve end" rows of influence(), small here), and the fixed one on request
  ws <- win_statistics(fx$h, d, group = "arm")
  inf <- influence(ws)
  ends <- inf$net_benefit[inf$part == "curve end"]
  expect_equal(ws$estimates$std.error[1], sqrt(v(pr$w - pr$l) + sum(ends^2)), tolerance = 1e-10)
  expect_lt(sum(ends^2), 0.05 * v(pr$w - pr$l))
  expect_equal(ws$estimates$estimate[1], pr$pw - pr$pl, tolerance = 1e-12)
  wf <- win_statistics(fx$h, d, group = "arm", km_se = "fixed")
  expect_equal(wf$estimates$estimate, ws$estimates$estimate, tolerance = 1e-12)
  expect_equal(wf$estimates$std.error[1], sqrt(v(fixed$w - fixed$l)), tolerance = 1e-10)
})

test_that("curve influences: identical bits for 1 and 2 threads, zero sum per curve", {
  fx <- km_se_fixture(n = 80, seed = 9)
  hd <- korvat:::hierarchy_for_data(fx$h, fx$d)
  code <- ifelse(fx$d$arm == "b", 1L, 2L)
  run <- function(blocks, threads)
    kv("cpp_km_cross_influence", hd$rules, hd$data, code, match(code, unique(code)) - 1L,
       blocks, threads)
  one <- run(5L, 1L)
  expect_identical(one, run(5L, 2L))
  expect_equal(one$cross_sums, kv("cpp_km_cross", hd$rules, hd$data, code,
                                  match(code, unique(code)) - 1L, 3L, 1L)$cross_sums,
               tolerance = 1e-12)
  # each subject's influence on a hazard increment sums to zero over the curve
  for (g in 1:2) expect_equal(colSums(one$psi[code == g, ]), c(0, 0), tolerance = 1e-9)
})

test_that("one influence scan returns every cut of the hierarchy, each as its own scan", {
  fx <- km_se_fixture(n = 90, seed = 4)
  d <- fx$d
  d$x <- round(rnorm(nrow(d)), 1)
  # a Gehan rule between the curves, and the first endpoint again at a lower threshold
  h <- gpc_hierarchy(gpc_tte("time", "status", threshold = 1, scoring = "km"),
                     gpc_numeric("x", threshold = 0.5),
                     gpc_tte("time", "status", threshold = 0.25, scoring = "km"))
  hd <- korvat:::hierarchy_for_data(h, d)
  code <- ifelse(d$arm == "b", 1L, 2L)
  curve <- code - 1L
  all <- kv("cpp_km_cross_influence", hd$rules, hd$data, code, curve, 4L, 2L)
  for (k in seq_along(hd$rules)) {
    cut <- kv("cpp_km_cross_influence", hd$rules[seq_len(k)], hd$data, code, curve, 4L, 1L)
    expect_identical(all$cut_sums[, , k], cut$cross_sums, info = k)
    expect_identical(all$cut_psi[, , k], cut$psi, info = k)
  }
  expect_identical(all[c("cross_sums", "psi")], cut[c("cross_sums", "psi")])
})

test_that("with strata each stratum's standard error is its own curve-aware one", {
  fx <- km_se_fixture(n = 80, seed = 2)
  d <- fx$d
  ws <- win_statistics(fx$h, d, group = "arm", strata = "region")
  for (st in c("n", "s")) {
    alone <- win_statistics(fx$h, d[d$region == st, ], group = "arm")$cumulative
    got <- ws$cumulative[ws$cumulative$stratum == st, ]
    expect_equal(got$std.error, alone$std.error, tolerance = 1e-10, info = st)
  }
})

test_that("the permutation test re-estimates the group curves and tests the printed estimate", {
  fx <- km_se_fixture(n = 40, seed = 4)
  d <- fx$d
  set.seed(11)
  ws <- win_statistics(fx$h, d, group = "arm", inference = "permutation", n_perm = 60)
  perm <- ws$permutation[[1]]
  expect_equal(perm$observed, ws$estimates$estimate[1], tolerance = 1e-12)
  # one relabelling by hand: its statistic is the estimate on the relabelled data
  set.seed(11)
  n2 <- sum(d$arm == "b")
  ord <- c(which(d$arm == "a"), which(d$arm == "b"))
  relabel <- rep("a", nrow(d))
  relabel[sample.int(nrow(d), n2)] <- "b"
  e <- win_statistics(fx$h, transform(d[ord, ], arm = relabel), group = "arm")$estimates
  expect_equal(perm$draws[1], e$estimate[1], tolerance = 1e-12)
  # within strata, the statistic is the size-weighted combination
  set.seed(3)
  wst <- win_statistics(fx$h, d, group = "arm", strata = "region", inference = "permutation",
                        n_perm = 20)
  expect_equal(wst$permutation[[1]]$observed, wst$estimates$estimate[1], tolerance = 1e-12)
  expect_match(printed(ws), "estimates the group curves again for every relabelling", fixed = TRUE)
})

test_that("the print says what the standard errors of Kaplan-Meier scores cover", {
  d <- km_hand_data()
  km <- gpc_tte("time", "status", scoring = "km")
  expect_output(print(win_statistics(km, d, group = "arm")), "include the estimation of the curves")
  expect_output(print(win_statistics(km, d, group = "arm", km_se = "fixed")),
                "treat the curves as known")
  expect_error(win_statistics(km, d, group = "arm", km_se = "both"), class = "korvat_error")
})

test_that("a btd() sandwich on Kaplan-Meier scores includes the pooled curve's influence", {
  set.seed(4)
  n <- 120
  d <- data.frame(et = rexp(n, 0.1), c = runif(n, 2, 20), x = round(rnorm(n), 2), g = rep(0:1, n / 2))
  d$et <- d$et * exp(-0.5 * d$g)
  d$status <- as.numeric(d$et <= d$c)
  d$time <- round(pmin(d$et, d$c), 1)
  # a horizon keeps the curve's tail smooth in the data: the jackknife then
  # measures what the influence function linearises
  h <- gpc_tte("time", "status", scoring = "km", horizon = 12)
  fit <- btd(~ g + x, d, h, quiet = TRUE)
  jk <- t(vapply(seq_len(n), function(i) coef(btd(~ g + x, d[-i, ], h, quiet = TRUE)), numeric(3)))
  se_jk <- sqrt((n - 1) / n * colSums(sweep(jk, 2, colMeans(jk))^2))
  expect_equal(sqrt(diag(vcov(fit))), se_jk, tolerance = 0.06, ignore_attr = TRUE)
  # without the curve's influence the tie parameter's standard error is far too small
  hd <- korvat:::hierarchy_for_data(h, d)
  psi <- kv("cpp_km_score_influence", hd$rules, hd$data, cbind(d$g, d$x), TRUE, 5L, 1L)
  expect_identical(psi, kv("cpp_km_score_influence", hd$rules, hd$data, cbind(d$g, d$x), TRUE, 5L, 2L))
  expect_equal(colSums(psi), c(0, 0, 0), tolerance = 1e-8)
  expect_gt(sd(psi[, 3]), 0.2 * sd(psi[, 1]))

  expect_output(print(fit), "sandwich covariance includes the pooled curve")
  expect_output(print(summary(fit)), "sandwich covariance includes the pooled curve")
  plain <- btd(~ g + x, d, gpc_tte("time", "status"), quiet = TRUE)
  expect_false(any(grepl("pooled curve", capture.output(print(summary(plain))))))
})

test_that("the curves' ends: their variance is that of leaving out each group's last subjects", {
  # progression censored by death, as in mgus2: the progression curves end
  # high, and the longest follow-up of a group decides whether the other
  # group's last progressions are scored
  set.seed(53)
  n <- 28
  arm <- rep(c("a", "b"), each = n / 2)
  death <- rexp(n, 1 / 100); prog <- rexp(n, 1 / 150); cens <- runif(n, 20, 300)
  fut <- round(pmin(death, cens))
  d <- data.frame(arm = arm, futime = fut, death = as.numeric(death <= cens),
                  ptime = pmin(fut, round(pmin(prog, death, cens))),
                  pstat = as.numeric(prog <= pmin(death, cens)))
  h <- gpc_hierarchy(gpc_tte("futime", "death", threshold = 20, scoring = "km"),
                     gpc_tte("ptime", "pstat", scoring = "km"))
  rules <- list(list(kind = "tte", time = "futime", event = "death", thr = 20, km = TRUE),
                list(kind = "tte", time = "ptime", event = "pstat", thr = 0, km = TRUE))
  ws <- win_statistics(h, d, group = "arm", threads = 1)
  bf <- bf_winstats(rules, d, "arm", km_curves = TRUE)[[1]]
  est <- ws$estimates
  expect_equal(est$estimate, unname(bf[c("nb", "wr", "wo")]), tolerance = 1e-8)
  expect_equal(est$std.error, unname(bf[c("se_nb", "se_wr", "se_wo")]), tolerance = 1e-6)
  # the ends matter here: without them the variance is clearly smaller
  inf <- influence(ws)
  ends <- inf[inf$part == "curve end", ]
  expect_gt(sum(ends$net_benefit^2), 0.04 * est$std.error[1]^2)
  # and they are the groups' last subjects
  for (g in c("a", "b")) {
    rows <- ends$row[ends$group == g]
    expect_true(all(d$futime[rows] >= sort(d$futime[d$arm == g], decreasing = TRUE)[length(rows)]))
  }
  expect_identical(win_statistics(h, d, group = "arm", threads = 2)$cumulative, ws$cumulative)
  # curves that end at a horizon most subjects reach cannot move: no ends
  d$futime <- pmin(d$futime, 15); d$ptime <- pmin(d$ptime, 15)
  hh <- gpc_hierarchy(gpc_tte("futime", "death", threshold = 5, scoring = "km", horizon = 10),
                      gpc_tte("ptime", "pstat", scoring = "km", horizon = 10))
  wh <- win_statistics(hh, d, group = "arm", threads = 1)
  expect_false(any(influence(wh)$part == "curve end"))
})
