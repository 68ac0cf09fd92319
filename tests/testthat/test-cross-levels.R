# The scan of the pairs across two groups, every level in one visit, against
# a plain R loop over those pairs and against the all-pairs routines.

# Rows ordered stratum by stratum, reference group first, as the routine
# takes them; `bounds` lists (end of reference group, end of stratum), 0-based.
cross_fixture <- function(n = 60, seed = 4) {
  co <- make_cohort(n, seed = seed)
  set.seed(seed)
  stratum <- sample(1:3, n, replace = TRUE)
  side <- sample(1:2, n, replace = TRUE)
  ord <- order(stratum, side)
  st <- stratum[ord]; sd <- side[ord]
  ends <- cumsum(tabulate(st, 3))
  mids <- c(0, head(ends, -1)) + as.vector(tapply(sd == 1, factor(st, 1:3), sum))
  list(h = co$h, data = co$data[ord, ], stratum = st, side = sd,
       bounds = as.integer(rbind(mids, ends)), n = n)
}

# Per subject and level: weight won and lost against the other group of its
# stratum, ties, and the weighted totals of uninformative and censored-tie pairs.
r_cross_levels <- function(h, data, stratum, side, weight = rep(1, nrow(data))) {
  n <- nrow(data); L <- length(h)
  wins <- losses <- matrix(0, n, L); ties <- numeric(n); uninf <- 0; cens <- 0
  for (a in which(side == 1)) for (b in which(side == 2 & stratum == stratum[a])) {
    d <- r_decide(h, data, a, b)
    w <- weight[a] * weight[b]
    if (d[["W"]] == 1) {
      wins[a, d[["level"]]] <- wins[a, d[["level"]]] + weight[b]
      losses[b, d[["level"]]] <- losses[b, d[["level"]]] + weight[a]
    } else if (d[["W"]] == -1) {
      losses[a, d[["level"]]] <- losses[a, d[["level"]]] + weight[b]
      wins[b, d[["level"]]] <- wins[b, d[["level"]]] + weight[a]
    } else {
      ties[a] <- ties[a] + weight[b]; ties[b] <- ties[b] + weight[a]
    }
    uninf <- uninf + w * d[["uninf"]]
    cens <- cens + w * (d[["uninf"]] == 1 && d[["W"]] == 0)
  }
  list(wins = wins, losses = losses, ties = ties, uninf = uninf, cens_tie = cens)
}

test_that("every subject's wins and losses per level equal an R loop over the cross pairs", {
  fx <- cross_fixture()
  ref <- r_cross_levels(fx$h, fx$data, fx$stratum, fx$side)
  n_pairs <- sum(vapply(1:3, function(s) sum(fx$side == 1 & fx$stratum == s) *
                                            sum(fx$side == 2 & fx$stratum == s), 0))
  builds <- kv("cpp_outcome_kernel", "")$available
  on.exit(kv("cpp_outcome_kernel", "auto"))
  for (b in builds) {
    kv("cpp_outcome_kernel", b)
    got <- kv("cpp_cross_levels", fx$h, fx$data, fx$bounds, numeric(), integer(), 5L, 2L)
    expect_identical(got, c(ref, n_pairs = n_pairs), info = b)
  }
})

test_that("cross sums agree with the all-pairs routine; threads and blocks change no bit", {
  fx <- cross_fixture(n = 150, seed = 9)
  # within one stratum the all-pairs cross scan sees the same pairs
  for (s in 1:3) {
    rows <- which(fx$stratum == s)
    sub <- fx$data[rows, ]
    sd <- fx$side[rows]
    all_pairs <- kv("cpp_stream_cross", fx$h, sub, ifelse(sd == 2, 1L, 2L), 4L, 2L)
    got <- kv("cpp_cross_levels", fx$h, sub, as.integer(c(sum(sd == 1), length(sd))), numeric(),
              integer(), 4L, 2L)
    expect_identical(cbind(rowSums(got$wins), rowSums(got$losses), got$ties),
                     all_pairs$cross_sums)
    # the per-level table: pairs won by the second group (code 1) at each level
    expect_identical(colSums(got$wins[sd == 2, , drop = FALSE]),
                     all_pairs$by_level[1:3, 1])
  }
  base <- kv("cpp_cross_levels", fx$h, fx$data, fx$bounds, numeric(), integer(), 1L, 1L)
  for (blocks in c(3L, 16L, 500L)) for (th in 1:2)
    expect_identical(kv("cpp_cross_levels", fx$h, fx$data, fx$bounds, numeric(), integer(),
                        blocks, th), base)
})

