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
    list(ggplot2::autoplot(ws, type = "km"), c("GeomStep", "GeomBlank", "GeomText")),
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

test_that("the Kaplan-Meier plot's numbers at risk are survfit's at its axis breaks, in line with them", {
  skip_if_not_installed("ggplot2")
  skip_if_not_installed("survival")
  # ties on the break times (an event and a censoring at 10 and at 20), a
  # subject at time 0, arms of unequal size, and a second rule on another
  # time scale, so that the panels' breaks differ
  d <- data.frame(arm = c(rep("a", 9), rep("b", 6)),
                  t = c(0, 3, 10, 10, 14, 20, 20, 27, 41, 5, 10, 18, 20, 33, 38),
                  e = c(1, 0, 1, 0, 1, 1, 0, 1, 0, 1, 1, 0, 1, 1, 0),
                  t2 = c(0.2, 0.5, 1, 1.5, 2, 2.5, 3, 3.5, 4, 0.4, 1, 1.2, 2, 2.2, 3.8),
                  e2 = c(1, 0, 1, 1, 0, 1, 0, 1, 1, 0, 1, 1, 1, 0, 1))
  h <- gpc_hierarchy(gpc_tte("t", "e", label = "death"), gpc_tte("t2", "e2", label = "event"))
  ws <- win_statistics(h, d, group = "arm", threads = 2)
  p <- ggplot2::autoplot(ws, type = "km")
  b <- builds_quietly(p)
  expect_identical(layers_of(p), c("GeomStep", "GeomBlank", "GeomText"))
  lay <- b$layout$layout
  txt <- b$data[[3]]
  for (rule in list(c("1. death", "t", "e"), c("2. event", "t2", "e2"))) {
    panel <- lay$PANEL[lay$level == rule[1] & lay$row == "Number\nat risk"]
    breaks <- b$layout$panel_params[[panel]]$x$breaks
    breaks <- breaks[!is.na(breaks)]
    expect_gte(length(breaks), 3)
    in_panel <- txt[txt$PANEL == panel, ]
    for (arm in c("a", "b")) {
      sf <- survival::survfit(survival::Surv(d[[rule[2]]], d[[rule[3]]]) ~ 1, subset = d$arm == arm)
      nr <- summary(sf, times = breaks, extend = TRUE)$n.risk
      # the arm's line of the table: its colour is the arm's
      row <- in_panel[in_panel$colour == korvat:::arm_colours(ws$comparison_pairs[[1]])[[arm]], ]
      expect_equal(row$x, breaks)
      expect_equal(as.integer(row$label), as.integer(nr))
    }
  }
  # turned off, the plot is the curves alone; the flag is checked
  off <- ggplot2::autoplot(ws, type = "km", risk_table = FALSE)
  builds_quietly(off)
  expect_identical(layers_of(off), "GeomStep")
  for (bad in list(NA, "yes", c(TRUE, FALSE)))
    expect_error(ggplot2::autoplot(ws, type = "km", risk_table = bad), "risk_table",
                 class = "korvat_error_argument")
})

test_that("the maraca plot labels each part with its own times, none running into another", {
  skip_if_not_installed("ggplot2")
  set.seed(3)
  n <- 300
  d <- data.frame(arm = rep(c("p", "q"), n / 2), dt = round(runif(n, 0, 36), 1),
                  ht = round(runif(n, 0, 36), 1), y = rnorm(n, 0, 10))
  # death is a narrow part when it is rare, a wide one when it is common
  cases <- list(list(rare = 0.04, cont = TRUE), list(rare = 0.5, cont = TRUE),
                list(rare = 0.04, cont = FALSE))
  for (cs in cases) {
    d$de <- rbinom(n, 1, cs$rare); d$he <- rbinom(n, 1, 0.5)
    h <- do.call(gpc_hierarchy, c(list(gpc_tte("dt", "de", label = "death"),
                                       gpc_tte("ht", "he", label = "hosp")),
                                  if (cs$cont) list(gpc_numeric("y", threshold = 2, label = "score"))))
    ws <- win_statistics(h, d, group = "arm", threads = 2)
    md <- korvat:::maraca_data(ws)
    tk <- korvat:::maraca_ticks(md)
    for (i in seq_along(md$widths)) {
      part <- tk[tk$part == md$labels[i], ]
      # times from 0, within the part's follow-up, where the part's time scale
      # puts them; a part too narrow for a label leaves its 0 to the next
      if (md$widths[i] > 5) expect_identical(part$time[1], 0)
      expect_true(all(diff(part$time) > 0) && all(part$time <= md$tmax[i]))
      expect_equal(part$x, md$starts[i] + md$widths[i] * part$time / md$tmax[i])
      if (md$widths[i] > 20) expect_gte(nrow(part), 3)
    }
    expect_equal(md$tmax, vapply(c("death", "hosp"), function(k) {
      first <- if (k == "death") d$de == 1 else d$de == 0 & d$he == 1
      max(d[[if (k == "death") "dt" else "ht"]][first])
    }, 0), ignore_attr = TRUE)
    # neighbouring labels keep the room their characters need
    o <- order(tk$x)
    need <- 1.1 * (nchar(tk$label[o][-1]) + nchar(tk$label[o][-nrow(tk)])) / 2 + 2
    expect_true(all(diff(tk$x[o]) >= need - 1e-9))
    # and the plot draws exactly these labels
    p <- ggplot2::autoplot(ws, type = "maraca")
    b <- builds_quietly(p)
    txt <- b$data[[which(layers_of(p) == "GeomText")]]
    expect_identical(txt$label, tk$label)
    expect_equal(txt$x, tk$text_x)
  }
})
