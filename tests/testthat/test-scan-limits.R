# What a long scan owes its user: it stops on Ctrl-C or a time limit with the
# session intact, it refuses a call that cannot fit in memory before any pass,
# and its thread team never changes a result.

# Runs `script` (R code reading the directory `dir`) in a child R session with
# the korvat under test; returns the process id once the child has written it
# to dir/pid.
start_child <- function(script, dir) {
  file <- file.path(dir, "child.R")
  writeLines(c(sprintf(".libPaths(%s)", paste(deparse(.libPaths()), collapse = "")),
               sprintf("dir <- %s", deparse(dir)), script), file)
  rscript <- file.path(R.home("bin"), "Rscript")
  system2(rscript, c("--vanilla", shQuote(file)), stdout = file.path(dir, "out"),
          stderr = file.path(dir, "out"), wait = FALSE)
  # the file may be seen before its line is written
  pid <- wait_for(file.path(dir, "pid"), 60)
  if (length(pid)) as.integer(pid[1]) else NA_integer_
}

wait_for <- function(path, seconds) {
  for (i in seq_len(seconds * 10)) {
    if (file.exists(path) && length(readLines(path)) > 0) return(readLines(path))
    Sys.sleep(0.1)
  }
  character()
}

test_that("a long scan stops on SIGINT and on setTimeLimit(), leaving the session usable", {
  skip_on_os("windows")
  # R raises the time-limit error at its first interrupt check after the
  # limit, wherever that falls; on a loaded machine that can be in the R code
  # before the scan, and a handler there that swallowed errors (the memory
  # check's read of /proc/meminfo) let the fit run on unlimited. The next
  # test pins that down.
  dir <- withr::local_tempdir()
  # 1.8e9 pairs a scan, scanned again and again until the interrupt comes: a
  # single scan can end within the second before SIGINT on an idle machine
  pid <- start_child(c(
    "suppressPackageStartupMessages(library(korvat))",
    "set.seed(1); n <- 60000",
    "big <- data.frame(t = rexp(n), e = rbinom(n, 1, 0.7), x = rnorm(n))",
    "h <- gpc_hierarchy(gpc_tte('t', 'e'), gpc_numeric('x'))",
    "small <- big[1:300, ]",
    "before <- gpc_counts(h, small, threads = 2)",
    # the pid is written within the handler's reach: an interrupt that came
    # before the scan started would otherwise end the child's script
    "r <- tryCatch({ writeLines(as.character(Sys.getpid()), file.path(dir, 'pid'))",
    "                repeat gpc_counts(h, big, threads = 2) }, interrupt = function(c) 'interrupted')",
    "stopped <- as.numeric(Sys.time())",
    "after <- gpc_counts(h, small, threads = 2)",
    "t0 <- Sys.time()",
    # the limit stays armed until reset: the handler resets it first, so that
    # the rest of the script is not stopped too
    # (the sandwich by the pair pass: the whole fit by counting can end
    # within the second)
    "e <- tryCatch({ setTimeLimit(elapsed = 1, transient = TRUE)",
    "                btd(~ x, big, h, threads = 2, control = btd_control(covariance = 'pairs')) },",
    "              error = function(e) { setTimeLimit(); conditionMessage(e) })",
    "limited <- as.numeric(Sys.time() - t0, units = 'secs')",
    "again <- gpc_counts(h, small, threads = 1)",
    "writeLines(c(format(stopped, digits = 15), r, identical(before, after), e,",
    "             limited, identical(before, again)), file.path(dir, 'done'))"), dir)
  skip_if(is.na(pid), "the child R session did not start")
  Sys.sleep(1)  # the long scan is under way
  sent <- as.numeric(Sys.time())
  tools::pskill(pid, tools::SIGINT)
  done <- wait_for(file.path(dir, "done"), 60)
  expect_length(done, 6)
  if (length(done) < 6) {
    tools::pskill(pid)
    return()
  }
  expect_lt(as.numeric(done[1]) - sent, 2)
  expect_equal(done[2], "interrupted")
  expect_equal(done[3], "TRUE")      # same counts after the interrupt
  expect_match(done[4], "time limit")
  expect_lt(as.numeric(done[5]), 10)  # a 1-second limit, not the minutes of the whole fit
  expect_equal(done[6], "TRUE")
})

