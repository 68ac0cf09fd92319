# The methods of a win statistics result give the printed numbers, the
# covariance comes from the influence terms, Surv columns and subset /
# na.action give what the two-column form and subsetting by hand give, and
# the closed-form power agrees with the simulation.

rm_fixture <- function(n = 90, seed = 3) {
  set.seed(seed)
  d <- data.frame(arm = rep(c("ctl", "trt", "hi"), length.out = n),
                  t = round(rexp(n, 0.3), 1), e = rbinom(n, 1, 0.7),
                  y = round(rnorm(n), 1), site = rep(c("A", "B"), each = n / 2),
                  stringsAsFactors = FALSE)
  d$y[d$arm == "trt"] <- d$y[d$arm == "trt"] + 0.4
  list(d = d, h = gpc_hierarchy(gpc_tte("t", "e", label = "death"),
                                gpc_numeric("y", threshold = 0.2, label = "score")))
}

test_that("coef, vcov and confint give the printed estimates, errors and intervals", {
  fx <- rm_fixture()
  two <- fx$d[fx$d$arm != "hi", ]
  cases <- list(
    list(ws = win_statistics(fx$h, two, group = "arm", threads = 2), key = "all"),
    list(ws = win_statistics(fx$h, fx$d, group = "arm", ref = "ctl", threads = 2), key = "all"),
    list(ws = win_statistics(fx$h, two, group = "arm", strata = "site", nb_interval = "atanh",
                             threads = 2), key = "combined"))
  for (cs in cases) {
    ws <- cs$ws
    for (st in c("net benefit", "win ratio", "win odds")) {
      cu <- ws$cumulative[ws$cumulative$statistic == st & ws$cumulative$stratum == cs$key, ]
      cu <- cu[order(match(cu$comparison, ws$comparisons), cu$level), ]
      expect_equal(unname(coef(ws, statistic = st, level = "all")), cu$estimate)
      V <- vcov(ws, statistic = st, level = "all")
      expect_equal(unname(sqrt(diag(V))), cu$std.error)
      expect_equal(unname(confint(ws, statistic = st, hierarchy_level = "all")),
                   cbind(cu$conf.low, cu$conf.high))
      last <- cu[cu$level == ws$levels[2], ]
      e <- ws$estimates[ws$estimates$statistic == st, ]
      expect_equal(unname(coef(ws, st)), e$estimate)
      expect_equal(unname(confint(ws, statistic = st)), cbind(e$lower, e$upper))
      # another confidence level: the same construction with another quantile
      sc <- switch(e$scale[1], identity = list(identity, identity), log = list(log, exp),
                   atanh = list(atanh, tanh))
      z <- qnorm(0.95)
      expect_equal(unname(confint(ws, level = 0.9, statistic = st)[, 2]),
                   sc[[2]](sc[[1]](e$estimate) + z * e$std.error))
    }
    expect_identical(nobs(ws), as.integer(sum(ws$n)))
  }
  # two comparisons sharing the reference: their covariance is the sum of
  # the products of the subjects' influence terms, computed here by hand
  ws <- cases[[2]]$ws
  inf <- influence(ws)
  a <- inf[inf$comparison == ws$comparisons[1], ]; b <- inf[inf$comparison == ws$comparisons[2], ]
  common <- intersect(a$row, b$row)
  by_hand <- sum(a$log_win_ratio[match(common, a$row)] * b$log_win_ratio[match(common, b$row)])
  expect_equal(vcov(ws, "win ratio")[1, 2], by_hand)
  expect_gt(by_hand, 0)
  expect_error(coef(ws, statistic = "odds"), class = "korvat_error_argument")
  expect_error(coef(ws, level = 5), "`level` must be a number from 1 to 2",
               class = "korvat_error_argument")
  expect_error(confint(ws, level = 2), class = "korvat_error")
  expect_error(confint(ws, parm = "nope"), class = "korvat_error_argument")
})

fmt_ci <- function(e) sprintf("(%s, %s)", formatC(e$lower, digits = 3, format = "f"),
                              formatC(e$upper, digits = 3, format = "f"))

