# Kaplan-Meier-type scoring with competing events (gpc_tte(status =) with
# scoring = "km"): the time to the event of interest is infinite after a
# competing event, and a pair censoring leaves open is scored from each
# group's cumulative incidence curves. Checked against survfit's
# Aalen-Johansen estimates, a loop over the pairs with those curves
# (helper-brute-force.R), and the scorings it reduces to.

skip_if_not_installed("survival")

# Two arms of 12 on whole days: events of both causes and censorings, with a
# competing event and an event of interest at the same time, a censoring at
# an event time, arm a's longest follow-up a censoring and arm b's last
# time a competing event.
competing_fixture <- function(seed = 3) {
  set.seed(seed)
  n <- 24
  arm <- rep(c("a", "b"), each = n / 2)
  et <- round(rexp(n, ifelse(arm == "a", 1 / 7, 1 / 10)))
  ct <- round(runif(n, 2, 15))
  cause <- sample(1:2, n, TRUE, prob = c(0.6, 0.4))
  d <- data.frame(id = seq_len(n), arm = arm, time = pmax(pmin(et, ct), 1),
                  status = ifelse(et <= ct, cause, 0), x = round(rnorm(n), 1))
  d$time[c(2, 3)] <- 5; d$status[c(2, 3)] <- c(1, 2)
  d$time[4] <- 5; d$status[4] <- 0
  d$time[1] <- 20; d$status[1] <- 0
  d$time[13] <- 19; d$status[13] <- 2
  d
}

competing_rules <- function(thr)
  list(list(kind = "tte", time = "time", event = "status", thr = thr, km = TRUE, competing = TRUE),
       list(kind = "num", column = "x", thr = 0.5))
competing_hierarchy <- function(thr, ...)
  gpc_hierarchy(gpc_tte("time", status = "status", threshold = thr, scoring = "km", ...),
                gpc_numeric("x", threshold = 0.5))

test_that("the curves are survfit's Aalen-Johansen estimates with a multi-state status", {
  d <- competing_fixture()
  # the horizon censors what happens after it; a competing event before it
  # stays one on the curves (the compared time is censored at the horizon)
  for (hz in list(NULL, 9)) {
    hd <- korvat:::hierarchy_for_data(
      gpc_hierarchy(gpc_tte("time", status = "status", scoring = "km", horizon = hz)), d)
    curves <- korvat:::native_curves("cif", hd$rules, hd$data, as.integer(d$arm == "b"),
                                     level = 1L)
    cut <- d
    if (!is.null(hz)) {
      late <- cut$time > hz
      cut$time[late] <- hz; cut$status[late] <- 0
    }
    for (g in 1:2) {
      rows <- cut$arm == c("a", "b")[g]
      fit <- survival::survfit(survival::Surv(time, factor(status, 0:2)) ~ 1, cut[rows, ])
      at <- rowSums(fit$n.event) > 0  # survfit also lists the censoring times
      cv <- curves[[g]]
      expect_equal(cv$time, fit$time[at])
      expect_equal(cv$surv, unname(fit$pstate[at, 1]), tolerance = 1e-14)
      expect_equal(cv$f1, unname(fit$pstate[at, 2]), tolerance = 1e-14)
      expect_equal(cv$f2, unname(fit$pstate[at, 3]), tolerance = 1e-14)
      expect_equal(cv$tmax, max(cut$time[rows]))
    }
  }
})

test_that("scores and curve-aware standard errors equal a loop over the pairs with survfit's curves", {
  d <- competing_fixture()
  for (thr in c(0, 2)) {
    h <- competing_hierarchy(thr)
    bf <- bf_counts(competing_rules(thr), d, group = "arm")
    cnt <- gpc_counts(h, d, group = "arm", threads = 1)
    expect_equal(unname(cnt$levels$pairs), bf$levels, tolerance = 1e-12)
    expect_equal(unname(cnt$cross_sums[, c("wins", "losses", "ties")]), unname(bf$cross_sums),
                 tolerance = 1e-12)
    # the curves' influence against the numerical derivative with respect
    # to each subject's case weight in its arm's curves
    est <- win_statistics(h, d, group = "arm", threads = 1)$estimates
    bw <- bf_winstats(competing_rules(thr), d, "arm", km_curves = TRUE)[[1]]
    expect_equal(est$estimate, unname(bw[c("nb", "wr", "wo")]), tolerance = 1e-10)
    expect_equal(est$std.error, unname(bw[c("se_nb", "se_wr", "se_wo")]), tolerance = 1e-6)
    fixed <- win_statistics(h, d, group = "arm", threads = 1, km_se = "fixed")$estimates
    b0 <- bf_winstats(competing_rules(thr), d, "arm")[[1]]
    expect_equal(fixed$std.error, unname(b0[c("se_nb", "se_wr", "se_wo")]), tolerance = 1e-10)
  }
  # the same bits on two threads, the curves' influence included
  expect_identical(win_statistics(competing_hierarchy(2), d, group = "arm", threads = 1),
                   win_statistics(competing_hierarchy(2), d, group = "arm", threads = 2))
})

