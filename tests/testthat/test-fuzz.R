# A bounded run of the malformed-input campaign (the full one is `make fuzz`):
# every routine must answer with a result or an R error, never crash.
fuzz_script <- system.file("fuzz", "fuzz.R", package = "korvat")

run_fuzz <- function(...) {
  out <- suppressWarnings(system2(file.path(R.home("bin"), "Rscript"),
                                  c(shQuote(fuzz_script), ...), stdout = TRUE, stderr = TRUE))
  list(status = attr(out, "status") %||% 0L, out = out)
}
`%||%` <- function(a, b) if (is.null(a)) b else a

test_that("no malformed call crashes the session", {
  skip_unless_test_all("the campaign of 3,000 malformed native calls")
  skip_if(!nzchar(fuzz_script), "fuzz harness not installed")
  # --strict: a registered routine the harness does not call fails the run
  res <- run_fuzz("--calls", "3000", "--seed", "7", "--strict",
                  if (nzchar(Sys.getenv("KORVAT_SANITIZER"))) "--sanitizer")
  expect_equal(res$status, 0L, info = paste(res$out, collapse = "\n"))
  expect_true(any(grepl("^0 crashes$", res$out)), info = paste(res$out, collapse = "\n"))
})

test_that("the harness reports a crash with the call that caused it and goes on", {
  skip_if(!nzchar(fuzz_script), "fuzz harness not installed")
  res <- run_fuzz("--calls", "40", "--seed", "7", "--kill-at", "17")
  expect_equal(res$status, 1L)
  expect_true(any(grepl("^CRASH at call 17: cpp_", res$out)))
  expect_true(any(grepl("^korvat fuzz: 40 calls", res$out)))
  expect_true(any(grepl("^1 crashes$", res$out)))
})
