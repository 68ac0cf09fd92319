# Pair-level scores against a plain loop over the pairs.

test_that("pair scores match a brute-force loop, subsets, groups and explicit pairs", {
  d <- make_cohort(24, seed = 8)
  df <- data.frame(d$data, arm = rep(c("a", "b"), 12))
  h <- gpc_hierarchy(gpc_tte("os", "os_ev", threshold = 0.5), gpc_tte("pfs", "pfs_ev"),
                     gpc_numeric("qol", threshold = 0.2, missing = "present wins", eligible = "elig"))
  hd <- korvat:::hierarchy_for_data(h, df)
  labels <- c("1. os", "2. pfs", "3. qol")
  check <- function(ps) {
    ref <- t(mapply(function(a, b) r_decide(hd$rules, hd$data, a, b), ps$i, ps$j))
    expect_equal(ps$outcome, c("loss", "tie", "win")[ref[, "W"] + 2])
    expect_equal(ps$level, ifelse(ref[, "level"] == 0, "tie", labels[pmax(1, ref[, "level"])]))
    expect_equal(ps$uninformative, ref[, "uninf"] == 1)
    expect_equal(ps$win - ps$loss, unname(ref[, "W"]))
    expect_equal(ps$win + ps$loss + ps$tie, rep(1, nrow(ps)))
    expect_equal(ps$win_km + ps$loss_km + ps$tie_km, rep(1, nrow(ps)))
  }
  all <- pair_scores(h, df)
  expect_equal(nrow(all), 24 * 23 / 2)
  expect_true(all(all$i < all$j))
  check(all)
  sub <- pair_scores(h, df, subjects = c(3, 5, 8, 13, 21), group = "arm")
  expect_true(all(sub$group_i == "b" & sub$group_j == "a"))
  expect_equal(nrow(sub), sum(df$arm[c(3, 5, 8, 13, 21)] == "a") * sum(df$arm[c(3, 5, 8, 13, 21)] == "b"))
  check(sub)
  ex <- pair_scores(h, df, pairs = cbind(c(2, 7, 7), c(9, 1, 1)))
  check(ex)
  # the cross pairs, summed, give the cross-group counts of win_statistics
  cross <- pair_scores(h, df, group = "arm")
  ws <- win_statistics(h, df, group = "arm")
  expect_equal(mean(cross$win), sum(ws$by_level$wins))
  expect_equal(as.numeric(table(factor(cross$level[cross$win == 1], labels))) / nrow(cross),
               ws$by_level$wins)
  # the Kaplan-Meier weights are those of the group curves used by win_statistics
  hkm <- gpc_hierarchy(gpc_tte("os", "os_ev", scoring = "km"))
  wk <- win_statistics(hkm, df, group = "arm")
  pk <- pair_scores(hkm, df, group = "arm")
  expect_equal(mean(pk$win_km), wk$by_level$wins)
})

test_that("pair scores refuse bad subsets and too many pairs with classed errors", {
  d <- make_cohort(30, seed = 2)
  df <- data.frame(d$data)
  h <- gpc_hierarchy(gpc_numeric("qol"))
  expect_false("win_km" %in% names(pair_scores(h, df, subjects = 1:3)))
  expect_error(pair_scores(h, df, max_pairs = 100), class = "korvat_error_memory")
  expect_error(pair_scores(h, df, subjects = c(1, 1, 2)), class = "korvat_error_argument")
  expect_error(pair_scores(h, df, subjects = 0:3), class = "korvat_error_argument")
  expect_error(pair_scores(h, df, pairs = cbind(1, 31)), class = "korvat_error_argument")
  withr::local_options(korvat.memory_limit = 1000)
  expect_error(pair_scores(h, df), class = "korvat_error_memory")
})
