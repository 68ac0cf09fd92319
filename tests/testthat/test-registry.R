test_that("the sixteen original routines and the later ones are registered with their arities", {
  routines <- getDLLRegisteredRoutines("korvat")
  calls <- routines$.Call
  arity <- function(x) vapply(calls[paste0("_korvat_", names(x))], function(r) r$numParameters,
                              numeric(1))
  original <- c(cpp_openmp_threads = 0, cpp_score_segment = 5, cpp_all_pairs = 1,
                cpp_index_to_pair = 2, cpp_btd_eval = 8, cpp_fit_btd = 11, cpp_vcov_btd = 7,
                cpp_cross_sums = 4, cpp_stream_counts = 4, cpp_stream_fit = 12,
                cpp_stream_vcov = 9, cpp_stream_cross = 5, cpp_stream_calib = 7,
                cpp_compact_build = 4, cpp_compact_fit = 11, cpp_compact_vcov = 8)
  later <- c(# one named argument list each
             cpp_counts = 1, cpp_totals = 1, cpp_cross = 1, cpp_levels = 1, cpp_split = 1,
             cpp_influence = 1, cpp_calibration = 1, cpp_count = 1, cpp_housekeeping = 1,
             cpp_totals_model = 1, cpp_curves = 1)
  for (x in list(original, later)) {
    expect_true(all(paste0("_korvat_", names(x)) %in% names(calls)))
    expect_equal(arity(x), unname(x), ignore_attr = TRUE)
  }
  expect_length(routines$.C, 0)
  expect_length(routines$.External, 0)
  expect_length(routines$.Fortran, 0)
})

test_that("a routine of one named argument list names what is missing", {
  d <- matrix(c(1, 2, 3), ncol = 1)
  h <- list(rule(col = 0L))
  expect_error(kv("cpp_counts", list(rules = h, data = d, threads = 1L)),
               "args must have an element \"blocks\"")
  expect_error(kv("cpp_counts", list(rules = h, data = d, blocks = 1:2, threads = 1L)),
               "Expecting a single value: [extent=2].", fixed = TRUE)
  # the generated R function takes the same names, with the defaults of a whole run
  expect_identical(korvat:::native_counts(h, d, blocks = 2L, threads = 1L),
                   kv("cpp_stream_counts", h, d, 2L, 1L))
})

test_that("the housekeeping routine runs the task it names and refuses any other", {
  idle <- korvat:::native_housekeeping("idle_processors")
  expect_true(is.integer(idle) && length(idle) == 1L && idle >= 1L)
  expect_null(korvat:::native_housekeeping("release_threads"))
  expect_null(korvat:::native_housekeeping("check_interrupt"))
  # the wave length: each call returns the one before it
  before <- korvat:::native_housekeeping("wave_seconds", seconds = 0.25)
  on.exit(korvat:::native_housekeeping("wave_seconds", seconds = before), add = TRUE)
  expect_identical(korvat:::native_housekeeping("wave_seconds", seconds = -1), 0.25)
  expect_identical(korvat:::native_housekeeping("wave_seconds", seconds = -1), before)
  korvat:::native_housekeeping("wave_log", reset = TRUE)
  expect_identical(korvat:::native_housekeeping("wave_log"),
                   c(waves = 0, longest = 0, resumed = 0))
  expect_error(korvat:::native_housekeeping("wave_seconds"), "an element \"seconds\"",
               fixed = TRUE)
  expect_error(korvat:::native_housekeeping("sleep"), "task must be one of", fixed = TRUE)
  # the builds of the vector code, and the plans' row blocks
  kernels <- korvat:::native_housekeeping("outcome_kernel")
  expect_true(kernels$active %in% kernels$available)
  expect_true(korvat:::native_housekeeping("totals_kernel") %in% c("portable", "avx2", "avx512"))
  # (the last row begins no pair)
  bounds <- korvat:::native_housekeeping("row_blocks", n = 10L, blocks = 3L)
  expect_true(is.integer(bounds) && bounds[1] == 0L && bounds[length(bounds)] == 9L &&
                !is.unsorted(bounds))
  expect_error(korvat:::native_housekeeping("row_blocks", blocks = 3L), "an element \"n\"",
               fixed = TRUE)
  # the curves' routine likewise
  expect_error(korvat:::native_curves("hazard", list(), matrix(0, 2, 1), integer(2)),
               "what must be \"pair_scores\" or \"cif\"", fixed = TRUE)
  expect_error(korvat:::native_curves("cif", list(), matrix(0, 2, 1), integer(2)),
               "an element \"level\"", fixed = TRUE)
  # the totals engine's steps likewise
  expect_error(korvat:::native_totals_model("predict", X = diag(2)), "step must be one of",
               fixed = TRUE)
  expect_error(korvat:::native_totals_model("design", X = diag(3)), "an element \"collapse\"",
               fixed = TRUE)
  expect_error(korvat:::native_totals_model("vcov", U = diag(2), C = diag(2)),
               "an element \"info\"", fixed = TRUE)
})

