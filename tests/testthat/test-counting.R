# The counting evaluator against the pair scan: the same sums to the last
# pair (whole numbers equal, weighted sums to the bit), on a table of rule
# options, for the pairs across two groups and for all pairs.

# The fixtures are far below the size from which "auto" counts: every
# analysis of this file counts under "auto" unless a test says otherwise.
withr::local_options(korvat.counting_min_subjects = 0)

# Values on a 0.1 grid, so that differences fall on the 0.2 and 0.3
# thresholds up to rounding (0.3 - 0.1 below 0.2, 0.8 - 0.6 above), with
# ties, missing values, infinities (a censored infinite time), ineligible
# subjects and values far from zero (the tolerance scales with them).
counting_fixture <- local({
  set.seed(33)
  n <- 150
  d <- data.frame(
    t = sample(seq(0.1, 3, by = 0.1), n, TRUE), e = rbinom(n, 1, 0.6),
    u = sample(seq(0.5, 2, by = 0.1), n, TRUE), f = rbinom(n, 1, 0.4),
    x = sample(c(0.1, 0.3, 0.6, 0.8, 0.2, 0.4, 1.1, 0.9), n, TRUE),
    y = sample(c(-2, -1.8, 0, 0.2, 0.4, 1e6 + 0.1, 1e6 + 0.3), n, TRUE),
    el = sample(c(0, 1, 1, 1, NA), n, TRUE),
    grp = sample(c("A", "B", "C"), n, TRUE), st = sample(c("s1", "s2", "s3"), n, TRUE))
  d$t[sample(n, 6)] <- NA
  d$t[sample(which(d$e == 0), 2)] <- Inf
  d$x[sample(n, 8)] <- NA
  d$x[sample(n, 3)] <- Inf
  d$x[sample(n, 3)] <- -Inf
  d
})

counting_cases <- list(
  "time, threshold 0, censored wins" = gpc_hierarchy(gpc_tte("t", "e")),
  "time, threshold 0, uninformative" =
    gpc_hierarchy(gpc_tte("t", "e", censored_tie = "uninformative"), gpc_numeric("x")),
  "time at a decimal threshold, then a value" =
    gpc_hierarchy(gpc_tte("t", "e", threshold = 0.2), gpc_numeric("x", threshold = 0.2)),
  "inclusive thresholds, shorter and lower" =
    gpc_hierarchy(gpc_tte("t", "e", direction = "shorter", threshold = 0.3, inclusive = TRUE),
                  gpc_numeric("x", direction = "lower", threshold = 0.2, inclusive = TRUE)),
  "horizon, then a value with missing values winning" =
    gpc_hierarchy(gpc_tte("t", "e", threshold = 0.2, horizon = 1.5),
                  gpc_numeric("x", missing = "missing wins", threshold = 0.5)),
  "eligibility, present values winning, large values" =
    gpc_hierarchy(gpc_numeric("x", threshold = 0.2, eligible = "el", missing = "present wins"),
                  gpc_numeric("y", threshold = 0.2)),
  "three levels: time, value with eligibility, second time" =
    gpc_hierarchy(gpc_tte("t", "e", threshold = 0.3),
                  gpc_numeric("x", threshold = 0.2, eligible = "el"),
                  gpc_tte("u", "f", direction = "shorter", censored_tie = "uninformative")),
  "four levels" =
    gpc_hierarchy(gpc_tte("u", "f", threshold = 0.2), gpc_numeric("y", inclusive = TRUE,
                                                                   threshold = 0.2),
                  gpc_tte("t", "e", horizon = 2), gpc_numeric("x", missing = "missing wins"))
)

# The prepared hierarchy with either evaluation.
hd_with <- function(h, d, evaluation) {
  hd <- korvat:::hierarchy_for_data(h, d)
  hd$evaluation <- evaluation
  hd
}

