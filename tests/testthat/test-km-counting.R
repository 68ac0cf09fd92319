# Kaplan-Meier scoring by counting against the pair scan: whole-number parts
# to the bit, fractional parts (products of curve values summed in another
# grouping) to 1e-12 of the pairs a subject meets, on a table of cases, for
# the pairs across two groups and for all pairs.

withr::local_options(korvat.counting_min_subjects = 0)

# Times on a whole grid, so that differences fall exactly on the thresholds
# (ties at the threshold), with equal times of events and censorings (every
# censored-tie convention matters), missing and ineligible subjects, a
# decimal time column (0.3 - 0.1 against the 0.2 threshold) and a numeric
# value with missing values.
km_fixture <- local({
  set.seed(334)
  n <- 140
  d <- data.frame(
    t = sample(1:25, n, TRUE), e = rbinom(n, 1, 0.55),
    u = sample(seq(0.1, 2.5, by = 0.1), n, TRUE), f = rbinom(n, 1, 0.5),
    x = sample(c(0.1, 0.3, 0.6, 0.8, 0.2, 1.1, NA), n, TRUE),
    el = sample(c(0, 1, 1, 1, 1, NA), n, TRUE),
    grp = sample(c("A", "B", "C"), n, TRUE), st = sample(c("s1", "s2"), n, TRUE))
  d$t[sample(n, 4)] <- NA
  d
})

km_cases <- list(
  "km, threshold 0, censored wins" = gpc_hierarchy(gpc_tte("t", "e", scoring = "km")),
  "km, threshold 0, uninformative, then a value" =
    gpc_hierarchy(gpc_tte("t", "e", scoring = "km", censored_tie = "uninformative"),
                  gpc_numeric("x", threshold = 0.2)),
  "km, threshold 3 (ties at it), then a value" =
    gpc_hierarchy(gpc_tte("t", "e", threshold = 3, scoring = "km"), gpc_numeric("x")),
  "km_efron, threshold 2, shorter" =
    gpc_hierarchy(gpc_tte("t", "e", threshold = 2, scoring = "km_efron", direction = "shorter"),
                  gpc_numeric("x", threshold = 0.2, missing = "missing wins")),
  "km at a decimal threshold" =
    gpc_hierarchy(gpc_tte("u", "f", threshold = 0.2, scoring = "km"), gpc_numeric("x")),
  "km with a horizon and eligibility" =
    gpc_hierarchy(gpc_tte("t", "e", threshold = 1, scoring = "km", horizon = 18, eligible = "el"),
                  gpc_tte("u", "f")),
  "km second, Gehan and a value around it" =
    gpc_hierarchy(gpc_numeric("x", threshold = 0.3),
                  gpc_tte("t", "e", threshold = 2, scoring = "km_efron"),
                  gpc_tte("u", "f", threshold = 0.2, censored_tie = "uninformative")),
  "km last, after a Gehan time" =
    gpc_hierarchy(gpc_tte("u", "f", threshold = 0.5),
                  gpc_tte("t", "e", scoring = "km", censored_tie = "uninformative"))
)

km_hd <- function(h, d, evaluation) {
  hd <- korvat:::hierarchy_for_data(h, d)
  hd$evaluation <- evaluation
  hd
}

# Within an absolute tolerance, missing in the same places.
expect_close <- function(a, b, tol, info) {
  expect_identical(dim(a), dim(b), info = info)
  expect_identical(is.na(a), is.na(b), info = info)
  expect_lte(max(0, abs(a - b), na.rm = TRUE), tol, label = info)
}

# Equal up to 1e-12 of the pairs each subject meets (the fractional parts),
# and the level columns before the first Kaplan-Meier rule to the bit.
expect_counted <- function(a, b, pairs, before, info) {
  keys <- c("wins", "losses", "ties", "uninf", "cens_tie", "n_pairs")
  for (k in keys) expect_close(a[[k]], b[[k]], 1e-12 * pairs, paste(info, k))
  expect_identical(a$n_pairs, b$n_pairs, info = info)
  if (before > 0) {
    cols <- seq_len(before)
    expect_identical(a$wins[, cols], b$wins[, cols], info = info)
    expect_identical(a$losses[, cols], b$losses[, cols], info = info)
  }
}