test_that("cpp_openmp_threads reports at least one thread", {
  th <- kv("cpp_openmp_threads")
  expect_type(th, "integer")
  expect_length(th, 1)
  expect_gte(th, 1L)
})

test_that("scalar arguments are converted as R users meet them", {
  expect_error(kv("cpp_all_pairs", c(3L, 4L)), "Expecting a single value: [extent=2].", fixed = TRUE)
  expect_error(kv("cpp_all_pairs", integer()), "Expecting a single value: [extent=0].", fixed = TRUE)
  expect_error(kv("cpp_all_pairs", "4"), "Not compatible with requested type", fixed = TRUE)
  # 2.9 truncates to 2
  expect_equal(kv("cpp_all_pairs", 2.9), list(i = 1L, j = 2L))
})

test_that("matrix arguments: integer matrices convert for data but not for the covariates", {
  h <- list(rule(col = 0L))
  dat <- matrix(c(3L, 1L, 2L), ncol = 1)
  expect_equal(kv("cpp_score_segment", h, dat, 1L, 2L, integer())$W, 1L)
  expect_error(kv("cpp_score_segment", h, c(3, 1, 2), 1L, 2L, integer()), "Not a matrix.",
               fixed = TRUE)
  Xi <- matrix(1:4, ncol = 1)
  err <- tryCatch(kv("cpp_btd_eval", Xi, 1L, 2L, 1L, 0, 0, FALSE, TRUE), error = identity)
  expect_match(conditionMessage(err), "Wrong R type for mapped matrix", fixed = TRUE)
  expect_s3_class(err, "std::invalid_argument")
  # a plain double vector is a one-column covariate matrix
  ev <- kv("cpp_btd_eval", c(0, 1, 2, 3), 1L, 2L, 1L, 0.5, 0, FALSE, TRUE)
  expect_equal(dim(ev$neg_hessian), c(1L, 1L))
})

test_that("NULL passed as the hierarchy is an empty hierarchy", {
  res <- kv("cpp_score_segment", NULL, matrix(1:4, 2), 1L, 2L, integer())
  expect_equal(res, list(W = 0L, level = 0L, uninf = 0L))
})

test_that("the package's own validation errors carry the Rcpp exception class", {
  err <- tryCatch(kv("cpp_all_pairs", 1L), error = identity)
  expect_equal(conditionMessage(err), "need at least 2 subjects")
  expect_equal(class(err), c("Rcpp::exception", "C++Error", "error", "condition"))
})