test_that("counting gives the pair scan's cross sums, split and all-pairs totals on every case", {
  d <- counting_fixture
  n <- nrow(d)
  side <- match(d$grp, c("A", "B"))  # C left out
  st <- match(d$st, unique(d$st))
  w_int <- sample(0:3, n, TRUE)
  w_frac <- stats::runif(n, 0.5, 2)
  for (nm in names(counting_cases)) {
    h <- counting_cases[[nm]]
    cnt <- hd_with(h, d, "counting")
    prs <- hd_with(h, d, "pairs")
    for (s in list(NULL, st)) for (w in list(NULL, w_int)) {
      a <- korvat:::scan_cross_levels(cnt, side, s, w, 4L, 1L)
      b <- korvat:::scan_cross_levels(prs, side, s, w, 4L, 1L)
      expect_identical(a[names(b)], b, info = nm)
    }
    # a stratum holding one group only: its subjects meet no pair
    lone <- replace(side, st == 3 & side == 2, NA)
    expect_identical(korvat:::scan_cross_levels(cnt, lone, st, w_int, 4L, 1L)[names(b)],
                     korvat:::scan_cross_levels(prs, lone, st, w_int, 4L, 1L), info = nm)
    # fractional weights: the counts are exact sums, the scan's are rounded in its order
    a <- korvat:::scan_cross_levels(cnt, side, st, w_frac, 4L, 1L)
    b <- korvat:::scan_cross_levels(prs, side, st, w_frac, 4L, 1L)
    expect_equal(a[names(b)], b, tolerance = 1e-14, info = nm)
    # the undecided split, per cell of a stratum
    ref <- which(side == 1 & st == 1); trt <- which(side == 2 & st == 1)
    sc <- korvat:::scan_cross_levels(cnt, side, st, NULL, 4L, 1L)
    expect_identical(korvat:::undecided_split(cnt, ref, trt, 1L, sc, key = 1),
                     korvat:::undecided_split(prs, ref, trt, 1L), info = nm)
    # the lean count: the same sums, the uninformative ties summed per
    # stratum over group 1 (a stratum of one group meets no pair)
    for (code in list(replace(side, is.na(side), 0L), replace(lone, is.na(lone), 0L))) {
      full <- korvat:::native_count("cross_levels", cnt$rules, cnt$data, side = code, stratum = st)
      lean <- korvat:::native_count("cross_levels_lean", cnt$rules, cnt$data, side = code,
                                    stratum = st)
      keep <- c("wins", "losses", "ties", "uninf", "cens_tie", "n_pairs")
      expect_identical(lean[keep], full[keep], info = nm)
      one <- code == 1L
      expect_identical(lean$strata_unknown, unname(rowsum(full$unknown[one, , drop = FALSE], st[one])),
                       info = nm)
    }
    # all pairs: per-subject totals and the level counts, within strata
    tot <- korvat:::count_all_pairs(cnt, st)
    for (k in unique(st)) {
      rows <- which(st == k)
      sub <- korvat:::hd_subset(prs, rows)
      expect_identical(tot$w[rows], korvat:::outcome_totals(sub, 4L, 1L)$w, info = nm)
      expect_identical(tot$ties[rows], korvat:::outcome_totals(sub, 4L, 1L)$ties, info = nm)
    }
    whole <- korvat:::scan_counts(prs, 4L, 1L)
    expect_identical(korvat:::count_all_pairs(cnt)[names(whole)], whole, info = nm)
  }
})