test_that("a time limit passing in R code that recovers from errors still stops the call", {
  # the limit passes while the memory check reads /proc/meminfo, or while
  # model.frame() evaluates the formula: both recover from their own failures
  # and must pass the time limit on
  spin <- quote({ t0 <- Sys.time(); while (Sys.time() - t0 < 0.5) NULL })
  h <- gpc_hierarchy(gpc_tte("death_time", "death"))
  d <- korvat_trial[1:50, ]
  cases <- list(list(fun = "readLines", call = quote(korvat:::available_memory())),
                list(fun = "model.frame", call = quote(btd(~ arm, d, h, quiet = TRUE))))
  for (cs in cases) {
    where <- if (cs$fun == "readLines") baseenv() else asNamespace("stats")
    trace(cs$fun, spin, print = FALSE, where = where)
    got <- tryCatch({
      on.exit(setTimeLimit(), add = TRUE)
      setTimeLimit(elapsed = 0.2, transient = TRUE)
      eval(cs$call)
      "ran on"
    }, error = function(e) { setTimeLimit(); e })
    untrace(cs$fun, where = where)
    expect_s3_class(got, "error")
    expect_match(conditionMessage(got), "^reached elapsed time limit", info = cs$fun)
  }
})

test_that("a forked child (mclapply) gets the parent's results, single-threaded", {
  skip_on_os("windows")
  h <- gpc_hierarchy(gpc_tte("death_time", "death"), gpc_numeric("qol_change", threshold = 5))
  d <- korvat_trial[1:400, ]
  here <- gpc_counts(h, d, group = "arm", threads = 2)
  forked <- parallel::mclapply(1:2, function(i) gpc_counts(h, d, group = "arm", threads = 2),
                               mc.cores = 2)
  for (f in forked) expect_identical(f, here)
})

test_that("every path refuses a call over the memory limit before any pass, naming what to change", {
  h <- gpc_hierarchy(gpc_tte("death_time", "death"), gpc_numeric("qol_change", threshold = 5))
  d <- korvat_trial
  n <- nrow(d)
  # any pass over the pairs would stop here with another error
  trace("outcome_totals", quote(stop("a pass ran before the memory check")), print = FALSE,
        where = asNamespace("korvat"))
  on.exit(untrace("outcome_totals", where = asNamespace("korvat")), add = TRUE)
  withr::local_options(korvat.memory_limit = 2e4)
  cases <- list(
    list(quote(btd(~ arm, d, h)), "threads|data"),
    list(quote(btd(~ arm, d, h, path = "compact")), "data"),
    list(quote(btd(~ arm, d, h, path = "stream", engine = "reference")), "blocks"),
    list(quote(btd(~ arm, d, h, path = "compact", engine = "reference")), "data"),
    list(quote(win_statistics(h, d, group = "arm", evaluation = "pairs")), "threads|blocks"),
    list(quote(win_statistics(h, d, group = "arm", evaluation = "counting")), "evaluation"),
    list(quote(gpc_counts(h, d, evaluation = "counting")), "evaluation"))
  for (cs in cases) {
    e <- tryCatch(eval(cs[[1]]), error = function(e) e)
    expect_s3_class(e, "korvat_error_memory")
    expect_match(e$arg, cs[[2]], label = deparse(cs[[1]]))
    expect_match(conditionMessage(e), "more than the memory limit", label = deparse(cs[[1]]))
    expect_gt(e$bytes, 2e4)
  }
})