test_that("Kaplan-Meier counting gives the pair scan's cross sums on every case", {
  d <- km_fixture
  n <- nrow(d)
  side <- match(d$grp, c("A", "B"))  # C left out
  st <- match(d$st, unique(d$st))
  w_int <- sample(0:3, n, TRUE)
  w_frac <- stats::runif(n, 0.5, 2)
  for (nm in names(km_cases)) {
    h <- km_cases[[nm]]
    cnt <- km_hd(h, d, "counting")
    prs <- km_hd(h, d, "pairs")
    before <- which(vapply(cnt$rules, function(r) isTRUE(r$km), logical(1)))[1] - 1L
    for (s in list(NULL, st)) for (w in list(NULL, w_int, w_frac)) {
      a <- korvat:::scan_cross_levels(cnt, side, s, w, 4L, 1L)
      b <- korvat:::scan_cross_levels(prs, side, s, w, 4L, 1L)
      expect_counted(a, b, n * 3, if (is.null(w) || identical(w, w_int)) before else 0,
                     info = paste(nm, if (is.null(s)) "" else "strata",
                                  if (is.null(w)) "" else "weights"))
    }
    # a stratum holding one group only: its subjects meet no pair
    lone <- replace(side, st == 2 & side == 2, NA)
    expect_counted(korvat:::scan_cross_levels(cnt, lone, st, NULL, 4L, 1L),
                   korvat:::scan_cross_levels(prs, lone, st, NULL, 4L, 1L), n, before,
                   info = paste(nm, "lone"))
  }
})

test_that("without censoring at the Kaplan-Meier rule every sum is whole and to the bit", {
  d <- km_fixture
  d$e <- 1
  side <- match(d$grp, c("A", "B"))
  for (nm in names(km_cases)[c(1, 3, 7)]) {
    cnt <- km_hd(km_cases[[nm]], d, "counting")
    prs <- km_hd(km_cases[[nm]], d, "pairs")
    a <- korvat:::scan_cross_levels(cnt, side, NULL, NULL, 4L, 1L)
    b <- korvat:::scan_cross_levels(prs, side, NULL, NULL, 4L, 1L)
    expect_identical(a[names(b)], b, info = nm)
  }
})

test_that("the curves' influence from the counted sums is the pair scan's derivative pass", {
  d <- km_fixture[km_fixture$grp != "C", ]
  code <- ifelse(d$grp == "B", 1L, 2L)
  for (nm in names(km_cases)) {
    hd <- km_hd(km_cases[[nm]], d, "counting")
    a <- korvat:::scan_cross_influence(hd, code, 8L, 1L)
    hd$evaluation <- "pairs"
    b <- korvat:::scan_cross_influence(hd, code, 8L, 1L)
    for (k in c("cut_sums", "cut_psi", "cross_sums", "psi"))
      expect_close(a[[k]], b[[k]], 1e-12 * nrow(d), paste(nm, k))
  }
})

test_that("Kaplan-Meier counting gives the pair scan's all-pairs totals and level counts", {
  d <- km_fixture
  st <- match(d$st, unique(d$st))
  for (nm in names(km_cases)) {
    cnt <- km_hd(km_cases[[nm]], d, "counting")
    prs <- km_hd(km_cases[[nm]], d, "pairs")
    tot <- korvat:::count_all_pairs(cnt, st)
    for (k in unique(st)) {
      rows <- which(st == k)
      ref <- korvat:::outcome_totals(korvat:::hd_subset(prs, rows), 4L, 1L)
      expect_close(tot$w[rows], ref$w, 1e-12 * nrow(d), nm)
      expect_close(tot$ties[rows], ref$ties, 1e-12 * nrow(d), nm)
    }
    whole <- korvat:::scan_counts(prs, 4L, 1L)
    got <- korvat:::count_all_pairs(cnt)[names(whole)]
    for (k in names(whole)) expect_close(got[[k]], whole[[k]], 1e-12 * nrow(d)^2, paste(nm, k))
  }
})

test_that("Kaplan-Meier counting equals a loop over the pairs on survfit's curves", {
  skip_if_not_installed("survival")
  set.seed(335)
  n <- 70
  d <- data.frame(t = round(stats::rexp(n, 0.1), 2), e = rbinom(n, 1, 0.5),
                  arm = rep(c("A", "B"), length.out = n))
  # the curve of each arm as step functions: S(x), S(x-) and S+ (0 beyond
  # the arm's last time)
  curve <- function(rows) {
    f <- survival::survfit(survival::Surv(d$t[rows], d$e[rows]) ~ 1)
    S <- stats::stepfun(f$time, c(1, f$surv))
    tmax <- max(d$t[rows])
    list(S = S, Sl = function(x) S(x - 1e-9), Sp = function(x) ifelse(x <= tmax, S(x), 0),
         jumps = f$time[f$n.event > 0])
  }
  for (tau in c(0, 1.5)) {
    cv <- list(A = curve(d$arm == "A"), B = curve(d$arm == "B"))
    p_win <- function(a, b) {  # a later than b by more than tau
      ca <- cv[[d$arm[a]]]; cb <- cv[[d$arm[b]]]
      ta <- d$t[a]; tb <- d$t[b]
      if (d$e[a] == 1 && d$e[b] == 1) return(as.numeric(ta - tb > tau))
      if (d$e[a] == 1) {  # b censored
        if (tb >= ta + tau) return(0)
        if (ta - tau > tb) return(1 - cb$Sl(ta - tau) / cb$S(tb))
        return(0)
      }
      if (d$e[b] == 1) return(if (ta >= tb + tau) 1 else ca$Sp(tb + tau) / ca$S(ta))
      u <- cb$jumps[cb$jumps > max(tb, ta - tau)]
      dS <- cb$Sl(u) - cb$S(u)
      (ca$S(ta) * max(0, cb$S(tb) - cb$S(ta - tau)) + sum(dS * ca$Sp(u + tau))) /
        (ca$S(ta) * cb$S(tb))
    }
    wins <- losses <- numeric(n)
    for (a in which(d$arm == "A")) for (b in which(d$arm == "B")) {
      pw <- p_win(a, b); pl <- p_win(b, a)
      wins[a] <- wins[a] + pw; losses[b] <- losses[b] + pw
      losses[a] <- losses[a] + pl; wins[b] <- wins[b] + pl
    }
    h <- gpc_hierarchy(gpc_tte("t", "e", threshold = tau, scoring = "km"))
    got <- korvat:::scan_cross_levels(km_hd(h, d, "counting"), match(d$arm, c("A", "B")), NULL,
                                      NULL, 1L, 1L)
    expect_equal(got$wins[, 1], wins, tolerance = 1e-10, info = paste("tau", tau))
    expect_equal(got$losses[, 1], losses, tolerance = 1e-10, info = paste("tau", tau))
  }
})

