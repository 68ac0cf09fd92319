# Win statistics level by level, with strata, several groups and resampling,
# against plain R computations over the pairs.

ws_fixture <- function(n = 30, seed = 11) {
  d <- make_cohort(n, seed = seed)
  set.seed(seed)
  df <- data.frame(d$data, arm = rep(c("b", "a", "c"), length.out = n),
                   centre = rep(c("x", "y"), each = n / 2), stringsAsFactors = FALSE)
  h <- gpc_hierarchy(gpc_tte("os", "os_ev", threshold = 0.5), gpc_tte("pfs", "pfs_ev"),
                     gpc_numeric("qol", threshold = 0.2, missing = "present wins", eligible = "elig"))
  list(df = df, h = h, hd = korvat:::hierarchy_for_data(h, df))
}

# Outcomes of every (trt, ref) pair on the hierarchy cut after k rules, from trt.
pair_matrix <- function(hd, trt, ref, k) {
  outer(trt, ref, Vectorize(function(a, b) r_decide(hd$rules[seq_len(k)], hd$data, a, b)[["W"]]))
}

# Proportions and projection covariance of one cell, as in Hoeffding's decomposition.
r_moments <- function(Wm) {
  S <- cov(cbind(rowMeans(Wm == 1), rowMeans(Wm == -1))) / nrow(Wm) +
       cov(cbind(colMeans(Wm == 1), colMeans(Wm == -1))) / ncol(Wm)
  list(pw = mean(Wm == 1), pl = mean(Wm == -1), S = S)
}

r_stats <- function(pw, pl, S) {
  pt <- 1 - pw - pl
  se_nb <- sqrt(S[1, 1] + S[2, 2] - 2 * S[1, 2])
  g <- c(1 / pw, -1 / pl)
  c(nb = pw - pl, se_nb = se_nb, wr = pw / pl, se_wr = sqrt(drop(g %*% S %*% g)),
    wo = (pw + pt / 2) / (pl + pt / 2), se_wo = 2 * se_nb / (1 - (pw - pl)^2))
}

pick <- function(ws, stat, stratum = "all", comparison = ws$comparisons[1]) {
  cu <- ws$cumulative
  cu[cu$statistic == stat & cu$stratum == stratum & cu$comparison == comparison, ]
}

test_that("per-level and cumulative statistics match the pairs cut level by level", {
  fx <- ws_fixture()
  df <- fx$df[fx$df$arm != "c", ]
  hd <- korvat:::hierarchy_for_data(fx$h, df)
  ws <- win_statistics(fx$h, df, group = "arm", threads = 2)
  trt <- which(df$arm == "b"); ref <- which(df$arm == "a")
  expect_equal(ws$comparisons, "b vs a")
  prev <- c(pw = 0, pl = 0); prev_d <- list(r = 0, c = 0)
  for (k in 1:3) {
    Wm <- pair_matrix(hd, trt, ref, k)
    m <- r_moments(Wm)
    s <- r_stats(m$pw, m$pl, m$S)
    expect_equal(pick(ws, "net benefit")$estimate[k], s[["nb"]])
    expect_equal(pick(ws, "net benefit")$std.error[k], s[["se_nb"]])
    expect_equal(pick(ws, "win ratio")$estimate[k], s[["wr"]])
    expect_equal(pick(ws, "win ratio")$std.error[k], s[["se_wr"]])
    expect_equal(pick(ws, "win odds")$estimate[k], s[["wo"]])
    expect_equal(pick(ws, "win odds")$std.error[k], s[["se_wo"]])
    bl <- ws$by_level[k, ]
    expect_equal(c(bl$wins, bl$losses, bl$ties),
                 c(m$pw - prev[["pw"]], m$pl - prev[["pl"]], 1 - m$pw - m$pl))
    # the level's contribution: projections of the pairs decided at that level
    dr <- rowMeans(Wm); dc <- colMeans(-Wm)
    se_c <- sqrt(var(dr - prev_d$r) / length(trt) + var(dc - prev_d$c) / length(ref))
    expect_equal(bl$contribution.se, se_c)
    prev <- c(pw = m$pw, pl = m$pl); prev_d <- list(r = dr, c = dc)
  }
  expect_equal(sum(ws$by_level$contribution), ws$estimates$estimate[1])
  # the per-level wins agree with the cross-group counts
  expect_equal(ws$by_level$wins * length(trt) * length(ref),
               ws$counts$by_group[1:3, "won by b"])
  expect_identical(win_statistics(fx$h, df, group = "arm", threads = 1)$cumulative, ws$cumulative)
  out <- capture.output(print(ws))
  expect_true(any(grepl("b wins .*, a wins .*, ties", out)))
  expect_true(any(grepl("Cumulative statistics up to and including each level", out)))
  expect_false(any(grepl("-0\\.000", out)))
})

