# btd() with its sandwich: the covariance pass by counting against each
# covariate row against the pass over every pair, 2 threads.
#
#   Rscript bench/btd-count-scores.R              the figures of the rows design
#   Rscript bench/btd-count-scores.R continuous   those of the continuous one
#   Rscript bench/btd-count-scores.R one N D C [T] one run in this process: N
#                                                 subjects, design D ("rows":
#                                                 arm + sex + age in three
#                                                 bands, 12 covariate rows;
#                                                 "continuous": arm + sex +
#                                                 age + x, a row per subject),
#                                                 covariance C ("counting",
#                                                 "pairs" or "none": the fit
#                                                 without its covariance), T
#                                                 threads (2)
#
# Cohort: a time to event (exponential, mean 100 days, 30 % censored, whole
# days) scored by Gehan's rule with threshold 5, then a value on a 0.1 grid
# with threshold 0.5. Each figure is one fit in a fresh process: wall and
# processor time of btd() (its forked processes included), and the process's
# peak resident memory less that of the process before the fit (the data
# included). The pair pass at 10^6 is extrapolated: the fit alone takes the
# same time either way, and the pass visits n^2 / 2 pairs whatever the data.
args <- commandArgs(TRUE)

cohort <- function(n, seed = 1) {
  set.seed(seed)
  data.frame(time = round(stats::rexp(n, 1 / 100)), status = stats::rbinom(n, 1, 0.7),
             y = round(stats::rnorm(n), 1), arm = stats::rbinom(n, 1, 0.5),
             sex = stats::rbinom(n, 1, 0.5), age_band = sample(c(45, 60, 75), n, TRUE),
             age = round(stats::runif(n, 40, 80), 2), x = stats::rnorm(n))
}
hwm_mb <- function() {
  v <- grep("VmHWM", readLines("/proc/self/status"), value = TRUE)
  as.numeric(sub("[^0-9]*([0-9]+).*", "\\1", v)) / 1024
}

if (length(args) && args[1] == "one") {
  n <- as.numeric(args[2]); design <- args[3]; how <- args[4]
  threads <- if (length(args) >= 5) as.integer(args[5]) else 2L
  suppressPackageStartupMessages(library(korvat))
  h <- gpc_hierarchy(gpc_tte("time", "status", threshold = 5), gpc_numeric("y", threshold = 0.5))
  f <- if (design == "rows") ~ arm + sex + age_band else ~ arm + sex + age + x
  invisible(btd(f, cohort(200), h, threads = 2, quiet = TRUE))  # warm
  d <- cohort(n)
  base <- hwm_mb()
  ctl <- btd_control(covariance = if (how == "none") "auto" else how)
  t <- system.time(fit <- if (how == "none") {
    # the fit alone: the optimiser's result before any covariance pass
    korvat:::fit_totals_path("stream", korvat:::standardise_columns(
      stats::model.matrix(f, d)[, -1, drop = FALSE])$X,
      korvat:::with_evaluation(korvat:::hierarchy_for_data(h, d), "auto"), TRUE, ctl,
      korvat:::resolve_blocks(NULL, threads), threads, TRUE, NULL, vcov = FALSE)
  } else btd(f, d, h, threads = threads, quiet = TRUE, control = ctl))
  cat(sprintf("%g %s %s threads %d wall %.2f cpu %.2f mem_MB %.0f bytes_per_subject %.0f cov %s base_MB %.0f\n", n,
              design, how, threads, t[["elapsed"]], sum(t[c("user.self", "sys.self", "user.child", "sys.child")], na.rm = TRUE), hwm_mb() - base,
              (hwm_mb() - base) * 2^20 / n, if (how == "none") "-" else fit$covariance_evaluation, base))
  quit(save = "no")
}

# Each run under /usr/bin/time, whose maximum resident size is that of the
# largest process of the run (the fit's, or one of its forked workers'), and
# under bench/tree-memory.py: the peak of the whole tree's memory (the fit
# process and its forked workers, a page shared copy-on-write counted once, a
# page a worker writes in full), less base_MB (the fit process before the
# fit) the memory the fit takes with its workers.
one <- function(n, design, how, threads = 2L) {
  out <- system2("python3", c("bench/tree-memory.py", "/usr/bin/time", "-f", "'largest process %M kB'", "Rscript",
                                    "bench/btd-count-scores.R", "one",
                                    format(n, scientific = FALSE), design, how, threads),
                 stdout = TRUE, stderr = TRUE)
  cat(out, sep = "\n")
}
cat(sprintf("%s, load %s\n", system("lscpu | sed -n 's/^Model name: *//p'", intern = TRUE),
            paste(readLines("/proc/loadavg"), collapse = "")))
if (length(args) && args[1] == "continuous") {
  # the continuous design: the pair pass (what the fit ran before the range
  # sums) against the range sums, and the fit alone
  one(1e5, "continuous", "pairs")
  for (n in c(1e5, 3e5, 1e6)) one(n, "continuous", "counting")
  one(1e6, "continuous", "counting", 1L)
  for (n in c(1e5, 1e6)) one(n, "continuous", "none")
} else {
  for (n in c(1e5, 1e6)) one(n, "rows", "counting")
  one(1e5, "rows", "pairs")
  one(1e5, "rows", "none")
  one(1e5, "continuous", "pairs")
  one(1e5, "continuous", "none")
}
cat(sprintf("load after: %s\n", paste(readLines("/proc/loadavg"), collapse = "")))
