# The branch-free outcome pass behind the all-pairs scans, in every build
# this processor runs (and the rule walk selectable in their place), against
# the rule-by-rule walk of cpp_score_segment.

kernels <- kv("cpp_outcome_kernel", "")$available

# Random data and hierarchies that reach every row of the decision tables:
# missing values, infinite values, equal values, eligibility columns holding
# 0, NaN and -1, event indicators around 0.5, reversed and scaled directions,
# negative and NaN thresholds, all missing-value rules, censored ties,
# inclusive thresholds and decimals whose differences equal a threshold only
# up to rounding.
random_case <- function(n, L, seed) {
  set.seed(seed)
  val <- function() sample(c(NA, Inf, -Inf, 0, 0.5, 1, 1.5, 2, 2.5, 3, 0.1, 0.3, 0.6, 0.8), n,
                           replace = TRUE, prob = c(1, 0.3, 0.3, rep(1, 11)))
  ev <- function() sample(c(NA, 0, 0.5, 0.51, 1), n, replace = TRUE)
  elig <- function() sample(c(NA, 0, 1, -1, 2), n, replace = TRUE, prob = c(1, 2, 4, 1, 1))
  data <- cbind(val(), ev(), val(), ev(), val(), elig(), round(rnorm(n), 1), elig())
  h <- lapply(seq_len(L), function(k) {
    col <- sample(c(0L, 2L, 4L, 6L), 1)
    rule(type = sample(1:2, 1), col = col, col2 = c(1L, 3L)[sample(2, 1)],
         elig = sample(c(-1L, -1L, 5L, 7L), 1), na_rule = sample(0:3, 1),
         sign = sample(c(1, -1, 0, NaN, 2, 0.3), 1),
         thr = sample(c(0, 0, 0.5, 1, -0.5, NaN, 0.2, 0.7), 1),
         ctie = if (runif(1) < 0.8) sample(0:1, 1), incl = if (runif(1) < 0.5) sample(0:1, 1))
  })
  list(data = data, h = h, n = n)
}

# What every scan must give, from the rule walk over the explicit pair list.
reference <- function(h, data) {
  n <- nrow(data)
  L <- length(h)
  ap <- kv("cpp_all_pairs", n)
  sc <- kv("cpp_score_segment", h, data, ap$i, ap$j, integer())
  level0 <- ifelse(sc$W == 0L, L, sc$level - 1L)  # 0-based level index, L = overall tie
  tie <- sc$W == 0L
  list(ap = ap, sc = sc,
       counts = as.double(tabulate(level0 + 1L, L + 1L)),
       uninf = as.double(sum(sc$uninf)), cens_tie = as.double(sum(tie & sc$uninf == 1L)),
       codes = as.raw(3L * level0 + sc$W + 1L),
       totals = list(w = as.double(tabulate(ap$i[sc$W == 1L], n) - tabulate(ap$i[sc$W == -1L], n) +
                                     tabulate(ap$j[sc$W == -1L], n) - tabulate(ap$j[sc$W == 1L], n)),
                     ties = as.double(tabulate(ap$i[tie], n) + tabulate(ap$j[tie], n)),
                     T = as.double(sum(tie))))
}

expect_scans_match <- function(case, ref, blocks, threads) {
  h <- case$h; data <- case$data; n <- case$n; L <- length(h)
  label <- sprintf("n = %d, L = %d, blocks = %d, threads = %d", n, L, blocks, threads)
  sc <- kv("cpp_stream_counts", h, data, blocks, threads)
  expect_identical(sc[c("counts", "uninf", "cens_tie")], ref[c("counts", "uninf", "cens_tie")],
                   label = label)
  if (L <= 84) {
    cb <- kv("cpp_compact_build", h, data, blocks, threads)
    expect_identical(cb$codes, ref$codes, label = label)
    expect_identical(kv("cpp_compact_totals", cb$codes, n, blocks, threads), ref$totals,
                     label = label)
  }
  expect_identical(kv("cpp_outcome_totals", h, data, blocks, threads), ref$totals, label = label)
  g <- rep_len(c(1L, 2L, 2L, 7L, NA), n)
  cr <- kv("cpp_stream_cross", h, data, g, blocks, threads)
  expect_identical(cr$cross_sums, kv("cpp_cross_sums", ref$ap$i, ref$ap$j, ref$sc$W, g),
                   label = label)
  cross <- g[ref$ap$i] != g[ref$ap$j] | xor(is.na(g[ref$ap$i]), is.na(g[ref$ap$j]))
  cross[is.na(cross)] <- FALSE
  W <- ref$sc$W
  one_i <- g[ref$ap$i] %in% 1L
  won_by_1 <- cross & ((W == 1 & one_i) | (W == -1 & !one_i))
  lost_by_1 <- cross & W != 0 & !won_by_1
  by_level <- matrix(0, L + 1, 3)
  by_level[seq_len(L), 1] <- tabulate(ref$sc$level[won_by_1], L)
  by_level[seq_len(L), 2] <- tabulate(ref$sc$level[lost_by_1], L)
  by_level[L + 1, 3] <- sum(cross & W == 0)
  expect_identical(cr$by_level, by_level, label = label)
}