test_that("ref chooses the reference; several groups give one comparison each", {
  fx <- ws_fixture()
  df <- fx$df; hd <- fx$hd
  two <- df[df$arm != "c", ]
  flip <- win_statistics(fx$h, two, group = "arm", ref = "b")
  base <- win_statistics(fx$h, two, group = "arm")
  expect_equal(flip$comparisons, "a vs b")
  expect_equal(pick(flip, "net benefit")$estimate, -pick(base, "net benefit")$estimate)
  expect_equal(pick(flip, "win ratio")$estimate, 1 / pick(base, "win ratio")$estimate)
  ws <- win_statistics(fx$h, df, group = "arm", ref = "c")
  expect_equal(ws$comparisons, c("a vs c", "b vs c"))
  pw <- win_statistics(fx$h, df, group = "arm", comparisons = "pairwise")
  expect_equal(pw$comparisons, c("b vs a", "c vs a", "c vs b"))
  # each comparison uses only the pairs joining its two groups
  Wm <- pair_matrix(hd, which(df$arm == "b"), which(df$arm == "c"), 3)
  m <- r_moments(Wm)
  s <- r_stats(m$pw, m$pl, m$S)
  got <- ws$estimates[ws$estimates$comparison == "b vs c", ]
  expect_equal(got$estimate, unname(s[c("nb", "wr", "wo")]))
  expect_equal(got$std.error, unname(s[c("se_nb", "se_wr", "se_wo")]))
  expect_null(ws$counts)
  expect_output(print(pw), "c \\(n = 10\\) versus b \\(n = 10\\)")
  expect_error(win_statistics(fx$h, df, group = "arm", ref = "d"),
               "`ref` must be one of the levels of `group` \\(\"a\", \"b\", \"c\"\\), not \"d\"",
               class = "korvat_error_ref")
  # a one-column data frame has length 1 but is no level
  expect_error(win_statistics(fx$h, df, group = "arm", ref = data.frame(a = c("a", "b"))),
               "`ref` must be one of the levels of `group`.*not data.frame of length 1",
               class = "korvat_error_ref")
  expect_error(win_statistics(fx$h, df, group = rep("a", 30)), "at least two levels, not 1")
  # a list column is no grouping
  dl <- df
  dl$lst <- as.list(df$arm)
  expect_error(win_statistics(fx$h, dl, group = "lst"),
               "`group` must be a column name or a vector.*not list of length 30",
               class = "korvat_error")
  expect_error(win_statistics(fx$h, dl, group = "arm", strata = "lst"),
               "`strata` must be a column name or a vector.*not list of length 30",
               class = "korvat_error_strata")
})

