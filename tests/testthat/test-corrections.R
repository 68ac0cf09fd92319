# Censoring corrections of win_statistics(): the estimates and standard
# errors against the pair-by-pair computation of helper-brute-force.R
# (weights from survfit of the censoring times, projections by numerical
# derivatives of the estimator in each subject's case weight), what must not
# move, and the refusals. The bias simulation and the bootstrap of the
# standard errors are in bench/corrections.R.

skip_if_not_installed("survival")

corr_data <- local({
  set.seed(31)
  n <- 36
  d <- data.frame(grp = rep(c("A", "B"), each = n / 2), st = rep(c("u", "v"), n / 2),
                  # a 0.1 grid with ties between events and censorings
                  time = round(rexp(n, 0.2), 1) + 0.1, event = rbinom(n, 1, 0.55),
                  score = sample(0:4, n, TRUE))
  d$event[c(3, 20)] <- 1
  d$time[c(3, 20)] <- d$time[c(4, 21)]  # an event at the time of another subject's censoring
  d$event[c(5, 25)] <- c(1, 0)
  d$time[25] <- d$time[5]  # and of a censoring in the other group
  # covariates of a censoring model
  d$age <- round(rnorm(n, 60, 8))
  d$sex <- factor(rep(c("f", "m", "m"), n / 3))
  d
})
corr_rules <- function(thr = 0.25, ctie = TRUE)
  list(list(kind = "tte", time = "time", event = "event", thr = thr, ctie = ctie),
       list(kind = "num", column = "score", thr = 1))

test_that("corrected estimates and standard errors equal the pair-by-pair computation", {
  d <- corr_data
  # the restricted horizon as the brute force sees it: min(T, 6), followed to 6 known
  dr <- d
  late <- dr$time >= 6
  dr$time[late] <- 6; dr$event[late] <- 1
  dc <- d
  late <- dc$time > 6
  dc$time[late] <- 6; dc$event[late] <- 0
  cases <- list(
    list(label = "threshold 0.25", tte = list(threshold = 0.25), data = d, strata = NULL),
    list(label = "threshold 0, strata", tte = list(threshold = 0), data = d, strata = "st",
         thr = 0),
    list(label = "threshold 0, a censoring at an event time uninformative",
         tte = list(threshold = 0, censored_tie = "uninformative"), data = d, thr = 0,
         ctie = FALSE),
    list(label = "horizon, censored there", tte = list(threshold = 0.25, horizon = 6), data = dc,
         hz = 6),
    list(label = "horizon, restricted", tte = list(threshold = 0.25, horizon = 6,
                                                   horizon_rule = "restrict"), data = dr))
  for (cs in cases) for (corr in c("ipcw", "uninformative")) {
    h <- gpc_hierarchy(do.call(gpc_tte, c(list("time", "event"), cs$tte)),
                       gpc_numeric("score", threshold = 1))
    w <- win_statistics(h, d, group = "grp", strata = cs$strata, correction = corr, threads = 1)
    b <- bf_corrected(corr_rules(cs$thr %||% 0.25, !isFALSE(cs$ctie)), cs$data, "grp", cs$strata,
                      correction = corr, hz = cs$hz)[[1]]
    expect_equal(w$estimates$estimate, unname(b[c("nb", "wr", "wo")]), tolerance = 1e-10,
                 info = paste(cs$label, corr))
    expect_equal(w$estimates$std.error, unname(b[c("se_nb", "se_wr", "se_wo")]),
                 tolerance = 1e-6, info = paste(cs$label, corr))
    # the levels' wins and losses add up to the whole hierarchy's proportions
    bl <- w$by_level[w$by_level$stratum %in% c("all", "combined"), ]
    expect_equal(sum(bl$wins) - sum(bl$losses), w$estimates$estimate[1], info = cs$label)
  }
})

