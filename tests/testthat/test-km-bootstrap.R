# A Kaplan-Meier bootstrap resample as the observed cohort with each subject
# weighted by its multiplicity: the weights count in the pairs and, as case
# weights, in the curves.

km_boot_fixture <- function() {
  co <- make_cohort(150, seed = 21)
  df <- data.frame(co$data, arm = rep(c("a", "b"), 75), centre = rep(c("x", "y"), each = 75))
  # a third stratum made by hand: the reference group's last subject with
  # weight ends its curve at 0 (an event), and a subject left out of the
  # resample is censored after it, where its own curve is 0
  edge <- data.frame(os = c(1, 2, 3, 5, 2.5, 4, 6, 1.5), os_ev = c(1, 1, 1, 0, 0, 1, 0, 1),
                     pfs = c(1, 2, 3, 5, 2.5, 4, 6, 1.5), pfs_ev = c(1, 0, 1, 0, 0, 1, 0, 1),
                     qol = c(0.1, 0.3, NA, 1, 0.2, 0.5, 0, 0.4), elig = 1,
                     arm = rep(c("a", "b"), each = 4), centre = "z")
  df <- rbind(df, edge)
  # a threshold, and the same endpoint again at threshold 0
  h <- gpc_hierarchy(gpc_tte("os", "os_ev", threshold = 1, scoring = "km"),
                     gpc_tte("os", "os_ev", scoring = "km"),
                     gpc_tte("pfs", "pfs_ev", threshold = 0.3, scoring = "km"),
                     gpc_numeric("qol", threshold = 0.2))
  hd <- korvat:::hierarchy_for_data(h, df)
  cells <- korvat:::comparison_cells(factor(df$arm), factor(df$centre), c("a", "b"))
  list(df = df, hd = hd, cells = cells, n = nrow(df),
       side = korvat:::cells_side(cells, nrow(df)), stratum = as.integer(factor(df$centre)))
}

test_that("a weighted Kaplan-Meier scan equals the scan of the cohort with rows repeated", {
  fx <- km_boot_fixture()
  set.seed(4)
  drawn <- unlist(lapply(fx$cells, function(cl)
    c(cl$ref[sample.int(length(cl$ref), replace = TRUE)],
      cl$trt[sample.int(length(cl$trt), replace = TRUE)])))
  drawn <- c(drawn[!drawn %in% fx$cells$z$ref], fx$cells$z$ref[c(1, 1, 2, 3)])  # drop the censored 5
  mult <- tabulate(drawn, fx$n)
  sc <- korvat:::scan_cross_levels(fx$hd, fx$side, fx$stratum, mult, 5L, 2L)
  rows <- sort(drawn)
  rb <- korvat:::scan_cross_levels(korvat:::hd_subset(fx$hd, rows), fx$side[rows],
                                   fx$stratum[rows], NULL, 3L, 1L)
  expect_equal(sc$wins[rows, ], rb$wins, tolerance = 1e-12)
  expect_equal(sc$losses[rows, ], rb$losses, tolerance = 1e-12)
  expect_equal(sc$ties[rows], rb$ties, tolerance = 1e-12)
  expect_equal(sc[c("uninf", "cens_tie")], rb[c("uninf", "cens_tie")], tolerance = 1e-12)
  expect_gt(rb$uninf, 0)
  # subjects left out add nothing and stay finite
  expect_true(all(is.finite(sc$wins[fx$side %in% 1:2, ])))
  expect_identical(korvat:::scan_cross_levels(fx$hd, fx$side, fx$stratum, mult, 5L, 1L), sc)
  # no weights and weights of 1 are the same scan, to the bit
  expect_identical(korvat:::scan_cross_levels(fx$hd, fx$side, fx$stratum, rep(1, fx$n), 5L, 2L),
                   korvat:::scan_cross_levels(fx$hd, fx$side, fx$stratum, NULL, 5L, 2L))
})

test_that("fractional case weights give the curves of survival::survfit with those weights", {
  fx <- km_boot_fixture()
  # thresholds that no difference of the times (tenths) meets: the reference
  # below compares times without the rounding tolerance at a threshold
  h <- gpc_hierarchy(gpc_tte("os", "os_ev", threshold = 0.95, scoring = "km"),
                     gpc_tte("os", "os_ev", scoring = "km"),
                     gpc_tte("pfs", "pfs_ev", threshold = 0.25, scoring = "km"))
  fx$hd <- korvat:::hierarchy_for_data(h, fx$df)
  rows <- c(fx$cells$x$ref, fx$cells$x$trt)
  set.seed(9)
  w <- runif(fx$n, 0.2, 3)
  side <- ifelse(seq_len(fx$n) %in% rows, fx$side, NA)
  sc <- korvat:::scan_cross_levels(fx$hd, side, NULL, w, 4L, 2L)
  tte <- function(time, event, thr) list(kind = "tte", time = time, event = event, thr = thr,
                                         km = TRUE)
  ref <- fx$cells$x$ref; trt <- fx$cells$x$trt
  cross <- function(rules) bf_cross(rules, fx$df, ref, trt, cr = bf_curves(rules, fx$df, ref, w[ref]),
                                    ct = bf_curves(rules, fx$df, trt, w[trt]))
  # the endpoint repeated at threshold 0 takes, given the first rule left the
  # pair open, what lies between the two thresholds: through level 2 the
  # pair has the probabilities of the endpoint at threshold 0 alone
  first <- cross(list(tte("os", "os_ev", 0.95)))
  rest <- cross(list(tte("os", "os_ev", 0), tte("pfs", "pfs_ev", 0.25)))
  trt_sum <- function(x, k) drop(x[, , k] %*% w[ref])
  ref_sum <- function(x, k) drop(w[trt] %*% x[, , k])
  cum <- function(m) t(apply(m, 1, cumsum))
  for (s in list(list(sc$wins, sc$losses, "wins"), list(sc$losses, sc$wins, "losses"))) {
    got_t <- cum(s[[1]][trt, 1:3]); got_r <- cum(s[[2]][ref, 1:3])
    a <- if (s[[3]] == "wins") "win" else "loss"
    expect_equal(got_t[, 1], trt_sum(first[[a]], 1), tolerance = 1e-10, info = s[[3]])
    expect_equal(got_t[, 2], trt_sum(rest[[a]], 1), tolerance = 1e-10, info = s[[3]])
    expect_equal(got_t[, 3], trt_sum(rest[[a]], 1) + trt_sum(rest[[a]], 2), tolerance = 1e-10,
                 info = s[[3]])
    expect_equal(got_r[, 3], ref_sum(rest[[a]], 1) + ref_sum(rest[[a]], 2), tolerance = 1e-10,
                 info = s[[3]])
  }
})

test_that("Kaplan-Meier bootstrap draws through weights equal those of the rebuilt resamples", {
  fx <- km_boot_fixture()
  lv <- paste0(1:4, ". level")
  draws <- function(weights, km_se, rebuild, threads = 2L) {
    set.seed(17)
    korvat:::bootstrap_draws(fx$hd, fx$cells, weights, 12, FALSE, 4L, threads, lv, km_se,
                             rebuild = rebuild)$draws
  }
  for (wt in c("size", "inverse variance")) {
    new <- draws(wt, "fixed", FALSE)
    old <- draws(wt, "fixed", TRUE)
    expect_identical(dimnames(new), dimnames(old))
    expect_equal(c(new), c(old), tolerance = 1e-12, info = wt)
    expect_true(all(is.finite(new[, , , "net benefit"])), info = wt)
    expect_identical(draws(wt, "fixed", FALSE, 1L), new, info = wt)
  }
})