test_that("without censoring the scores compare the time of the event of interest, or never", {
  d <- competing_fixture()
  d$status[d$status == 0] <- 1
  d$never <- ifelse(d$status == 2, Inf, d$time)
  for (thr in c(0, 2)) {
    as_number <- gpc_hierarchy(gpc_numeric("never", threshold = thr),
                               gpc_numeric("x", threshold = 0.5))
    gehan <- gpc_hierarchy(gpc_tte("time", status = "status", threshold = thr),
                           gpc_numeric("x", threshold = 0.5))
    ref <- win_statistics(as_number, d, group = "arm", threads = 1)
    for (h in list(competing_hierarchy(thr), gehan)) {
      got <- win_statistics(h, d, group = "arm", threads = 1, km_se = "fixed")
      expect_identical(got$estimates$estimate, ref$estimates$estimate)
      expect_equal(got$estimates$std.error, ref$estimates$std.error, tolerance = 1e-14)
      expect_equal(got$by_level$uninformative, c(0, 0))
    }
  }
})

test_that("without a competing event the scores and errors are Kaplan-Meier scoring's", {
  # the cumulative incidence formulas and their influence, with F2 = 0,
  # against the Kaplan-Meier code (pair walk against vector kernels: to rounding)
  d <- competing_fixture()
  d$status[d$status == 2] <- 1
  for (thr in c(0, 2)) {
    km <- win_statistics(gpc_hierarchy(gpc_tte("time", "status", threshold = thr, scoring = "km"),
                                       gpc_numeric("x", threshold = 0.5)),
                         d, group = "arm", threads = 1)
    cif <- win_statistics(competing_hierarchy(thr), d, group = "arm", threads = 1)
    expect_equal(cif$estimates$estimate, km$estimates$estimate, tolerance = 1e-13)
    expect_equal(cif$estimates$std.error, km$estimates$std.error, tolerance = 1e-12)
    expect_equal(cif$by_level[, c("neutral", "uninformative")],
                 km$by_level[, c("neutral", "uninformative")], tolerance = 1e-13)
  }
})

test_that("with a horizon, a competing event before it is a censoring there, known to nothing beyond", {
  d <- competing_fixture()
  cut <- d
  late <- cut$time > 9
  cut$time[late] <- 9; cut$status[late] <- 0
  for (thr in c(0, 2)) {
    rules <- competing_rules(thr)
    rules[[1]]$hz <- 9
    h <- competing_hierarchy(thr, horizon = 9)
    bf <- bf_counts(rules, cut, group = "arm")
    cnt <- gpc_counts(h, d, group = "arm", threads = 1)
    expect_equal(unname(cnt$cross_sums[, c("wins", "losses", "ties")]), unname(bf$cross_sums),
                 tolerance = 1e-12)
    est <- win_statistics(h, d, group = "arm", threads = 1)$estimates
    bw <- bf_winstats(rules, cut, "arm", km_curves = TRUE)[[1]]
    expect_equal(est$estimate, unname(bw[c("nb", "wr", "wo")]), tolerance = 1e-10)
    expect_equal(est$std.error, unname(bw[c("se_nb", "se_wr", "se_wo")]), tolerance = 1e-6)
  }
})

test_that("direction \"shorter\" exchanges the two probabilities of every pair", {
  # on a single rule the net benefit changes sign and its error, curves'
  # influence included, stays
  d <- competing_fixture()
  for (thr in c(0, 2)) {
    one <- function(direction)
      win_statistics(gpc_tte("time", status = "status", threshold = thr, scoring = "km",
                             direction = direction), d, group = "arm", threads = 1)$estimates
    longer <- one("longer"); shorter <- one("shorter")
    expect_equal(shorter$estimate[1], -longer$estimate[1], tolerance = 1e-14)
    expect_equal(shorter$estimate[2], 1 / longer$estimate[2], tolerance = 1e-14)
    expect_equal(shorter$std.error, longer$std.error, tolerance = 1e-12)
  }
})

test_that("the endpoint repeated at a smaller threshold gives the single rule at that threshold", {
  # the later rule scores the differences between the two thresholds, given
  # the earlier left the pair open: the whole hierarchy is the rule at 0
  d <- competing_fixture()
  single <- win_statistics(gpc_tte("time", status = "status", scoring = "km"), d, group = "arm",
                           threads = 1)$estimates
  twice <- win_statistics(gpc_hierarchy(
    gpc_tte("time", status = "status", threshold = 3, scoring = "km", label = "3 days apart"),
    gpc_tte("time", status = "status", scoring = "km", label = "at all")),
    d, group = "arm", threads = 1)$estimates
  expect_equal(twice$estimate, single$estimate, tolerance = 1e-13)
  expect_equal(twice$std.error, single$std.error, tolerance = 1e-10)
})

test_that("a horizon past every time decides as without one", {
  # a competing event is then censored at the horizon (its event of interest
  # is known not to happen before it) and stays a competing event on the curves
  d <- competing_fixture()
  ref <- win_statistics(competing_hierarchy(2), d, group = "arm", threads = 1)
  got <- win_statistics(competing_hierarchy(2, horizon = 30), d, group = "arm", threads = 1)
  expect_equal(got$estimates$estimate, ref$estimates$estimate, tolerance = 1e-13)
  expect_equal(got$estimates$std.error, ref$estimates$std.error, tolerance = 1e-12)
})

test_that("competing events refuse Efron's tail and the restricted horizon with Kaplan-Meier scoring", {
  expect_error(gpc_tte("t", status = "st", scoring = "km_efron"), class = "korvat_error_km")
  expect_error(gpc_tte("t", status = "st", scoring = "km", horizon = 5, horizon_rule = "restrict"),
               class = "korvat_error_km")
  d <- competing_fixture()
  d$status[5] <- 3
  expect_error(gpc_counts(competing_hierarchy(0), d, group = "arm"), class = "korvat_error_data")
})