test_that("strata compare pairs within strata and combine them with weights", {
  fx <- ws_fixture(n = 36, seed = 3)
  df <- fx$df[fx$df$arm != "c", ]
  hd <- korvat:::hierarchy_for_data(fx$h, df)
  for (weights in c("size", "inverse variance")) {
    ws <- win_statistics(fx$h, df, group = "arm", strata = "centre", weights = weights)
    ms <- lapply(c("x", "y"), function(st) {
      in_s <- df$centre == st
      r_moments(pair_matrix(hd, which(in_s & df$arm == "b"), which(in_s & df$arm == "a"), 3))
    })
    n <- sapply(c("x", "y"), function(st) c(sum(df$centre == st & df$arm == "a"),
                                            sum(df$centre == st & df$arm == "b")))
    w <- if (weights == "size") apply(n, 2, function(v) prod(v) / sum(v))
         else sapply(ms, function(m) 1 / (m$S[1, 1] + m$S[2, 2] - 2 * m$S[1, 2]))
    w <- w / sum(w)
    pw <- sum(w * sapply(ms, `[[`, "pw")); pl <- sum(w * sapply(ms, `[[`, "pl"))
    S <- Reduce(`+`, Map(function(m, wi) wi^2 * m$S, ms, w))
    s <- r_stats(pw, pl, S)
    expect_equal(ws$estimates$estimate, unname(s[c("nb", "wr", "wo")]))
    expect_equal(ws$estimates$std.error, unname(s[c("se_nb", "se_wr", "se_wo")]))
    expect_equal(ws$strata$weight, unname(w))
    sx <- r_stats(ms[[1]]$pw, ms[[1]]$pl, ms[[1]]$S)
    expect_equal(pick(ws, "win ratio", "x")$estimate[3], sx[["wr"]])
  }
  # counts within strata: only the within-stratum pairs, summed
  cnt <- gpc_counts(fx$h, df, group = "arm", strata = df$centre)
  parts <- lapply(split(df, df$centre), function(d) gpc_counts(fx$h, d, group = "arm"))
  expect_equal(cnt$levels$pairs, parts$x$levels$pairs + parts$y$levels$pairs)
  expect_equal(cnt$n_pairs, 2 * choose(12, 2))
  expect_equal(cnt$cross_sums[df$centre == "y", ], parts$y$cross_sums)
  expect_equal(ws$counts$by_group[, -1], parts$x$by_group[, -1] + parts$y$by_group[, -1])
  expect_output(print(cnt), "within 2 strata")
  expect_output(print(ws), "By stratum")
})

test_that("bad strata and references stop with a clear message", {
  fx <- ws_fixture()
  df <- fx$df[fx$df$arm != "c", ]
  one_group <- ifelse(df$arm == "a" & seq_len(nrow(df)) <= 8, "lonely", df$centre)
  one_group[df$arm == "b" & one_group == "lonely"] <- "x"
  expect_error(win_statistics(fx$h, df, group = "arm", strata = one_group),
               "stratum \"lonely\" has no subject of group \"b\"", class = "korvat_error_strata")
  empty <- factor(df$centre, levels = c("x", "y", "z"))
  expect_error(win_statistics(fx$h, df, group = "arm", strata = empty),
               "stratum \"z\" has no subjects", class = "korvat_error_strata")
  expect_error(gpc_counts(fx$h, df, strata = empty), "stratum \"z\" has no subjects")
  expect_error(win_statistics(fx$h, df, group = "arm", strata = "nope"), "column \"nope\"")
  expect_error(win_statistics(fx$h, df, group = "arm", strata = c(NA, df$centre[-1])),
               "must not contain missing values")
  single <- rep(c("s1", "s2", "s3", "s4", "s5"), length.out = nrow(df))
  single[df$arm == "a"] <- c("s1", "s2", "s3", "s4", "s5", rep("s1", 5))
  # several such strata are counted, and the first few named
  expect_error(win_statistics(fx$h, df, group = "arm", strata = single),
               "fewer than two subjects of a group in 4 strata \\(\"s2\", \"s3\"",
               class = "korvat_error_strata")
  expect_error(win_statistics(fx$h, df, group = "arm", inference = "permutation", n_perm = 0),
               "`n_perm` must be a whole number")
})

