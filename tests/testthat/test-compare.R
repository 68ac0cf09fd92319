# The decision tables as one table of cases: rows a = 1, b = 2 of a small
# data matrix with columns value/time (0), event (1), eligibility (2).
cases <- list(
  # numeric rules
  list(r = rule(1, thr = 2), a = c(5, 0, 1), b = c(3, 0, 1), W = 0, f = 0),
  list(r = rule(1, thr = 2), a = c(5.5, 0, 1), b = c(3, 0, 1), W = 1, f = 0),
  list(r = rule(1, thr = 2), a = c(3, 0, 1), b = c(5.5, 0, 1), W = -1, f = 0),
  list(r = rule(1, sign = -1), a = c(3, 0, 1), b = c(5, 0, 1), W = 1, f = 0),
  list(r = rule(1, sign = 0), a = c(3, 0, 1), b = c(5, 0, 1), W = 0, f = 0),
  list(r = rule(1, sign = 2, thr = 3), a = c(5, 0, 1), b = c(3, 0, 1), W = 1, f = 0),
  list(r = rule(1, thr = NaN), a = c(5, 0, 1), b = c(3, 0, 1), W = 0, f = 0),
  list(r = rule(1, thr = -1), a = c(3, 0, 1), b = c(3, 0, 1), W = 1, f = 0),
  list(r = rule(1, na_rule = 1), a = c(NA, 0, 1), b = c(NA, 0, 1), W = 0, f = 0),
  list(r = rule(1, na_rule = 0), a = c(NA, 0, 1), b = c(3, 0, 1), W = 0, f = 0),
  list(r = rule(1, na_rule = 1), a = c(NA, 0, 1), b = c(3, 0, 1), W = 1, f = 0),
  list(r = rule(1, na_rule = 1), a = c(3, 0, 1), b = c(NA, 0, 1), W = -1, f = 0),
  list(r = rule(1, na_rule = 2), a = c(NA, 0, 1), b = c(3, 0, 1), W = -1, f = 0),
  list(r = rule(1, na_rule = 2, sign = -1), a = c(3, 0, 1), b = c(NA, 0, 1), W = 1, f = 0),
  # eligibility: 0 or NaN ties without flag, -1 is eligible
  list(r = rule(1, elig = 2), a = c(5, 0, 0), b = c(3, 0, 1), W = 0, f = 0),
  list(r = rule(1, elig = 2), a = c(5, 0, NA), b = c(3, 0, 1), W = 0, f = 0),
  list(r = rule(1, elig = 2), a = c(5, 0, -1), b = c(3, 0, 1), W = 1, f = 0),
  list(r = rule(2, col2 = 1, elig = 2), a = c(5, 0, 0), b = c(5, 0, 1), W = 0, f = 0),
  # time to event, thr 0
  list(r = rule(2, col2 = 1), a = c(10, 0, 1), b = c(10, 1, 1), W = 0, f = 1),
  list(r = rule(2, col2 = 1, ctie = 1), a = c(10, 0, 1), b = c(10, 1, 1), W = 1, f = 0),
  list(r = rule(2, col2 = 1, ctie = 1, sign = -1), a = c(10, 0, 1), b = c(10, 1, 1), W = -1, f = 0),
  list(r = rule(2, col2 = 1, ctie = 1), a = c(10, 1, 1), b = c(10, 0, 1), W = -1, f = 0),
  list(r = rule(2, col2 = 1, ctie = 1, thr = 0.5), a = c(10, 0, 1), b = c(10, 1, 1), W = 0, f = 1),
  list(r = rule(2, col2 = 1), a = c(10, 0, 1), b = c(12, 1, 1), W = 0, f = 1),
  list(r = rule(2, col2 = 1), a = c(12, 0, 1), b = c(10, 1, 1), W = 1, f = 0),
  list(r = rule(2, col2 = 1), a = c(10, 1, 1), b = c(12, 0, 1), W = -1, f = 0),
  list(r = rule(2, col2 = 1), a = c(12, 1, 1), b = c(10, 0, 1), W = 0, f = 1),
  list(r = rule(2, col2 = 1), a = c(3, 0, 1), b = c(12, 0, 1), W = 0, f = 1),
  list(r = rule(2, col2 = 1), a = c(10, 1, 1), b = c(10, 1, 1), W = 0, f = 0),
  list(r = rule(2, col2 = 1, thr = -1), a = c(10, 1, 1), b = c(10, 1, 1), W = 0, f = 0),
  list(r = rule(2, col2 = 1), a = c(12, 1, 1), b = c(10, 1, 1), W = 1, f = 0),
  list(r = rule(2, col2 = 1, sign = 0), a = c(12, 1, 1), b = c(10, 1, 1), W = -1, f = 0),
  list(r = rule(2, col2 = 1, sign = 2, thr = 3), a = c(12, 1, 1), b = c(10, 1, 1), W = 0, f = 0),
  list(r = rule(2, col2 = 1, thr = 1), a = c(12, 1, 1), b = c(10.5, 1, 1), W = 1, f = 0),
  list(r = rule(2, col2 = 1, thr = 1), a = c(10.5, 1, 1), b = c(10, 1, 1), W = 0, f = 0),
  list(r = rule(3, col2 = 1), a = c(NA, 1, 1), b = c(10, 1, 1), W = 0, f = 0),
  list(r = rule(2, col2 = 1), a = c(12, NA, 1), b = c(10, 1, 1), W = 1, f = 0),
  list(r = rule(2, col2 = 1), a = c(12, 0.5, 1), b = c(10, 1, 1), W = 1, f = 0),
  list(r = rule(2, col2 = 1), a = c(12, 0.51, 1), b = c(10, 1, 1), W = 1, f = 0),
  list(r = rule(2, col2 = 1), a = c(10, 0.51, 1), b = c(12, 0.5, 1), W = -1, f = 0),
  list(r = rule(2, col2 = 1), a = c(12, 0.51, 1), b = c(10, NA, 1), W = 0, f = 1)
)

