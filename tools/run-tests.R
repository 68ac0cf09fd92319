# Runs the test suite against the installed package and prints the totals on
# one line, "N passed, N failed", exiting non-zero on any failure or error.
# Scans run on at most KORVAT_TEST_THREADS threads (default 2): korvat's
# option for this session, OMP_NUM_THREADS for the R processes the tests start
# (cluster workers, child sessions), which read it when they start.
# KORVAT_TEST_ALL=true adds the long campaigns (`make test-all`).
test_threads <- Sys.getenv("KORVAT_TEST_THREADS", "2")
Sys.setenv(OMP_NUM_THREADS = test_threads)
options(korvat.threads = as.integer(test_threads))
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
