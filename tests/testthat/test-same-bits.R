# Results do not depend on the machine: not on the team of threads, not on
# how busy the processors are (the default team is capped by the idle ones),
# and counts of pairs do not overflow R's integers on large cohorts.

test_that("the default row blocks follow no team", {
  expect_identical(unique(vapply(c(1:64, 256L), function(t) korvat:::resolve_blocks(NULL, t),
                                 integer(1))), 32L)
})

# Two processes that keep a processor each busy for at most `seconds`.
start_busy <- function(k = 2, seconds = 60) {
  lapply(seq_len(k), function(i) parallel::mcparallel({
    t0 <- Sys.time()
    while (difftime(Sys.time(), t0, units = "secs") < seconds) NULL
  }, silent = TRUE))
}
stop_busy <- function(jobs) {
  for (j in jobs) tools::pskill(j$pid)
  suppressWarnings(parallel::mccollect(jobs, wait = TRUE))  # killed: nothing to deliver
  invisible()
}

test_that("default settings give the same bits on every team, busy or idle", {
  skip_on_os("windows")  # the busy processes are forks
  set.seed(31)
  n <- 1600
  d <- data.frame(arm = rep(c("a", "b"), n / 2), x = round(rnorm(n), 2),
                  os = round(rexp(n, 0.2), 2), os_ev = rbinom(n, 1, 0.7),
                  qol = round(rnorm(n), 1))
  gehan <- gpc_hierarchy(gpc_tte("os", "os_ev", threshold = 0.5), gpc_numeric("qol", threshold = 0.2))
  km <- gpc_hierarchy(gpc_tte("os", "os_ev", scoring = "km"), gpc_numeric("qol"))
  run <- function(threads) {
    fit <- btd(~ arm + x, d, gehan, threads = threads, quiet = TRUE)
    list(counts = gpc_counts(gehan, d, group = "arm", threads = threads)[c("levels", "by_group")],
         gehan = win_statistics(gehan, d, "arm", threads = threads)[c("estimates", "by_level")],
         km = win_statistics(km, d, "arm", threads = threads)$estimates,
         fit = list(coef(fit), vcov(fit)))
  }
  reference <- run(1L)
  runtime <- korvat:::native_openmp_threads()
  teams <- c(list(NULL), as.list(seq_len(min(runtime, parallel::detectCores(), 4L))))
  for (busy in c(FALSE, TRUE)) {
    jobs <- if (busy) start_busy()
    for (threads in teams)
      expect_identical(run(threads), reference,
                       info = sprintf("threads %s, %s", if (is.null(threads)) "default" else threads,
                                      if (busy) "two busy processes" else "idle"))
    if (busy) stop_busy(jobs)
  }
})

test_that("46,341 subjects per arm give no integer overflow", {
  # 46,341^2 exceeds .Machine$integer.max: every count of cross pairs is a double
  n <- 46341
  set.seed(2)
  d <- data.frame(arm = rep(c("a", "b"), each = n), y = rnorm(2 * n))
  h <- gpc_hierarchy(gpc_numeric("y"))
  ws <- expect_no_warning(win_statistics(h, d, "arm", threads = 2))
  expect_equal(sum(ws$by_level[1, c("wins", "losses", "ties")]), 1)
  expect_true(is.finite(ws$estimates$std.error[1]))
})