test_that("the permutation shortcut equals relabelling and rescoring every pair", {
  fx <- ws_fixture(n = 16, seed = 5)
  df <- fx$df[fx$df$arm != "c", ]
  df$centre <- rep(c("x", "x", "y", "y"), length.out = nrow(df))
  hd <- korvat:::hierarchy_for_data(fx$h, df)
  W <- outer(seq_len(nrow(df)), seq_len(nrow(df)),
             Vectorize(function(a, b) if (a == b) 0L else r_decide(hd$rules, hd$data, a, b)[["W"]]))
  brute <- function(strata, n_perm) {
    cells <- lapply(split(seq_len(nrow(df)), strata), function(r)
      list(ref = r[df$arm[r] == "a"], trt = r[df$arm[r] == "b"]))
    nb <- function(cl) mean(W[cl$trt, cl$ref] == 1) - mean(W[cl$trt, cl$ref] == -1)
    w <- sapply(cells, function(cl) length(cl$ref) * length(cl$trt) / (length(cl$ref) + length(cl$trt)))
    w <- w / sum(w)
    obs <- sum(w * sapply(cells, nb))
    draws <- replicate(n_perm, sum(w * sapply(cells, function(cl) {
      r <- c(cl$ref, cl$trt)
      trt <- r[sample.int(length(r), length(cl$trt))]
      nb(list(ref = setdiff(r, trt), trt = trt))
    })))
    (1 + sum(abs(draws) >= abs(obs) - 1e-10)) / (n_perm + 1)
  }
  for (st in list(NULL, "centre")) {
    set.seed(42)
    ws <- win_statistics(fx$h, df, group = "arm", strata = st, inference = "permutation",
                         n_perm = 199)
    set.seed(42)
    p <- brute(if (is.null(st)) rep(1, nrow(df)) else df$centre, 199)
    expect_equal(ws$permutation[[1]]$p.value, p)
    expect_equal(ws$estimates$p.value[1], p)
    expect_equal(ws$permutation[[1]]$observed, ws$estimates$estimate[1])
  }
  expect_match(printed(ws), "from 199 permutations of the group labels within strata", fixed = TRUE)
  # the streamed net wins are the totals of the explicit pair list
  expect_equal(korvat:::net_wins(hd, 3L, 2L), korvat:::outcome_totals(hd, 3L, 2L)$w)
})

test_that("bootstrap intervals are percentiles of resampled statistics, reproducible with the seed", {
  fx <- ws_fixture(n = 24, seed = 8)
  df <- fx$df[fx$df$arm != "c", ]
  set.seed(1)
  b1 <- win_statistics(fx$h, df, group = "arm", inference = "bootstrap", n_boot = 30)
  set.seed(1)
  b2 <- win_statistics(fx$h, df, group = "arm", inference = "bootstrap", n_boot = 30)
  expect_identical(b1$cumulative, b2$cumulative)
  # strata with inverse-variance weights: resampled within strata, weights recomputed
  set.seed(2)
  bs <- win_statistics(fx$h, df, group = "arm", strata = "centre", weights = "inverse variance",
                       inference = "bootstrap", n_boot = 20)
  expect_equal(dim(bs$bootstrap[[1]]$draws), c(20L, 3L, 3L, 3L))
  expect_true(all(is.finite(bs$cumulative$conf.low)))
  normal <- win_statistics(fx$h, df, group = "arm")
  expect_equal(b1$estimates$estimate, normal$estimates$estimate)
  # one resample by hand, with the same draws
  set.seed(1)
  ref <- which(df$arm == "a"); trt <- which(df$arm == "b")
  r1 <- ref[sample.int(length(ref), length(ref), replace = TRUE)]
  t1 <- trt[sample.int(length(trt), length(trt), replace = TRUE)]
  hd <- korvat:::hierarchy_for_data(fx$h, df)
  m <- r_moments(pair_matrix(hd, t1, r1, 3))
  expect_equal(b1$bootstrap[[1]]$draws[1, "all", 3, ], c(`net benefit` = m$pw - m$pl,
               `win ratio` = m$pw / m$pl,
               `win odds` = (m$pw + (1 - m$pw - m$pl) / 2) / (m$pl + (1 - m$pw - m$pl) / 2)))
  m1 <- r_moments(pair_matrix(hd, t1, r1, 1))
  expect_equal(b1$bootstrap[[1]]$draws[1, "all", 1, "net benefit"], m1$pw - m1$pl)
  d <- b1$bootstrap[[1]]$draws[, "all", 3, "win ratio"]
  expect_equal(b1$estimates$lower[2], unname(quantile(d, 0.025)))
  expect_output(print(b1), "bootstrap percentile, 30 resamples")
})

