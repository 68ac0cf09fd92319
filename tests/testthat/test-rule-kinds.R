# The rule kinds declared once (tools/rules.R): R encodes each rule with its
# kind's code, the routines read the kind and refuse one they do not compare
# rather than take it for another.

kinds_fixture <- local({
  set.seed(4)
  n <- 30
  d <- data.frame(time = round(rexp(n, 0.2), 1), event = rbinom(n, 1, 0.6),
                  score = sample(0:4, n, TRUE), grp = rep(c("a", "b"), n / 2))
  d$fu <- pmax(d$time, round(runif(n, 1, 12), 1))
  d$hosp <- lapply(seq_len(n), function(i) sort(round(runif(sample(0:3, 1), 0, d$fu[i]), 1)))
  first <- vapply(d$hosp, function(h) if (length(h)) h[1] else NA_real_, 0)
  d$h_event <- as.integer(!is.na(first))
  d$h_time <- ifelse(is.na(first), d$fu, first)
  h <- gpc_hierarchy(gpc_tte("time", "event", threshold = 0.5),
                     gpc_recurrent("hosp", "fu"),
                     gpc_tte("h_time", "h_event", window = "shared", followup = "fu"),
                     gpc_numeric("score", threshold = 1))
  list(d = d, hd = korvat:::hierarchy_for_data(h, d))
})

test_that("every rule carries its kind's code, and reads the same with or without it", {
  hd <- kinds_fixture$hd
  codes <- vapply(hd$rules, `[[`, 0L, "kind")
  expect_equal(codes, unname(vapply(korvat:::rule_kinds[c("tte", "recurrent", "shared_tte",
                                                          "numeric")], `[[`, 0L, "code")))
  expect_s3_class(hd, "korvat_hd")
  # the lists without "kind" read as the original routines read them
  legacy <- lapply(hd$rules, function(r) r[names(r) != "kind"])
  ap <- kv("cpp_all_pairs", nrow(hd$data))
  expect_identical(kv("cpp_score_segment", hd$rules, hd$data, ap$i, ap$j, integer()),
                   kv("cpp_score_segment", legacy, hd$data, ap$i, ap$j, integer()))
  expect_identical(kv("cpp_stream_counts", hd$rules, hd$data, 3L, 2L),
                   kv("cpp_stream_counts", legacy, hd$data, 3L, 2L))
})

test_that("a kind the build does not compare, or one its keys contradict, is refused", {
  hd <- kinds_fixture$hd
  count <- function(rules) kv("cpp_stream_counts", rules, hd$data, 1L, 1L)
  with_kind <- function(level, kind) {
    r <- hd$rules
    r[[level]]$kind <- kind
    r
  }
  cases <- list(
    list(level = 4L, kind = korvat:::rule_kinds$ordinal$code,
         msg = "hierarchy level 4: rules of kind \"ordinal\" (5) are not compared"),
    list(level = 1L, kind = korvat:::rule_kinds$competing$code,
         msg = "hierarchy level 1: rules of kind \"competing\" (6) are not compared"),
    list(level = 2L, kind = 99L, msg = "hierarchy level 2: kind 99 is not a rule kind"),
    list(level = 1L, kind = NA_integer_, msg = "hierarchy level 1: kind NA is not a rule kind"),
    # a numeric rule called a time to event, a time to event called numeric,
    # a time to event over its own window called a recurrent count
    list(level = 4L, kind = korvat:::rule_kinds$tte$code,
         msg = "hierarchy level 4: kind \"tte\" does not match the rule's type 1"),
    list(level = 1L, kind = korvat:::rule_kinds$numeric$code,
         msg = "hierarchy level 1: kind \"numeric\" does not match the rule's type 2"),
    list(level = 3L, kind = korvat:::rule_kinds$recurrent$code,
         msg = "hierarchy level 3: kind \"recurrent\" does not match"))
  for (cs in cases) {
    err <- tryCatch(count(with_kind(cs$level, cs$kind)), error = identity)
    expect_s3_class(err, "Rcpp::exception")
    expect_match(conditionMessage(err), cs$msg, fixed = TRUE)
  }
  # through the R API the refusal is korvat's own condition
  expect_error(korvat:::call_native(`_korvat_cpp_stream_counts`, with_kind(1L, 99L), hd$data, 1L,
                                    1L), class = "korvat_error_native")
})

test_that("a rule object of a kind R does not know is refused before any scan", {
  d <- kinds_fixture$d
  odd <- structure(list(kind = "ordinal", column = "score", label = "grade"),
                   class = c("gpc_rule_ordinal", "gpc_rule"))
  expect_error(korvat:::hierarchy_for_data(gpc_hierarchy(gpc_numeric("score"), odd), d),
               "rule 2: a rule of kind \"ordinal\" is not one korvat compares",
               class = "korvat_error_argument")
  expect_error(print(odd), "has no description", class = "korvat_error")
})