test_that("a weighted scan equals the scan of the explicitly resampled cohort", {
  fx <- cross_fixture(n = 80, seed = 2)
  set.seed(7)
  mult <- tabulate(sample.int(fx$n, fx$n, replace = TRUE), fx$n)
  wt <- kv("cpp_cross_levels", fx$h, fx$data, fx$bounds, as.numeric(mult), integer(), 6L, 2L)
  expect_equal(wt[c("wins", "losses", "ties", "uninf", "cens_tie")],
               r_cross_levels(fx$h, fx$data, fx$stratum, fx$side, mult))
  # the resampled cohort itself: each row repeated as often as it was drawn
  rows <- rep(seq_len(fx$n), mult)
  st <- fx$stratum[rows]; sd <- fx$side[rows]
  ends <- cumsum(tabulate(st, 3))
  mids <- c(0, head(ends, -1)) + as.vector(tapply(sd == 1, factor(st, 1:3), sum))
  ex <- kv("cpp_cross_levels", fx$h, fx$data[rows, ], as.integer(rbind(mids, ends)), numeric(),
           integer(), 6L, 2L)
  expect_identical(ex$wins, wt$wins[rows, ])
  expect_identical(ex$losses, wt$losses[rows, ])
  expect_identical(ex$ties, wt$ties[rows])
  expect_identical(ex[c("uninf", "cens_tie")], wt[c("uninf", "cens_tie")])
})

test_that("Kaplan-Meier scores per level equal the all-pairs scans of the hierarchy cut there", {
  co <- make_cohort(90, seed = 5)
  h <- lapply(co$h, function(r) if (r$type == 2L) c(r, km = TRUE) else r)
  sd <- rep(1:2, c(40, 50))
  curve <- sd - 1L
  got <- kv("cpp_cross_levels", h, co$data, c(40L, 90L), numeric(), curve, 5L, 2L)
  prev <- matrix(0, 90, 3)
  for (k in 1:3) {
    cut <- kv("cpp_km_cross", h[seq_len(k)], co$data, ifelse(sd == 2, 1L, 2L), curve, 3L, 1L)
    expect_equal(got$wins[, k], cut$cross_sums[, 1] - prev[, 1], tolerance = 1e-12)
    expect_equal(got$losses[, k], cut$cross_sums[, 2] - prev[, 2], tolerance = 1e-12)
    prev <- cut$cross_sums
  }
  expect_equal(got$ties, prev[, 3], tolerance = 1e-12)
  # fractional sums: the same blocks give the same bits on any number of threads
  expect_identical(kv("cpp_cross_levels", h, co$data, c(40L, 90L), numeric(), curve, 5L, 1L), got)
  expect_gt(got$uninf, 0)
})

test_that("malformed bounds, weights and curves are refused with the argument named", {
  fx <- cross_fixture(n = 20)
  cl <- function(bounds = fx$bounds, weight = numeric(), curve = integer(), h = fx$h)
    kv("cpp_cross_levels", h, fx$data, bounds, weight, curve, 2L, 1L)
  expect_error(cl(bounds = 5L), "bounds must hold pairs")
  expect_error(cl(bounds = c(5L, 3L)), "stratum 1 does not")
  expect_error(cl(bounds = c(5L, 10L)), "must end at the number of rows of data \\(20\\), not 10")
  expect_error(cl(bounds = c(NA, 20L)), "stratum 1 does not")
  expect_error(cl(weight = c(1, 2)), "weight must have at least 20")
  expect_error(cl(weight = c(-1, rep(1, 19))), "element 1 is not")
  expect_error(cl(weight = c(rep(1, 19), NaN)), "element 20 is not")
  hk <- lapply(fx$h, function(r) if (r$type == 2L) c(r, km = TRUE) else r)
  expect_error(cl(h = hk), "curve must have at least 20")
  expect_error(cl(h = hk, curve = c(rep(0L, 19), 64L)), "element 20 is 64")
  # an empty reference group or stratum visits no pair
  empty <- cl(bounds = c(0L, 20L))
  expect_equal(empty$n_pairs, 0)
  expect_true(all(empty$wins == 0) && all(empty$ties == 0))
})

test_that("a resample's moments through weights equal those of the rebuilt cohort", {
  fx <- cross_fixture(n = 70, seed = 6)
  hd <- korvat:::new_hd(fx$h, fx$data, labels = NULL, hierarchy = NULL)
  ref <- which(fx$side == 1 & fx$stratum == 2); trt <- which(fx$side == 2 & fx$stratum == 2)
  set.seed(3)
  r1 <- ref[sample.int(length(ref), length(ref), replace = TRUE)]
  t1 <- trt[sample.int(length(trt), length(trt), replace = TRUE)]
  mult <- tabulate(c(r1, t1), fx$n)
  side <- ifelse(seq_len(fx$n) %in% c(ref, trt), fx$side, NA)
  sc <- korvat:::scan_cross_levels(hd, side, NULL, mult, 4L, 2L)
  by_weight <- korvat:::cell_point(sc, ref, trt, mult)
  rows <- c(r1, t1)
  sc_b <- korvat:::scan_cross_levels(korvat:::hd_subset(hd, rows),
                                     rep(1:2, c(length(r1), length(t1))), NULL, NULL, 4L, 2L)
  rebuilt <- korvat:::cell_point(sc_b, seq_along(r1), length(r1) + seq_along(t1),
                                 rep(1, length(rows)))
  expect_equal(by_weight, rebuilt, tolerance = 1e-13)
  expect_identical(by_weight[, c("pw", "pl")], rebuilt[, c("pw", "pl")])
})

