# Thresholds: decimals decided alike at the threshold, "at least the threshold"
# (inclusive), and a censoring exactly at the other's event time plus the
# threshold; every scan must decide these pairs alike.

# Values in decimals whose differences equal the threshold 0.2 in decimal but
# not in binary: 0.3 - 0.1 is computed below 0.2, 0.8 - 0.6 above it. The
# other four pairs differ by 0.3 or more.
decimals <- data.frame(x = c(0.3, 0.1, 0.8, 0.6), ev = 1, none = 0)

# The number of tied pairs in every scan that decides pairs on a hierarchy
# list, each outcome-pass build included; all must agree.
ties_in_every_scan <- function(rules, data) {
  n <- nrow(data)
  ap <- kv("cpp_all_pairs", n)
  out <- c(pairs = sum(kv("cpp_score_segment", rules, data, ap$i, ap$j, integer())$W == 0L),
           km_pairs = sum(kv("cpp_km_score", rules, data, integer(n), ap$i, ap$j)$tie),
           km_counts = kv("cpp_km_counts", rules, data, integer(n), 2L, 1L)$counts[length(rules) + 1],
           km_totals = kv("cpp_km_totals", rules, data, integer(n), 2L, 1L)$T)
  for (k in kv("cpp_outcome_kernel", "")$available) {
    kv("cpp_outcome_kernel", k)
    codes <- kv("cpp_compact_build", rules, data, 2L, 2L)$codes
    out[paste0(k, c("_counts", "_totals", "_compact"))] <- c(
      kv("cpp_stream_counts", rules, data, 2L, 2L)$counts[length(rules) + 1],
      kv("cpp_outcome_totals", rules, data, 2L, 2L)$T,
      sum(as.integer(codes) %% 3L == 1L))
  }
  kv("cpp_outcome_kernel", "auto")
  out
}

test_that("differences equal to the threshold in decimals are decided alike in every scan", {
  on.exit(kv("cpp_outcome_kernel", "auto"), add = TRUE)
  data <- as.matrix(decimals)
  cases <- list(
    list(rule = rule(type = 1L, col = 0L, thr = 0.2), ties = 2),
    list(rule = rule(type = 1L, col = 0L, thr = 0.2, incl = 1L), ties = 0),
    list(rule = rule(type = 1L, col = 0L, sign = -1, thr = 0.2), ties = 2),
    list(rule = rule(type = 2L, col = 0L, col2 = 1L, thr = 0.2, ctie = 1L), ties = 2),
    list(rule = rule(type = 2L, col = 0L, col2 = 1L, thr = 0.2, incl = 1L), ties = 0),
    # km = TRUE: the Kaplan-Meier scans take the Gehan decisions of these pairs
    list(rule = c(rule(type = 2L, col = 0L, col2 = 1L, thr = 0.2), km = TRUE), ties = 2),
    # threshold 0 stays exact: no pair of distinct values ties
    list(rule = rule(type = 1L, col = 0L, thr = 0, incl = 1L), ties = 0))
  for (cs in cases) {
    got <- ties_in_every_scan(list(cs$rule), data)
    expect_true(all(got == cs$ties), label = paste(deparse(cs$rule), collapse = ""),
                info = paste(names(got), got, collapse = ", "))
  }
})

test_that("a time censored at the other's event time plus the threshold is a known win", {
  # subject 1 censored at 3.5, subject 2 an event at 1.5, threshold 2: the true
  # time of 1 is after 3.5, so it outlives 2 by more than 2; decimals too
  data <- cbind(t = c(3.5, 1.5, 0.8, 0.6), ev = c(0, 1, 0, 1))
  for (ctie in 0:1) {
    r <- rule(type = 2L, col = 0L, col2 = 1L, thr = 2, ctie = ctie)
    sc <- kv("cpp_score_segment", list(r), data, c(1L, 2L), c(2L, 1L), integer())
    expect_identical(sc$W, c(1L, -1L))
    expect_identical(sc$uninf, c(0L, 0L))
    r$thr <- 0.2
    sc <- kv("cpp_score_segment", list(r), data, c(3L, 4L), c(4L, 3L), integer())
    expect_identical(sc$W, c(1L, -1L))
  }
  # Kaplan-Meier scoring gives such a pair its whole weight, without a flag
  h <- gpc_hierarchy(gpc_tte("t", "ev", threshold = 2, scoring = "km"))
  hd <- korvat:::hierarchy_for_data(h, as.data.frame(data))
  km <- kv("cpp_km_score", hd$rules, hd$data, integer(4), 1L, 2L)
  expect_equal(c(km$win, km$loss, km$uninf), c(1, 0, 0))
  # a censoring just short of it leaves the order open
  data[1, "t"] <- 3.4
  sc <- kv("cpp_score_segment", list(rule(type = 2L, col = 0L, col2 = 1L, thr = 2)), data, 1L, 2L,
           integer())
  expect_identical(c(sc$W, sc$uninf), c(0L, 1L))
})

test_that("inclusive thresholds: decided on equality, printed, refused with Kaplan-Meier scoring", {
  d <- data.frame(x = c(5, 3, 1), t = c(5, 3, 1), ev = 1)
  for (incl in c(FALSE, TRUE)) {
    h <- gpc_hierarchy(gpc_numeric("x", threshold = 2, inclusive = incl))
    expect_equal(gpc_counts(h, d)$levels$pairs, if (incl) c(3, 0) else c(1, 2))
    h <- gpc_hierarchy(gpc_tte("t", "ev", threshold = 2, inclusive = incl))
    expect_equal(gpc_counts(h, d)$levels$pairs, if (incl) c(3, 0) else c(1, 2))
  }
  expect_output(print(gpc_hierarchy(gpc_numeric("x", threshold = 2, inclusive = TRUE),
                                    gpc_tte("t", "ev", threshold = 1))),
                "by at least 2.*\n.*by more than 1")
  expect_error(gpc_tte("t", "ev", threshold = 1, inclusive = TRUE, scoring = "km"),
               class = "korvat_error_km")
  expect_error(gpc_numeric("x", inclusive = NA), "`inclusive` must be TRUE or FALSE")
})

test_that("Kaplan-Meier curves meet a shifted time as the rules do: 0.7 + 0.2 is 0.9", {
  # Pooled curve of 0.7, 0.75+, 0.9, 1.5, 2+: S(0.75) = 4/5, S(0.9) = 8/15.
  # Subject 1 (censored at 0.75) beats 2 (event at 0.7) by more than 0.2 when
  # its event comes after 0.9: (8/15) / (4/5) = 2/3. An event at 0.9 is later
  # by exactly 0.2, though 0.7 + 0.2 is computed just below 0.9.
  d <- data.frame(t = c(0.75, 0.7, 0.9, 1.5, 2), ev = c(0, 1, 1, 1, 0))
  h <- gpc_hierarchy(gpc_tte("t", "ev", threshold = 0.2, scoring = "km"))
  hd <- korvat:::hierarchy_for_data(h, d)
  km <- kv("cpp_km_score", hd$rules, hd$data, integer(5), c(1L, 2L), c(2L, 1L))
  expect_equal(km$win, c(2 / 3, 0))
  expect_equal(km$loss, c(0, 2 / 3))
  expect_equal(km$tie, c(1 / 3, 1 / 3))
})
