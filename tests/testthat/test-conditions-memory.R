# korvat's own condition classes, and the memory guard before allocations
# sized by the input.
cohort <- function(n = 40) {
  set.seed(3)
  data.frame(t = round(rexp(n, 0.01)), e = rbinom(n, 1, 0.6), x = round(rnorm(n), 1),
             arm = factor(rep(c("a", "b"), length.out = n)), age = rnorm(n, 60, 8))
}
h <- gpc_hierarchy(gpc_tte("t", "e"), gpc_numeric("x"))

test_that("careless arguments stop with korvat's classed errors naming the argument", {
  d <- cohort()
  cases <- list(
    list(quote(gpc_numeric("x", direction = "sideways")), "korvat_error_argument", "`direction`"),
    list(quote(gpc_tte("t", "e", scoring = 1)), "korvat_error_argument", "`scoring`"),
    list(quote(btd(~ arm, d, h, path = NA)), "korvat_error_argument", "`path`"),
    list(quote(vcov(fit, type = "robust")), "korvat_error_argument", "`type`"),
    list(quote(btd(~ arm + nowhere, d, h)), "korvat_error_formula", "`formula`"),
    list(quote(btd(~ arm, d, h, na.action = "no_such_action")), "korvat_error_formula", "`formula`"),
    list(quote(gpc_counts(h, d, group = I(as.list(d$arm)))), "korvat_error", "`group`"),
    list(quote(print(fit, digits = 30)), "korvat_error", "`digits`"),
    list(quote(gpc_recurrent("ev", "fu", scoring = "km")), "korvat_error_argument", "`scoring`"),
    list(quote(pair_scores(h, d, pairs = cbind(c(2, 1), c(3, 1)))), "korvat_error_pairs",
         "with itself (pair 2)"),
    list(quote(btd(~ arm, d, h, pairs = cbind(1:5, 2:6),
                   control = btd_control(evaluation = "expansion"))),
         "korvat_error_argument", "`control`"),
    list(quote(gpc_counts(h, cbind(d, x = 1, t = 2))), "korvat_error_data",
         "`data` has 2 columns named more than once (\"x\", \"t\")"))
  fit <- btd(~ arm, d, h)
  for (cs in cases) {
    e <- tryCatch(eval(cs[[1]]), error = function(e) e)
    expect_s3_class(e, cs[[2]])
    expect_s3_class(e, "korvat_error")
    expect_match(conditionMessage(e), cs[[3]], fixed = TRUE, label = deparse(cs[[1]]))
  }
  nd <- transform(d, arm = as.numeric(arm))
  e <- tryCatch(predict(fit, newdata = nd, type = "link"), error = function(e) e)
  expect_s3_class(e, "korvat_error_formula")
  # a factor where the fit had a number, in either subject of the pairs
  fa <- btd(~ age, d, h)
  nd <- transform(d[1, ], age = factor("old"))
  expect_error(predict(fa, newdata2 = nd), "`newdata2` does not hold the model's covariates",
               class = "korvat_error_formula")
  expect_error(predict(fa, nd, d[1:2, ]), "`newdata` does not hold the model's covariates.*age",
               class = "korvat_error_formula")
  # warnings of the formula's own evaluation come back as korvat's
  d$age[1] <- -1
  expect_warning(btd(~ arm + log(age), d[-1, ], h), NA)
  expect_warning(f2 <- btd(~ arm + log(age), d, h), "NaNs produced",
                 class = "korvat_warning_formula")
  expect_equal(nobs(f2), nrow(d) - 1L)  # the NaN row is dropped by na.action
  # a negative variance left by a pseudo-inverse gives an NA standard error,
  # not a warning of sqrt()
  fit$vcov_sandwich[1, 1] <- -1
  expect_warning(se <- summary(fit)$coefficients[1, 2], NA)
  expect_true(is.na(se))
  expect_true(all(is.na(confint(fit)[1, ])))
  # partial matching of choices still works, as with match.arg()
  expect_equal(gpc_numeric("x", direction = "low")$direction, "lower")
  expect_equal(btd(~ arm, d, h, path = "str")$path, "stream")
})

test_that("an error of a native routine reaches R as korvat_error_native", {
  e <- tryCatch(korvat:::call_native(korvat:::`_korvat_cpp_stream_calib`, list(), matrix(0, 2, 1),
                                     numeric(0), 1, 1L, 1L, 1L),
                error = function(e) e)
  expect_s3_class(e, "korvat_error_native")
  expect_match(conditionMessage(e), "eta must have at least 2")
})

test_that("allocations sized by the input are refused beyond the memory limit", {
  d <- cohort(60)
  fit <- btd(~ arm + age, d, h, path = "stream")
  old <- options(korvat.memory_limit = 2e5)
  on.exit(options(old))
  # calibration bins: blocks x nbins x 7 doubles
  e <- tryCatch(calibration(fit, nbins = 1000), error = function(e) e)
  expect_s3_class(e, "korvat_error_memory")
  expect_match(conditionMessage(e), "^`nbins`: .* more than the memory limit")
  expect_equal(e$arg, "nbins")
  expect_gt(e$bytes, 2e5)
  expect_s3_class(calibration(fit, nbins = 10), "btd_calibration")
  # per-block sums of the reference engine's all-pairs fit, and the compact
  # store of one byte per pair (either engine)
  options(korvat.memory_limit = 3e4)
  e <- tryCatch(btd(~ arm, d, h, path = "stream", blocks = 60, engine = "reference"),
                error = function(e) e)
  expect_s3_class(e, "korvat_error_memory")
  expect_equal(e$arg, "blocks")
  expect_s3_class(btd(~ arm, d, h, path = "stream", blocks = 2, engine = "reference"), "btd")
  options(korvat.memory_limit = 1000)
  e <- tryCatch(btd(~ arm, d, h, path = "compact", blocks = 1), error = function(e) e)
  expect_equal(e$arg, "data")
  expect_match(conditionMessage(e), "compact store of 1,770 pairs")
  # cross sums of the group scans (one n x 3 table per thread)
  options(korvat.memory_limit = 2000)
  expect_error(gpc_counts(h, d, group = "arm", blocks = 60), class = "korvat_error_memory")
  # the option itself is checked
  options(korvat.memory_limit = -1)
  expect_error(gpc_counts(h, d, group = "arm"), "korvat.memory_limit",
               class = "korvat_error_argument")
  options(korvat.memory_limit = NULL)
  expect_gt(korvat:::memory_limit(), 0)
})

