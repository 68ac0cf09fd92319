# The branch-free builds of the Kaplan-Meier scans against the pair walk
# (km_walk(), itself checked against survival::survfit in
# test-km-scoring.R), selected as the "walk" build. Each pair's weights are
# the walk's to the bit, so a column subject's sums (added pair by pair in
# the walk's order) are identical; a row subject's sums are added lane by
# lane and agree to rounding. The bits are the walk's where the walk itself
# is built without fused multiply-add (x86-64 with R's flags); elsewhere the
# compiler may fuse the walk's products and only rounding is asked for.

km_pass_fixture <- function(n = 700, seed = 11) {
  co <- make_cohort(n, seed = seed)
  set.seed(seed)
  d <- co$data
  d[sample(n, 12), "os"] <- NA                 # missing times, first and second subjects
  d <- cbind(d, elig2 = rbinom(n, 1, 0.85))
  d[sample(n, 6), "elig2"] <- NA               # missing eligibility: not compared
  # two strata; the first's second group spans more than one run of second subjects
  side <- c(rep(1:2, c(150, 350)), rep(1:2, c(80, 120)))
  list(data = d, side = side, bounds = c(150L, 500L, 580L, 700L), n = n)
}

km_pass_hierarchies <- list(
  # thresholds on times recorded in decimals (differences equal to the
  # threshold only up to rounding), censored ties both ways, a Gehan rule
  # between Kaplan-Meier rules and a numeric rule with eligibility
  mixed = list(c(rule(type = 2L, col = 0L, col2 = 1L, thr = 0.2), km = TRUE),
               rule(type = 2L, col = 2L, col2 = 3L, thr = 0.5, ctie = 1L),
               c(rule(type = 2L, col = 2L, col2 = 3L, thr = 0, ctie = 0L, sign = -1), km = TRUE),
               rule(type = 1L, col = 4L, elig = 5L, thr = 0.2, na_rule = 2L)),
  # a repeated endpoint at falling thresholds (the inclusive one too) and a
  # Kaplan-Meier rule with its own eligibility column
  repeated = list(c(rule(type = 2L, col = 0L, col2 = 1L, thr = 1), km = TRUE),
                  c(rule(type = 2L, col = 0L, col2 = 1L, thr = 0.3, incl = 1L), km = TRUE),
                  c(rule(type = 2L, col = 0L, col2 = 1L, thr = 0, ctie = 1L), km = TRUE),
                  c(rule(type = 2L, col = 2L, col2 = 3L, thr = 0.1, elig = 6L, sign = 0), km = TRUE)))

test_that("every build's Kaplan-Meier scans equal the pair walk", {
  fx <- km_pass_fixture()
  n <- fx$n
  builds <- kv("cpp_outcome_kernel", "")$available
  on.exit(kv("cpp_outcome_kernel", "auto"))
  # the group curves, and curves that change within a run of second subjects
  curves <- list(groups = as.integer(fx$side - 1L), mixed = rep(0:2, length.out = n))
  weight <- rep(c(1, 0, 2, 3), length.out = n)
  second <- c(151:500, 581:700)
  exact <- Sys.info()[["machine"]] %in% c("x86_64", "amd64")
  scans <- function(h, curve) list(
    levels = kv("cpp_cross_levels", h, fx$data, fx$bounds, numeric(), curve, 6L, 1L),
    weighted = kv("cpp_cross_levels", h, fx$data, fx$bounds, weight, curve, 6L, 1L),
    counts = kv("cpp_km_counts", h, fx$data, curve, 5L, 1L),
    totals = kv("cpp_km_totals", h, fx$data, curve, 5L, 1L),
    # pairs across two interleaved groups of the all-pairs order
    cross = kv("cpp_km_cross", h, fx$data, rep(1:2, length.out = n), curve, 5L, 1L))
  for (hn in names(km_pass_hierarchies)) for (cn in names(curves)) {
    h <- km_pass_hierarchies[[hn]]
    kv("cpp_outcome_kernel", "walk")
    ref <- scans(h, curves[[cn]])
    expect_gt(ref$levels$uninf, 0)
    for (b in setdiff(builds, "walk")) {
      kv("cpp_outcome_kernel", b)
      got <- scans(h, curves[[cn]])
      info <- paste(hn, cn, b)
      if (exact) for (s in c("levels", "weighted")) {
        expect_identical(got[[s]]$wins[second, ], ref[[s]]$wins[second, ], info = info)
        expect_identical(got[[s]]$losses[second, ], ref[[s]]$losses[second, ], info = info)
        expect_identical(got[[s]]$ties[second], ref[[s]]$ties[second], info = info)
      }
      expect_equal(got, ref, tolerance = 1e-13, info = info)
      # fixed blocks: the thread count changes no bit
      expect_identical(kv("cpp_cross_levels", h, fx$data, fx$bounds, weight, curves[[cn]], 6L, 2L),
                       got$weighted, info = info)
      expect_identical(kv("cpp_km_totals", h, fx$data, curves[[cn]], 5L, 2L), got$totals,
                       info = info)
      expect_identical(kv("cpp_km_cross", h, fx$data, rep(1:2, length.out = n), curves[[cn]],
                          5L, 2L), got$cross, info = info)
    }
  }
})