test_that("a horizon restricts the comparison as an R loop over censored-at-horizon data", {
  fx <- ws_fixture()
  df <- fx$df[fx$df$arm != "c", ]
  hz <- gpc_hierarchy(gpc_tte("os", "os_ev", horizon = 3), gpc_numeric("qol"))
  ws <- win_statistics(hz, df, group = "arm")
  cut <- df
  late <- cut$os > 3
  cut$os_ev[late] <- 0; cut$os[late] <- 3
  hd <- korvat:::hierarchy_for_data(gpc_hierarchy(gpc_tte("os", "os_ev"), gpc_numeric("qol")), cut)
  m <- r_moments(pair_matrix(hd, which(df$arm == "b"), which(df$arm == "a"), 2))
  expect_equal(ws$estimates$estimate[1], m$pw - m$pl)
  expect_output(print(hz), "censored at horizon 3")
  expect_error(gpc_tte("os", "os_ev", horizon = 0), "`horizon` must be a positive time")
  expect_error(gpc_tte("os", "os_ev", horizon = -1), "`horizon` must be a positive time")
})

test_that("the moments of many strata at once equal those of each stratum alone", {
  set.seed(11)
  S <- 60
  d <- data.frame(set = rep(seq_len(S), each = 5), arm = rep(c("a", "b", "a", "b", "b"), S),
                  x = round(rnorm(5 * S), 1), t = round(rexp(5 * S), 1), e = rbinom(5 * S, 1, 0.6))
  d$arm[d$set == 7] <- c("a", "b", "b", "b", "b")   # a stratum with one reference subject
  h2 <- gpc_hierarchy(gpc_tte("t", "e"), gpc_numeric("x", threshold = 0.3))
  hd <- korvat:::hierarchy_for_data(h2, d)
  g <- factor(d$arm); s <- factor(d$set)
  cells <- korvat:::comparison_cells(g, s, c("a", "b"))
  sc <- korvat:::scan_cross_levels(hd, korvat:::cells_side(cells, nrow(d)), s, NULL, 4L, 1L)
  cum <- list(wins = korvat:::cumulate_levels(sc$wins), losses = korvat:::cumulate_levels(sc$losses))
  together <- korvat:::strata_moments(cum, cells)
  alone <- lapply(cells, function(cl) korvat:::cell_moments(cum, cl$ref, cl$trt))
  for (i in seq_len(S)) {
    a <- alone[[i]]; b <- together[[i]]
    # the proportions keep their bits; the variances agree to rounding
    expect_identical(b$m[, c("pw", "pl")], a$m[, c("pw", "pl")])
    expect_identical(is.na(b$m), is.na(a$m))
    ok <- !is.na(a$m)
    expect_lte(max(abs(b$m[ok] - a$m[ok]) / pmax(abs(a$m[ok]), 1e-300)), 1e-13)
    expect_identical(b$proj$trt, a$proj$trt)
    expect_identical(b$proj$ref, a$proj$ref)
    expect_identical(b$n, a$n)
  }
})