test_that("a formula without intercept still codes factors by contrasts", {
  d <- cohort()
  d$sex <- factor(rep(c("f", "m", "x"), length.out = nrow(d)))
  f0 <- btd(~ 0 + sex, d, h)
  f1 <- btd(~ sex, d, h)
  expect_equal(coef(f0), coef(f1))
  expect_equal(names(coef(f0)), c("sexm", "sexx", "log(delta)"))
  expect_true(all(diag(vcov(f0, type = "model")) > 0))
  expect_equal(predict(f0, d[1:3, ], type = "link"), predict(f1, d[1:3, ], type = "link"))
})

test_that("covariates collinear with a constant are dropped as aliased", {
  d <- cohort()
  # flag crossed with arm: the four cell dummies sum to a constant, so the
  # last one is aliased
  d$flag <- rep(c(TRUE, TRUE, FALSE, FALSE), length.out = nrow(d))
  expect_message(fit <- btd(~ arm:flag, d, h), class = "korvat_message_aliased")
  expect_equal(names(which(is.na(coef(fit)))), "armb:flagTRUE")
  expect_warning(s <- summary(fit), NA)
  expect_true(all(is.na(s$coefficients[, 2]) | s$coefficients[, 2] >= 0))
  # flag confounded with arm: two cells are empty (constant zero columns) and
  # a third is one minus the other, so only one column is left, which is the
  # arm dummy itself
  d$flag <- d$arm == "a"
  expect_message(fit <- btd(~ arm:flag, d, h), class = "korvat_message_aliased")
  expect_equal(names(which(!is.na(coef(fit)))), c("armb:flagFALSE", "log(delta)"))
  expect_equal(unname(coef(fit)[c("armb:flagFALSE", "log(delta)")]),
               unname(coef(btd(~ arm, d, h))), tolerance = 1e-6)
  expect_warning(s <- summary(fit), NA)
  expect_true(all(is.na(s$coefficients[, 2]) | s$coefficients[, 2] >= 0))
})

test_that("the conditions help lists every class the code raises, and no other", {
  code_dir <- test_path("..", "..", "R")
  skip_if_not(dir.exists(code_dir), "the package's R sources are not beside the tests")
  code <- unlist(lapply(list.files(code_dir, "[.]R$", full.names = TRUE), readLines))
  code <- code[!grepl("^\\s*#'", code)]  # the help text itself is not code
  pattern <- "korvat_(error|warning|message)[a-z0-9_]*"
  raised <- unique(unlist(regmatches(code, gregexpr(paste0("\"", pattern, "\""), code))))
  raised <- gsub("\"", "", raised)
  rd <- tools::Rd_db("korvat")[["korvat_conditions.Rd"]]
  doc <- paste(capture.output(tools::Rd2txt(rd, options = list(underline_titles = FALSE))),
               collapse = " ")
  documented <- unique(unlist(regmatches(doc, gregexpr(pattern, doc))))
  expect_setequal(raised, documented)
})

test_that("a message about many strata counts them and names the first few", {
  set.seed(4)
  d <- data.frame(set = rep(1:40, each = 4), arm = rep(c("a", "b"), 80), x = rnorm(160),
                  t = rexp(160), e = 1)
  d$arm[d$set > 10] <- "a"   # 30 sets without group b
  e <- expect_error(win_statistics(h, d, group = "arm", strata = "set"),
                    class = "korvat_error_strata")
  expect_match(conditionMessage(e), "30 strata (\"11\", \"12\", \"13\", \"14\", \"15\" and 25 more)",
               fixed = TRUE)
  expect_lt(nchar(conditionMessage(e)), 300)
})

test_that("the aliasing QR and the max-z adjustment are refused before any pass", {
  d <- cohort(2000)
  d$site <- factor(seq_len(nrow(d)) %% 400)
  ns <- asNamespace("korvat")
  # any pass over the pairs before the refusal fails the test
  for (f in c("outcome_totals", "scan_cross_levels"))
    suppressMessages(trace(f, quote(stop("a pass ran before the memory check")), print = FALSE,
                           where = ns))
  on.exit(for (f in c("outcome_totals", "scan_cross_levels")) suppressMessages(untrace(f, where = ns)),
          add = TRUE)
  withr::local_options(korvat.memory_limit = 1e6)
  e <- expect_error(btd(~ arm + site, d, h, quiet = TRUE), "aliasing", class = "korvat_error_memory")
  expect_identical(e$arg, "formula")
  e <- expect_error(win_statistics(h, d, group = "arm", adjust = "max-z"), "max-z",
                    class = "korvat_error_memory")
  expect_identical(e$arg, "adjust")
  withr::local_options(korvat.memory_limit = Inf)
  expect_message(korvat:::check_max_z_memory(100, 60), "60 statistics",
                 class = "korvat_message_max_z")
  expect_message(korvat:::check_max_z_memory(100, 6), NA)
})