test_that("the tables made natively from a scan's columns are those of the R expressions, to the bit", {
  # fractional values (the sums in long double), a row outside the
  # comparison (NA), no level, one and three levels
  set.seed(8)
  n <- 40
  for (K in c(0L, 1L, 3L)) {
    frac <- function() matrix(stats::runif(n * K, 0, 1e3) / 7, n, K)
    sc <- list(wins = frac(), losses = frac(), ties = stats::runif(n) / 3)
    sc$wins[4, ] <- sc$losses[4, ] <- sc$ties[4] <- NA
    rows <- sample(setdiff(seq_len(n), 4), 25)
    d <- stats::runif(25, 1, 9)
    expect_identical(korvat:::rows_col_sums(sc$wins, rows), colSums(sc$wins[rows, , drop = FALSE]))
    expect_identical(korvat:::rows_col_sums(sc$wins, c(rows, 4L)),
                     colSums(sc$wins[c(rows, 4L), , drop = FALSE]))
    for (dd in list(7, d))
      expect_identical(korvat:::cumulated_rows(sc$losses, rows, dd),
                       korvat:::cumulate_levels(sc$losses)[rows, , drop = FALSE] / dd)
    expect_identical(korvat:::scan_cross_sums(sc, paste0("r", seq_len(n))),
                     structure(cbind(rowSums(sc$wins), rowSums(sc$losses), sc$ties),
                               dimnames = list(paste0("r", seq_len(n)), c("wins", "losses", "ties"))))
    for (side in list(rep(c(1L, 2L, 3L, 1L), 10), replace(rep(1:2, 20), 9, NA))) {
      got <- korvat:::scan_group_sums(sc, side)
      for (g in 1:2) {
        expect_identical(got$wins[g, ], colSums(sc$wins[side == g, , drop = FALSE]))
        expect_identical(got$losses[g, ], colSums(sc$losses[side == g, , drop = FALSE]))
        expect_identical(got$ties[g], sum(sc$ties[side == g]))
      }
    }
    W <- sc$wins[rows, , drop = FALSE]; L <- sc$losses[rows, , drop = FALSE]
    D <- W - L
    if (K > 1L) D[, -1L] <- D[, -1L, drop = FALSE] - D[, -K, drop = FALSE]
    expect_identical(korvat:::count_tables("level_steps", W = W, L = L), D)
  }
})

test_that("large blocks (sorted by the values' bits) give the pair scan's sums", {
  # blocks of several thousand values: signed zeros (equal), negative values,
  # infinities, long runs of equal values and decimal steps
  set.seed(34)
  n <- 12000
  d <- data.frame(t = sample(c(seq(0.1, 30, by = 0.1), Inf), n, TRUE), e = rbinom(n, 1, 0.6),
                  x = sample(c(-0, 0, -0.3, -0.1, 0.1, 0.3, 0.8, -1e5, 2.5, -Inf, Inf, NA), n, TRUE),
                  arm = sample(1:2, n, TRUE))
  d$x[sample(n, 3000)] <- round(stats::rnorm(3000, 0, 3), 1)
  d$t[d$e == 1 & !is.finite(d$t)] <- 30
  h <- gpc_hierarchy(gpc_tte("t", "e", threshold = 0.2),
                     gpc_numeric("x", threshold = 0.2, direction = "lower"))
  cnt <- hd_with(h, d, "counting")
  prs <- hd_with(h, d, "pairs")
  expect_identical(korvat:::scan_cross_levels(cnt, d$arm, NULL, NULL, 4L, 2L)[c("wins", "losses", "ties", "uninf", "cens_tie", "n_pairs")],
                   korvat:::scan_cross_levels(prs, d$arm, NULL, NULL, 4L, 2L))
  whole <- korvat:::scan_counts(prs, 4L, 2L)
  expect_identical(korvat:::count_all_pairs(cnt)[names(whole)], whole)
  expect_identical(korvat:::count_all_pairs(cnt)$w, korvat:::outcome_totals(prs, 4L, 2L)$w)
})

