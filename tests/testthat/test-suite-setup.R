# The suite's own ground rules: what a newcomer running `make test` or
# R CMD check can rely on.

test_that("the suite's scans take at most two threads by default", {
  # tools/run-tests.R and tests/testthat.R cap the default team with
  # options(korvat.threads) and pass OMP_NUM_THREADS to the R processes the
  # tests start. Run alone, this file needs the same.
  cap <- max(as.integer(Sys.getenv("KORVAT_TEST_THREADS", "2")), 2L)
  expect_lte(korvat:::default_threads(), cap)
  expect_lte(as.integer(Sys.getenv("OMP_NUM_THREADS", NA)), cap)
  # the cap holds whatever the runtime offers, and a bad value is refused
  withr::local_options(korvat.threads = 1L)
  expect_identical(korvat:::default_threads(), 1L)
  withr::local_options(korvat.threads = 0)
  expect_error(korvat:::default_threads(), "options\\(korvat.threads\\)", class = "korvat_error")
})

test_that("citation() reads the package's entry without a warning", {
  expect_no_warning(cit <- citation("korvat"))
  expect_s3_class(cit, "citation")
  expect_length(cit, 1L)
  expect_identical(format(cit$author), "korvat developers")
  expect_match(cit$year, "^[0-9]{4}$")
  expect_match(cit$note, as.character(utils::packageVersion("korvat")), fixed = TRUE)
  text <- format(cit, style = "text")
  expect_match(text, "^korvat developers \\([0-9]{4}\\)")
  expect_no_match(text, "????", fixed = TRUE)
})
