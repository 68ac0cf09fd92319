# A bounded run of the careless-data campaign (the full one is `make fuzz-api`):
# every exported function and method answers with a sound result or one of
# korvat's classed errors.
api_fuzz <- system.file("fuzz", "api-fuzz.R", package = "korvat")

run_api_fuzz <- function(...) {
  out <- suppressWarnings(system2(file.path(R.home("bin"), "Rscript"),
                                  c(shQuote(api_fuzz), "--quiet", ...), stdout = TRUE,
                                  stderr = TRUE))
  list(status = if (is.null(attr(out, "status"))) 0L else attr(out, "status"), out = out)
}

test_that("careless calls to the exported functions fail only with korvat's errors", {
  skip_unless_test_all("the campaign of 120 careless calls to the exported functions")
  skip_if(!nzchar(api_fuzz), "API fuzz harness not installed")
  res <- run_api_fuzz("--calls", "120", "--batch", "120", "--seed", "15")
  info <- paste(res$out, collapse = "\n")
  expect_true(any(grepl("^korvat API fuzz: 120 calls", res$out)), info = info)
  expect_true(any(grepl("^0 failures$", res$out)), info = info)
  expect_equal(res$status, 0L, info = info)
})

test_that("the API harness reports a crash with the call that rebuilds it and goes on", {
  skip_if(!nzchar(api_fuzz), "API fuzz harness not installed")
  res <- run_api_fuzz("--calls", "12", "--batch", "12", "--seed", "15", "--kill-at", "5",
                      "--only", "nobs.btd,coef.btd,korvat_threads")
  info <- paste(res$out, collapse = "\n")
  expect_equal(res$status, 1L, info = info)
  expect_true(any(grepl("^korvat API fuzz: 12 calls", res$out)), info = info)
  expect_true(any(grepl("\\[crash\\]", res$out)), info = info)
  expect_true(any(grepl("--seed 15 --replay 5$", res$out)), info = info)
  expect_true(any(grepl("^1 failures$", res$out)), info = info)
})
