# Every ggplot builds without a warning and has the layers it should; the look
# is checked by eye on rendered PNGs, not here.

layers_of <- function(p) vapply(p$layers, function(l) class(l$geom)[1], "")

builds_quietly <- function(p) {
  expect_s3_class(p, "ggplot")
  expect_no_warning(b <- ggplot2::ggplot_build(p))
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  expect_no_warning(print(p))
  invisible(b)
}

test_that("the plots of win statistics, fits, power and sensitivity build with their layers", {
  skip_if_not_installed("ggplot2")
  set.seed(5)
  n <- 80
  d <- data.frame(arm = rep(c("ctl", "trt"), n / 2), t = round(rexp(n, 0.3), 1),
                  e = rbinom(n, 1, 0.6), t2 = round(rexp(n, 0.5), 1), e2 = rbinom(n, 1, 0.5),
                  y = rnorm(n), site = rep(c("A", "B"), each = n / 2), x = rnorm(n))
  h <- gpc_hierarchy(gpc_tte("t", "e", label = "death"), gpc_tte("t2", "e2", label = "event"),
                     gpc_numeric("y", threshold = 0.3, label = "score"))
  ws <- win_statistics(h, d, group = "arm", threads = 2)
  wss <- win_statistics(h, d, group = "arm", strata = "site", threads = 2)
  fit <- btd(~ arm + x, data = d, hierarchy = h, threads = 2)
  se2 <- gpc_sensitivity(h, d, group = "arm", thresholds = list(death = c(0, 1), score = c(0, 0.5)))
  se1 <- gpc_sensitivity(h, d, group = "arm", thresholds = list(score = c(0, 0.5, 1)))
  pw <- gpc_power(n = c(40, 80, 120), method = "formula", p_win = 0.5, p_loss = 0.3)
  gen <- function(n) data.frame(arm = rep(c("a", "b"), each = n), y = rnorm(2 * n))
  ps <- gpc_power(gpc_numeric("y"), gen, n = c(10, 20), n_sim = 20, seed = 1, progress = FALSE,
                  threads = 2)
  cases <- list(
    list(ggplot2::autoplot(ws), c("GeomRect", "GeomText", "GeomText")),
    list(ggplot2::autoplot(ws, type = "forest", statistic = "win ratio"),
         c("GeomVline", "GeomErrorbarh", "GeomPoint", "GeomText", "GeomText")),
    list(ggplot2::autoplot(wss, type = "strata"),
         c("GeomVline", "GeomErrorbarh", "GeomPoint", "GeomText", "GeomText")),
    list(ggplot2::autoplot(ws, type = "maraca"),
         c("GeomVline", "GeomStep", "GeomViolin", "GeomBoxplot", "GeomText")),
    list(ggplot2::autoplot(ws, type = "km"), "GeomStep"),
    list(ggplot2::autoplot(fit), c("GeomVline", "GeomErrorbarh", "GeomPoint", "GeomText",
                                   "GeomText")),
    list(ggplot2::autoplot(fit, type = "calibration", nbins = 4),
         c("GeomAbline", "GeomErrorbar", "GeomPoint")),
    list(ggplot2::autoplot(pw), c("GeomHline", "GeomLine", "GeomPoint")),
    list(ggplot2::autoplot(ps), c("GeomHline", "GeomErrorbar", "GeomLine", "GeomPoint")),
    list(ggplot2::autoplot(se1), c("GeomHline", "GeomRibbon", "GeomLine", "GeomPoint")),
    list(ggplot2::autoplot(se2), c("GeomTile", "GeomText")),
    list(ggplot2::autoplot(win_statistics_subgroups(h, d, group = "arm", subgroup = "site",
                                                    threads = 2)),
         c("GeomVline", "GeomErrorbarh", "GeomPoint", "GeomText", "GeomText")),
    list(ggplot2::autoplot(win_statistics_over_time(h, d, group = "arm", times = c(2, 4, 8),
                                                    threads = 2)),
         c("GeomHline", "GeomRibbon", "GeomLine", "GeomPoint")))
  for (cs in cases) {
    builds_quietly(cs[[1]])
    expect_identical(layers_of(cs[[1]]), cs[[2]])
  }
  # the maraca caption carries the printed win statistics; its curves end at
  # each arm's share of subjects with an event
  p <- ggplot2::autoplot(ws, type = "maraca")
  expect_match(p$labels$caption, sprintf("Win ratio %s", formatC(ws$estimates$estimate[2],
                                                                   format = "f", digits = 2)))
  md <- korvat:::maraca_data(ws)
  any_event <- c(tapply((d$e == 1) | (d$e2 == 1), d$arm, mean))
  expect_equal(unname(md$ends[c("trt", "ctl")]), 100 * unname(any_event[c("trt", "ctl")]))
  # the Kaplan-Meier curves are survfit's
  skip_if_not_installed("survival")
  km <- korvat:::km_data(ws)
  sf <- survival::survfit(survival::Surv(t, e) ~ 1, data = d[d$arm == "trt", ])
  k1 <- km[km$level == "1. death" & km$arm == "trt", ]
  expect_equal(k1$surv[match(sf$time[sf$n.event > 0], k1$time)], sf$surv[sf$n.event > 0])
  # the base plot draws the ggplot-only types, and refuses strata without strata
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  expect_identical(plot(ws, type = "maraca"), ws)
  expect_error(ggplot2::autoplot(ws, type = "strata"), class = "korvat_error_argument")
  numeric_only <- win_statistics(gpc_numeric("y"), d, group = "arm", threads = 2)
  expect_error(ggplot2::autoplot(numeric_only, type = "maraca"), "has none",
               class = "korvat_error_argument")
  expect_error(ggplot2::autoplot(fit, type = "calibration", nbin = 3), "no argument `nbin`",
               class = "korvat_error_argument")
})

test_that("the coefficient plot of a fit without ties names the win odds", {
  skip_if_not_installed("ggplot2")
  set.seed(31)
  d <- data.frame(x = rnorm(60), arm = rep(0:1, 30))
  d$y <- d$x + d$arm + rnorm(60)
  h <- gpc_hierarchy(gpc_numeric("y", threshold = 0.5))
  odds <- ggplot2::autoplot(btd(~ arm + x, data = d, hierarchy = h, ties = FALSE, quiet = TRUE))
  ratio <- ggplot2::autoplot(btd(~ arm + x, data = d, hierarchy = h, quiet = TRUE))
  expect_match(odds$labels$x, "win odds")
  expect_match(ratio$labels$x, "win ratio")
})