test_that("each rule decides pairs as the decision tables say, and as the R comparator does", {
  for (k in seq_along(cases)) {
    cs <- cases[[k]]
    data <- rbind(cs$a, cs$b)
    got <- kv("cpp_score_segment", list(cs$r), data, 1L, 2L, integer())
    expect_equal(c(got$W, got$uninf), c(cs$W, cs$f), info = paste("case", k))
    ref <- r_decide(list(cs$r), data, 1, 2)
    expect_equal(unname(ref[c("W", "uninf")]), c(cs$W, cs$f), info = paste("R case", k))
    # with every thr >= 0, reversing the pair negates the outcome
    if (!isTRUE(cs$r$thr < 0)) {
      rev <- kv("cpp_score_segment", list(cs$r), data, 2L, 1L, integer())
      expect_equal(c(rev$W, rev$uninf), c(-cs$W, cs$f), info = paste("reversed case", k))
    }
  }
})

test_that("cpp_score_segment walks the hierarchy and reports level and flag", {
  # (1,2): rule 1 uninformative (both censored), rule 2 ties, rule 3 decides;
  # (1,3): uninformative, then ties everywhere; (2,3): decided at rule 1
  h <- list(rule(2, col = 0, col2 = 1), rule(1, col = 2), rule(1, col = 3))
  data <- rbind(c(5, 0, 1, 9), c(7, 0, 1, 2), c(5, 1, 1, 9))
  res <- kv("cpp_score_segment", h, data, c(1L, 1L, 2L), c(2L, 3L, 3L), integer())
  expect_equal(res, list(W = c(1L, 0L, 1L), level = c(3L, 0L, 1L), uninf = c(1L, 1L, 0L)))
  # sel picks positions, in its order, repeats allowed
  res <- kv("cpp_score_segment", h, data, c(1L, 1L, 2L), c(2L, 3L, 3L), c(2L, 1L, 1L))
  expect_equal(res, list(W = c(0L, 1L, 1L), level = c(0L, 3L, 3L), uninf = c(1L, 1L, 1L)))
  # ineligible at rule 1, then decided: no flag
  h2 <- list(rule(2, col = 0, col2 = 1, elig = 2), rule(1, col = 3))
  data2 <- rbind(c(5, 0, 0, 9), c(7, 0, 1, 2))
  expect_equal(kv("cpp_score_segment", h2, data2, 1L, 2L, integer()),
               list(W = 1L, level = 2L, uninf = 0L))
  # empty hierarchy and empty pair lists
  expect_equal(kv("cpp_score_segment", list(), data, 1L, 2L, integer()),
               list(W = 0L, level = 0L, uninf = 0L))
  expect_equal(kv("cpp_score_segment", h, data, integer(), integer(), integer()),
               list(W = integer(), level = integer(), uninf = integer()))
})