test_that("summary and the paper table carry the analysis's numbers", {
  fx <- rm_fixture()
  ws <- win_statistics(fx$h, fx$d[fx$d$arm != "hi", ], group = "arm", threads = 2)
  s <- summary(ws)
  expect_s3_class(s, "summary.gpc_win_statistics")
  expect_equal(s$coefficients$estimate, ws$estimates$estimate)
  expect_equal(s$coefficients$std.error, ws$estimates$std.error)
  out <- capture.output(print(s))
  expect_true(any(grepl(fmt_ci(ws$estimates[1, ]), out, fixed = TRUE)))
  p <- format(ws, style = "paper")
  expect_true(all(vapply(p, is.character, logical(1))))
  # the counts are those of the pairs across the groups
  by <- ws$counts$by_group
  expect_identical(p[[2]], sprintf("%s (%s%%)", format(by[[2]][1:2], big.mark = ",", trim = TRUE),
                                   formatC(100 * by[[2]][1:2] / ws$counts$n_pairs, format = "f",
                                           digits = 1)))
  expect_match(p[[5]][2], sprintf("^%s \\(", formatC(ws$estimates$estimate[1], format = "f",
                                                      digits = 2)))
  skip_if_not_installed("knitr")
  k <- knitr::kable(p)
  expect_identical(length(k), nrow(p) + 2L)
})


test_that("a Surv column gives what the time and event columns give, and other Surv types are refused", {
  skip_if_not_installed("survival")
  fx <- rm_fixture()
  d <- fx$d[fx$d$arm != "hi", ]
  d$os <- survival::Surv(d$t, d$e)
  hs <- gpc_hierarchy(gpc_tte("os", label = "death"),
                      gpc_numeric("y", threshold = 0.2, label = "score"))
  a <- win_statistics(hs, d, group = "arm", threads = 2)
  b <- win_statistics(fx$h, d, group = "arm", threads = 2)
  expect_equal(a$cumulative, b$cumulative)
  expect_equal(gpc_counts(hs, d)$levels, gpc_counts(fx$h, d)$levels)
  km <- gpc_hierarchy(gpc_tte("os", scoring = "km", horizon = 3))
  expect_equal(win_statistics(km, d, group = "arm", threads = 2)$estimates,
               win_statistics(gpc_tte("t", "e", scoring = "km", horizon = 3), d, group = "arm",
                              threads = 2)$estimates)
  d$left <- survival::Surv(d$t, d$e, type = "left")
  d$ct <- survival::Surv(d$t, d$t + 1, d$e)
  for (col in c("left", "ct"))
    expect_error(gpc_counts(gpc_tte(col), d), "right-censored", class = "korvat_error_surv")
  expect_error(gpc_counts(gpc_tte("os", "e"), d), "drop `event", class = "korvat_error_data")
  expect_error(gpc_counts(gpc_tte("t"), d), "needs `event`", class = "korvat_error_data")
  expect_output(print(hs), "Surv column")
})