test_that("a folded routine's modes agree with each other and refuse what they cannot read", {
  # the totals engine: a whole score pass is its one range merged, the whole
  # evaluation its block records merged, and a range of 0 to -1 every block
  co <- make_cohort(80, seed = 3)
  co$X[2:8, ] <- matrix(co$X[1, ], 7, 3, byrow = TRUE)  # a group of identical rows
  d <- kv("cpp_totals_design", co$X, integer(), TRUE)
  beta <- c(0.2, -0.1, 0.3)
  model <- function(step, ...)
    korvat:::native_totals_model(step, d$X, m = d$m, stratum_end = d$stratum_end, ...)
  scores <- function(...)
    model("score_sums", group = d$group, rules = co$h, data = co$data, codes = raw(0),
          beta = beta, log_delta = -0.4, use_delta = TRUE, blocks = 3L, ...)
  whole <- scores(threads = 2L)
  part <- scores(threads = 1L, records = TRUE)
  expect_identical(whole, model("score_sums", group = d$group, use_delta = TRUE,
                                parts = list(part$sums)))
  w <- as.numeric(seq_along(d$m) %% 3)
  at <- function(...)
    model("likelihood", beta = beta, log_delta = -0.4, use_delta = TRUE, need_info = TRUE, ...)
  # one block and one thread where the list names none
  rec <- at(blocks = 4L, records = TRUE)
  expect_identical(ncol(rec), length(kv("cpp_row_blocks", length(d$m), 4L)) - 1L)
  merged <- at(w = w, T = 2, parts = rec)
  exact <- at(w = w, T = 2, evaluation = 1L, blocks = 4L, threads = 2L)
  expect_identical(merged[c("loglik", "grad", "neg_hessian")],
                   exact[c("loglik", "grad", "neg_hessian")])
  expect_identical(at(w = w, T = 2, evaluation = 1L), at(w = w, T = 2, evaluation = 1L,
                                                         blocks = 1L, threads = 1L))
  # the routines these steps were, called as they were
  expect_identical(kv("cpp_totals_likelihood", list(X = d$X, m = d$m, stratum_end = d$stratum_end,
                                                    beta = beta, log_delta = -0.4,
                                                    use_delta = TRUE, need_info = TRUE,
                                                    blocks = 4L, records = TRUE)), rec)
  expect_identical(kv("cpp_totals_score_sums", list(X = d$X, m = d$m,
                                                    stratum_end = d$stratum_end, group = d$group,
                                                    use_delta = TRUE, parts = list(part$sums))),
                   whole)
  expect_error(model("likelihood", beta = beta, log_delta = -0.4, use_delta = TRUE,
                     records = TRUE),
               "an element \"need_info\"", fixed = TRUE)

  # the split: Gehan's with an empty curve, Kaplan-Meier with the groups' curves
  dat <- cbind(c(2, 5, 3, 4, 1, 6), c(1, 0, 1, 1, 0, 1))
  gehan <- list(rule(2L, 0L, 1L))
  km <- list(c(rule(2L, 0L, 1L), list(km = TRUE)))
  unknown <- matrix(0L, 6, 1)
  applies <- matrix(1L, 6, 1)
  split <- function(h, curve, threads = 1L, blocks = 64L)
    korvat:::native_split(h, dat, 3L, unknown, applies, 1L, curve = curve, blocks = blocks,
                          threads = threads)
  expect_identical(split(gehan, integer(), blocks = 1L), split(gehan, integer(), threads = 2L))
  kms <- split(km, rep(0:1, c(3, 3)))
  expect_identical(kms, split(km, rep(0:1, c(3, 3)), threads = 2L, blocks = 2L))
  # every undecided pair is split, neutral or not: the weights add up to the
  # pairs the first level leaves open, whole pairs at most
  expect_true(all(kms >= 0) && sum(kms) <= 9)
  expect_error(split(km, integer()), "a rule asks for Kaplan-Meier scoring")
  expect_error(split(km, rep(0L, 6)), "curve must be 0 for the n_ref rows")
  expect_error(split(km, 0:1), "curve must have")

  # the influence: of the groups' curves on their sums, or of the pooled
  # curve on a fit's score; a list with neither says what it lacks
  expect_error(korvat:::native_influence(km, dat, blocks = 1L, threads = 1L),
               "\"group\" \\(the two groups' sums\\) or \"X\"")

  # the counting evaluator: the sum is named, an unknown one refused, and
  # each sum reads only its own elements, naming a missing one
  h <- list(rule(2L, 0L, 1L))
  expect_identical(korvat:::native_count("covers", h), "")
  expect_identical(korvat:::native_count("all_pairs", h, dat, side = 1:6, rows = 1L),
                   korvat:::native_count("all_pairs", h, dat))
  cases <- list(list(sum = "tally", error = "sum must be one of"),
                list(sum = "cross_levels", error = "an element \"side\""),
                list(sum = "against", error = "an element \"rows\""),
                list(sum = "channels", rows = 1:6, error = "an element \"W\""),
                list(sum = "km_cross_influence", side = rep(1:2, 3), error = "no Kaplan-Meier rule"),
                list(sum = c("covers", "all_pairs"), error = "Expecting a single string value"))
  for (k in cases)
    expect_error(korvat:::native_count(k$sum, h, dat, side = k$side, rows = k$rows), k$error,
                 fixed = TRUE, info = paste(k$sum, collapse = " "))
})
