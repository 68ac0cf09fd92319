# A Kaplan-Meier bootstrap: the time of one resample against one scan of the
# observed cohort's cross pairs, for whichever korvat the library path loads.
#
#   Rscript bench/km-bootstrap.R [per arm] [resamples] [threads] [scoring]
#
# Two arms of 2,000 by default, a three-level hierarchy (death beyond a
# threshold and a second censored endpoint, both scored from Kaplan-Meier
# curves, then a numeric rule), 20 resamples, one thread; scoring "gehan"
# scores the same hierarchy with Gehan's rule. Prints wall and
# processor time (user + system of this process) of one pass (the cross scan
# of the cohort, unweighted: the mean of as many passes as resamples) and of
# the resamples, each the best of three.
# To compare two builds, run it once per library in the same session:
#   R_LIBS=old Rscript bench/km-bootstrap.R; R_LIBS=new Rscript bench/km-bootstrap.R
suppressPackageStartupMessages(library(korvat))
args <- commandArgs(trailingOnly = TRUE)
per_arm <- if (length(args) >= 1) as.integer(args[1]) else 2000L
n_boot <- if (length(args) >= 2) as.integer(args[2]) else 20L
threads <- if (length(args) >= 3) as.integer(args[3]) else 1L
scoring <- if (length(args) >= 4) args[4] else "km"

set.seed(20261216)
n <- 2L * per_arm
arm <- rep(c("control", "treated"), each = per_arm)
cens <- runif(n, 0, 16)
death <- rexp(n, ifelse(arm == "treated", 0.08, 0.1))
other <- rexp(n, 0.15)
d <- data.frame(arm = arm, time = pmin(death, cens), status = as.numeric(death <= cens),
                t2 = pmin(other, cens), s2 = as.numeric(other <= cens), score = round(rnorm(n), 1))
h <- gpc_hierarchy(gpc_tte("time", "status", threshold = 2, scoring = scoring),
                   gpc_tte("t2", "s2", scoring = scoring),
                   gpc_numeric("score", threshold = 0.5))
hd <- korvat:::hierarchy_for_data(h, d)
cells <- korvat:::comparison_cells(factor(d$arm), NULL, c("control", "treated"))
side <- korvat:::cells_side(cells, n)
lv <- paste0(1:3, ". level")
blocks <- 64L

# A first run is left out: the first large allocations of a process are
# mapped afresh (system time, page faults) and would be charged to the
# first figure timed.
best_of <- function(f, times = 3L) {
  f()
  runs <- vapply(seq_len(times), function(i) {
    gc()
    t0 <- proc.time()
    f()
    t <- proc.time() - t0
    c(wall = t[["elapsed"]], cpu = t[["user.self"]] + t[["sys.self"]])
  }, numeric(2))
  runs[, which.min(runs["wall", ])]
}

# as many passes as resamples, so that both figures are per call in a loop
pass <- best_of(function() for (i in seq_len(n_boot))
  korvat:::scan_cross_levels(hd, side, NULL, NULL, blocks, threads)) / n_boot
boot <- best_of(function() {
  set.seed(1)
  korvat:::bootstrap_draws(hd, cells, "size", n_boot, FALSE, blocks, threads, lv, "fixed")
})
cat(sprintf("%s scoring, %d per arm, %d resamples, %d thread(s)\n", scoring, per_arm, n_boot,
            threads))
cat(sprintf("  one pass      wall %6.4f s  cpu %6.4f s\n", pass["wall"], pass["cpu"]))
cat(sprintf("  %d resamples  wall %6.3f s  cpu %6.3f s  per resample: cpu %6.4f s = %.2f passes\n",
            n_boot, boot["wall"], boot["cpu"], boot["cpu"] / n_boot,
            boot["cpu"] / n_boot / pass["cpu"]))
