# Threads that never hurt, and how fast a scan stops.
#
#   Rscript bench/threads.R OLD_LIB NEW_LIB
#
# runs each measurement in a fresh R process on each library (old against new
# on the same data, same run) and prints wall and processor time with the
# load average before each line:
#  1. small scans: gpc_counts() with threads = 1 and 2 at n = 200 ... 2,000
#     (where a second thread starts to pay; the new build keeps one thread
#     below kPairsPerThread pairs per thread, src/driver/parallel_scan.h);
#  2. 20 btd() fits at n = 2,000 (two continuous covariates and the arm) with
#     the default threads and with threads = 1;
#  3. the time from SIGINT to the prompt during btd() at n = 100,000, new build
#     only (the old one runs every call to its end).
args <- commandArgs(TRUE)
libs <- if (length(args) >= 2) args[1:2] else stop("usage: threads.R OLD_LIB NEW_LIB")
rscript <- file.path(R.home("bin"), "Rscript")

load_avg <- function() paste(scan("/proc/loadavg", what = "", n = 3, quiet = TRUE), collapse = " ")

# Runs `code` (text) in a fresh R process on library `lib`; returns its last line.
run <- function(lib, code) {
  f <- tempfile(fileext = ".R")
  writeLines(c(sprintf(".libPaths(c(%s, .libPaths()))", deparse(lib)),
               "suppressPackageStartupMessages(library(korvat))", code), f)
  out <- system2(rscript, c("--vanilla", f), stdout = TRUE, stderr = FALSE)
  tail(out, 1)
}

cohort <- "
cohort <- function(n) {
  set.seed(1)
  data.frame(t = rexp(n), e = rbinom(n, 1, 0.7), x = rnorm(n), age = rnorm(n, 60, 8),
             arm = factor(rep(c('a', 'b'), length.out = n)))
}
h <- gpc_hierarchy(gpc_tte('t', 'e', threshold = 0.1), gpc_numeric('x', threshold = 0.2))
timed <- function(expr) {
  t <- system.time(expr, gcFirst = FALSE)
  sprintf('wall %.3f s, cpu %.3f s', t[['elapsed']], t[['user.self']] + t[['sys.self']])
}"

cat("processor:", system("lscpu | grep 'Model name' | sed 's/.*: *//'", intern = TRUE),
    "|", parallel::detectCores(), "cores\n")

cat("\n1. gpc_counts(), 200 repetitions (n = 200) down to 5 (n = 2,000)\n")
for (n in c(200, 500, 1000, 2000)) {
  reps <- max(5, round(200 * (200 / n)^2))
  for (th in 1:2) for (k in 1:2) {
    code <- c(cohort, sprintf("d <- cohort(%d); gpc_counts(h, d, threads = %d)", n, th),
              sprintf("cat(timed(for (i in 1:%d) gpc_counts(h, d, threads = %d)))", reps, th))
    cat(sprintf("[load %s] n = %5d threads = %d %s x%d: %s\n", load_avg(), n, th,
                c("old", "new")[k], reps, run(libs[k], code)))
  }
}

cat("\n2. 20 btd() fits at n = 2,000 (~ arm + x + age)\n")
for (th in c("NULL", "1L")) for (k in 1:2) {
  code <- c(cohort, "d <- cohort(2000)",
            sprintf("cat(timed(for (i in 1:20) btd(~ arm + x + age, d, h, threads = %s)))", th))
  cat(sprintf("[load %s] threads = %-4s %s: %s\n", load_avg(), th, c("old", "new")[k],
              run(libs[k], code)))
}

cat("\n3. SIGINT during btd() at n = 100,000 (2 threads): seconds to the prompt\n")
for (k in 2) {
  dir <- tempfile()
  dir.create(dir)
  # 5e9 pairs: a fit of about 15 s on two idle cores, still running 3 s in
  code <- c(cohort, "d <- cohort(100000)",
            sprintf("writeLines(as.character(Sys.getpid()), file.path(%s, 'pid'))", deparse(dir)),
            "r <- tryCatch(btd(~ arm + x, d, h, threads = 2), interrupt = function(c) NULL)",
            sprintf("writeLines(format(as.numeric(Sys.time()), digits = 15), file.path(%s, 'done'))",
                    deparse(dir)))
  f <- tempfile(fileext = ".R")
  writeLines(c(sprintf(".libPaths(c(%s, .libPaths()))", deparse(libs[k])),
               "suppressPackageStartupMessages(library(korvat))", code), f)
  system2(rscript, c("--vanilla", f), wait = FALSE)
  while (!file.exists(file.path(dir, "pid"))) Sys.sleep(0.1)
  Sys.sleep(3)
  sent <- as.numeric(Sys.time())
  tools::pskill(as.integer(readLines(file.path(dir, "pid"))), tools::SIGINT)
  while (!file.exists(file.path(dir, "done")) || !length(readLines(file.path(dir, "done"))))
    Sys.sleep(0.05)
  cat(sprintf("[load %s] %s: %.2f s\n", load_avg(), c("old", "new")[k],
              as.numeric(readLines(file.path(dir, "done"))) - sent))
}
