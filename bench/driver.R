# The pair visit through the pair-set driver: win statistics (levels, cross
# sums, split) and a btd() fit with its covariance pass, both by visiting the
# pairs (evaluation "pairs"), on a two-arm cohort; run once per build and
# compare the builds (e.g. farm-bench, R_LIBS naming each build's library).
#
# Usage: Rscript bench/driver.R [winstats|btd] [per_arm] [threads]
args <- commandArgs(trailingOnly = TRUE)
which <- if (length(args)) args[[1]] else "winstats"
per_arm <- if (length(args) > 1) as.integer(args[[2]]) else 20000L
threads <- if (length(args) > 2) as.integer(args[[3]]) else 2L
suppressPackageStartupMessages(library(korvat))
set.seed(7)
n <- 2L * per_arm
d <- data.frame(arm = rep(c("ctl", "trt"), each = per_arm), age = round(rnorm(n, 60, 8)),
                os = round(rexp(n, 0.1), 1), os_ev = rbinom(n, 1, 0.7),
                qol = round(rnorm(n), 1))
h <- gpc_hierarchy(gpc_tte("os", "os_ev", threshold = 1), gpc_numeric("qol", threshold = 0.5))
t0 <- proc.time()
out <- switch(which,
  winstats = win_statistics(h, d, "arm", threads = threads, evaluation = "pairs")$estimates,
  btd = vcov(btd(~ arm + age, d, h, threads = threads,
                 control = btd_control(totals = "pairs", covariance = "pairs"))),
  stop("unknown pass ", which))
el <- proc.time() - t0
cat(sprintf("%s %d per arm, %d threads: %.2f s elapsed, %.2f s processor\n", which, per_arm,
            threads, el[["elapsed"]],
            el[["user.self"]] + el[["sys.self"]] + el[["user.child"]] + el[["sys.child"]]))