test_that("a factor of thousands of levels is refused before the fit, with what to do", {
  set.seed(2)
  n <- 3000
  d <- data.frame(t = rexp(n), e = rbinom(n, 1, 0.7),
                  site = factor(sample(sprintf("s%04d", 1:2500), n, replace = TRUE)))
  h <- gpc_hierarchy(gpc_tte("t", "e"))
  withr::local_options(korvat.memory_limit = 1e8)
  e <- tryCatch(btd(~ site, d, h), error = function(e) e)
  expect_s3_class(e, "korvat_error_memory")
  expect_equal(e$arg, "formula")
  expect_match(conditionMessage(e), "merge its rare levels.*`strata`")
  expect_gt(e$bytes, 1e8)
})

test_that("the cross sums are counted per record of a wave, as the scan keeps them", {
  h <- gpc_hierarchy(gpc_tte("death_time", "death"))
  hd <- korvat:::hierarchy_for_data(h, korvat_trial)
  code <- ifelse(korvat_trial$arm == korvat_trial$arm[1], 2L, 1L)
  n <- nrow(korvat_trial)
  table <- (n + korvat:::native_limits$outcome_pad) * 3 * 8
  # a wave holds four records per thread at the least, one per block at most
  withr::local_options(korvat.memory_limit = 4 * table + n * 3 * 8 + 100)
  expect_type(korvat:::scan_cross(hd, code, blocks = 4, threads = 1)$cross_sums, "double")
  e <- tryCatch(korvat:::scan_cross(hd, code, blocks = 8, threads = 2), error = function(e) e)
  expect_s3_class(e, "korvat_error_memory")
  expect_equal(e$arg, "threads")
})

test_that("records taken in waves give the bits of all records at once, on any team", {
  skip_unless_test_all("records of 2,000 blocks taken in waves")
  # 65 parameters on 2,000 distinct rows in 2,000 blocks: the records of all
  # blocks (about 68 MB each for the evaluation and the covariance) would
  # pass 64 MiB, so both are taken a wave at a time
  set.seed(4)
  n <- 2000
  X <- matrix(rnorm(n * 64), n)
  d <- data.frame(t = rexp(n), e = rbinom(n, 1, 0.7), X)
  h <- gpc_hierarchy(gpc_tte("t", "e"))
  f <- reformulate(names(d)[-(1:2)])
  exact <- btd_control(evaluation = "exact")
  one <- btd(f, d, h, threads = 1, blocks = 2000, control = exact)
  two <- btd(f, d, h, threads = 2, blocks = 2000, control = exact)
  expect_identical(coef(one), coef(two))
  expect_identical(vcov(one), vcov(two))
  few <- btd(f, d, h, threads = 1, blocks = 4, control = exact)
  expect_equal(coef(one), coef(few), tolerance = 1e-8)
  expect_equal(vcov(one), vcov(few), tolerance = 1e-6)
})