test_that("win_statistics counts only the pairs across the groups, as the all-pairs counts do", {
  co <- make_cohort(60, seed = 8)
  df <- data.frame(co$data, arm = rep(c("a", "b"), 30), centre = rep(c("x", "y", "z"), 20))
  h <- gpc_hierarchy(gpc_tte("os", "os_ev", threshold = 0.5), gpc_tte("pfs", "pfs_ev"),
                     gpc_numeric("qol", threshold = 0.2, missing = "present wins",
                                 eligible = "elig"))
  for (st in list(NULL, "centre")) {
    ws <- win_statistics(h, df, group = "arm", strata = st, threads = 2)
    cnt <- gpc_counts(h, df, group = "arm", strata = st, threads = 2)
    expect_identical(ws$counts$by_group, cnt$by_group)
    expect_identical(ws$counts$cross_sums, cnt$cross_sums)
    hd <- korvat:::hierarchy_for_data(h, df)
    s <- if (is.null(st)) rep(1, 60) else as.integer(factor(df$centre))
    ref <- r_cross_levels(hd$rules, hd$data, s, ifelse(df$arm == "a", 1, 2))
    trt <- df$arm == "b"
    expect_equal(ws$counts$levels$pairs,
                 c(colSums(ref$wins[trt, ] + ref$losses[trt, ]), sum(ref$ties[trt])))
    expect_equal(ws$counts$n_pairs, sum(ws$counts$levels$pairs))
    expect_equal(c(ws$counts$uninformative, ws$counts$censored_ties), c(ref$uninf, ref$cens_tie))
    expect_output(print(ws$counts), "pairs across the groups")
  }
})

test_that("the R scan cumulated per level equals the all-pairs scan of each cut, any group order", {
  co <- make_cohort(120, seed = 12)
  hd <- korvat:::new_hd(co$h, co$data, labels = NULL, hierarchy = NULL)
  set.seed(12)
  stratum <- sample(1:4, 120, replace = TRUE)
  # unequal groups, the larger one the reference in some strata and not in others
  side <- ifelse(runif(120) < ifelse(stratum %% 2 == 0, 0.8, 0.2), 1L, 2L)
  side[c(3, 50)] <- NA
  sc <- korvat:::scan_cross_levels(hd, side, stratum, NULL, 5L, 2L)
  expect_true(all(is.na(sc$wins[c(3, 50), ])))
  cum <- korvat:::cumulate_levels(sc$wins)
  for (s in 1:4) {
    rows <- which(stratum == s & !is.na(side))
    for (k in 1:3) {
      cut <- kv("cpp_stream_cross", co$h[seq_len(k)], co$data[rows, ],
                ifelse(side[rows] == 2L, 1L, 2L), 3L, 1L)
      expect_identical(cum[rows, k], cut$cross_sums[, 1])
    }
    expect_identical(sc$ties[rows], cut$cross_sums[, 3])
  }
})

test_that("which group the scan puts first changes no bit, shared-window and recurrent rules too", {
  set.seed(21)
  n <- 40
  d <- data.frame(fu = round(runif(n, 2, 12)), qol = round(rnorm(n), 1))
  d$hosp <- lapply(d$fu, function(f) sort(round(runif(rpois(1, 1.5), 0, f))))
  d$death <- rbinom(n, 1, 0.3)
  d$death_time <- ifelse(d$death == 1, round(runif(n, 0, d$fu)), d$fu)
  h <- gpc_hierarchy(gpc_tte("death_time", "death", window = "shared", followup = "fu"),
                     gpc_recurrent("hosp", "fu"), gpc_numeric("qol", threshold = 0.5))
  hd <- korvat:::hierarchy_for_data(h, d)
  side <- rep(1:2, c(12, 28))
  stratum <- rep(1:2, 20)
  # the larger group goes first; swapping the labels puts the other one first
  a <- korvat:::scan_cross_levels(hd, side, stratum, NULL, 4L, 2L)
  b <- korvat:::scan_cross_levels(hd, 3L - side, stratum, NULL, 4L, 2L)
  expect_identical(a, b)
  for (s in 1:2) {
    rows <- which(stratum == s)
    all_pairs <- kv("cpp_stream_cross", hd$rules, hd$data[rows, ], ifelse(side[rows] == 2L, 1L, 2L),
                    3L, 1L)
    expect_identical(cbind(rowSums(a$wins[rows, ]), rowSums(a$losses[rows, ]), a$ties[rows]),
                     all_pairs$cross_sums)
  }
})