test_that("cpp_score_segment agrees with the R comparator on a random cohort", {
  co <- make_cohort(40)
  ap <- kv("cpp_all_pairs", co$n)
  res <- kv("cpp_score_segment", co$h, co$data, ap$i, ap$j, integer())
  ref <- t(vapply(seq_along(ap$i), function(k) r_decide(co$h, co$data, ap$i[k], ap$j[k]),
                  numeric(3)))
  expect_equal(cbind(res$W, res$level, res$uninf), unname(ref))
})

test_that("hierarchy reading: ctie optional, keys required, extra keys ignored", {
  data <- rbind(c(10, 0), c(10, 1))
  r <- rule(2, col2 = 1)
  expect_equal(kv("cpp_score_segment", list(r), data, 1L, 2L, integer())$W, 0L)
  r$ctie <- 1L
  r$comment <- "ignored"
  expect_equal(kv("cpp_score_segment", list(r), data, 1L, 2L, integer())$W, 1L)
  r$thr <- NULL
  expect_error(kv("cpp_score_segment", list(r), data, 1L, 2L, integer()),
               "Index out of bounds: [index='thr'].", fixed = TRUE)
  expect_error(kv("cpp_score_segment", list(NULL), data, 1L, 2L, integer()),
               "Object was created without names.", fixed = TRUE)
  bad <- rule(); bad$col <- 0:1
  expect_error(kv("cpp_score_segment", list(bad), data, 1L, 2L, integer()),
               "Expecting a single value: [extent=2].", fixed = TRUE)
})

test_that("cpp_score_segment rejects positions, subjects and columns outside the inputs", {
  data <- rbind(c(1, 0), c(2, 1), c(3, 1))
  h <- list(rule(1))
  expect_error(kv("cpp_score_segment", h, data, 1:2, 2:3, 3L), "sel must hold positions between 1 and 2")
  expect_error(kv("cpp_score_segment", h, data, 1:2, 2:3, NA_integer_), "element 1 is NA")
  expect_error(kv("cpp_score_segment", h, data, 1:2, 2L, 2L), "sel must hold positions between 1 and 1")
  expect_error(kv("cpp_score_segment", h, data, 1:2, 2L, integer()), "j must have at least 2")
  expect_error(kv("cpp_score_segment", h, data, 1L, 4L, integer()), "i and j must hold subject numbers between 1 and 3")
  expect_error(kv("cpp_score_segment", h, data, 0L, 2L, integer()), "i and j must hold subject numbers")
  expect_error(kv("cpp_score_segment", list(rule(1, col = 2)), data, 1L, 2L, integer()),
               "hierarchy level 1: col 2 lies outside data")
  expect_error(kv("cpp_score_segment", list(rule(1), rule(2, col2 = 5)), data, 1L, 2L, integer()),
               "hierarchy level 2: col2 5 lies outside data")
  expect_error(kv("cpp_score_segment", list(rule(1, elig = 2)), data, 1L, 2L, integer()),
               "hierarchy level 1: elig 2 lies outside data")
  expect_error(kv("cpp_score_segment", list(rule(1, col = -1)), data, 1L, 2L, integer()),
               "col -1 lies outside data")
  # a numeric rule never reads col2, so any col2 is fine there
  expect_equal(kv("cpp_score_segment", list(rule(1, col2 = 99)), data, 1L, 2L, integer())$W, -1L)
})