test_that("a hierarchy the Kaplan-Meier counting does not cover takes the pair scan and says why", {
  d <- km_fixture[km_fixture$grp != "C", ]
  two_km <- gpc_hierarchy(gpc_tte("t", "e", scoring = "km"), gpc_tte("u", "f", scoring = "km"))
  g <- gpc_counts(two_km, d, group = "grp")
  expect_identical(g$evaluation, "pairs")
  expect_match(g$evaluation_note, "rule 2 uses a second Kaplan-Meier rule")
  expect_error(gpc_counts(two_km, d, group = "grp", evaluation = "counting"),
               class = "korvat_error_evaluation")
  # an infinite time at the Kaplan-Meier rule (the curves are 0 or undefined there)
  inf <- d
  inf$t[which(inf$e == 0)[1]] <- Inf
  g <- gpc_counts(km_cases[[1]], inf, group = "grp")
  expect_identical(g$evaluation, "pairs")
  expect_match(g$evaluation_note, "rule 1, scored by Kaplan-Meier curves, has an infinite time")
  # below the size from which counting a Kaplan-Meier rule is faster, "auto" scans
  withr::local_options(korvat.counting_min_subjects = NULL)
  g <- gpc_counts(km_cases[[1]], d, group = "grp")
  expect_identical(g$evaluation, "pairs")
  expect_match(g$evaluation_note, "fewer than the 10,000")
})

test_that("the analyses give the pair scan's results with Kaplan-Meier scoring counted", {
  d <- km_fixture[km_fixture$grp != "C", ]
  h <- km_cases[["km second, Gehan and a value around it"]]
  drop_eval <- function(x) {
    x$evaluation <- x$evaluation_note <- x$totals_evaluation <- NULL
    x
  }
  for (se in c("curves", "fixed")) {
    ws <- function(...) win_statistics(h, d, group = "grp", strata = "st", km_se = se,
                                       progress = FALSE, ...)
    a <- ws(threads = 1)
    expect_identical(a$evaluation, c(levels = "counting", split = "pairs"))
    expect_equal(drop_eval(a), drop_eval(ws(evaluation = "pairs", threads = 1)),
                 tolerance = 1e-12, info = se)
    # counting runs on one thread; the pair passes merge fixed blocks
    expect_identical(a, ws(threads = 2), info = se)
    expect_identical(nrow(glance(a)), 1L)
    expect_match(glance(a)$evaluation, "^counting \\(")
    expect_output(print(a), "counted by sorting and range counting for the wins and losses")
  }
  # resamples by weights and relabellings count too
  for (inf in c("bootstrap", "permutation")) {
    run <- function(ev) {
      set.seed(6)
      win_statistics(h, d, group = "grp", inference = inf, n_boot = 7, n_perm = 7,
                     km_se = "fixed", progress = FALSE, threads = 1, evaluation = ev)
    }
    expect_equal(drop_eval(run("counting")), drop_eval(run("pairs")), tolerance = 1e-12,
                 info = inf)
  }
  # all pairs: counts without a group and the totals of a fit (pooled curves)
  expect_equal(drop_eval(gpc_counts(h, d, strata = "st")),
               drop_eval(gpc_counts(h, d, strata = "st", evaluation = "pairs")), tolerance = 1e-12)
  f <- function(totals) btd(~ grp, d[!is.na(d$x), ], h, quiet = TRUE, threads = 1,
                            control = btd_control(totals = totals))
  a <- f("counting")
  expect_identical(a$totals_evaluation, "counting")
  expect_equal(a[c("coefficients", "vcov_sandwich", "loglik")],
               f("pairs")[c("coefficients", "vcov_sandwich", "loglik")], tolerance = 1e-10)
})
