# How the suite runs: the long campaigns only when asked for, and one cluster
# of worker processes shared by the files that need one.

# The fuzz campaigns and the long runs over every combination take most of
# the suite's time and find faults only when the code they cover changed;
# `make test` leaves them out, `make test-all` (and CI) runs them.
skip_unless_test_all <- function(what) {
  skip_if_not(identical(Sys.getenv("KORVAT_TEST_ALL"), "true"),
              paste0(what, ": a long run, left out of `make test`; ",
                     "`make test-all` (KORVAT_TEST_ALL=true) runs it"))
}

# One PSOCK cluster of two workers, started when a test first asks for it and
# stopped when the suite ends. The workers load the korvat under test from the
# same libraries, and inherit the suite's thread cap (OMP_NUM_THREADS). A
# cluster that no longer answers (a test broke a worker) is replaced. Where
# workers cannot start, the test is skipped with the reason.
suite_cluster <- local({
  state <- new.env(parent = emptyenv())
  function() {
    alive <- !is.null(state$cl) &&
      isTRUE(tryCatch(all(unlist(parallel::clusterCall(state$cl, function() TRUE))),
                      error = function(e) FALSE))
    if (!alive) {
      if (!is.null(state$cl)) try(parallel::stopCluster(state$cl), silent = TRUE)
      state$cl <- NULL
      state$why <- NULL
      cl <- tryCatch(parallel::makePSOCKcluster(2), error = function(e) {
        state$why <- conditionMessage(e)
        NULL
      })
      if (!is.null(cl)) {
        parallel::clusterCall(cl, function(libs) invisible(.libPaths(libs)), .libPaths())
        state$cl <- cl
        if (is.null(state$deferred)) {
          state$deferred <- TRUE
          withr::defer(if (!is.null(state$cl)) try(parallel::stopCluster(state$cl), silent = TRUE),
                       envir = testthat::teardown_env())
        }
      }
    }
    skip_if(is.null(state$cl),
            paste("could not start two PSOCK workers on this machine:", state$why))
    state$cl
  }
})
