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
  later <- c(cpp_outcome_kernel = 1,
             cpp_totals_design = 3, cpp_totals_blocks = 11, cpp_totals_merge = 10,
             cpp_totals_fit = 16, cpp_totals_evaluate = 12, cpp_totals_scores = 14, cpp_totals_vcov = 5,
             cpp_totals_kernel = 0, cpp_km_score = 5, cpp_km_cross_influence = 6,
             cpp_km_score_influence = 6, cpp_row_blocks = 2, cpp_release_threads = 0,
             cpp_idle_processors = 0, cpp_calib_oriented = 11,
             # one named argument list each
             cpp_counts = 1, cpp_totals = 1, cpp_cross = 1, cpp_levels = 1)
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
