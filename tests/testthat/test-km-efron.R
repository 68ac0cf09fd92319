# Kaplan-Meier scoring with Efron's tail (scoring = "km_efron"): each curve
# set to 0 at its last observed time, checked against the brute force of
# helper-brute-force.R with survfit curves closed there, and against the
# scoring it reduces to when a curve already ends at 0.

skip_if_not_installed("survival")

# Two arms of 11 on whole days: arm a's longest follow-up is a censoring,
# arm b's last time holds an event and a censoring, and an event of each arm
# falls on a censoring time of the other (the tied cases of the scores).
efron_fixture <- function(seed = 8) {
  set.seed(seed)
  n <- 22
  arm <- rep(c("a", "b"), each = n / 2)
  et <- round(rexp(n, ifelse(arm == "a", 1 / 9, 1 / 12)))
  ct <- round(runif(n, 2, 16))
  d <- data.frame(arm = arm, time = pmax(pmin(et, ct), 1), status = as.numeric(et <= ct),
                  x = round(rnorm(n), 1))
  d$time[c(3, 4)] <- c(20, 19); d$status[c(3, 4)] <- c(0, 1)
  d$time[c(14, 15, 16)] <- c(18, 18, 11); d$status[c(14, 15, 16)] <- c(1, 0, 1)
  d$time[5] <- 11; d$status[5] <- 0
  d
}

efron_rules <- function(thr, efron = TRUE)
  list(list(kind = "tte", time = "time", event = "status", thr = thr, km = TRUE, efron = efron),
       list(kind = "num", column = "x", thr = 0.5))
efron_hierarchy <- function(thr, scoring = "km_efron")
  gpc_hierarchy(gpc_tte("time", "status", threshold = thr, scoring = scoring),
                gpc_numeric("x", threshold = 0.5))

test_that("Efron-tail scores equal a loop over the pairs with survfit curves closed at their end", {
  d <- efron_fixture()
  for (thr in c(0, 2)) {
    # pooled curve within the cohort, and each arm's own curve across arms
    bf <- bf_counts(efron_rules(thr), d, group = "arm")
    cnt <- gpc_counts(efron_hierarchy(thr), d, group = "arm", threads = 1)
    expect_equal(unname(cnt$levels$pairs), bf$levels, tolerance = 1e-12)
    expect_equal(unname(cnt$cross_sums[, c("wins", "losses", "ties")]), unname(bf$cross_sums),
                 tolerance = 1e-12)
  }
  # the curves as the leave-out of the curves' ends sees them: arm a then
  # ends at 7 on two events and a censoring, tied with two censorings of b
  d7 <- d[-c(1, 3, 4, 5), ]
  bf <- bf_counts(efron_rules(0), d7, group = "arm")
  cnt <- gpc_counts(efron_hierarchy(0), d7, group = "arm", threads = 1)
  expect_equal(unname(cnt$cross_sums[, c("wins", "losses", "ties")]), unname(bf$cross_sums),
               tolerance = 1e-12)
})

test_that("curves that already end at 0 are scored as without Efron's tail, to the bit", {
  # (the curve-aware errors differ: leaving out the last subjects, as the
  # variance of the curves' ends does, leaves curves that end on a censoring)
  d <- efron_fixture()
  d$status[c(3, 15)] <- 1
  for (thr in c(0, 2))
    expect_identical(
      win_statistics(efron_hierarchy(thr), d, group = "arm", threads = 1,
                     km_se = "fixed")$estimates,
      win_statistics(efron_hierarchy(thr, "km"), d, group = "arm", threads = 1,
                     km_se = "fixed")$estimates)
})

test_that("curve-aware standard errors are the numerical derivative through the closed curves", {
  d <- efron_fixture()
  for (thr in c(0, 2)) {
    h <- efron_hierarchy(thr)
    est <- win_statistics(h, d, group = "arm", threads = 1)$estimates
    bf <- bf_winstats(efron_rules(thr), d, "arm", km_curves = TRUE)[[1]]
    expect_equal(est$estimate, unname(bf[c("nb", "wr", "wo")]), tolerance = 1e-10)
    expect_equal(est$std.error, unname(bf[c("se_nb", "se_wr", "se_wo")]), tolerance = 1e-6)
    fixed <- win_statistics(h, d, group = "arm", threads = 1, km_se = "fixed")$estimates
    bf0 <- bf_winstats(efron_rules(thr), d, "arm")[[1]]
    expect_equal(fixed$std.error, unname(bf0[c("se_nb", "se_wr", "se_wo")]), tolerance = 1e-10)
  }
  # the same bits on two threads, curves' influence included
  expect_identical(win_statistics(efron_hierarchy(2), d, group = "arm", threads = 1),
                   win_statistics(efron_hierarchy(2), d, group = "arm", threads = 2))
})

test_that("km_efron is refused where Kaplan-Meier scoring is, and said in the print", {
  expect_error(gpc_tte("t", "e", scoring = "km_efron", window = "shared"),
               class = "korvat_error_km")
  expect_error(gpc_tte("t", "e", threshold = 1, scoring = "km_efron", inclusive = TRUE),
               class = "korvat_error_km")
  expect_error(gpc_tte("t", status = "st", scoring = "km_efron"), class = "korvat_error_km")
  expect_output(print(efron_hierarchy(0)), "Efron")
})
