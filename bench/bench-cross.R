# The two-group win statistics through the scan of the pairs across the
# groups: two endpoints (a time to event, then a numeric score), Gehan
# scoring, U-statistic standard errors and the per-level table.
# Usage: R_LIBS=<library> Rscript bench/bench-cross.R [threads] [reps]
# Prints elapsed and processor seconds (the minimum over reps) for
#   10,000 per arm, 30,000 against 300, and the same with 3 strata.
suppressPackageStartupMessages(library(korvat))
args <- as.integer(commandArgs(trailingOnly = TRUE))
threads <- if (length(args) >= 1) args[1] else 2L
reps <- if (length(args) >= 2) args[2] else 3L

cohort <- function(n_a, n_b, seed = 1) {
  set.seed(seed)
  n <- n_a + n_b
  arm <- rep(c("control", "active"), c(n_a, n_b))
  death <- rexp(n, ifelse(arm == "active", 0.15, 0.2)); cens <- runif(n, 1, 6)
  data.frame(os = pmin(death, cens), os_ev = as.numeric(death <= cens),
             score = round(rnorm(n, ifelse(arm == "active", 0.2, 0)), 1), arm = arm,
             centre = sample(c("x", "y", "z"), n, replace = TRUE))
}
h <- gpc_hierarchy(gpc_tte("os", "os_ev", threshold = 0.25), gpc_numeric("score", threshold = 0.5))

time_it <- function(expr_fun) {
  best <- c(elapsed = Inf, cpu = Inf)
  for (r in seq_len(reps)) {
    t <- system.time(expr_fun())
    cpu <- t[["user.self"]] + t[["sys.self"]]
    if (t[["elapsed"]] < best[["elapsed"]]) best <- c(elapsed = t[["elapsed"]], cpu = cpu)
  }
  best
}
report <- function(label, t) cat(sprintf("  %-44s %7.3f s elapsed %7.3f s cpu\n", label, t[1], t[2]))

cat(sprintf("korvat %s, %d threads, best of %d\n", packageVersion("korvat"), threads, reps))
d1 <- cohort(10000, 10000)
report("10,000 per arm", time_it(function() win_statistics(h, d1, group = "arm", ref = "control",
                                                          threads = threads)))
report("10,000 per arm, 3 strata", time_it(function()
  win_statistics(h, d1, group = "arm", ref = "control", strata = "centre", threads = threads)))
d2 <- cohort(30000, 300, seed = 2)
report("30,000 against 300", time_it(function() win_statistics(h, d2, group = "arm", ref = "control",
                                                              threads = threads)))
d3 <- cohort(2000, 2000, seed = 3)
set.seed(5)
report("2,000 per arm, 20 bootstrap resamples", time_it(function()
  win_statistics(h, d3, group = "arm", ref = "control", inference = "bootstrap", n_boot = 20,
                 progress = FALSE, threads = threads)))