test_that("every build's influence scan of the curves equals the pair walk; threads change no bit", {
  fx <- km_pass_fixture()
  n <- fx$n
  builds <- setdiff(kv("cpp_outcome_kernel", "")$available, "walk")
  on.exit(kv("cpp_outcome_kernel", "auto"))
  stratum <- rep(1:2, c(500, 200))
  layouts <- list(
    # as win_statistics() lays out a cell: the reference group, then the other
    contiguous = list(group = rep(2:1, c(300, 400)), curve = rep(0:1, c(300, 400))),
    # interleaved groups with a curve per stratum and group, and curves that
    # change within a group
    strata = list(group = rep(1:2, length.out = n),
                  curve = rep(0:1, length.out = n) + 2L * (stratum - 1L)),
    mixed = list(group = rep(1:2, length.out = n), curve = rep(0:2, length.out = n)))
  for (hn in names(km_pass_hierarchies)) for (ln in names(layouts)) {
    h <- km_pass_hierarchies[[hn]]
    lay <- layouts[[ln]]
    run <- function() kv("cpp_km_cross_influence", h, fx$data, lay$group, lay$curve, 5L, 1L)
    kv("cpp_outcome_kernel", "walk")
    ref <- run()
    expect_gt(min(apply(abs(ref$cut_psi[, 1, ]), 2, max)), 0)
    for (b in builds) {
      kv("cpp_outcome_kernel", b)
      expect_equal(run(), ref, tolerance = 1e-13, info = paste(hn, ln, b))
    }
  }
  # enough cross pairs for a team of two
  big <- km_pass_fixture(n = 1500, seed = 3)
  kv("cpp_outcome_kernel", "auto")
  group <- rep(2:1, c(700, 800))
  run <- function(threads) kv("cpp_km_cross_influence", km_pass_hierarchies$mixed, big$data,
                              group, group - 1L, 8L, threads)
  expect_identical(run(2L), run(1L))
})

test_that("every build's influence of the pooled curve on a btd() score equals the pair walk", {
  fx <- km_pass_fixture(n = 1100, seed = 5)
  builds <- setdiff(kv("cpp_outcome_kernel", "")$available, "walk")
  on.exit(kv("cpp_outcome_kernel", "auto"))
  set.seed(6)
  X <- cbind(arm = rbinom(1100, 1, 0.5), age = round(rnorm(1100), 2))
  cases <- list(list(X, TRUE), list(X, FALSE), list(X[, 0, drop = FALSE], TRUE))
  for (hn in names(km_pass_hierarchies)) for (i in seq_along(cases)) {
    h <- km_pass_hierarchies[[hn]]
    run <- function(threads = 1L)
      kv("cpp_km_score_influence", h, fx$data, cases[[i]][[1]], cases[[i]][[2]], 6L, threads)
    kv("cpp_outcome_kernel", "walk")
    ref <- run()
    expect_gt(max(abs(ref)), 0)
    for (b in builds) {
      kv("cpp_outcome_kernel", b)
      got <- run()
      expect_equal(got, ref, tolerance = 1e-13, info = paste(hn, i, b))
    }
    expect_identical(run(2L), got, info = paste(hn, i))
  }
})

test_that("the covariance pass takes the walk's Kaplan-Meier pair weights in every build", {
  # each pair's weights are the walk's bits and the pass adds them exactly
  # (fixed point), so the per-subject sums are identical whatever the build
  skip_if_not(Sys.info()[["machine"]] %in% c("x86_64", "amd64"))
  fx <- km_pass_fixture(n = 300)
  set.seed(4)
  X <- cbind(x1 = round(rnorm(300), 2), x2 = rbinom(300, 1, 0.5))
  des <- kv("cpp_totals_design", X, integer(), TRUE)
  builds <- kv("cpp_outcome_kernel", "")$available
  on.exit(kv("cpp_outcome_kernel", "auto"))
  sums <- function(h, threads) kv("cpp_totals_scores", des$X, des$m, des$stratum_end, des$group,
                                  h, as.matrix(fx$data), raw(0), c(0.3, -0.2), -0.4, TRUE, 4L,
                                  0L, 1L, threads)$sums
  for (hn in names(km_pass_hierarchies)) {
    h <- km_pass_hierarchies[[hn]]
    kv("cpp_outcome_kernel", "walk")
    ref <- sums(h, 1L)
    for (b in setdiff(builds, "walk")) {
      kv("cpp_outcome_kernel", b)
      expect_identical(sums(h, 1L), ref, info = paste(hn, b))
      expect_identical(sums(h, 2L), ref, info = paste(hn, b, "2 threads"))
    }
  }
})