test_that("every build reproduces the rule walk on random hierarchies, runs of any length", {
  on.exit(kv("cpp_outcome_kernel", "auto"), add = TRUE)
  cases <- list(random_case(2, 1, 1), random_case(3, 2, 2), random_case(17, 3, 3),
                random_case(40, 5, 4), random_case(9, 0, 5), random_case(33, 30, 6),
                random_case(530, 3, 7))
  for (case in cases) {
    ref <- reference(case$h, case$data)
    for (k in kernels) {
      kv("cpp_outcome_kernel", k)
      expect_scans_match(case, ref, blocks = 3L, threads = 2L)
    }
  }
})

test_that("the pass on the cohort of the other tests, for any blocks and threads", {
  on.exit(kv("cpp_outcome_kernel", "auto"), add = TRUE)
  co <- make_cohort(70, seed = 11)
  case <- list(data = co$data, h = co$h, n = co$n)
  ref <- reference(co$h, co$data)
  for (k in kernels) {
    kv("cpp_outcome_kernel", k)
    for (blocks in c(1L, 7L)) for (threads in 1:2) expect_scans_match(case, ref, blocks, threads)
  }
  # reversed directions and a scaled numeric rule on the same cohort
  rev <- lapply(co$h, function(r) { r$sign <- -2; r })
  ref_rev <- reference(rev, co$data)
  for (k in kernels) {
    kv("cpp_outcome_kernel", k)
    expect_scans_match(list(data = co$data, h = rev, n = co$n), ref_rev, 4L, 2L)
  }
})

test_that("84 rules are the compact limit for the pass too", {
  case <- random_case(20, 84, 12)
  ref <- reference(case$h, case$data)
  expect_identical(kv("cpp_compact_build", case$h, case$data, 2L, 2L)$codes, ref$codes)
  h85 <- c(case$h, list(rule()))
  expect_error(kv("cpp_compact_build", h85, case$data, 2L, 2L),
               "compact storage supports at most 84 comparisons in a hierarchy")
})

# The calibration sums in the scan's own order (one block: pair order).
r_calib_in_order <- function(W, level, i, j, eta, delta, nbins, L) {
  lo <- min(eta); hi <- max(eta)
  dmax <- (hi - lo) * 0.5
  width <- if (dmax > 0) (dmax + dmax) / nbins else 1
  lev <- matrix(0, L, 3); fine <- matrix(0, nbins, 7)
  for (p in seq_along(W)) {
    f <- (eta[i[p]] - eta[j[p]]) * 0.5
    e <- exp(f); ie <- 1 / e; r <- 1 / (e + ie + delta)
    pA <- e * r; pB <- ie * r; pT <- delta * r
    k <- level[p]
    if (k > 0) {
      lev[k, 1] <- lev[k, 1] + 1
      if (abs(f) <= 1e-12) {
        lev[k, 2] <- lev[k, 2] + 0.5; lev[k, 3] <- lev[k, 3] + 0.5
      } else if (f > 0) {
        lev[k, 2] <- lev[k, 2] + (W[p] == 1); lev[k, 3] <- lev[k, 3] + pA / (pA + pB)
      } else {
        lev[k, 2] <- lev[k, 2] + (W[p] == -1); lev[k, 3] <- lev[k, 3] + pB / (pA + pB)
      }
    }
    b <- min(max(floor((f + dmax) / width), 0), nbins - 1) + 1
    fine[b, ] <- fine[b, ] + c(1, W[p] == 1, W[p] == 0, W[p] == -1, 0, 0, 0)
    fine[b, 5] <- fine[b, 5] + pA; fine[b, 6] <- fine[b, 6] + pT; fine[b, 7] <- fine[b, 7] + pB
  }
  list(by_level = lev, fine = fine, dmax = dmax, width = width)
}

test_that("the calibration scan keeps its sums in pair order with the pass", {
  on.exit(kv("cpp_outcome_kernel", "auto"), add = TRUE)
  co <- make_cohort(45, seed = 4)
  ref <- reference(co$h, co$data)
  set.seed(5)
  eta <- rnorm(co$n)
  want <- r_calib_in_order(ref$sc$W, ref$sc$level, ref$ap$i, ref$ap$j, eta, 0.4, 6L,
                           length(co$h))
  for (k in kernels) {
    kv("cpp_outcome_kernel", k)
    for (threads in 1:2)
      expect_identical(kv("cpp_stream_calib", co$h, co$data, eta, 0.4, 6L, 1L, threads), want)
  }
  many <- lapply(kernels, function(k) {
    kv("cpp_outcome_kernel", k)
    kv("cpp_stream_calib", co$h, co$data, eta, 0.4, 6L, 5L, 2L)
  })
  for (m in many) expect_identical(m, many[[1]])
})

test_that("the build in use is reported and can be chosen among those available", {
  on.exit(kv("cpp_outcome_kernel", "auto"), add = TRUE)
  auto <- kv("cpp_outcome_kernel", "auto")
  expect_identical(auto$active, auto$available[length(auto$available)])
  expect_identical(kernels[1], "walk")
  expect_true(kernels[2] %in% c("sse2", "portable"))
  expect_identical(kv("cpp_outcome_kernel", kernels[1])$active, kernels[1])
  expect_identical(kv("cpp_outcome_kernel", "")$active, kernels[1])
  expect_error(kv("cpp_outcome_kernel", "avx9"), "which must be \"auto\" or one of the builds")
  expect_identical(kv("cpp_outcome_kernel", "auto")$active, auto$active)
})
