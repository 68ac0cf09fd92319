# At most two threads for every scan of the suite, as CRAN asks of a check
# (korvat's default is every idle processor): korvat's option for this
# session, OMP_NUM_THREADS for the R processes the tests start.
test_threads <- Sys.getenv("KORVAT_TEST_THREADS", "2")
Sys.setenv(OMP_NUM_THREADS = test_threads)
options(korvat.threads = as.integer(test_threads))

library(testthat)
library(korvat)

test_check("korvat")
