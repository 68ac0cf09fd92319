# How soon each long pass looks for an interrupt: the longest wave (seconds
# between two looks on R's thread, from the scans' wave log) of each path at
# the sizes where a wave used to be long, and the time from a time limit of
# setTimeLimit(elapsed = 1) to the call's return.
#
#   Rscript bench/waves.R [--scale 0.25] [--paths calibration,km_two_rules] [--out FILE]
#
# Prints one row per path: path, n, wall of the whole call, processor time,
# waves, longest wave, blocks resumed in a later wave, and the return after
# the time limit (seconds past the limit), and the return after SIGINT sent
# one second into the call (seconds after the signal; NA when the call ended
# first). Two threads; the load average and the processor are printed first.
suppressPackageStartupMessages(library(korvat))
source(file.path("bench", "harness.R"))
args <- commandArgs(trailingOnly = TRUE)
opt <- function(name, default) {
  k <- match(paste0("--", name), args)
  if (is.na(k)) default else args[[k + 1L]]
}
scale <- as.numeric(opt("scale", "1"))
only <- opt("paths", NULL)
out <- opt("out", NULL)
threads <- 2L
ns <- asNamespace("korvat")
wave_log <- function(reset = TRUE)
  .Call(ns$`_korvat_cpp_housekeeping`, list(task = "wave_log", reset = reset))

gehan <- gpc_hierarchy(gpc_tte("death_time", "death", threshold = 0.25),
                       gpc_tte("prog_time", "prog"), gpc_numeric("score", threshold = 0.5))
km2 <- gpc_hierarchy(gpc_tte("death_time", "death", threshold = 0.25, scoring = "km"),
                     gpc_tte("prog_time", "prog", scoring = "km"))
size <- function(n) as.integer(round(n * scale))

# Each path: the cohort's size, an untimed setup, and the call.
paths <- list(
  calibration = list(n = 60000, setup = function(d)
    btd(~ arm + age, d, gehan, threads = threads, quiet = TRUE),
    run = function(d, s) calibration(s, threads = threads, evaluation = "pairs")),
  km_two_rules = list(n = 40000, run = function(d, s)
    win_statistics(km2, d, "arm", threads = threads)),
  km_two_rules_pairs = list(n = 40000, run = function(d, s)
    win_statistics(km2, d, "arm", threads = threads, km_se = "fixed")),
  totals_pairs = list(n = 60000, run = function(d, s)
    btd(~ arm + age, d, gehan, threads = threads, quiet = TRUE,
        control = btd_control(totals = "pairs", covariance = "pairs"))),
  reference = list(n = 20000, run = function(d, s)
    btd(~ arm + age, d, gehan, threads = threads, quiet = TRUE, engine = "reference")),
  counts_pairs = list(n = 60000, run = function(d, s)
    gpc_counts(gehan, d, threads = threads, evaluation = "pairs")),
  counts_counting = list(n = 1e6, run = function(d, s)
    gpc_counts(gehan, d, threads = threads, evaluation = "counting")),
  split_uninformative = list(n = 40000, run = function(d, s)
    win_statistics(gehan, d, "arm", threads = threads, correction = "uninformative",
                   evaluation = "pairs")),
  eta_exact = list(n = 60000, run = function(d, s)
    btd(~ arm + age, d, gehan, threads = threads, quiet = TRUE,
        control = btd_control(evaluation = "exact")))
)
if (!is.null(only)) paths <- paths[strsplit(only, ",")[[1]]]

cat(sprintf("processor: %s; load %.1f; threads %d; scale %g\n", bench_processor(), bench_load(),
            threads, scale))
rows <- list()
for (name in names(paths)) {
  p <- paths[[name]]
  n <- size(p$n)
  d <- bench_cohort(n)
  s <- if (is.null(p$setup)) NULL else p$setup(d)
  wave_log(TRUE)
  t0 <- proc.time()
  res <- tryCatch({ p$run(d, s); "" }, error = function(e) conditionMessage(e))
  t <- proc.time() - t0
  w <- wave_log(TRUE)
  # the time limit: one second into the call, then the time to the return
  limit <- 1
  t1 <- proc.time()
  stopped <- tryCatch({
    setTimeLimit(elapsed = limit, transient = TRUE)
    p$run(d, s)
    setTimeLimit(elapsed = Inf)
    "finished"
  }, error = function(e) {
    setTimeLimit(elapsed = Inf)
    if (grepl("time limit", conditionMessage(e))) "stopped" else conditionMessage(e)
  })
  after <- (proc.time() - t1)[["elapsed"]] - limit
  # an interrupt (SIGINT, as Ctrl-C sends) one second into the call
  signal <- NA_real_
  if (.Platform$OS.type == "unix") {
    mark <- tempfile()
    # in parentheses: system(wait = FALSE) puts only the last command of a
    # list in the background, and R takes no interrupt while it waits
    system(sprintf("(sleep 1; date +%%s.%%N > %s; kill -INT %d)", mark, Sys.getpid()), wait = FALSE)
    ran <- FALSE  # the signal may come after the call: it is then not timed
    got <- tryCatch({ p$run(d, s); ran <- TRUE; Sys.sleep(2); "finished" },
                    interrupt = function(c) "interrupted")
    back <- as.numeric(Sys.time())
    if (got == "interrupted" && !ran && file.exists(mark))
      signal <- back - as.numeric(readLines(mark))
    unlink(mark)
  }
  rows[[name]] <- data.frame(path = name, n = n, wall = t[["elapsed"]],
                             cpu = t[["user.self"]] + t[["sys.self"]], waves = w[["waves"]],
                             longest = w[["longest"]], resumed = w[["resumed"]],
                             limit = if (stopped == "stopped") after else NA_real_,
                             interrupt = signal,
                             note = if (nzchar(res)) substr(res, 1, 40) else stopped)
  print(rows[[name]], row.names = FALSE)
  rm(s); gc(FALSE)
}
tab <- do.call(rbind, rows)
cat("\n")
print(tab, row.names = FALSE, digits = 3)
if (!is.null(out)) utils::write.csv(tab, out, row.names = FALSE)