test_that("a Cox model of the censoring times: estimates and errors equal the pair-by-pair computation", {
  # weights from survfit of coxph fits with case weights, projections by
  # numerical derivatives: the coefficients' and the baseline's influence
  d <- corr_data
  dc <- d
  late <- dc$time > 6
  dc$time[late] <- 6; dc$event[late] <- 0
  cases <- list(
    list(label = "threshold 0.25, two covariates", tte = list(threshold = 0.25), data = d,
         model = ~ age + sex),
    list(label = "threshold 0, strata", tte = list(threshold = 0), data = d, strata = "st",
         thr = 0, model = ~ age),
    list(label = "threshold 0, a censoring at an event time uninformative",
         tte = list(threshold = 0, censored_tie = "uninformative"), data = d, thr = 0,
         ctie = FALSE, model = ~ age),
    list(label = "horizon, censored there", tte = list(threshold = 0.25, horizon = 6), data = dc,
         hz = 6, model = ~ age + sex))
  for (cs in cases) {
    h <- gpc_hierarchy(do.call(gpc_tte, c(list("time", "event"), cs$tte)),
                       gpc_numeric("score", threshold = 1))
    w <- win_statistics(h, d, group = "grp", strata = cs$strata, correction = "ipcw",
                        censoring = cs$model, threads = 1)
    b <- bf_corrected(corr_rules(cs$thr %||% 0.25, !isFALSE(cs$ctie)), cs$data, "grp", cs$strata,
                      hz = cs$hz, censoring = cs$model)[[1]]
    expect_equal(w$estimates$estimate, unname(b[c("nb", "wr", "wo")]), tolerance = 1e-10,
                 info = cs$label)
    expect_equal(w$estimates$std.error, unname(b[c("se_nb", "se_wr", "se_wo")]),
                 tolerance = 1e-6, info = cs$label)
  }
  expect_output(print(w), "Cox model of each group's censoring times on age \\+ sex")
  # gpc_sensitivity at one point is win_statistics
  se <- gpc_sensitivity(gpc_hierarchy(gpc_tte("time", "event", threshold = 0.25, horizon = 6),
                                      gpc_numeric("score", threshold = 1)),
                        d, group = "grp", horizon = 6, correction = "ipcw", censoring = ~ age + sex,
                        threads = 1)
  expect_equal(se$grid$estimate, w$estimates$estimate, tolerance = 1e-12)
  expect_equal(se$grid$std.error, w$estimates$std.error, tolerance = 1e-12)
  # the first rule's pairs a few treated subjects at a time: the same sums
  h <- gpc_hierarchy(gpc_tte("time", "event", threshold = 0.25), gpc_numeric("score", threshold = 1))
  whole <- win_statistics(h, d, group = "grp", correction = "ipcw", censoring = ~ age, threads = 1)
  withr::with_options(list(korvat.cox_chunk_pairs = 40), {
    chunked <- win_statistics(h, d, group = "grp", correction = "ipcw", censoring = ~ age,
                              threads = 1)
  })
  expect_equal(chunked$estimates, whole$estimates, tolerance = 1e-13)
  # the same bits on two threads
  expect_identical(
    win_statistics(h, d, group = "grp", correction = "ipcw", censoring = ~ age, threads = 1),
    win_statistics(h, d, group = "grp", correction = "ipcw", censoring = ~ age, threads = 2))
})

test_that("a censoring model that cannot be fitted stops with a classed error naming it", {
  d <- corr_data
  h <- gpc_hierarchy(gpc_tte("time", "event"), gpc_numeric("score", threshold = 1))
  ws <- function(...) win_statistics(h, d, group = "grp", threads = 1, ...)
  expect_error(ws(censoring = ~ age), "correction", class = "korvat_error_argument")
  expect_error(ws(correction = "uninformative", censoring = ~ age), class = "korvat_error_argument")
  expect_error(ws(correction = "ipcw", censoring = "age"), "formula", class = "korvat_error_argument")
  expect_error(ws(correction = "ipcw", censoring = ~ weight), "weight",
               class = "korvat_error_argument")
  expect_error(ws(correction = "ipcw", censoring = ~ 1), "covariate", class = "korvat_error_argument")
  d$age[4] <- NA
  expect_error(win_statistics(h, d, group = "grp", correction = "ipcw", censoring = ~ age),
               "known", class = "korvat_error_data")
})

test_that("without censoring the corrections change nothing; \"none\" is the analysis as before", {
  d <- corr_data
  d$event <- 1
  h <- gpc_hierarchy(gpc_tte("time", "event", threshold = 0.25), gpc_numeric("score", threshold = 1))
  plain <- win_statistics(h, d, group = "grp", strata = "st", threads = 1)
  none <- win_statistics(h, d, group = "grp", strata = "st", threads = 1, correction = "none")
  expect_identical(unclass(none)[names(plain)], unclass(plain))
  # with shorter times better the first event is the winner's: its weight
  # goes on the wins
  short <- gpc_hierarchy(gpc_tte("time", "event", threshold = 0.25, direction = "shorter"),
                         gpc_numeric("score", threshold = 1))
  plain_short <- win_statistics(short, d, group = "grp", strata = "st", threads = 1)
  for (corr in c("ipcw", "uninformative")) {
    w <- win_statistics(h, d, group = "grp", strata = "st", correction = corr, threads = 1)
    expect_equal(w$cumulative[, 1:9], plain$cumulative[, 1:9], tolerance = 1e-12, info = corr)
    w <- win_statistics(short, d, group = "grp", strata = "st", correction = corr, threads = 1)
    expect_equal(w$cumulative[, 1:9], plain_short$cumulative[, 1:9], tolerance = 1e-12, info = corr)
  }
})