test_that("sums over many blocks of positions and in many chunks equal the pair scan's", {
  # groups of about 1,200: prefix sums over blocks of 64 positions, whole
  # weights above 1 and fractional ones (the sums beside the counts of 1),
  # three and four rules; every sweep in chunks of a few queries must give
  # the same bits as in one chunk
  set.seed(35)
  n <- 2400
  d <- counting_fixture[sample(nrow(counting_fixture), n, TRUE), ]
  d$t <- d$t + sample(c(0, 0.1, 0.2), n, TRUE)
  d$x <- d$x + sample(c(0, 0.1, 1, 2), n, TRUE)
  d$u <- d$u + sample(c(0, 0.1, 0.7), n, TRUE)
  side <- sample(c(1L, 2L, NA), n, TRUE, prob = c(0.48, 0.48, 0.04))
  weights <- list(none = NULL, whole = sample(0:3, n, TRUE), fractional = stats::runif(n, 0.5, 2))
  for (nm in names(counting_cases)[c(3, 5, 7, 8)]) {
    cnt <- hd_with(counting_cases[[nm]], d, "counting")
    prs <- hd_with(counting_cases[[nm]], d, "pairs")
    for (wn in names(weights)) {
      w <- weights[[wn]]
      one <- korvat:::scan_cross_levels(cnt, side, NULL, w, 4L, 1L)
      b <- korvat:::scan_cross_levels(prs, side, NULL, w, 4L, 1L)
      if (wn == "fractional") expect_equal(one[names(b)], b, tolerance = 1e-14, info = paste(nm, wn))
      else expect_identical(one[names(b)], b, info = paste(nm, wn))
      withr::with_envvar(c(KORVAT_COUNTING_CHUNK = "40"), {
        expect_identical(korvat:::scan_cross_levels(cnt, side, NULL, w, 4L, 1L), one,
                         info = paste(nm, wn, "chunks"))
      })
    }
    whole <- korvat:::scan_counts(prs, 4L, 1L)
    withr::with_envvar(c(KORVAT_COUNTING_CHUNK = "40"), {
      expect_identical(korvat:::count_all_pairs(cnt)[names(whole)], whole, info = nm)
    })
  }
})

test_that("counting equals a plain loop over the pairs", {
  d <- counting_fixture[1:40, ]
  hd <- hd_with(counting_cases[["three levels: time, value with eligibility, second time"]], d,
                "counting")
  side <- rep(1:2, 20)
  got <- korvat:::scan_cross_levels(hd, side, NULL, NULL, 1L, 1L)
  wins <- losses <- matrix(0, 40, 3)
  uninf <- 0
  for (a in which(side == 1)) for (b in which(side == 2)) {
    r <- r_decide(hd$rules, hd$data, a, b)
    if (r[["W"]] == 1) {
      wins[a, r[["level"]]] <- wins[a, r[["level"]]] + 1
      losses[b, r[["level"]]] <- losses[b, r[["level"]]] + 1
    } else if (r[["W"]] == -1) {
      losses[a, r[["level"]]] <- losses[a, r[["level"]]] + 1
      wins[b, r[["level"]]] <- wins[b, r[["level"]]] + 1
    }
    uninf <- uninf + r[["uninf"]]
  }
  expect_equal(got$wins, wins)
  expect_equal(got$losses, losses)
  expect_equal(got$uninf, uninf)
})