test_that("a cluster call interrupted twice leaves the cluster in step", {
  skip_unless_test_all("a cluster call interrupted twice in a child session")
  skip_on_os("windows")
  dir <- withr::local_tempdir()
  pid <- start_child(c(
    "suppressPackageStartupMessages(library(korvat))",
    "cl <- parallel::makePSOCKcluster(2)",
    "parallel::clusterCall(cl, function(libs) invisible(.libPaths(libs)), .libPaths())",
    "set.seed(1); n <- 60000",
    "big <- data.frame(t = rexp(n), e = rbinom(n, 1, 0.7), x = rnorm(n))",
    "h <- gpc_hierarchy(gpc_tte('t', 'e'), gpc_numeric('x'))",
    "small <- big[1:300, ]",
    # the cluster's own answer before the interrupts (a cluster's result names
    # its evaluation, so it is not identical to the process's)
    "ref <- gpc_counts(h, small, blocks = 8, cluster = cl)",
    "writeLines(as.character(Sys.getpid()), file.path(dir, 'pid'))",
    # scanned again and again until the interrupt comes: one scan of the
    # 1.8e9 pairs can end before it
    "r <- tryCatch(repeat gpc_counts(h, big, blocks = 8, cluster = cl, threads = 1),",
    "              interrupt = function(c) 'interrupted')",
    "seen <- character()",
    "for (k in 1:120) {",
    "  x <- tryCatch(gpc_counts(h, small, blocks = 8, cluster = cl), error = function(e) e,",
    "                interrupt = function(c) structure(list(), class = c('interrupted', 'error')))",
    "  if (!inherits(x, 'error')) break",
    "  seen <- c(seen, class(x)[1])",
    "  Sys.sleep(1)",
    "}",
    "again <- gpc_counts(h, small, blocks = 8, cluster = cl)",
    "writeLines(c(r, identical(x, ref), identical(again, ref), unique(seen)), file.path(dir, 'done'))",
    "parallel::stopCluster(cl)"), dir)
  skip_if(is.na(pid), "the child R session did not start")
  Sys.sleep(2)
  tools::pskill(pid, tools::SIGINT)
  Sys.sleep(0.3)  # a second Ctrl-C while the call collects what it can
  tools::pskill(pid, tools::SIGINT)
  done <- wait_for(file.path(dir, "done"), 300)
  expect_gte(length(done), 3)
  expect_equal(done[1:3], c("interrupted", "TRUE", "TRUE"))
  # only korvat's own condition while the workers finish (or the second
  # Ctrl-C, when it came after the first call), never parallel's messages
  expect_true(all(done[-(1:3)] %in% c("korvat_error_cluster_busy", "interrupted")))
})

test_that("a wave may end inside a row block, and the sums do not see where", {
  # Waves of no length: each wave then moves only the first open block on,
  # by one piece of its work (a row, a chunk of second subjects), so a small
  # cohort's pass runs in many waves cut inside its blocks. Every result must
  # be the one of the default waves, on one thread and on two.
  d <- korvat_trial[1:240, ]
  h <- gpc_hierarchy(gpc_tte("death_time", "death", threshold = 30), gpc_numeric("age"))
  hkm <- gpc_hierarchy(gpc_tte("death_time", "death", scoring = "km"),
                       gpc_tte("event_time", "event", scoring = "km"))
  fit <- btd(~ arm + age, d, h, quiet = TRUE, threads = 2)
  runs <- list(
    counts = function(th) gpc_counts(h, d, threads = th, evaluation = "pairs"),
    km_counts = function(th) gpc_counts(hkm, d, threads = th),
    km_influence = function(th) win_statistics(hkm, d, "arm", threads = th),
    calibration = function(th) calibration(fit, threads = th, evaluation = "pairs"),
    covariance = function(th) {
      f <- btd(~ arm + age, d, h, quiet = TRUE, threads = th,
               control = btd_control(totals = "pairs", covariance = "pairs"))
      list(coef(f), vcov(f), logLik(f))
    },
    reference = function(th) {
      f <- btd(~ arm + age, d, h, quiet = TRUE, threads = th, engine = "reference")
      list(coef(f), vcov(f), logLik(f))
    },
    eta_exact = function(th) {
      f <- btd(~ arm + age, d, h, quiet = TRUE, threads = th,
               control = btd_control(evaluation = "exact"))
      list(coef(f), vcov(f), logLik(f))
    }
  )
  old <- korvat:::native_housekeeping("wave_seconds", seconds = -1)
  on.exit(korvat:::native_housekeeping("wave_seconds", seconds = old), add = TRUE)
  for (name in names(runs)) {
    ref <- runs[[name]](2L)
    korvat:::native_housekeeping("wave_seconds", seconds = 0)
    korvat:::native_housekeeping("wave_log", reset = TRUE)
    cut <- list(one = runs[[name]](1L), two = runs[[name]](2L))
    log <- korvat:::native_housekeeping("wave_log", reset = TRUE)
    korvat:::native_housekeeping("wave_seconds", seconds = -1)
    expect_identical(cut$one, ref, info = name)
    expect_identical(cut$two, ref, info = name)
    expect_gt(log[["resumed"]], 10)  # blocks left midway and taken up again
  }
})
