# Runs the test suite against the installed package and prints the totals on
# one line, "N passed, N failed", exiting non-zero on any failure or error.
suppressPackageStartupMessages({
  library(testthat)
  library(korvat)
})
# report every failure, not the first ten
testthat::set_max_fails(Inf)
args <- commandArgs(trailingOnly = TRUE)
dir <- if (length(args)) args[[1]] else "tests/testthat"
res <- testthat::test_dir(dir, package = "korvat", load_package = "installed",
                          reporter = testthat::ProgressReporter$new(show_praise = FALSE),
                          stop_on_failure = FALSE, stop_on_warning = FALSE)
df <- as.data.frame(res)
passed <- sum(df$passed)
failed <- sum(df$failed) + sum(df$error)
cat(sprintf("%d passed, %d failed\n", passed, failed))
quit(status = if (failed > 0 || passed == 0) 1 else 0)