test_that("the analyses give the same results under both evaluations and any thread count", {
  d <- counting_fixture
  h <- counting_cases[["three levels: time, value with eligibility, second time"]]
  drop_eval <- function(x) {
    x$evaluation <- x$evaluation_note <- x$totals_evaluation <- NULL
    x
  }
  ws <- function(...) win_statistics(h, d, group = "grp", strata = "st", adjust = "holm",
                                     progress = FALSE, ...)
  a <- ws(evaluation = "counting", threads = 1)
  expect_identical(a$evaluation, "counting")
  expect_identical(drop_eval(a), drop_eval(ws(evaluation = "pairs", threads = 2)))
  expect_identical(a, ws(threads = 2))
  expect_true(all(glance(a)$evaluation == "counting"))
  expect_output(print(a), "counted by sorting and range counting")
  two <- d[d$grp != "C", ]
  set.seed(5)
  a <- win_statistics(h, two, group = "grp", inference = "bootstrap", n_boot = 9,
                      progress = FALSE, threads = 1)
  set.seed(5)
  b <- win_statistics(h, two, group = "grp", inference = "bootstrap", n_boot = 9,
                      progress = FALSE, threads = 1, evaluation = "pairs")
  expect_identical(drop_eval(a), drop_eval(b))
  expect_identical(drop_eval(gpc_counts(h, two, group = "grp", strata = "st")),
                   drop_eval(gpc_counts(h, two, group = "grp", strata = "st",
                                        evaluation = "pairs")))
  f <- function(totals) btd(~ grp + x, d[is.finite(d$x), ], h, strata = "st", quiet = TRUE,
                            threads = 1, control = btd_control(totals = totals))
  a <- f("counting")
  expect_identical(a$totals_evaluation, "counting")
  expect_identical(drop_eval(a)[c("coefficients", "vcov_sandwich", "loglik")],
                   drop_eval(f("pairs"))[c("coefficients", "vcov_sandwich", "loglik")])
})

test_that("rules counting does not cover take the pair scan, and asking for counting says why", {
  d <- counting_fixture
  d$fu <- d$u + 1
  d$ev <- lapply(seq_len(nrow(d)), function(i) if (d$f[i] == 1) d$u[i] else numeric())
  uncovered <- list(
    km = gpc_hierarchy(gpc_numeric("x"), gpc_tte("t", "e", scoring = "km"),
                       gpc_tte("u", "f", scoring = "km")),
    shared = gpc_hierarchy(gpc_tte("u", "f", window = "shared", followup = "fu")),
    recurrent = gpc_hierarchy(gpc_recurrent("ev", "fu"), gpc_numeric("x")))
  two <- d[d$grp != "C", ]
  for (nm in names(uncovered)) {
    g <- gpc_counts(uncovered[[nm]], two, group = "grp")
    expect_identical(g$evaluation, "pairs", info = nm)
    expect_match(g$evaluation_note, if (nm == "km") "rule 3 uses a second Kaplan-Meier" else "rule 1 uses",
                 info = nm)
    expect_error(gpc_counts(uncovered[[nm]], two, group = "grp", evaluation = "counting"),
                 class = "korvat_error_evaluation", info = nm)
  }
  expect_error(gpc_counts(counting_cases[[1]], two, evaluation = "sorting"),
               class = "korvat_error_argument")
})

test_that("auto takes the pair scan below the size from which counting is faster, and says so", {
  two <- counting_fixture[counting_fixture$grp != "C", ]
  h2 <- counting_cases[[3]]
  h3 <- counting_cases[[7]]
  withr::local_options(korvat.counting_min_subjects = NULL)
  g <- gpc_counts(h2, two, group = "grp")
  expect_identical(g$evaluation, "pairs")
  expect_match(g$evaluation_note, "fewer than the 1,000 from which counting is faster")
  expect_match(win_statistics(h3, two, group = "grp", threads = 1)$evaluation_note, "the 8,000")
  # asked for by name, counting runs at any size; the limit moves with the option
  expect_identical(gpc_counts(h2, two, group = "grp", evaluation = "counting")$evaluation, "counting")
  withr::local_options(korvat.counting_min_subjects = nrow(two))
  expect_identical(gpc_counts(h2, two, group = "grp")$evaluation, "counting")
  expect_identical(gpc_counts(h2, two[-1, ], group = "grp")$evaluation, "pairs")
})

test_that("a hierarchy of no rules counts every pair as tied (no sweep to start from)", {
  d <- matrix(c(1, 2, 3, 4, 5, 1, 0, 1, 1, 0), 5, 2)
  for (s in list(integer(), c(1L, 1L, 2L, 2L, 2L))) {
    r <- kv("cpp_count_all_pairs", list(), d, s)
    m <- if (length(s)) sum(choose(table(s), 2)) else choose(5, 2)
    expect_equal(r$T, m)
    expect_equal(r$w, rep(0, 5))
    expect_equal(r$ties, if (length(s)) c(1, 1, 2, 2, 2) else rep(4, 5))
  }
})