test_that("the censoring curves are survfit's; threads and evaluations give the same results", {
  d <- corr_data
  rows <- which(d$grp == "B")
  cv <- korvat:::censoring_curve(d$time[rows], d$event[rows])
  fit <- survival::survfit(survival::Surv(time, 1 - event) ~ 1, data = d[rows, ])
  at <- c(0, sort(unique(d$time)), 30)
  expect_equal(korvat:::censoring_at(cv, at, closed = TRUE), summary(fit, times = at, extend = TRUE)$surv)
  h <- gpc_hierarchy(gpc_tte("time", "event", threshold = 0.25), gpc_numeric("score", threshold = 1))
  for (corr in c("ipcw", "uninformative")) {
    one <- win_statistics(h, d, group = "grp", correction = corr, threads = 1, blocks = 4)
    two <- win_statistics(h, d, group = "grp", correction = corr, threads = 2, blocks = 4)
    expect_identical(two$cumulative, one$cumulative, info = corr)
    # counting and the pair scan sum the same weights, in another order
    by_pairs <- win_statistics(h, d, group = "grp", correction = corr, threads = 1,
                               evaluation = "pairs")
    by_counts <- win_statistics(h, d, group = "grp", correction = corr, threads = 1,
                                evaluation = "counting")
    expect_identical(c(by_pairs$evaluation, by_counts$evaluation), c("pairs", "counting"))
    expect_equal(by_counts$cumulative, by_pairs$cumulative, tolerance = 1e-12, info = corr)
    # the influence terms carry the weights' estimation: their squares add up
    # to the variance; one subject per cluster is the usual variance
    inf <- influence(one)
    expect_equal(sqrt(sum(inf$net_benefit^2)), one$estimates$std.error[1])
    d$id <- seq_len(nrow(d))
    cl <- win_statistics(h, d, group = "grp", correction = corr, cluster_id = "id", threads = 1)
    expect_equal(cl$estimates$std.error, one$estimates$std.error, tolerance = 1e-10)
  }
})

test_that("what the corrections cannot take stops with a classed error naming the argument", {
  d <- corr_data
  d$miss <- d$time
  d$miss[2] <- NA
  d$ok <- 1
  tte <- gpc_tte("time", "event")
  num <- gpc_numeric("score")
  cases <- list(
    list(h = gpc_hierarchy(num, tte), class = "korvat_error_argument"),
    list(h = gpc_hierarchy(gpc_tte("time", "event", scoring = "km"), num), class = "korvat_error_km"),
    list(h = gpc_hierarchy(gpc_tte("miss", "event"), num), class = "korvat_error_data"),
    list(h = gpc_hierarchy(gpc_tte("time", "event", eligible = "ok"), num),
         class = "korvat_error_argument"),
    list(h = gpc_hierarchy(tte, num), args = list(inference = "bootstrap"),
         class = "korvat_error_argument"),
    list(h = gpc_hierarchy(tte, num), args = list(match = "st"), class = "korvat_error_argument"),
    list(h = gpc_hierarchy(tte, num), args = list(correction = "ipw"),
         class = "korvat_error_argument"))
  for (cs in cases) {
    args <- c(list(cs$h, d, group = "grp", correction = "ipcw", progress = FALSE),
              cs$args)
    args <- args[!duplicated(names(args), fromLast = TRUE) | names(args) == ""]
    err <- expect_error(do.call(win_statistics, args), class = cs$class)
    expect_match(conditionMessage(err), "correction")
  }
  expect_error(gpc_sensitivity(gpc_hierarchy(num, tte), d, group = "grp",
                               thresholds = list(score = 0:1), correction = "uninformative"),
               class = "korvat_error_argument")
  gen <- function(n) d[seq_len(2 * n), ]
  expect_error(gpc_power(gpc_hierarchy(num, tte), gen, n = 18, group = "grp",
                         correction = "ipcw", n_sim = 1), class = "korvat_error_argument")
  expect_error(gpc_power(gpc_hierarchy(tte, num), gen, n = 18, group = "grp",
                         inference = "permutation", correction = "ipcw", n_sim = 1),
               class = "korvat_error_argument")
})