test_that("subset and na.action give what subsetting by hand gives", {
  fx <- rm_fixture()
  d <- fx$d[fx$d$arm != "hi", ]
  cut <- -0.8
  a <- win_statistics(fx$h, d, group = "arm", subset = y > cut & site == "A", threads = 2)
  keep <- d$y > cut & d$site == "A"
  keep[is.na(keep)] <- FALSE
  b <- win_statistics(fx$h, d[keep, ], group = "arm", threads = 2)
  expect_equal(a$cumulative, b$cumulative)
  # a grouping vector follows the subset
  expect_equal(win_statistics(fx$h, d, group = d$arm, subset = 1:40, threads = 2)$cumulative,
               win_statistics(fx$h, d[1:40, ], group = d$arm[1:40], threads = 2)$cumulative)
  expect_equal(gpc_counts(fx$h, d, group = "arm", subset = site == "B")$by_group,
               gpc_counts(fx$h, d[d$site == "B", ], group = "arm")$by_group)
  g <- d$arm; g[c(2, 7)] <- NA
  s <- d$site; s[5] <- NA
  expect_error(win_statistics(fx$h, d, group = g), "must not contain missing values")
  om <- win_statistics(fx$h, d, group = g, strata = s, na.action = na.omit, threads = 2)
  expect_equal(om$cumulative,
               win_statistics(fx$h, d[-c(2, 5, 7), ], group = g[-c(2, 5, 7)],
                              strata = s[-c(2, 5, 7)], threads = 2)$cumulative)
  expect_equal(as.integer(om$na.action), c(2L, 5L, 7L))
  expect_s3_class(om$na.action, "omit")
  expect_error(win_statistics(fx$h, d, group = g, na.action = "na.fail"), "missing values")
  # subset first, then na.action on what is left, the vectors following both
  both <- win_statistics(fx$h, d, group = g, subset = 4:60, na.action = na.omit, threads = 2)
  expect_equal(both$cumulative,
               win_statistics(fx$h, d[setdiff(4:60, 7), ], group = g[setdiff(4:60, 7)],
                              threads = 2)$cumulative)
  expect_equal(as.integer(both$na.action), 7L)
  expect_error(win_statistics(fx$h, d, group = "arm", subset = "yes"), class = "korvat_error_argument")
  expect_error(win_statistics(fx$h, d, group = "arm", subset = nope > 1),
               "`subset` cannot be evaluated", class = "korvat_error_argument")
})

test_that("prints of the main objects stay within 80 columns", {
  fx <- rm_fixture(120)
  d <- fx$d
  d$arm[d$arm == "trt"] <- "experimental treatment"
  long <- gpc_hierarchy(gpc_tte("t", "e", threshold = 0.5,
                                label = "death from any cause within the study"),
                        gpc_numeric("y", threshold = 0.2, label = "change in the symptom score"))
  fit <- btd(~ arm, data = d, hierarchy = long, threads = 2)
  two_arms <- d[d$arm != "hi", ]
  two_arms$pair <- rep(seq_len(nrow(two_arms) / 2), each = 2)
  two_arms$cl <- rep(seq_len(nrow(two_arms) / 4), each = 4)
  objs <- list(
    long, win_statistics(long, d[d$arm != "hi", ], group = "arm", threads = 2),
    win_statistics(long, d, group = "arm", ref = "ctl", adjust = "holm", threads = 2),
    win_statistics(long, d[d$arm != "hi", ], group = "arm", strata = "site", threads = 2),
    summary(win_statistics(long, d, group = "arm", ref = "ctl", threads = 2)),
    gpc_counts(long, d[d$arm != "hi", ], group = "arm"), summary(fit),
    calibration(fit, nbins = 5),
    gpc_power(n = c(50, 100), method = "formula", p_win = 0.5, p_loss = 0.3),
    gpc_sample_size(gpc_numeric("y"), function(n) data.frame(arm = rep(c("a", "b"), each = n),
                                                             y = rnorm(2 * n, rep(0:1, each = n))),
                    n_range = c(4, 40), n_sim = 20, seed = 1, progress = FALSE, threads = 2),
    win_statistics_subgroups(long, d[d$arm != "hi", ], group = "arm", subgroup = "site",
                             threads = 2),
    # matched and clustered designs add their own lines
    win_statistics(long, two_arms, group = "arm", match = "pair", threads = 2),
    win_statistics(long, two_arms, group = "arm", cluster_id = "cl", threads = 2))
  for (o in objs) {
    out <- capture.output(print(o))
    wide <- out[nchar(out, type = "width") > 80L]
    expect_identical(wide, character(), info = class(o)[1])
  }
})