test_that("counting on a cluster or a future plan gives the in-process bits, slices put together", {
  skip_if_not_installed("future")
  d <- counting_fixture
  d$arm <- ifelse(d$grp == "A", "A", "B")
  w_frac <- stats::runif(nrow(d), 0.5, 2)
  # each analysis in process, on a two-worker PSOCK cluster, and on two futures
  calls <- list(
    winstats = function(h, ...) win_statistics(h, d, group = "arm", threads = 1, ...),
    winstats_strata = function(h, ...) win_statistics(h, d, group = "grp", strata = "st",
                                                      comparisons = "pairwise", threads = 1, ...),
    counts = function(h, ...) gpc_counts(h, d, threads = 1, ...),
    counts_group_strata = function(h, ...) gpc_counts(h, d, group = "arm", strata = "st",
                                                      threads = 1, ...))
  cl <- suite_cluster()
  future::plan(future::multisession, workers = 2)
  withr::defer(future::plan(future::sequential))
  for (case in names(counting_cases)[c(2, 4, 7, 8)]) {
    h <- counting_cases[[case]]
    for (nm in names(calls)) {
      here <- calls[[nm]](h, evaluation = "counting")
      expect_identical(here$evaluation, "counting")
      info <- paste(case, nm)
      expect_identical(calls[[nm]](h, evaluation = "counting", cluster = cl), here, info = info)
      expect_identical(calls[[nm]](h, evaluation = "counting", cluster = "future"), here,
                       info = info)
    }
    # the slices of the native count against the whole count: fractional
    # weights (one worker counts them whole) and uneven slices
    hd <- korvat:::hierarchy_for_data(h, d)
    side <- match(d$grp, c("A", "B"))
    st <- match(d$st, unique(d$st))
    whole <- korvat:::native_count("cross_levels", hd$rules, hd$data, side = side, stratum = st,
                                     weight = w_frac)
    cuts <- list(1:7, 8:140, 141:nrow(d))
    parts <- lapply(cuts, function(r)
      korvat:::native_count("cross_levels_rows", hd$rules, hd$data, side = side, stratum = st,
                                        weight = w_frac, rows = r))
    for (k in seq_along(cuts)) {
      r <- cuts[[k]]
      expect_identical(parts[[k]]$wins[r, ], whole$wins[r, ], info = case)
      expect_identical(parts[[k]]$ties[r], whole$ties[r], info = case)
      expect_true(all(is.na(parts[[k]]$ties[-r])))
    }
    all_whole <- korvat:::native_count("all_pairs", hd$rules, hd$data, stratum = st)
    merged <- korvat:::merge_all_pair_slices(
      lapply(cuts, function(r) c(korvat:::native_count("all_pairs_rows", hd$rules, hd$data, stratum = st, rows = r),
                                 list(rows = r))), nrow(d), length(hd$rules))
    expect_identical(merged[names(all_whole)], all_whole, info = case)
  }
  # Kaplan-Meier scoring still takes the pair scan on workers, and says why
  km <- gpc_hierarchy(gpc_tte("t", "e", scoring = "km"), gpc_numeric("x"))
  r <- win_statistics(km, d, group = "arm", threads = 1, cluster = cl)
  expect_identical(r$evaluation, "pairs")
  expect_match(r$evaluation_note, "Kaplan-Meier")
  expect_error(win_statistics(km, d, group = "arm", threads = 1, cluster = cl,
                              evaluation = "counting"), class = "korvat_error_evaluation")
  # a bad slice is refused with the argument named
  hd <- korvat:::hierarchy_for_data(counting_cases[[1]], d)
  expect_error(korvat:::native_count("all_pairs_rows", hd$rules, hd$data, stratum = integer(), rows = 0L), "rows")
})
