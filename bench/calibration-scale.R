# calibration() of a btd(~ arm + sex + age + x) fit at scale: counted (runs of
# ranks in eta, R/calibration-count.R) against the pair scan, 2 threads.
#
#   Rscript bench/calibration-scale.R                  the figures (10^5, 10^6)
#   Rscript bench/calibration-scale.R one N E [B] [L]  one run in this process:
#                                                      N subjects, evaluation E
#                                                      ("counting" or "pairs"),
#                                                      B bins ("equal" or
#                                                      "quantile"), library L
#
# Cohort: a time to event depending on arm, age and x (exponential, 30 %
# censored, on a 0.1 grid) scored by Gehan's rule with threshold 0.5, then a
# value on a 0.1 grid following x, threshold 0.5; the fitted linear
# predictors spread over about 2.5 (37 Chebyshev points). Each figure is one
# calibration() in a fresh process (the fit before it not timed): wall and
# processor time (forked processes included), the process's peak resident
# memory less that before the call. The pair scan at 10^6 is extrapolated
# from 10^5 (it visits n^2 / 2 pairs whatever the data).
args <- commandArgs(TRUE)

cohort <- function(n, seed = 1) {
  set.seed(seed)
  arm <- stats::rbinom(n, 1, 0.5)
  sex <- stats::rbinom(n, 1, 0.5)
  age <- round(stats::runif(n, 40, 80), 2)
  x <- stats::rnorm(n)
  rate <- exp(-0.5 * arm + 0.02 * (age - 60) + 0.4 * x)
  t <- stats::rexp(n, rate)
  cens <- stats::rexp(n, 0.4)
  data.frame(time = round(pmin(t, cens), 1), status = as.integer(t <= cens),
             y = round(0.5 * x + stats::rnorm(n), 1), arm = arm, sex = sex, age = age, x = x)
}
hwm_mb <- function() {
  v <- grep("VmHWM", readLines("/proc/self/status"), value = TRUE)
  as.numeric(sub("[^0-9]*([0-9]+).*", "\\1", v)) / 1024
}

if (length(args) && args[1] == "one") {
  n <- as.numeric(args[2])
  how <- args[3]
  bins <- if (length(args) >= 4) args[4] else "equal"
  if (length(args) >= 5 && nzchar(args[5])) .libPaths(c(args[5], .libPaths()))
  suppressPackageStartupMessages(library(korvat))
  d <- cohort(n)
  h <- gpc_hierarchy(gpc_tte("time", "status", threshold = 0.5), gpc_numeric("y", threshold = 0.5))
  fit <- btd(~ arm + sex + age + x, d, h, quiet = TRUE, threads = 2)
  gc()
  m0 <- hwm_mb()
  t0 <- proc.time()
  cal <- calibration(fit, bins = bins, evaluation = how, threads = 2)
  t1 <- proc.time() - t0
  cpu <- sum(t1[c(1, 2, 4, 5)], na.rm = TRUE)
  eta <- drop(fit$x %*% fit$beta)
  cat(sprintf("RESULT %s %s %.0f %.2f %.2f %.0f %.2f %s\n", how, bins, n, t1[["elapsed"]], cpu,
              hwm_mb() - m0, diff(range(eta)), cal$evaluation))
  saveRDS(cal, sprintf("/tmp/calibration-scale-%s-%s-%.0f.rds", how, bins, n))
  quit(status = 0)
}

one <- function(n, how, bins = "equal", lib = "") {
  load <- readLines("/proc/loadavg")
  out <- system2("Rscript", c(commandArgs(FALSE)[grep("^--file=", commandArgs(FALSE))] |>
                                sub(pattern = "^--file=", replacement = ""),
                              "one", format(n, scientific = FALSE), how, bins, lib),
                 stdout = TRUE)
  r <- strsplit(grep("^RESULT", out, value = TRUE), " ")[[1]]
  cat(sprintf("%-8s %-8s n = %8s  wall %7.2f s  cpu %7.2f s  memory %6s MB  eta range %s  (%s)  load %s\n",
              r[2], r[3], r[4], as.numeric(r[5]), as.numeric(r[6]), r[7], r[8], r[9],
              strsplit(load, " ")[[1]][1]))
}
cat(grep("model name", readLines("/proc/cpuinfo"), value = TRUE)[1], "\n")
lib <- Sys.getenv("OLD_LIB")
for (n in c(1e5, 1e6)) one(n, "counting")
one(1e5, "counting", "quantile")
one(1e5, "pairs", lib = lib)