test_that("the closed-form power and sample size agree with the simulation", {
  # death within a year, the survivors tied: the formula's one tied state
  h <- gpc_hierarchy(gpc_tte("time", "dead"))
  gen <- function(n) {
    t <- rexp(2 * n, rep(c(0.5, 0.3), each = n))
    data.frame(arm = rep(c("c", "t"), each = n), time = pmin(t, 1), dead = as.integer(t < 1))
  }
  # the true pair probabilities of the design
  s0 <- exp(-0.5); s1 <- exp(-0.3)
  p_tie <- s0 * s1
  # treatment survives a control death, or both die and the control first:
  # P(Tc < Tt < 1) = (1 - e^-0.3) - 0.3 / 0.8 (1 - e^-0.8)
  p_win <- s1 * (1 - s0) + (1 - s1) - 0.3 / 0.8 * (1 - exp(-0.8))
  p_loss <- 1 - p_tie - p_win
  f <- gpc_power(n = 120, method = "formula", p_win = p_win, p_loss = p_loss,
                 statistic = "win ratio")
  sim <- gpc_power(h, gen, n = 120, group = "arm", ref = "c", n_sim = 300, statistic = "win ratio",
                   seed = 11, progress = FALSE, threads = 2)
  expect_lt(abs(f$power$power - sim$power$power), 3 * sim$power$mc_se + 0.01)
  # the size found is the smallest whose power reaches the target
  ss <- gpc_sample_size(method = "formula", p_win = p_win, p_loss = p_loss, statistic = "win odds",
                        ratio = 2)
  at <- function(n) gpc_power(n = n, method = "formula", p_win = p_win, p_loss = p_loss,
                              statistic = "win odds", ratio = 2)$power$power
  expect_gte(at(ss$n_required), 0.8)
  expect_lt(at(ss$n_required - 1), 0.8)
  # no difference: the power is the level
  expect_equal(gpc_power(n = 50, method = "formula", p_win = 0.4, p_loss = 0.4)$power$power, 0.05)
  # a pilot gives its own probabilities and variance
  pilot <- win_statistics(h, gen(80), group = "arm", ref = "c", threads = 2)
  fp <- gpc_power(n = c(80, 160), method = "formula", pilot = pilot)
  se <- pilot$estimates$std.error[1]
  expect_equal(fp$power$std.error[1], se)
  expect_equal(fp$power$std.error[2], se / sqrt(2))
  expect_error(gpc_power(n = 50, method = "formula", p_win = 0.7, p_loss = 0.5),
               class = "korvat_error_argument")
  expect_error(gpc_power(n = 50, method = "formula", p_win = 0.5), class = "korvat_error_argument")
  expect_error(gpc_power(n = 50, method = "formula", pilot = pilot, p_win = 0.5),
               class = "korvat_error_argument")
})

test_that("power, sample size and sensitivity results have tidy, glance and as.data.frame", {
  pw <- gpc_power(n = c(40, 80), method = "formula", p_win = 0.5, p_loss = 0.3)
  expect_equal(tidy(pw)$power, pw$power$power)
  expect_identical(nrow(as.data.frame(pw)), 2L)
  ss <- gpc_sample_size(method = "formula", p_win = 0.5, p_loss = 0.3)
  g <- glance(ss)
  expect_identical(g$n_required, ss$n_required)
  expect_identical(nrow(g), 1L)
  fx <- rm_fixture()
  se <- gpc_sensitivity(fx$h, fx$d[fx$d$arm != "hi", ], group = "arm",
                        thresholds = list(score = c(0, 0.5)))
  td <- tidy(se)
  expect_identical(nrow(td), 6L)
  expect_equal(td$estimate, se$grid$estimate)
  expect_identical(td$term, se$grid$statistic)
})

test_that("the closed form's projection variances are those of Lehmann's alternative", {
  # the compared group's distribution function u^k against the uniform: a
  # large pilot's per-group variances (from its influence terms) match
  set.seed(9)
  k <- 2
  n <- 3000
  d <- data.frame(arm = rep(c("c", "t"), each = n), y = c(runif(n), runif(n)^(1 / k)))
  pilot <- win_statistics(gpc_numeric("y"), d, group = "arm", ref = "c", threads = 2)
  from_pilot <- korvat:::formula_design(NULL, NULL, NULL, 1, pilot, "net benefit")$s2
  closed <- korvat:::projection_variances(c(win = k / (k + 1), loss = 1 / (k + 1), tie = 0))
  expect_equal(from_pilot, closed, tolerance = 0.05)
})
